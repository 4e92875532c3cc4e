/*
 * Decides whether two network paths need different credentials and, if so, copies the file by
 * hand. Each file is opened under the session of its own share, and the sessions do not overlap.
 * The data then moves between the open handles without a session, because Windows checks access
 * when a file is opened. The steps that work by path at the end, deleting or setting attributes,
 * need the target's session again.
 */
#include "Basekit/win/fs/fs_share_copy.h"

#include <vector>

#include <boost/filesystem/exception.hpp>

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/win/fs/fs_calls.h"
#include "Basekit/win/fs/win_filesystem.h"
#include "Basekit/win/paths/paths.h"

namespace win::fs::detail {
namespace {

namespace bf = boost::filesystem;

constexpr DWORD kChunk = 1024 * 1024;

// The code is passed by value, so sessions and handles released during unwinding cannot change the
// reported error.
[[noreturn]] void Throw(const std::string& source, const std::string& target, DWORD code) {
    throw bf::filesystem_error("boost::filesystem::copy_file", bf::path(source), bf::path(target),
                               bfs::win32_error(code));
}

// Contexts of modes that change the thread's identity.
bool ChangesThreadIdentity(const boost::shared_ptr<const win::SShareSecurityContext>& c) {
    // A null context, as for a path without one, counts as no change.
    return c && c->mode != win::SShareSecurityContext::kNetUse;
}

}  // namespace

bool NeedSeparateShareSessions(const std::string& source, const std::string& target) {
    if (!IsNetworkPath(util::Utf8ToWideStrict(source, source)) ||
        !IsNetworkPath(util::Utf8ToWideStrict(target, target)))
        return false;
    auto& registry = CBasekitCtx::Instance()->ShareImpersonation();
    bool logged = false;
    const auto from = registry.FindContextUtf8(source, logged);
    const auto to = registry.FindContextUtf8(target, logged);
    // Two different kNetUse contexts give false; a context of another mode on one side and none on
    // the other gives true.
    return from != to && (ChangesThreadIdentity(from) || ChangesThreadIdentity(to));
}

void CopyFileAcrossShares(const std::string& source, const std::string& target) {
    const std::u16string from = util::Utf8ToWideStrict(source, source);
    const std::u16string to = util::Utf8ToWideStrict(target, target);

    win_handle_t in;
    BY_HANDLE_FILE_INFORMATION info{};
    {
        auto session = BeginFileOperationUtf8(source);
        // Other readers are admitted but no writers, so the content stays the same during the
        // copy.
        HANDLE h = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (h == INVALID_HANDLE_VALUE) Throw(source, target, GetLastError());
        in.attach(h);
        if (!GetFileInformationByHandle(h, &info)) Throw(source, target, GetLastError());
    }

    win_handle_t out;
    {
        auto session = BeginFileOperationUtf8(target);
        // CREATE_NEW fails on an existing target and throws here, so the deletion further down can
        // only hit a file this call created.
        HANDLE h = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) Throw(source, target, GetLastError());
        out.attach(h);
    }

    DWORD failure = 0;
    std::vector<char> buffer(kChunk);
    // A file of 2.5 MiB takes chunks of 1, 1 and 0.5 MiB; the next read yields 0 bytes and ends
    // the loop.
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), kChunk, &got, nullptr)) {
            failure = GetLastError();
            break;
        }
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out.get(), buffer.data(), got, &put, nullptr) || put != got) {
            failure = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
    }
    // The target was opened without sharing, so deleting it by path would fail while this handle
    // is open.
    out.close();
    in.close();

    auto session = BeginFileOperationUtf8(target);
    if (failure) {
        DeleteFileW(to.c_str());
        Throw(source, target, failure);
    }
    // Set last, as a read-only file could not be opened for writing. A source with only
    // FILE_ATTRIBUTE_NORMAL gives 0, and the call is skipped.
    const DWORD attributes = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (attributes && !SetFileAttributesW(to.c_str(), attributes)) Throw(source, target, GetLastError());
}

}  // namespace win::fs::detail
