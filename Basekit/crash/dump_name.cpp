/*
 * Finds the path for the next crash dump and keeps the number of old ones bounded. NextDumpName
 * creates the folder, collects the dumps of the prefix sorted by age, deletes from the old end and
 * then looks for the lowest number not used by those that remain. The map from CollectDumps serves
 * both steps, so each deleted file must leave it too. Errors gain the folder name on their way
 * out.
 */
#include "Basekit/crash/dump_name.h"

#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/paths/paths.h"

namespace crash {
namespace {

std::u16string Decimal(unsigned value) {
    // The text holds only ASCII digits, so widening it character by character is correct.
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// The dumps of the prefix by last-write time; all of them, also those with equal times.
std::multimap<std::uint64_t, std::u16string> CollectDumps(const std::u16string& prefix, const std::u16string& folder,
                                                          const std::u16string& extension) {
    std::multimap<std::uint64_t, std::u16string> dumps;
    try {
        // For prefix KL and extension mdmp the pattern ends in KL_crash_*.mdmp, so the part after
        // "_crash_" need not be a number.
        const std::u16string pattern = win::fs::AddExtension(folder + u"\\" + prefix + u"_crash_" + u"*", extension);
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW(pattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // No match is the normal state of a new folder and gives an empty map; other errors
            // are thrown.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return dumps;
            throw exc::win_sys_exc_t(error);
        }
        do {
            // In a do-while loop continue goes to the condition, so the search still moves on to
            // the next entry.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            // Joins the two halves into one 64-bit number, so that the map's key order is the
            // order of age.
            const std::uint64_t time = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                       data.ftLastWriteTime.dwLowDateTime;
            dumps.emplace(time, std::u16string(data.cFileName));
        } while (FindNextFileW(find, &data));
        // Read before FindClose, which may change the last error. The loop also ends when a search
        // step fails, and only this code tells that from the normal end.
        const DWORD error = GetLastError();
        FindClose(find);
        if (error != ERROR_NO_MORE_FILES) throw exc::win_sys_exc_t(error);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Unable to enumerate dumps stored in a folder. Folder: [%1]. Dump extension: [%2].",
                                  util::WideToUtf8(folder), util::WideToUtf8(extension), e);
    }
    return dumps;
}

}  // namespace

std::u16string NextDumpName(const std::u16string& prefix, const std::u16string& folder,
                            const std::u16string& extension) {
    try {
        win::fs::CreateFolderStrict(folder);
        auto dumps = CollectDumps(prefix, folder, extension);

        // The oldest go first, until fewer than the maximum remain.
        for (auto it = dumps.begin(); it != dumps.end() && dumps.size() >= kMaxDumps;) {
            const std::u16string path = win::fs::AppendPath(folder, it->second);
            if (DeleteFileW(path.c_str())) {
                logging::default_section().info(util::Format("Dump [%1] deleted.", util::WideToUtf8(path)));
                it = dumps.erase(it);
            } else {
                // Takes the error code first, before the formatting and logging below can change
                // it.
                const exc::win_sys_exc_t error(GetLastError());
                logging::log_error_and_exception(
                    util::Format("Old dump cannot be removed. Dump path: [%1].", util::WideToUtf8(path)), error);
                ++it;
            }
        }
        if (dumps.size() >= kMaxDumps)
            throw exc::runtime_exc_t(
                "Cannot cleanup out of date dumps. There are [%1] dumps stored. Maximum allowed dumps number: [%2].",
                std::to_string(dumps.size()), std::to_string(kMaxDumps));

        std::vector<std::u16string> taken;
        // Holds only the names that remain, so the number of a dump just deleted is free again.
        for (const auto& [time, name] : dumps) taken.push_back(util::ToUpperW(name));
        // At most 19 names are left here and each can block one number, so a free one turns up by
        // 19 at the latest.
        for (unsigned i = 0; i < 10000; ++i) {
            const std::u16string name = win::fs::AddExtension(prefix + u"_crash_" + Decimal(i), extension);
            const std::u16string upper = util::ToUpperW(name);
            bool used = false;
            for (const auto& t : taken) used = used || t == upper;
            // Only the path is returned and no file is created, so another call before the caller
            // writes the dump gives the same name.
            if (!used) return win::fs::AppendPath(folder, name);
        }
        throw exc::exc_base_t("All dump identifiers are reserved.");
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot define the name of the next crash dump. Dumps folder: [%1].",
                                  util::WideToUtf8(folder), e);
    }
}

}  // namespace crash
