#include "Basekit/logging/receivers/log_failure.h"

#include <mutex>

#include <windows.h>

#include "Basekit/runtime/unicode.h"

namespace logging::receiver {

namespace {

// The event's identifier: one kind of event, an error (severity bits 11).
constexpr DWORD kLogFailureEvent = 0xC0000001;

std::mutex& source_lock() {
    static std::mutex lock;
    return lock;
}

std::u16string& source_name() {
    static std::u16string name;
    return name;
}

std::u16string program_name() {
    char16_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::u16string name(path, n < MAX_PATH ? n : 0);
    const std::size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string::npos) name.erase(0, slash + 1);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos && dot > 0) name.erase(dot);
    return name.empty() ? u"Korvo" : name;
}

}  // namespace

void set_event_source(const std::u16string& source) {
    std::lock_guard<std::mutex> g(source_lock());
    source_name() = source;
}

void report_log_failure(const std::string& text) noexcept {
    try {
        std::u16string source;
        {
            std::lock_guard<std::mutex> g(source_lock());
            if (source_name().empty()) source_name() = program_name();
            source = source_name();
        }
        HANDLE events = RegisterEventSourceW(nullptr, source.c_str());
        if (!events) return;
        const std::u16string wide = util::Utf8ToWideLossy(text);
        LPCWSTR strings[] = {wide.c_str()};
        ReportEventW(events, EVENTLOG_ERROR_TYPE, 0, kLogFailureEvent, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(events);
    } catch (...) {
    }
}

}  // namespace logging::receiver
