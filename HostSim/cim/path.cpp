/*
 * Converts object paths between text and ObjectPath. ParsePath moves one index from left to right
 * over an optional server and namespace, the class name, and then a singleton mark, one unnamed
 * value or a list of named keys. RelPath and ToString write the same forms back, and ReadQuoted
 * undoes the escaping that AppendKeyValue applies, so those two must change together. Only syntax
 * is checked here, not whether the class or its keys exist.
 */
#include "HostSim/cim/path.h"

#include "HostSim/cim/text.h"

namespace hostsim::cim {

namespace {

bool IsNameChar(char16_t c) {
    // Every UTF-16 unit from 0x80 up passes, surrogate halves included, so non-ASCII names are
    // accepted.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c >= 0x80;
}

bool IsName(std::u16string_view s) {
    if (s.empty() || (s[0] >= u'0' && s[0] <= u'9')) return false;
    for (char16_t c : s)
        if (!IsNameChar(c)) return false;
    return true;
}

// Reads a quoted value at text[i] == '"'; moves i past the closing quote.
bool ReadQuoted(std::u16string_view text, std::size_t& i, std::u16string& out) {
    ++i;
    out.clear();
    while (i < text.size()) {
        char16_t c = text[i];
        if (c == u'"') {
            ++i;
            return true;
        }
        // A backslash escapes only another backslash or a quote. Before any other character it is
        // kept, so a\b inside quotes reads as those same three characters.
        if (c == u'\\' && i + 1 < text.size() && (text[i + 1] == u'\\' || text[i + 1] == u'"')) {
            out.push_back(text[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return false;
}

// Leaves i on the comma after the value or at the end of the text; the caller decides which of the
// two is allowed. An unquoted token runs to the next comma, so trailing junk as in 12x becomes
// part of the number and makes ParseScalar fail.
bool ReadValue(std::u16string_view text, std::size_t& i, Value& out) {
    if (i >= text.size()) return false;
    if (text[i] == u'"') {
        std::u16string s;
        if (!ReadQuoted(text, i, s)) return false;
        out = Value::Text(std::move(s));
        return true;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] != u',') ++i;
    std::u16string_view token = text.substr(start, i - start);
    if (EqualsNoCase(token, u"TRUE") || EqualsNoCase(token, u"FALSE")) {
        out = Value::Boolean(EqualsNoCase(token, u"TRUE"));
        return true;
    }
    Scalar s;
    // Only a minus sign selects the signed type; 3 is read as UInt64, which leaves room for values
    // above the signed range.
    if (!token.empty() && token[0] == u'-') {
        if (!ParseScalar(token, CimType::SInt64, s)) return false;
        out = Value::Signed(CimType::SInt64, std::get<std::int64_t>(s));
        return true;
    }
    if (!ParseScalar(token, CimType::UInt64, s)) return false;
    out = Value::Unsigned(CimType::UInt64, std::get<std::uint64_t>(s));
    return true;
}

}  // namespace

std::u16string NormalizeNamespace(std::u16string_view nameSpace) {
    std::u16string s(nameSpace);
    for (auto& c : s)
        if (c == u'/') c = u'\\';
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] == u'\\') ++b;
    while (e > b && s[e - 1] == u'\\') --e;
    return s.substr(b, e - b);
}

void AppendKeyValue(std::u16string& out, const Value& value) {
    if (value.IsNull() || value.IsArray()) {
        out += u"\"\"";
        return;
    }
    if (IsIntegerType(value.Type()) || value.Type() == CimType::Boolean || IsRealType(value.Type())) {
        out += ScalarText(value.Get(), value.Type());
        return;
    }
    // References are quoted like strings, so a path used as a key value has its own quotes and
    // backslashes escaped once more.
    out.push_back(u'"');
    for (char16_t c : value.AsText()) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
}

// An unnamed first key is joined with = alone, as in X="only", and a named one with a dot, as in
// A.Name="x".
std::u16string ObjectPath::RelPath() const {
    std::u16string out = className;
    if (singleton) return out + u"=@";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i == 0)
            out.push_back(keys[i].name.empty() ? u'=' : u'.');
        else
            out.push_back(u',');
        if (!keys[i].name.empty()) {
            out += keys[i].name;
            out.push_back(u'=');
        }
        AppendKeyValue(out, keys[i].value);
    }
    return out;
}

std::u16string ObjectPath::ToString() const {
    std::u16string out;
    if (!server.empty() && !nameSpace.empty()) out = u"\\\\" + server + u"\\";
    if (!nameSpace.empty()) out += nameSpace + u":";
    return out + RelPath();
}

HRESULT ParsePath(std::u16string_view text, ObjectPath& out) {
    // The result is cleared first; after a failure it may hold the parts read up to that point.
    out = ObjectPath{};
    std::size_t i = 0;
    if (text.size() >= 2 && ((text[0] == u'\\' && text[1] == u'\\') || (text[0] == u'/' && text[1] == u'/'))) {
        i = 2;
        std::size_t start = i;
        while (i < text.size() && text[i] != u'\\' && text[i] != u'/') ++i;
        out.server = std::u16string(text.substr(start, i - start));
        if (out.server.empty() || i >= text.size()) return wbem::kInvalidObjectPath;
        ++i;
        // With a server present the namespace is required, so \\server\root without a colon is
        // malformed.
        std::size_t colon = text.find(u':', i);
        if (colon == std::u16string_view::npos) return wbem::kInvalidObjectPath;
        out.nameSpace = NormalizeNamespace(text.substr(i, colon - i));
        if (out.nameSpace.empty()) return wbem::kInvalidObjectPath;
        i = colon + 1;
    } else {
        // A namespace prefix ends at a colon that comes before any key part.
        std::size_t stop = text.find_first_of(u".=\"");
        std::size_t colon = text.find(u':');
        // In A.Name="x:y" the dot at index 1 comes before the colon, so the colon belongs to the
        // value and no namespace is read.
        if (colon != std::u16string_view::npos && (stop == std::u16string_view::npos || colon < stop)) {
            out.nameSpace = NormalizeNamespace(text.substr(0, colon));
            if (out.nameSpace.empty()) return wbem::kInvalidObjectPath;
            i = colon + 1;
        }
    }
    std::size_t start = i;
    while (i < text.size() && text[i] != u'.' && text[i] != u'=') ++i;
    out.className = std::u16string(text.substr(start, i - start));
    if (!IsName(out.className)) return wbem::kInvalidObjectPath;
    if (i == text.size()) return wbem::kOk;
    if (text[i] == u'=') {
        ++i;
        if (i < text.size() && text[i] == u'@') {
            if (i + 1 != text.size()) return wbem::kInvalidObjectPath;
            out.singleton = true;
            return wbem::kOk;
        }
        KeyBinding k;
        if (!ReadValue(text, i, k.value) || i != text.size()) return wbem::kInvalidObjectPath;
        out.keys.push_back(std::move(k));
        return wbem::kOk;
    }
    ++i;  // '.'
    // Success is possible only directly after a value. A trailing comma starts another round,
    // which finds no = and fails.
    for (;;) {
        std::size_t ns = i;
        while (i < text.size() && text[i] != u'=') ++i;
        if (i >= text.size()) return wbem::kInvalidObjectPath;
        KeyBinding k;
        k.name = std::u16string(text.substr(ns, i - ns));
        if (!IsName(k.name)) return wbem::kInvalidObjectPath;
        ++i;
        if (!ReadValue(text, i, k.value)) return wbem::kInvalidObjectPath;
        out.keys.push_back(std::move(k));
        if (i == text.size()) return wbem::kOk;
        if (text[i] != u',') return wbem::kInvalidObjectPath;
        ++i;
    }
}

}  // namespace hostsim::cim
