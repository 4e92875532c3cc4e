#pragma once
// The file-system steps of log opening and archive ageing, on UTF-8 paths.
// Each checks the path's access first; failures name the path (and, for a
// sharing violation, the processes holding the file).
#include <string>

namespace logging::receiver::detail {

// Creates every missing folder of `folder` (separators '\' and '/').
void create_folder_path(const std::string& folder);
// Creates every missing folder above the file `path`.
void create_folders_above(const std::string& path);
bool file_exists(const std::string& path);
void delete_file(const std::string& path);
// Renames `from` to `to`, which must not exist.
void move_file(const std::string& from, const std::string& to);
// The common application data folder: the expansion of "%ALLUSERSPROFILE%".
std::u16string common_app_data_folder();

}  // namespace logging::receiver::detail
