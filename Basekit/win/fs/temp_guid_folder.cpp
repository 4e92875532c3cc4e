/*
 * Keeps one temporary folder per holder, with folder_ as the whole state: empty means there is
 * nothing to delete. Create fills it once the folder exists, and Remove, which the destructor also
 * calls, empties it after a successful deletion.
 */
#include "Basekit/win/fs/temp_guid_folder.h"

#include <mutex>
#include <vector>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/win_filesystem.h"
#include "Basekit/win/paths/paths.h"

namespace {

std::mutex g_sourceLock;
std::function<std::string()> g_nameSource;

// The braced lower-case text of a new GUID.
std::string NewGuidName() {
    {
        // The lock is held while the source runs, so a source must not call SetNameSourceForTest
        // or create such a folder itself: the mutex is not recursive.
        std::lock_guard<std::mutex> g(g_sourceLock);
        if (g_nameSource) return g_nameSource();
    }
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Failed to create the GUID of a temporary folder.");
    return util::WideToAnsi(util::GuidToWideString(guid));
}

}  // namespace

CTempGuidFolder::CTempGuidFolder(std::string baseFolder) : base_(std::move(baseFolder)) {}

CTempGuidFolder::~CTempGuidFolder() { Remove(); }

void CTempGuidFolder::Create() {
    // After a successful Remove the field is empty again, and a further call makes a new folder
    // under a new name.
    if (!folder_.empty()) return;
    const std::string name = NewGuidName();
    // Without a name the folder would be the base itself, which the release would delete.
    if (name.empty()) throw exc::runtime_exc_t("Failed to make the name of a temporary folder below [%1].", base_);
    const std::string folder = win::fs::CombinePath(base_, name);
    std::vector<std::string> created;
    CPathUtils::CreateDirectory(folder, true, created);
    // Set only after the creation succeeded, so a failed Create leaves nothing for Remove to
    // delete.
    folder_ = folder + "\\";
}

void CTempGuidFolder::Remove() noexcept {
    if (folder_.empty()) return;
    try {
        win::fs::bfs::remove_all(util::Utf8ToWideStrict(folder_, folder_));
        folder_.clear();
    } catch (const std::exception& e) {
        // folder_ keeps its value here, so a later Remove, or the destructor, tries again.
        logging::default_section().error(util::FormatKeepError("Failed to delete temporary directory [%1].", folder_),
                                         e);
    }
}

void CTempGuidFolder::SetNameSourceForTest(std::function<std::string()> source) {
    std::lock_guard<std::mutex> g(g_sourceLock);
    g_nameSource = std::move(source);
}
