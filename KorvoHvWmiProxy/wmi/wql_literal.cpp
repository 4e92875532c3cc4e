#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace wmiproxy::methods {
namespace {

std::u16string Escape(std::u16string_view text, char16_t quote) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c == u'\\' || c == quote) out += u'\\';
        out += c;
    }
    return out;
}

}  // namespace

std::u16string EscapeWqlSingleQuoted(std::u16string_view text) { return Escape(text, u'\''); }

std::u16string EscapeWqlDoubleQuoted(std::u16string_view text) { return Escape(text, u'"'); }

}  // namespace wmiproxy::methods
