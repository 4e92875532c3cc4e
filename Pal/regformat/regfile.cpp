#include "Pal/regformat/regfile.h"

#include "Pal/regformat/regtext.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::registry {
namespace {

// The value types the text has forms of its own for.
constexpr std::uint32_t kString = 1;  // REG_SZ
constexpr std::uint32_t kBinary = 3;  // REG_BINARY
constexpr std::uint32_t kDword = 4;   // REG_DWORD

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && NamesEqual(s.substr(0, prefix.size()), prefix);
}

// 1..8 hex digits, the whole text.
bool ParseHex32(std::u16string_view s, std::uint32_t& out) {
    if (s.empty() || s.size() > 8) return false;
    std::uint32_t v = 0;
    for (char16_t c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

std::u16string DecodeText(std::string_view bytes, bool& ok) {
    ok = true;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        if (bytes.size() % 2 != 0) {
            ok = false;
            return {};
        }
        std::u16string text(bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                            (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        return text;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF) {
        ok = false;  // big-endian UTF-16 is not a form of this format
        return {};
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    // Key and value names are in the text: bytes that are no UTF-8 refuse the file.
    auto text = textcodec::Utf8ToUtf16(bytes, textcodec::BadInput::Refuse);
    ok = text.ok;
    return std::move(text.text);
}

std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
    std::vector<std::u16string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

class Parser {
public:
    Parser(std::vector<std::u16string_view> lines, RegFile& out, std::string& error)
        : lines_(std::move(lines)), out_(out), error_(error) {}

    bool Run() {
        while (index_ < lines_.size() && Trim(lines_[index_]).empty()) ++index_;
        if (index_ >= lines_.size() || Trim(lines_[index_]) != kRegFileHeader)
            return Fail("the text does not begin with \"Windows Registry Editor Version 5.00\"");
        ++index_;
        for (; index_ < lines_.size(); ++index_) {
            std::u16string_view line = Trim(lines_[index_]);
            if (line.empty() || line.front() == u';') continue;
            if (line.front() == u'[') {
                if (!ParseKeyLine(line)) return false;
            } else if (line.front() == u'"' || line.front() == u'@') {
                if (!ParseValueLine(line)) return false;
            } else {
                return Fail("a line that is no key, value or comment");
            }
        }
        return true;
    }

private:
    bool Fail(const std::string& reason) {
        error_ = "line " + std::to_string(index_ + 1) + ": " + reason;
        return false;
    }

    bool ParseKeyLine(std::u16string_view line) {
        std::size_t close = line.rfind(u']');
        if (close == std::u16string_view::npos) return Fail("a key line without \"]\"");
        if (!Trim(line.substr(close + 1)).empty()) return Fail("text after the key's \"]\"");
        std::u16string_view inner = line.substr(1, close - 1);
        RegFileKey key;
        if (!inner.empty() && inner.front() == u'-') {
            key.remove = true;
            inner.remove_prefix(1);
        }
        if (!SplitRootedPath(inner, key.path)) return Fail("a key path that is not below HKEY_LOCAL_MACHINE");
        if (key.path.size() > kMaxKeyDepth) return Fail("a key path deeper than the registry allows");
        for (const auto& c : key.path) {
            if (c.size() > kMaxKeyNameChars) return Fail("a key name longer than 255 characters");
            if (c.find(u'\0') != std::u16string::npos) return Fail("a key name with a zero character");
        }
        out_.keys.push_back(std::move(key));
        return true;
    }

    // A quoted text starting at s[0] == '"'; escapes are \\ and \". Sets `rest` after the closing quote.
    bool ParseQuoted(std::u16string_view s, std::u16string& text, std::u16string_view& rest) {
        text.clear();
        for (std::size_t i = 1; i < s.size(); ++i) {
            char16_t c = s[i];
            if (c == u'"') {
                rest = s.substr(i + 1);
                return true;
            }
            if (c == u'\\') {
                if (i + 1 >= s.size()) break;
                char16_t e = s[++i];
                if (e != u'\\' && e != u'"') return Fail("an unknown escape in a quoted text");
                text.push_back(e);
            } else {
                text.push_back(c);
            }
        }
        return Fail("a quoted text without its closing quote");
    }

    bool ParseValueLine(std::u16string_view line) {
        if (out_.keys.empty()) return Fail("a value before the first key");
        RegFileValue value;
        std::u16string_view rest;
        if (line.front() == u'@') {
            rest = line.substr(1);
        } else if (!ParseQuoted(line, value.name, rest)) {
            return false;
        }
        if (value.name.size() > kMaxValueNameChars) return Fail("a value name longer than 16383 characters");
        if (value.name.find(u'\0') != std::u16string::npos) return Fail("a value name with a zero character");
        rest = Trim(rest);
        if (rest.empty() || rest.front() != u'=') return Fail("a value without \"=\"");
        rest = Trim(rest.substr(1));
        if (rest == u"-") {
            value.remove = true;
        } else if (!rest.empty() && rest.front() == u'"') {
            std::u16string text;
            std::u16string_view after;
            if (!ParseQuoted(rest, text, after)) return false;
            if (!Trim(after).empty()) return Fail("text after a quoted value");
            value.type = kString;
            text.push_back(u'\0');
            value.data = EncodeUtf16Le(text, false);
        } else if (StartsWithNoCase(rest, u"dword:")) {
            std::uint32_t v = 0;
            if (!ParseHex32(Trim(rest.substr(6)), v)) return Fail("a dword that is not 1 to 8 hex digits");
            value.type = kDword;
            for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        } else if (StartsWithNoCase(rest, u"hex")) {
            if (!ParseHexValue(rest.substr(3), value)) return false;
        } else {
            return Fail("value data of an unknown form");
        }
        out_.keys.back().values.push_back(std::move(value));
        return true;
    }

    // After "hex": either ":" (REG_BINARY) or "(type):", then comma-separated bytes,
    // continued on further lines while a line ends with "\".
    bool ParseHexValue(std::u16string_view s, RegFileValue& value) {
        value.type = kBinary;
        if (!s.empty() && s.front() == u'(') {
            std::size_t close = s.find(u')');
            if (close == std::u16string_view::npos || !ParseHex32(s.substr(1, close - 1), value.type))
                return Fail("a hex type that is not 1 to 8 hex digits in parentheses");
            s = s.substr(close + 1);
        }
        if (s.empty() || s.front() != u':') return Fail("hex data without \":\"");
        s = Trim(s.substr(1));
        bool expectMore = false;
        for (;;) {
            bool continued = !s.empty() && s.back() == u'\\';
            if (continued) s = Trim(s.substr(0, s.size() - 1));
            if (!ParseBytes(s, value.data, expectMore)) return false;
            if (!continued) break;
            if (index_ + 1 >= lines_.size()) break;
            s = Trim(lines_[++index_]);
        }
        if (expectMore) return Fail("hex data ending in \",\"");
        return true;
    }

    // Bytes of one line. `expectMore` carries a trailing comma into the next line.
    bool ParseBytes(std::u16string_view s, std::string& data, bool& expectMore) {
        if (s.empty()) return true;
        std::size_t pos = 0;
        for (;;) {
            std::size_t comma = s.find(u',', pos);
            std::u16string_view tok = Trim(s.substr(pos, comma == std::u16string_view::npos ? s.npos : comma - pos));
            if (tok.empty()) {
                if (comma == std::u16string_view::npos && expectMore) return true;  // nothing after the last comma
                return Fail("an empty byte in hex data");
            }
            if (tok.size() > 2) return Fail("a byte of more than two hex digits");
            int hi = HexDigit(tok[0]);
            int lo = tok.size() == 2 ? HexDigit(tok[1]) : 0;
            if (hi < 0 || lo < 0) return Fail("a byte that is not hex");
            data.push_back(static_cast<char>(tok.size() == 2 ? (hi << 4) | lo : hi));
            if (comma == std::u16string_view::npos) {
                expectMore = false;
                return true;
            }
            pos = comma + 1;
            expectMore = true;
            if (Trim(s.substr(pos)).empty()) return true;
        }
    }

    std::vector<std::u16string_view> lines_;
    std::size_t index_ = 0;
    RegFile& out_;
    std::string& error_;
};

void AppendQuoted(std::u16string& out, std::u16string_view text) {
    out.push_back(u'"');
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
}

bool HasLineBreak(std::u16string_view s) { return s.find_first_of(u"\r\n") != std::u16string_view::npos; }

// A REG_SZ that the quoted form carries exactly: UTF-16 units ending in one zero unit, no other zero, no line break.
bool IsPlainString(const RegFileValue& v, std::u16string& text) {
    if (v.type != kString || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    text.clear();
    for (std::size_t i = 0; i + 1 < v.data.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(v.data[i]) |
                                             (static_cast<unsigned char>(v.data[i + 1]) << 8)));
    if (text.back() != u'\0') return false;
    text.pop_back();
    if (text.find(u'\0') != std::u16string::npos || HasLineBreak(text)) return false;
    return true;
}

const char16_t* const kHexDigits = u"0123456789abcdef";

void AppendHex32(std::u16string& out, std::uint32_t v, int minDigits) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), kHexDigits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    while (static_cast<int>(digits.size()) < minDigits) digits.insert(digits.begin(), u'0');
    out += digits;
}

}  // namespace

bool SplitRootedPath(std::u16string_view text, std::vector<std::u16string>& path) {
    path.clear();
    std::size_t sep = text.find(u'\\');
    std::u16string_view root = text.substr(0, sep);
    if (!NamesEqual(root, kRootName)) return false;
    if (sep == std::u16string_view::npos) return true;
    std::u16string_view rest = text.substr(sep + 1);
    if (rest.empty()) return true;  // "HKEY_LOCAL_MACHINE\" names the root
    std::size_t pos = 0;
    for (;;) {
        std::size_t next = rest.find(u'\\', pos);
        std::u16string_view comp = rest.substr(pos, next == std::u16string_view::npos ? rest.npos : next - pos);
        if (comp.empty()) {
            if (next == std::u16string_view::npos && !path.empty()) return true;  // trailing "\"
            return false;
        }
        path.emplace_back(comp);
        if (next == std::u16string_view::npos) return true;
        pos = next + 1;
    }
}

bool ParseRegFile(std::string_view bytes, RegFile& out, std::string& error) {
    out.keys.clear();
    bool ok = true;
    std::u16string text = DecodeText(bytes, ok);
    if (!ok) {
        error = "line 1: an encoding other than UTF-16LE or UTF-8";
        return false;
    }
    Parser parser(SplitLines(text), out, error);
    return parser.Run();
}

bool FormatRegFile(const RegFile& file, std::u16string& out, std::string& error) {
    out.clear();
    out += kRegFileHeader;
    out += u"\r\n\r\n";
    for (const auto& key : file.keys) {
        out += key.remove ? u"[-" : u"[";
        out += kRootName;
        for (const auto& c : key.path) {
            if (HasLineBreak(c)) {
                error = "a key name with a line break cannot be written";
                return false;
            }
            out += u'\\';
            out += c;
        }
        out += u"]\r\n";
        for (const auto& v : key.values) {
            std::size_t lineStart = out.size();
            if (v.name.empty()) {
                out += u'@';
            } else {
                if (HasLineBreak(v.name)) {
                    error = "a value name with a line break cannot be written";
                    return false;
                }
                AppendQuoted(out, v.name);
            }
            out += u'=';
            std::u16string text;
            if (v.remove) {
                out += u'-';
            } else if (IsPlainString(v, text)) {
                AppendQuoted(out, text);
            } else if (v.type == kDword && v.data.size() == 4) {
                std::uint32_t d = 0;
                for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[i]);
                out += u"dword:";
                AppendHex32(out, d, 8);
            } else {
                out += u"hex";
                if (v.type != kBinary) {
                    out += u'(';
                    AppendHex32(out, v.type, 1);
                    out += u')';
                }
                out += u':';
                for (std::size_t i = 0; i < v.data.size(); ++i) {
                    unsigned char b = static_cast<unsigned char>(v.data[i]);
                    out += kHexDigits[b >> 4];
                    out += kHexDigits[b & 0xF];
                    if (i + 1 < v.data.size()) {
                        out += u',';
                        if (out.size() - lineStart > 76) {
                            out += u"\\\r\n";
                            lineStart = out.size();
                            out += u"  ";
                        }
                    }
                }
            }
            out += u"\r\n";
        }
        out += u"\r\n";
    }
    return true;
}

std::string EncodeUtf16Le(std::u16string_view text, bool withBom) {
    std::string out;
    out.reserve(text.size() * 2 + 2);
    if (withBom) out += "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

}  // namespace pal::registry
