/*
 * Turns Win32 error codes into UTF-8 text and into exceptions that carry it. A lookup goes from a
 * fixed table to the system's messages and on to fallbacks, and build stores the outcome as
 * entries beside the numeric code. Two guards protect this path: one restores the thread's last
 * error after a constructor's work, the other counts nested lookups per thread so that a failing
 * conversion ends. Serialized objects hold the base part followed by the code, and reading must
 * keep that order.
 */
#include "Basekit/runtime/win_sys_exc.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/mem_writer.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace exc {
namespace {

// Keeps the thread's last error across the building of an exception.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(GetLastError()) {}
    // Runs during unwinding too, so the last error is restored even if building the text throws.
    ~LastErrorKeeper() { SetLastError(saved_); }

private:
    DWORD saved_;
};

// A system message taken from a LocalAlloc'd buffer, converted to UTF-8.
std::string TakeSystemBuffer(LPWSTR buffer, DWORD chars) {
    // Frees the buffer on every way out, including a conversion that throws. The returned string
    // is complete before the destructor runs.
    struct Freer {
        LPWSTR p;
        ~Freer() { LocalFree(p); }
    } freer{buffer};
    return util::WideToUtf8(std::u16string_view(buffer, chars));
}

// The message of the system error category for a Win32 code: the neutral
// system text without its line break and final period, or "Unknown error (N)".
std::string ErrorCategoryMessage(std::uint32_t code) {
    // The signed form is what the fallback text prints: 0xFFFFFFFF becomes "Unknown error (-1)".
    const int ev = static_cast<int>(code);
    LPWSTR buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer, so it gets the address of
    // buffer cast to LPWSTR, and LocalFree must release the result. No arguments are passed for
    // inserts, hence the flag that leaves them as they stand.
    const DWORD chars = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (chars != 0) {
        // A length of -1 makes the count include the terminating null: "Access is denied." with
        // its line break has 19 characters and needs 20 bytes on a single-byte code page. The
        // resize below drops that last byte. The result is in the ANSI code page, not UTF-8.
        const int size = WideCharToMultiByte(CP_ACP, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            text.assign(static_cast<std::size_t>(size), '\0');
            if (WideCharToMultiByte(CP_ACP, 0, buffer, -1, text.data(), size, nullptr, nullptr) > 0)
                text.resize(static_cast<std::size_t>(size - 1));
            else
                text.clear();
        }
        LocalFree(buffer);
    }
    // Covers both a code without a message and a message that could not be converted.
    if (text.empty()) {
        char unknown[40];
        std::snprintf(unknown, sizeof unknown, "Unknown error (%d)", ev);
        return unknown;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // One period at most is removed, and only after the line break that would hide it is gone.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Depth of format_win32_error on this thread. A failing conversion of a system
// text throws a win_sys_exc_t whose own text is built here again; that nested
// building takes the category text without any conversion, so a conversion
// that keeps failing cannot recurse without end.
thread_local int t_textDepth = 0;

// Ties the count to a scope, so it falls back even when a conversion throws; a missed decrement
// would make every later lookup on the thread look nested.
struct DepthGuard {
    DepthGuard() { ++t_textDepth; }
    ~DepthGuard() { --t_textDepth; }
    // The guard counts itself: the outermost lookup sees 1 and a lookup started inside it sees 2.
    bool nested() const { return t_textDepth > 1; }
};

// The text points to a string literal, so rows own nothing and the table can be constexpr.
struct KnownText {
    std::uint32_t code;
    const char* text;
};

// Shared by ten codes of the table, so a change of wording reaches all of them.
constexpr const char* kCannotRun = "The operating system cannot run the application.";
// Used for both 706 and 720.
constexpr const char* kMachineMismatch =
    "{Machine Type Mismatch} The image file is valid, but is for a machine type other than the current machine.";

// System messages that hold insert placeholders, reworded without them so that
// no placeholder reaches a log. Sorted by code.
constexpr KnownText kKnownTexts[] = {
    {34, "The wrong diskette is in the drive."},
    {106, "Insert the diskette for the drive."},
    {129, "The application cannot be run in Win32 mode."},
    {182, kCannotRun},
    {188, kCannotRun},
    {189, kCannotRun},
    {190, kCannotRun},
    {191, "Cannot run the application in Win32 mode."},
    {192, kCannotRun},
    {193, "The application is not a valid Win32 application."},
    {194, kCannotRun},
    {195, kCannotRun},
    {198, kCannotRun},
    {201, kCannotRun},
    {202, kCannotRun},
    {216,
     "This version of the application is not compatible with the version of Windows you're running. Check your "
     "computer's system information and then contact the software publisher."},
    {217, "The image file is signed, unable to modify."},
    {218, "The image file is strong signed, unable to modify."},
    {317, "The system cannot find message text for the message number in the message file."},
    {573, "{Missing System File} A required system file is bad or missing."},
    {574, "{Application Error} An exception occurred in the application."},
    {576, "{Unable to Create Paging File} The creation of the paging file failed."},
    {591, "{Fatal System Error} A system process terminated unexpectedly. The system has been shut down."},
    {594, "{Cancel Timeout} A driver failed to complete a cancelled I/O request in the allotted time."},
    {596,
     "{Delayed Write Failed} Windows was unable to save all the data for the file. The data has been lost. This "
     "error may be caused by a failure of your computer hardware or network connection. Please try to save this "
     "file elsewhere."},
    {609,
     "{Invalid DLL Entrypoint} The dynamic link library is not written correctly. The stack pointer has been left "
     "in an inconsistent state. The entrypoint should be declared as WINAPI or STDCALL."},
    {610,
     "{Invalid Service Callback Entrypoint} The service is not written correctly. The stack pointer has been left "
     "in an inconsistent state. The callback entrypoint should be declared as WINAPI or STDCALL."},
    {623,
     "{Illegal System DLL Relocation} A system DLL was relocated in memory. The application will not run "
     "properly. The relocation occurred because another DLL occupied an address range reserved for Windows "
     "system DLLs."},
    {633,
     "{System Standby Failed} A driver does not support standby mode. Updating this driver may allow the system "
     "to go to standby mode."},
    {634, "A system file has become corrupt and has been replaced."},
    {637,
     "{Fatal System Error} A system image is not properly signed. The file has been replaced with the signed "
     "file. The system has been shut down."},
    {648,
     "A device encountered an error while applying power or reading the device configuration. This may be "
     "caused by a failure of your hardware or by a poor connection."},
    {652, "There was an error processing the driver database."},
    {655,
     "{Volume Shadow Copy Service} Please wait while the Volume Shadow Copy Service prepares the volume for "
     "hibernation."},
    {656, "The system has failed to hibernate. Hibernation will be disabled until the system is restarted."},
    {674, "A driver returned an invalid ID for a child device."},
    {685,
     "{Registry Hive Recovered} A registry hive (file) was corrupted and it has been recovered. Some data might "
     "have been lost."},
    {686,
     "The application is attempting to run executable code from a module that may be insecure. A secure "
     "alternative is available."},
    {687,
     "The application is loading executable code from a module. This is secure, but may be incompatible with "
     "previous releases of the operating system. A secure alternative is available."},
    {703, "{Invalid Current Directory} The process cannot switch to the startup current directory."},
    {706, kMachineMismatch},
    {712, "Checking file system."},
    {713, "{Fatal Application Exit}."},
    {716, "{Service Notification}"},
    {718, "Application popup."},
    {720, kMachineMismatch},
    {724, "The inserted CardBus device cannot be started because of a configuration error."},
    {728, "Windows has detected that the system firmware (BIOS) was updated."},
    {746,
     "{Connect Failure on Primary Transport} An attempt was made to connect to the remote server on the primary "
     "transport, but the connection failed. The computer WAS able to connect on a secondary transport."},
    {782, "The system power state is transitioning."},
    {783, "The system power state is transitioning but could enter another state."},
    {785, "Access to the resource is monitored by a policy rule."},
    {786, "Access to the resource has been restricted by your Administrator by a policy rule."},
    {788,
     "{Delayed Write Failed} Windows was unable to save all the data for the file; the data has been lost. This "
     "error may be caused by network connectivity issues. Please try to save this file elsewhere."},
    {789,
     "{Delayed Write Failed} Windows was unable to save all the data for the file; the data has been lost. This "
     "error was returned by the server on which the file exists. Please try to save this file elsewhere."},
    {790,
     "{Delayed Write Failed} Windows was unable to save all the data for the file; the data has been lost. This "
     "error may be caused if the device has been removed or the media is write-protected."},
    {1286,
     "The application is a 16-bit application. You do not have permissions to execute 16-bit applications. "
     "Check your permissions with your system administrator."},
    {7062,
     "Another user is currently logged on to this computer. Only the current user or an administrator can log "
     "on to this computer."},
    {7063,
     "Another user is already logged on to the console of this computer. You do not have permission to log in "
     "at this time. To resolve this issue, have that user log off."},
    {7065, "The RDP protocol component detected an error in the protocol stream and has disconnected the client."},
    {8504,
     "Security Accounts Manager initialization failed. Please shutdown this system and reboot into Directory "
     "Services Restore Mode, check the event log for more detailed information."},
    {8541,
     "Security Accounts Manager initialization failed. Click OK to shut down the system and reboot into Safe "
     "Mode. Check the event log for detailed information."},
    {8561,
     "Directory Services could not start. Please click OK to shutdown the system. You can use the recovery "
     "console to diagnose the system further."},
    {8562,
     "Security Accounts Manager initialization failed. Please click OK to shutdown the system. You can use the "
     "recovery console to diagnose the system further."},
    {14052, "Manifest Parse Error : Some tags were not closed."},
    {15003, "The template for an event definition cannot be found in the resource."},
    {15019, "A syntax error occurred in the query."},
    {15023,
     "A channel property contains invalid value. The value has invalid type, is outside of valid range, can't "
     "be updated or is not supported by this type of channel."},
    {15024,
     "A publisher property contains invalid value. The value has invalid type, is outside of valid range, "
     "can't be updated or is not supported by this type of publisher."},
    {15029, "The substitution string for an insert index could not be found."},
    {15030, "The description string for a parameter reference could not be found."},
    {15032, "The event definition could not be found for the event id."},
    {15036, "A channel of the query can't be opened."},
};
// The binary search below needs this order, so a row in the wrong place stops the build. Two rows
// with the same code would pass the check, and the search would then find the first.
static_assert(std::is_sorted(std::begin(kKnownTexts), std::end(kKnownTexts),
                             [](const KnownText& a, const KnownText& b) { return a.code < b.code; }));

}  // namespace

bool known_win32_error_text(std::uint32_t code, std::string& text) {
    // Finds the first row whose code is not smaller. For 200 that is 201, which does not match;
    // for 20000 it is the end, which must be ruled out before the row is read.
    auto it = std::lower_bound(std::begin(kKnownTexts), std::end(kKnownTexts), code,
                               [](const KnownText& k, std::uint32_t c) { return k.code < c; });
    if (it == std::end(kKnownTexts) || it->code != code) return false;
    // The caller's string is changed only on a match; after false it holds what it held before.
    text = it->text;
    return true;
}

std::string format_win32_error(std::uint32_t code) {
    std::string text;
    // The table needs no system call or conversion, so it comes before the depth guard and serves
    // nested lookups as well.
    if (known_win32_error_text(code, text)) return text;

    // Must stay a named local that lives to the end of the function, because the conversions in
    // the return statements below are what can lead back here.
    DepthGuard depth;
    // The nested text is returned in the ANSI code page as it is, since converting it could fail
    // again in the same way.
    if (depth.nested()) return ErrorCategoryMessage(code);

    LPWSTR buffer = nullptr;
    // Asks for language 1033 only, where ErrorCategoryMessage asks for the neutral one. A code
    // with no text in that language gives 0 here and may still get one from the category lookup at
    // the end.
    DWORD chars = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
        1033, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (chars != 0) return TakeSystemBuffer(buffer, chars);

    // Internet errors: the message table of wininet.dll, only when the process
    // has it loaded already.
    if (code >= 12000 && code <= 12175) {
        // GetModuleHandleW neither loads the module nor adds a reference, so there is nothing to
        // free afterwards.
        if (HMODULE wininet = GetModuleHandleW(u"wininet.dll")) {
            buffer = nullptr;
            chars = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, wininet, code, 0,
                                   reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
            if (chars != 0) return TakeSystemBuffer(buffer, chars);
        }
    }
    // The category text has lost its line break and final period, so callers see a slightly
    // different form from the system text above. It is converted here because it comes in the ANSI
    // code page.
    return util::AnsiToUtf8(ErrorCategoryMessage(code));
}

std::string get_win32_error_text(std::uint32_t code) {
    std::string text = format_win32_error(code);
    // Removes one "\r\n" and no more. The size test must come first: for a shorter text size() - 2
    // would wrap around and compare would throw std::out_of_range.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

// ---- win_sys_exc_t ----

void win_sys_exc_t::build(const std::string& message, bool withMessage, std::uint32_t code) {
    // The cast keeps all 32 bits, so an HRESULT with its top bit set is stored as a negative
    // number and printed from the unsigned code below.
    code_ = static_cast<std::int32_t>(code);
    // Readers pick entries by position: the system text first, then the caller's message if there
    // is one, and the error code last.
    add_message(get_win32_error_text(code));
    // The flag tells a missing message from an empty one, which is still passed on.
    if (withMessage) add_message(message);
    add_error_code(code);
}

win_sys_exc_t::win_sys_exc_t(std::uint32_t code) {
    // Declared ahead of the work so that it reads the last error first and, being destroyed last,
    // restores it after build has finished. The other constructors use the same order.
    LastErrorKeeper keep;
    build({}, false, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& message, std::uint32_t code) {
    // The message is taken literally here; a placeholder such as %1 in it is not filled.
    LastErrorKeeper keep;
    build(message, true, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& pattern, const std::string& a1, std::uint32_t code) {
    // Comes before the pattern is filled, so that formatting also falls within the kept span.
    LastErrorKeeper keep;
    build(util::FormatKeepError(pattern, a1), true, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& pattern, const std::string& a1, const std::string& a2,
                             std::uint32_t code) {
    LastErrorKeeper keep;
    // The filled pattern is a temporary that lives until build returns, which is long enough for
    // the reference build takes.
    build(util::FormatKeepError(pattern, a1, a2), true, code);
}

win_sys_exc_t::win_sys_exc_t(const std::string& pattern, const std::string& a1, const std::string& a2,
                             const std::string& a3, std::uint32_t code) {
    LastErrorKeeper keep;
    // The code goes to build separately and is not available to the pattern; %1 to %3 stand for
    // the three strings.
    build(util::FormatKeepError(pattern, a1, a2, a3), true, code);
}

boost::shared_ptr<exc_base_t> win_sys_exc_t::clone() const {
    // Copies the entries and the code as they are, without looking up the text again, so the clone
    // keeps its wording even on another thread.
    return boost::shared_ptr<exc_base_t>(new win_sys_exc_t(*this));
}

// Throws the derived type, so a handler for win_sys_exc_t still matches when the caller holds only
// an exc_base_t; throwing through the base reference would cut the code off.
void win_sys_exc_t::rethrow() const { throw win_sys_exc_t(*this); }

void win_sys_exc_t::deserialize(CBufReader& reader) {
    *this = win_sys_exc_t();
    // The base part is read first because serialize writes it first; in another order the code
    // would be taken from the wrong bytes.
    exc_base_t::deserialize(reader);
    code_ = static_cast<std::int32_t>(reader.ReadUInt32());
}

void win_sys_exc_t::serialize(CMemWriter& writer) const {
    // A change of the order or width of these fields must be made in deserialize as well.
    exc_base_t::serialize(writer);
    writer.WriteInt32(code_);
}

void throw_last_error() {
    // Read before anything else runs, since a later call could replace the value. After
    // ERROR_SHARING_VIOLATION the exception therefore carries 32.
    const DWORD code = GetLastError();
    throw win_sys_exc_t(code);
}

}  // namespace exc
