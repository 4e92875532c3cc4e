#pragma once
// Inside the machine commands: the guards of a handler, its log line and the
// forms of its outputs.
#include <string>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

// The place of the handler that runs a guard.
#define HVI_HERE __FILE__, __LINE__, __PRETTY_FUNCTION__

namespace wmiproxy::methods::handler {

// Runs the body; a failure leaves as a tarn::exception with the handler's
// place in its trace and the failure text (when there is one) in front.
template <class Body>
void Guarded(const char* file, int line, const char* function, const std::string& failure, Body&& body) {
    try {
        body();
    } catch (...) {
        tarn::rethrow(file, line, function, failure);
    }
}

inline std::string U8(const std::u16string& text) { return util::WideToUtf8(text); }
inline void Log(const std::string& line) { hwp_section().info(line); }
inline const char* Flag(bool value) { return value ? "true" : "false"; }
// The id between single quotes, escaped for WQL.
inline std::u16string Quoted(const std::u16string& id) { return u"'" + EscapeWqlSingleQuoted(id) + u"'"; }

}  // namespace wmiproxy::methods::handler
