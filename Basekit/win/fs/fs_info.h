#pragma once
// The information record of a file or folder as one Win32 query fills it.
// (CPathUtils, the existence, kind and folder creation of UTF-8 paths, is
// declared in Basekit/win/paths/paths.h and implemented here.)
#include <cstdint>
#include <string>

#include "Basekit/runtime/datetime.h"
#include "Basekit/win/paths/paths.h"

namespace win::fs {

// A member of the record with its own set flag.
template <class T>
struct file_info_field_t {
    T value{};
    bool set = false;
    void assign(T v) {
        value = std::move(v);
        set = true;
    }
};

enum file_kind_t : std::int32_t {
    file_kind_file = 0,
    file_kind_folder = 1,
    file_kind_reparse_point = 2,
    file_kind_unknown = 3,
};

struct SFileAttributes {
    file_info_field_t<std::uint32_t> attributes;  // Win32 bits masked with kKeptAttributes
    file_info_field_t<CDateTime> creationTime;
    file_info_field_t<CDateTime> lastWriteTime;
    file_info_field_t<CDateTime> lastAccessTime;
};

struct SFileInfo {
    file_info_field_t<std::int32_t> kind{file_kind_unknown, false};
    file_info_field_t<std::string> name;  // UTF-8
    file_info_field_t<std::uint64_t> size;
    file_info_field_t<SFileAttributes> attributes;
};

// READONLY, HIDDEN, SYSTEM, DIRECTORY, ARCHIVE, NORMAL, TEMPORARY,
// REPARSE_POINT, OFFLINE, NOT_CONTENT_INDEXED and ENCRYPTED.
constexpr std::uint32_t kKeptAttributes = 0x75B7;

using time_conversion_t = CDateTime (*)(const FILETIME&);

// The record of a UTF-8 path; raises exc::win_sys_exc_t "GetFileAttributesEx failed".
SFileInfo QueryFileInfo(const std::string& path, time_conversion_t convert);
// QueryFileInfo with local times; failures carry "Can't get info for file [%1].".
SFileInfo GetFileInfo(const std::string& path);

}  // namespace win::fs
