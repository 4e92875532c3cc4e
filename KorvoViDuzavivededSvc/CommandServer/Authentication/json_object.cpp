#include "KorvoViDuzavivededSvc/CommandServer/Authentication/json_object.h"

#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/strutil.h"
#include "Pal/textcodec/textcodec.h"

namespace auth {
namespace {

constexpr int kMaxDepth = 32;
// The most of a member's name that a failure quotes: the text came from a client.
constexpr std::size_t kShownNameBytes = 64;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    JsonObject Object() {
        Space();
        if (!Take('{')) Fail("an object must open the text");
        JsonObject members;
        Space();
        if (Take('}')) return Finish(std::move(members));
        for (;;) {
            Space();
            std::string name = String();
            Space();
            if (!Take(':')) Fail("':' expected");
            Space();
            JsonValue value = Value(1);
            if (!members.emplace(name, std::move(value)).second)
                Fail("member \"" + util::PeerText(name, kShownNameBytes) + "\" repeated");
            Space();
            if (Take(',')) continue;
            if (Take('}')) return Finish(std::move(members));
            Fail("',' or '}' expected");
        }
    }

private:
    [[noreturn]] void Fail(const std::string& what) { throw exc::runtime_exc_t("Invalid JSON object: %1", what); }

    JsonObject Finish(JsonObject members) {
        Space();
        if (at_ != text_.size()) Fail("text after the object");
        return members;
    }

    void Space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool Take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    unsigned Hex4() {
        if (text_.size() - at_ < 4) Fail("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                Fail("bad \\u escape");
        }
        return value;
    }

    std::string String() {
        if (!Take('"')) Fail("string expected");
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) Fail("unterminated string");
            const char c = text_[at_++];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) Fail("unterminated escape");
            switch (const char e = text_[at_++]) {
                case '"':
                case '\\':
                case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp = Hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!Take('\\') || !Take('u')) Fail("lone surrogate");
                        const unsigned low = Hex4();
                        if (low < 0xDC00 || low > 0xDFFF) Fail("lone surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        Fail("lone surrogate");
                    }
                    pal::textcodec::AppendCharacter(out, cp);
                    break;
                }
                default: Fail("bad escape");
            }
        }
        if (!pal::textcodec::IsUtf8(out)) Fail("string is no UTF-8");
        return out;
    }

    std::string_view Number() {
        const std::size_t start = at_;
        Take('-');
        if (Take('0')) {
        } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        } else {
            Fail("bad number");
        }
        auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            if (at_ == from) Fail("bad number");
        };
        if (Take('.')) digits();
        if (Take('e') || Take('E')) {
            if (!Take('+')) Take('-');
            digits();
        }
        return text_.substr(start, at_ - start);
    }

    JsonValue Value(int depth) {
        if (depth > kMaxDepth) Fail("nested too deep");
        if (at_ >= text_.size()) Fail("value expected");
        const std::size_t start = at_;
        const char c = text_[at_];
        if (c == '"') return {JsonValue::Kind::String, String()};
        if (c == '-' || (c >= '0' && c <= '9')) return {JsonValue::Kind::Number, std::string(Number())};
        for (std::string_view word : {"true", "false", "null"})
            if (text_.substr(at_, word.size()) == word) {
                at_ += word.size();
                return {JsonValue::Kind::Other, std::string(word)};
            }
        const char close = c == '{' ? '}' : c == '[' ? ']' : '\0';
        if (!close) Fail("value expected");
        ++at_;
        Space();
        if (!Take(close)) {
            for (;;) {
                Space();
                if (close == '}') {
                    String();
                    Space();
                    if (!Take(':')) Fail("':' expected");
                    Space();
                }
                Value(depth + 1);
                Space();
                if (Take(',')) continue;
                if (Take(close)) break;
                Fail("',' or end expected");
            }
        }
        return {JsonValue::Kind::Other, std::string(text_.substr(start, at_ - start))};
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

JsonObject ParseJsonObject(std::string_view text) {
    if (!pal::textcodec::IsUtf8(text)) throw exc::runtime_exc_t("Invalid JSON object: %1", "text is no UTF-8");
    return Reader(text).Object();
}

}  // namespace auth
