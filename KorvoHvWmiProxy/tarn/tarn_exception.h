#pragma once
// The error type of the proxy's own code. A tarn::exception carries its
// message, the place that raised it and the catch blocks it passed on its way
// up; what() lays them out on several lines, and that text is what reaches the
// service:
//
//   Exception
//     Message
//       Failed to get computer system name. Not found
//     Location
//       host.cpp:31,int wmiproxy::Host::Name(const std::string&)
//     Trace
//       commands.cpp:88,void wmiproxy::Run()
//
// Raising and adding context:
//
//   TARN_THROW("Not found");
//   try { ... } catch (...) { TARN_RETHROW("Failed to get computer system name."); }
//
// TARN_RETHROW adds a trace entry to a caught tarn::exception, wraps any other
// std::exception in a new one raised at the catch block, puts the context
// text in front of the message and throws the result; other exceptions pass
// unchanged.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <windows.h>

namespace tarn {

class exception : public std::exception {
public:
    exception(const char* file, int line, const char* function, const char* message) noexcept;
    exception(const char* file, int line, const char* function, const std::string& message) noexcept;
    // Copies location, message and trace; the text is built anew.
    exception(const exception& other) noexcept;
    exception& operator=(const exception&) = delete;
    ~exception() override;

    // "Exception\n  Message\n    <message>\n  Location\n    <location>\n  Trace"
    // and "\n    <entry>" per trace entry, oldest first; "(exception)" when it
    // cannot be built. Valid until the next call.
    const char* what() const noexcept override;

    // Appends the location of a catch block to the trace.
    exception& AddTrace(const char* file, int line, const char* function) noexcept;
    // Puts "<text>. " in front of the message, the text stripped of ". \t\r\n"
    // at both ends; a text of only those characters changes nothing.
    exception& PrependMessage(const std::string& text) noexcept;

    const std::string& Message() const noexcept { return message_; }
    const std::string& Location() const noexcept { return location_; }
    const std::vector<std::string>& Trace() const noexcept { return trace_; }

    // The part of a path after its last '\' or '/'.
    static std::string extract_name(const std::string& path);
    // A compiler's signature without "class " and "struct ", with no blank
    // before '&' or '>', and the two standard string types by their short names.
    static std::string normalize_function(const std::string& signature);

    // "(win: <8 hex digits>) " and the system's text of the code on one line
    // (line feeds become blanks, carriage returns go).
    static std::string win_error(unsigned long code);
    static std::string win_error(long code);
    // "(wmi: <8 hex digits>) " and the WMI utility library's text of the code;
    // win_error of the code when the library has none. Fails when the library
    // cannot be loaded.
    static std::string wmi_error(std::int32_t code);

private:
    static std::string MakeLocation(const char* file, int line, const char* function);

    std::string location_;
    std::string message_;
    std::vector<std::string> trace_;
    mutable std::string text_;
};

// Within a catch block: passes the caught exception on by the rules above.
[[noreturn]] void rethrow(const char* file, int line, const char* function, const std::string& context = {});

namespace system {

// The module of the name (UTF-8), loaded on the first call for the name and
// kept for the life of the process; names are compared bytewise. Fails with
// "Failed to load library '<name>'".
HMODULE module_load(const std::string& name);

// Test seam: the function that loads a module (LoadLibraryW unless set); null
// restores it. Returns the previous one.
using load_fn_t = HMODULE (*)(LPCWSTR);
load_fn_t SetLoadLibraryForTest(load_fn_t fn);

}  // namespace system

// "%SYSTEMROOT%" expanded, with "\system32\wbem\wmiutils.dll" (UTF-8).
std::string get_wmiutils_path();

}  // namespace tarn

namespace util {

// The text with its environment variables expanded; an undefined one stays as
// written. Fails with win_sys_exc_t "Cannot expand environment variables for
// the specified string: [%1]".
std::u16string ExpandEnvVariables(const std::u16string& text);

}  // namespace util

#define TARN_THROW(message) throw ::tarn::exception(__FILE__, __LINE__, __PRETTY_FUNCTION__, (message))
#define TARN_RETHROW(...) ::tarn::rethrow(__FILE__, __LINE__, __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
