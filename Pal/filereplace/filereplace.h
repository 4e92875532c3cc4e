#pragma once
// Replacing a file whole. The new contents go to a file beside it
// ("<path>.new<pid>"), which is renamed over the path only once every byte of
// it was written and closed; a full or read-only disk, or a writer killed on
// the way, leaves the old file as it was. A failed replacement removes its
// new file; a killed writer's is removed by the next RemoveAbandonedNewFiles
// of the folder, which the owners of such folders call when they open them.
//
//   if (const auto failed = pal::filereplace::ReplaceFile(path, text); failed.error)
//       return failed.text;  // "cannot write /x/state.xml.new42: No space left on device"
#include <string>
#include <string_view>

namespace pal::filereplace {

struct Result {
    int error = 0;     // the errno of the step that failed; 0: replaced
    std::string text;  // what failed, on which file, and why; empty when replaced
};

[[nodiscard]] Result ReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// The new file ReplaceFile writes for the path in this process.
std::string NewFileOf(const std::string& path);

// Removes the new files of the folder whose writing process has ended.
void RemoveAbandonedNewFiles(const std::string& folder);

}  // namespace pal::filereplace
