/*
 * Finds out which processes hold a file open and turns the answer into readable text through the
 * Windows Restart Manager. Control usually enters at the throw functions at the end, which save
 * the thread's last error, fill in a message and, for a sharing violation, look up the lockers of
 * each path. A lookup starts a session, registers the path and then reads the list, in that order,
 * because the list covers what the session has registered. A failed lookup ends as text or as
 * nothing, so the original file error still reaches the caller.
 */
#include "Basekit/win/rm/restart_manager.h"

#include <psapi.h>

#include <new>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"

namespace win {
namespace {

// The digits are plain ASCII, so widening them one by one gives correct UTF-16.
std::u16string Decimal(std::uint64_t value) {
    const std::string s = std::to_string(value);
    return std::u16string(s.begin(), s.end());
}

// A fixed-size text field up to its terminating zero.
template <std::size_t N>
std::u16string Field(const WCHAR (&text)[N]) {
    // Testing n < N first keeps an array that is filled to its last element from being read past
    // its end.
    std::size_t n = 0;
    while (n < N && text[n]) ++n;
    return std::u16string(text, n);
}

// The image path of a process, or the empty text.
std::u16string ImagePath(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    // The process may have exited since the list was taken, or may refuse access; the caller then
    // leaves the path out of its line.
    if (!process) return {};
    // The call below is told MAX_PATH while the zeroed buffer has one unit more, so the text ends
    // in a zero even when the path is cut short.
    WCHAR buffer[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameExW(process, nullptr, buffer, MAX_PATH);
    CloseHandle(process);
    if (n == 0) return {};
    return std::u16string(buffer);
}

}  // namespace

boost::shared_ptr<win_restart_manager> win_restart_manager::StartSession() {
    GUID guid{};
    CoCreateGuid(&guid);
    std::u16string key = util::GuidToWideString(guid);
    // Room for 38 characters of GUID text and a terminating zero. The copy stops at 38, so the
    // last unit stays zero whatever the length of the key.
    WCHAR buffer[39] = {};
    std::copy(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(key.size(), 38)), buffer);
    DWORD handle = 0;
    const DWORD result = RmStartSession(&handle, 0, buffer);
    if (result != ERROR_SUCCESS) throw exc::win_sys_exc_t("Failed to start restore manager session", result);
    // If the shared pointer cannot be built, it deletes the object, which ends the session.
    return boost::shared_ptr<win_restart_manager>(new win_restart_manager(std::move(key), handle));
}

win_restart_manager::~win_restart_manager() { RmEndSession(handle_); }

void win_restart_manager::RegisterResources(const std::vector<std::u16string>& files,
                                            const std::vector<RM_UNIQUE_PROCESS>& processes,
                                            const std::vector<std::u16string>& services) {
    // The pointer arrays borrow the text of files and services, so those strings must stay
    // unchanged until the call returns.
    std::vector<LPCWSTR> fileNames;
    for (const auto& f : files) fileNames.push_back(f.c_str());
    std::vector<LPCWSTR> serviceNames;
    for (const auto& s : services) serviceNames.push_back(s.c_str());
    // The API takes a non-const process array, hence a copy of the caller's vector.
    std::vector<RM_UNIQUE_PROCESS> procs(processes);
    // An empty list goes in as count 0 with a null pointer, which lets a caller register files
    // alone, as the lock lookup does.
    const DWORD result = RmRegisterResources(
        handle_, static_cast<UINT>(fileNames.size()), fileNames.empty() ? nullptr : fileNames.data(),
        static_cast<UINT>(procs.size()), procs.empty() ? nullptr : procs.data(), static_cast<UINT>(serviceNames.size()),
        serviceNames.empty() ? nullptr : serviceNames.data());
    if (result != ERROR_SUCCESS) throw exc::win_sys_exc_t("Failed to register restart manager resources", result);
}

std::vector<RM_PROCESS_INFO> win_restart_manager::GetList() {
    std::vector<RM_PROCESS_INFO> list;
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    // This first call offers no room. It succeeds when nobody uses the resources, and the list
    // stays empty; otherwise it reports ERROR_MORE_DATA and sets needed to the number of entries
    // to make room for.
    DWORD result = RmGetList(handle_, &needed, &count, nullptr, &reasons);
    // This is a loop because processes can start using the file between two calls: if room was
    // made for 2 and a third has arrived, the call asks for more again and the list grows to 3.
    while (result == ERROR_MORE_DATA) {
        list.resize(needed, RM_PROCESS_INFO{});
        count = needed;
        result = RmGetList(handle_, &needed, &count, list.data(), &reasons);
    }
    if (result == ERROR_CANCELLED) return {};
    if (result != ERROR_SUCCESS)
        throw exc::win_sys_exc_t("Failed to perform restart manager get list operation", result);
    return list;
}

// Takes an integer and not the enum, so a value outside the known set still gets a readable text:
// 7 gives <<UnexpectedRmType:7>>.
std::u16string RmAppTypeName(std::int32_t applicationType) {
    switch (applicationType) {
        case 0: return u"UnknownApp";
        case 1: return u"MainWindow";
        case 2: return u"OtherWindow";
        case 3: return u"Service";
        case 4: return u"Explorer";
        case 5: return u"Console";
        case 1000: return u"Critical";
        default: {
            const std::string n = std::to_string(applicationType);
            return u"<<UnexpectedRmType:" + std::u16string(n.begin(), n.end()) + u">>";
        }
    }
}

std::u16string DescribeRmProcess(const RM_PROCESS_INFO& info) {
    std::u16string line = u"  [" + Decimal(info.Process.dwProcessId) + u":" +
                          RmAppTypeName(static_cast<std::int32_t>(info.ApplicationType)) + u"] " +
                          Field(info.strAppName) + u":";
    const std::string status = util::UInt32ToHex(static_cast<std::uint32_t>(info.AppStatus));
    line += u" Status = " + std::u16string(status.begin(), status.end());
    line += u", IsRestartable = ";
    line += info.bRestartable ? u"True" : u"False";
    // Session 0 is a real value and is printed; 0xFFFFFFFF leaves the piece out.
    if (info.TSSessionId != 0xFFFFFFFFu) line += u", TerminalSession = " + Decimal(info.TSSessionId);
    if (info.ApplicationType == RmService) line += u", ServiceShortName = " + Field(info.strServiceShortName);
    const std::u16string image = ImagePath(info.Process.dwProcessId);
    if (!image.empty()) line += u" (" + image + u")";
    return line;
}

std::u16string DescribeLockingProcessesW(const std::u16string& path) {
    try {
        auto session = win_restart_manager::StartSession();
        session->RegisterResources({path}, {}, {});
        const auto list = session->GetList();
        std::u16string text = u"File '" + path + u"' locked by " + Decimal(list.size()) + u" processes:" + u"\n";
        for (const auto& info : list) text += DescribeRmProcess(info) + u"\n";
        return text;
    } catch (const std::exception& e) {
        std::u16string reason = util::Utf8ToWideLossy(e.what() ? e.what() : "");
        std::u16string cleaned;
        // An exception text can span several lines. Each newline becomes a full stop and a space,
        // so a reason of two lines "a" and "b" reads "a. b" and stays on one line.
        for (char16_t c : reason) {
            if (c == u'\n')
                cleaned += u". ";
            else
                cleaned += c;
        }
        return u"File '" + path + u"' locked by another process:\n  Failed to get file lockers info. " + cleaned;
    }
}

std::string DescribeLockingProcesses(const std::string& path) noexcept {
    try {
        return util::WideToUtf8(DescribeLockingProcessesW(util::Utf8ToWide(path)));
    } catch (const std::exception&) {
        return {};
    } catch (...) {
        return {};
    }
}

namespace {

// The array at paths must hold count entries, and count may be at most 2, the size of the local
// arrays.
[[noreturn]] void Throw(const std::string& pattern, const std::u16string* paths, std::size_t count) {
    // This has to come first: the conversions, the formatting and the lookup below can all
    // overwrite the thread's last error.
    const DWORD code = GetLastError();
    std::string message;
    {
        std::string narrow[2];
        for (std::size_t i = 0; i < count; ++i) narrow[i] = util::WideToUtf8NoThrow(paths[i]);
        // Both views are built even for one path, where the second is empty; the span then passes
        // on just the first count of them.
        const std::string_view args[2] = {narrow[0], narrow[1]};
        message = util::FormatPercentArgs(pattern, std::span<const std::string_view>(args, count));
        SetLastError(code);
    }
    if (code == ERROR_SHARING_VIOLATION) {
        message += "\r\n";
        // The lookup is noexcept and gives an empty text on failure, so the throw below still
        // carries the saved code. Two paths get one section each, in argument order.
        for (std::size_t i = 0; i < count; ++i) message += DescribeLockingProcesses(util::WideToUtf8NoThrow(paths[i]));
    }
    throw exc::win_sys_exc_t(message, code);
}

}  // namespace

void ThrowFileError(const std::string& pattern, const std::u16string& path) { Throw(pattern, &path, 1); }

void ThrowFileError2(const std::string& pattern, const std::u16string& path1, const std::u16string& path2) {
    // Throw walks its paths as one array, so the two separate strings are copied side by side.
    const std::u16string paths[2] = {path1, path2};
    Throw(pattern, paths, 2);
}

}  // namespace win
