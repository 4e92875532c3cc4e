#pragma once
// Opening files: the handle functions and the open-options record of
// win::win_file_t::open. The factories themselves are members of win_file_t.
#include <cstdint>

#include <windows.h>

#include "Basekit/runtime/dual_string.h"
#include "Basekit/win/file/win_file.h"

namespace win {

struct SFileOpenOptions {
    // Disposition kinds.
    static constexpr std::int32_t kCreateNew = 1;
    static constexpr std::int32_t kCreateAlways = 2;
    static constexpr std::int32_t kOpenAlways = 4;
    static constexpr std::int32_t kOpenExisting = 8;
    static constexpr std::int32_t kTruncateExisting = 16;
    // Access bits.
    static constexpr std::uint32_t kRead = 0x2;
    static constexpr std::uint32_t kWrite = 0x4;
    // Share bits.
    static constexpr std::uint32_t kShareRead = 0x1;
    static constexpr std::uint32_t kShareWrite = 0x2;
    static constexpr std::uint32_t kShareDelete = 0x4;
    // Flags.
    static constexpr std::uint32_t kOverlapped = 0x1;
    static constexpr std::uint32_t kNoPerfEvents = 0x2;
    static constexpr std::uint32_t kOpenReparsePoint = 0x4;
    static constexpr std::uint32_t kNoBuffering = 0x8;
    static constexpr std::uint32_t kSequentialScan = 0x10;
    static constexpr std::uint32_t kNoShareRetry = 0x20;
    static constexpr std::uint32_t kWriteThrough = 0x40;
    static constexpr std::uint32_t kRandomAccess = 0x80;
    static constexpr std::uint32_t kBackupSemantics = 0x100;
    static constexpr std::uint32_t kNoBackupRetry = 0x200;
    static constexpr std::uint32_t kAppend = 0x400;      // not supported, only reported
    static constexpr std::uint32_t kForcedSync = 0x800;  // not supported, only reported

    std::int32_t kind = 0;
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    std::uint32_t flags = 0;
    // Size given to the file after opening; 0 leaves it.
    std::uint64_t initial_size = 0;
};

// CreateFileW for reading and writing, sharing reading; no retry. Throws the
// file error (with the locking processes on a sharing violation).
HANDLE CreateOrOpenFileHandle(const util::dual_string_t& path, DWORD disposition, DWORD flagsAndAttributes);
// CreateFileW of an existing file for reading, with the two retries of open_read.
HANDLE OpenFileHandleReadOnly(const util::dual_string_t& path);

}  // namespace win
