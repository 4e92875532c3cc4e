#include "Basekit/xml/xml_holder.h"

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_text.h"
#include "Pal/xmlscan/xmlscan.h"

namespace xml {
namespace {

constexpr std::size_t kShortLength = 128;

[[noreturn]] void ThrowXmlError(const std::string& description, int id) {
    throw exc::exc_base_t(util::Format("XML error: [%1]. Error code: [%2].", description, id));
}

// What the parser may be given: text without NUL, nested within the bound.
void CheckReadable(const std::string& text) {
    switch (pal::xmlscan::CheckReadable(text, kMaxNesting, true, false)) {
        case pal::xmlscan::Unreadable::Nul:
            ThrowXmlError("Error null (0) or unexpected EOF found in input stream.",
                          TiXmlBase::TIXML_ERROR_EMBEDDED_NULL);
        case pal::xmlscan::Unreadable::TooDeep:
            ThrowXmlError(util::Format("Error elements nested deeper than %1 levels.", kMaxNesting),
                          TiXmlBase::TIXML_ERROR);
        default: break;
    }
}

// The bytes the printer writes as references: the five markup characters and
// the control characters.
constexpr auto kEncoded = [] {
    std::array<bool, 256> encoded{};
    for (int c = 0; c < 32; ++c) encoded[c] = true;
    for (const unsigned char c : {'&', '<', '>', '"', '\''}) encoded[c] = true;
    return encoded;
}();

#if defined(__SSE2__)
// The bytes of the block that the printer writes as references, one bit each.
int EncodedMask(__m128i b) {
    const __m128i controls = _mm_set1_epi8(0x1F);
    // A control byte is its own maximum with 0x1F.
    __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(b, controls), controls);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('&')), _mm_cmpeq_epi8(b, _mm_set1_epi8('<'))));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('>')), _mm_cmpeq_epi8(b, _mm_set1_epi8('"'))));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('\'')));
    return _mm_movemask_epi8(hit);
}
#endif

// Finds the bytes of kEncoded in a text one after the other (with
// `nonAscii`, the bytes from 0x80 on besides), comparing each block of sixteen
// bytes once where the processor offers it.
class CEncodedFinder {
public:
    explicit CEncodedFinder(std::string_view text, bool nonAscii = false) : text_(text), nonAscii_(nonAscii) {}

    // The first byte of kEncoded at or after `from`, else the text's size.
    std::size_t Next(std::size_t from) {
        const std::size_t n = text_.size();
#if defined(__SSE2__)
        if (from >= blockAt_ && from - blockAt_ < 16) {
            const unsigned mask = blockMask_ & (0xFFFFu << (from - blockAt_));
            if (mask) return blockAt_ + static_cast<std::size_t>(__builtin_ctz(mask));
            from = blockAt_ + 16;
        }
        for (; from + 16 <= n; from += 16) {
            blockAt_ = from;
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + from));
            blockMask_ = static_cast<unsigned>(EncodedMask(block) | (nonAscii_ ? _mm_movemask_epi8(block) : 0));
            if (blockMask_) return from + static_cast<std::size_t>(__builtin_ctz(blockMask_));
        }
        blockAt_ = kNoBlock;
#endif
        while (from < n) {
            const auto c = static_cast<unsigned char>(text_[from]);
            if (kEncoded[c] || (nonAscii_ && c >= 0x80)) break;
            ++from;
        }
        return from;
    }

private:
    static constexpr std::size_t kNoBlock = static_cast<std::size_t>(-1);
    std::string_view text_;
    bool nonAscii_;
    std::size_t blockAt_ = kNoBlock;
    unsigned blockMask_ = 0;
};

// The reference the printer writes for each byte of kEncoded, and its length.
struct SReference {
    char text[8];
    std::size_t size;
};
constexpr auto kReferences = [] {
    std::array<SReference, 256> references{};
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int c = 0; c < 32; ++c) references[c] = {{'&', '#', 'x', kHex[c >> 4], kHex[c & 0xF], ';'}, 6};
    references['&'] = {{'&', 'a', 'm', 'p', ';'}, 5};
    references['<'] = {{'&', 'l', 't', ';'}, 4};
    references['>'] = {{'&', 'g', 't', ';'}, 4};
    references['"'] = {{'&', 'q', 'u', 'o', 't', ';'}, 6};
    references['\''] = {{'&', 'a', 'p', 'o', 's', ';'}, 6};
    return references;
}();

// Text as the system's TiXmlBase::EncodeString writes it: the five markup
// characters as entities (an "&" always, character references included),
// control characters as "&#xHH;"; runs of other bytes at once. Short runs
// and references go through a buffer of its own, and `holdsQuote` is set when
// the text holds a '"'. With `utf8Only` the text is checked for UTF-8 in the
// same pass: false, with `out` as it was, for a text that is none.
bool AppendEncoded(std::string& out, std::string_view text, bool* holdsQuote = nullptr, bool utf8Only = false) {
    constexpr std::size_t kStage = 16384;
    constexpr std::size_t kShortRun = 64;
    char stage[kStage];
    char* w = stage;
    auto flush = [&] {
        out.append(stage, static_cast<std::size_t>(w - stage));
        w = stage;
    };
    const char* const p = text.data();
    const std::size_t n = text.size();
    const std::size_t before = out.size();
    CEncodedFinder finder(text, utf8Only);
    bool quote = false;
    for (std::size_t i = 0; i < n;) {
        std::size_t hit = finder.Next(i);
        // A run of bytes from 0x80 on is copied as it is once it holds whole sequences
        // (an ASCII byte is never a part of one).
        while (utf8Only && hit < n && static_cast<unsigned char>(p[hit]) >= 0x80) {
            std::size_t end = hit + 1;
            while (end < n && static_cast<unsigned char>(p[end]) >= 0x80) ++end;
            if (!util::IsUtf8(text.substr(hit, end - hit))) {
                out.resize(before);
                return false;
            }
            hit = finder.Next(end);
        }
        const std::size_t run = hit - i;
        if (run > kShortRun) {
            flush();
            out.append(p + i, run);
        } else if (run > 0) {
            if (w > stage + kStage - 2 * kShortRun) flush();
#if defined(__SSE2__)
            // A run within a block: the whole block copied, the run kept.
            if (run <= 16 && n - i >= 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
            else
#endif
                std::memcpy(w, p + i, run);
            w += run;
        }
        if (hit == n) break;
        if (w > stage + kStage - 2 * kShortRun) flush();
        const unsigned char c = static_cast<unsigned char>(p[hit]);
        const SReference& r = kReferences[c];
        std::memcpy(w, r.text, sizeof r.text);
        w += r.size;
        quote |= c == '"';
        i = hit + 1;
    }
    flush();
    if (holdsQuote && quote) *holdsQuote = true;
    return true;
}

// TiXmlPrinter without indentation and line breaks, byte for byte, writing
// names and values straight into one buffer.
class CompactPrinter : public TiXmlVisitor {
public:
    bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
        out_ += '<';
        out_ += element.Value();
        for (const TiXmlAttribute* a = first; a; a = a->Next()) {
            out_ += ' ';
            AppendEncoded(out_, a->NameTStr());
            out_ += '=';
            AppendAttributeValue(out_, a->ValueStr());
        }
        out_ += element.FirstChild() ? ">" : " />";
        return true;
    }
    bool VisitExit(const TiXmlElement& element) override {
        if (element.FirstChild()) {
            out_ += "</";
            out_ += element.Value();
            out_ += '>';
        }
        return true;
    }
    bool Visit(const TiXmlDeclaration& declaration) override {
        declaration.Print(nullptr, 0, &out_);
        return true;
    }
    bool Visit(const TiXmlText& text) override {
        if (text.CDATA()) {
            out_ += "<![CDATA[";
            out_ += text.Value();
            out_ += "]]>";
        } else {
            AppendEncoded(out_, text.ValueTStr());
        }
        return true;
    }
    bool Visit(const TiXmlComment& comment) override {
        out_ += "<!--";
        out_ += comment.Value();
        out_ += "-->";
        return true;
    }
    bool Visit(const TiXmlUnknown& unknown) override {
        out_ += '<';
        out_ += unknown.Value();
        out_ += '>';
        return true;
    }

    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// An upper-case hexadecimal digit's value, as the printer writes them; -1 for any other character.
int HexDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

// A position in a text of the printer's form and the steps both of its readers take.
class PrintedCursor {
protected:
    explicit PrintedCursor(const std::string& text) : text_(text) {}

    bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool Take(char c) {
        if (!Peek(c)) return false;
        ++at_;
        return true;
    }
    static bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool NameRest(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':'; }
    // The length of the ASCII name that starts here, taken; 0 when none does.
    std::size_t TakeName() {
        const std::size_t start = at_;
        if (at_ >= text_.size() || !NameStart(text_[at_])) return 0;
        while (at_ < text_.size() && NameRest(text_[at_])) ++at_;
        return at_ - start;
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

// The reader of plain documents, the printer's form among them: one element
// of elements and their attributes, ASCII names, values in either quote with
// the five named references and "&#xHH;" of a control character, whitespace
// between the markup. It makes the document the general parser makes of such a
// text; anything the general parser reads another way (text, comments, a
// declaration, other references, a byte-order mark, a second top-level
// element ...) ends it, and the general parser reads the text instead.
class PlainReader : public PrintedCursor {
public:
    explicit PlainReader(const std::string& text) : PrintedCursor(text) {}

    // The document, or null when the text is not a plain document.
    document_ptr Read() {
        auto doc = boost::make_shared<TiXmlDocument>();
        doc->SetTabSize(0);
        std::vector<TiXmlNode*> open{doc.get()};
        for (;;) {
            SkipSpace();
            if (at_ == text_.size()) return open.size() == 1 && doc->FirstChild() ? doc : nullptr;
            if (!Take('<')) return nullptr;  // text between the elements
            if (Take('/')) {
                // The end tag of the innermost open element, by its name.
                const std::string_view name = Name();
                if (open.size() < 2 || name.empty() || name != open.back()->ValueStr()) return nullptr;
                SkipSpace();
                if (!Take('>')) return nullptr;
                open.pop_back();
                continue;
            }
            // One top-level element, nested as deep as the bound: else the general parser decides.
            if (open.size() == 1 && doc->FirstChild()) return nullptr;
            const std::string_view name = Name();
            if (name.empty() || open.size() >= static_cast<std::size_t>(kMaxNesting)) return nullptr;
            auto element = std::make_unique<TiXmlElement>(std::string(name));
            bool empty = false;
            for (;;) {
                SkipSpace();
                if (Take('/')) {
                    if (!Take('>')) return nullptr;
                    empty = true;
                    break;
                }
                if (Take('>')) break;
                const std::string_view attribute = Name();
                if (attribute.empty()) return nullptr;
                SkipSpace();
                if (!Take('=')) return nullptr;
                SkipSpace();
                std::string key(attribute);
                if (element->Attribute(key) != nullptr) return nullptr;
                std::string value;
                if (!Value(value)) return nullptr;
                element->SetAttribute(key, value);
            }
            TiXmlNode* linked = open.back()->LinkEndChild(element.release());
            if (!empty) open.push_back(linked);
        }
    }

private:
    // The whitespace the general parser passes over between the markup.
    void SkipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // An ASCII name; empty when none starts here.
    std::string_view Name() {
        const std::size_t start = at_;
        return std::string_view(text_).substr(start, TakeName());
    }
    // A quoted value with the references the printer writes; false for any other.
    bool Value(std::string& value) {
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
        const char quote = text_[at_++];
        for (;;) {
            std::size_t plain = at_;
            while (plain < text_.size()) {
                const char c = text_[plain];
                if (c == quote || c == '&' || c == '<' || static_cast<unsigned char>(c) < 0x20) break;
                ++plain;
            }
            value.append(text_, at_, plain - at_);
            at_ = plain;
            if (at_ >= text_.size()) return false;
            const char c = text_[at_];
            if (c == quote) {
                ++at_;
                return true;
            }
            if (c != '&') return false;
            if (!Reference(value)) return false;
        }
    }
    bool Reference(std::string& value) {
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        const std::string_view rest = std::string_view(text_).substr(at_);
        for (const auto& [entity, character] : kNamed) {
            if (rest.starts_with(entity)) {
                value += character;
                at_ += entity.size();
                return true;
            }
        }
        // "&#xHH;" of a control character, as the printer writes one.
        if (rest.size() < 6 || !rest.starts_with("&#x") || rest[5] != ';') return false;
        const int high = HexDigit(rest[3]), low = HexDigit(rest[4]);
        if (high < 0 || low < 0 || high * 16 + low >= 0x20 || high * 16 + low == 0) return false;
        value += static_cast<char>(high * 16 + low);
        at_ += 6;
        return true;
    }
};

// The outline of a text in exactly the printer's form: whatever the printer
// would write otherwise (another quote, a character it writes as a reference,
// an element without children that is not written empty, ...) ends it.
class PrintedOutliner : public PrintedCursor {
public:
    PrintedOutliner(const std::string& text, SPrintedOutline& outline)
        : PrintedCursor(text), outline_(outline), finder_(text, true) {}

    bool Read() {
        outline_ = SPrintedOutline();
        std::vector<SPrintedSpan> open;
        bool children = false;
        if (!Peek('<')) return false;
        while (at_ < text_.size()) {
            if (!Take('<')) return false;
            if (Take('/')) {
                const SPrintedSpan name = Name();
                if (open.empty() || name.size == 0 || View(name) != View(open.back()) || !Take('>')) return false;
                open.pop_back();
            } else {
                const SPrintedSpan name = Name();
                // As deep as the bound: the general parser decides.
                if (name.size == 0 || open.size() + 1 >= static_cast<std::size_t>(kMaxNesting)) return false;
                SPrintedOutline::SArgument* argument = nullptr;
                if (open.empty()) {
                    outline_.root = name;
                } else if (open.size() == 1) {
                    outline_.arguments.push_back({name, {}, false});
                    argument = &outline_.arguments.back();
                }
                if (!Attributes(argument, children)) return false;
                if (children) open.push_back(name);
            }
            if (open.empty()) return at_ == text_.size();
        }
        return false;
    }

private:
    std::string_view View(SPrintedSpan span) const { return std::string_view(text_).substr(span.at, span.size); }
    SPrintedSpan Name() {
        const std::size_t start = at_;
        return {start, TakeName()};
    }
    // The attributes up to the end of the start tag; `children` when the element has some.
    bool Attributes(SPrintedOutline::SArgument* argument, bool& children) {
        std::vector<std::string_view> names;
        while (Take(' ')) {
            if (Take('/')) {
                children = false;
                return Take('>');
            }
            const SPrintedSpan name = Name();
            if (name.size == 0 || !Take('=')) return false;
            for (const std::string_view seen : names)
                if (seen == View(name)) return false;
            names.push_back(View(name));
            const std::size_t valueAt = at_;
            if (!Value()) return false;
            if (argument && View(name) == "value") {
                argument->value = {valueAt, at_ - valueAt};
                argument->hasValue = true;
            }
        }
        // A child follows: the printer writes an element without any as empty.
        children = true;
        return Take('>') && Peek('<') && at_ + 1 < text_.size() && text_[at_ + 1] != '/';
    }
    // A quoted value as the printer writes it: '"' unless the value holds one,
    // the five markup characters and the control characters as references,
    // UTF-8 text. Outside the values the outline takes only ASCII, so the
    // values' check is the whole text's.
    bool Value() {
        const std::size_t n = text_.size();
        if (at_ >= n || (text_[at_] != '"' && text_[at_] != '\'')) return false;
        const char quote = text_[at_++];
        bool holdsQuote = false;
        for (;;) {
            at_ = finder_.Next(at_);
            if (at_ >= n) return false;
            const char c = text_[at_];
            if (c == quote) {
                ++at_;
                return holdsQuote == (quote == '\'');
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                // A run of bytes from 0x80 on holds whole sequences only, as an ASCII byte
                // is never a part of one.
                std::size_t end = at_ + 1;
                while (end < n && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
                if (!util::IsUtf8(std::string_view(text_).substr(at_, end - at_))) return false;
                at_ = end;
                continue;
            }
            if (c != '&') return false;
            const std::size_t length = Reference(holdsQuote);
            if (length == 0) return false;
            at_ += length;
        }
    }
    // The length of the reference at `at_` as the printer writes one, else 0.
    std::size_t Reference(bool& holdsQuote) const {
        const std::string_view rest = std::string_view(text_).substr(at_ + 1, 5);
        auto is = [&](std::string_view tail) { return rest.substr(0, tail.size()) == tail; };
        if (rest.empty()) return 0;
        switch (rest[0]) {
            case 'a': return is("amp;") ? 5 : is("apos;") ? 6 : 0;
            case 'l': return is("lt;") ? 4 : 0;
            case 'g': return is("gt;") ? 4 : 0;
            case 'q':
                if (!is("quot;")) return 0;
                holdsQuote = true;
                return 6;
            case '#': {
                if (rest.size() < 5 || rest[1] != 'x' || rest[4] != ';') return 0;
                const int high = HexDigit(rest[2]), low = HexDigit(rest[3]);
                return high >= 0 && low >= 0 && high * 16 + low > 0 && high * 16 + low < 0x20 ? 6 : 0;
            }
            default: return 0;
        }
    }

    SPrintedOutline& outline_;
    CEncodedFinder finder_;
};

const TiXmlAttribute* FindAttribute(const TiXmlNode* node, std::string_view name) {
    const TiXmlElement* e = node ? node->ToElement() : nullptr;
    if (!e) return nullptr;
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
        if (a->NameTStr() == name) return a;
    return nullptr;
}

}  // namespace

document_ptr ParseDocument(const std::string& text, NonUtf8 nonUtf8) {
    try {
        // A plain document (the usual arguments and answers) in one pass; it
        // holds no NUL and nests within the bound.
        const bool utf8 = util::IsUtf8(text);
        if (utf8) {
            if (document_ptr plain = PlainReader(text).Read()) return plain;
        }
        auto doc = boost::make_shared<TiXmlDocument>();
        CheckReadable(text);
        if (!utf8 && nonUtf8 == NonUtf8::Refuse)
            ThrowXmlError("Error document is not UTF-8 text.", TiXmlBase::TIXML_ERROR);
        // UTF-8 is read as such whatever a declaration says. Other text is
        // read byte by byte, so that no sequence that is no character leads
        // the parser past its end. No error names a row or column, so the
        // parser keeps none (a tab size of 0 turns its counting off).
        doc->SetTabSize(0);
        doc->Parse(text.c_str(), nullptr, utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
        if (doc->Error()) ThrowXmlError(doc->ErrorDesc(), doc->ErrorId());
        return doc;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to parse XML content. Source content: [%1].", ShortenForLog(MaskSecrets(text)),
                                e);
    }
}

document_ptr ParsePrintedDocument(const std::string& text) { return ParseDocument(text); }

std::string PrintDocument(const TiXmlNode* node) {
    try {
        if (!node) throw exc::runtime_exc_t("XML node is null");
        CompactPrinter printer;
        node->Accept(&printer);
        return printer.Take();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to serialize XML document.", e);
    }
}

bool OutlinePrinted(const std::string& text, SPrintedOutline& outline) { return PrintedOutliner(text, outline).Read(); }

std::string PrintAttributeValue(const std::string& value) {
    std::string out;
    AppendAttributeValue(out, value);
    return out;
}

void AppendText(std::string& out, std::string_view text) { AppendEncoded(out, text); }

namespace {

bool AppendQuotedValue(std::string& out, std::string_view value, bool utf8Only) {
    // The quote is known once the value is written: '"' unless the value holds one.
    const std::size_t quoteAt = out.size();
    out += '"';
    bool holdsQuote = false;
    if (!AppendEncoded(out, value, &holdsQuote, utf8Only)) {
        out.resize(quoteAt);
        return false;
    }
    const char quote = holdsQuote ? '\'' : '"';
    out[quoteAt] = quote;
    out += quote;
    return true;
}

}  // namespace

void AppendAttributeValue(std::string& out, std::string_view value) { AppendQuotedValue(out, value, false); }

bool AppendUtf8AttributeValue(std::string& out, std::string_view value) { return AppendQuotedValue(out, value, true); }

std::string ReadPrintedValue(std::string_view written) {
    std::string value;
    if (written.size() < 2) return value;
    written = written.substr(1, written.size() - 2);
    value.reserve(written.size());
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::size_t i = 0;
    while (i < written.size()) {
        const std::size_t amp = written.find('&', i);
        value.append(written.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
        if (amp == std::string_view::npos) break;
        const std::string_view rest = written.substr(amp);
        i = amp + 1;
        for (const auto& [entity, character] : kNamed) {
            if (rest.starts_with(entity)) {
                value += character;
                i = amp + entity.size();
                break;
            }
        }
        if (i != amp + 1) continue;
        if (rest.size() >= 6 && rest.starts_with("&#x")) {
            value += static_cast<char>(HexDigit(rest[3]) * 16 + HexDigit(rest[4]));
            i = amp + 6;
        } else {
            value += '&';
        }
    }
    return value;
}

std::string ShortenForLog(const std::string& text) {
    if (text.size() <= kShortLength) return text;
    return text.substr(0, kShortLength) + "..., length: " + util::ToString(text.size());
}

xml_holder_t DocumentToNode(const document_ptr& doc) {
    if (!doc) throw exc::runtime_exc_t("Failed to convert document to node");
    return xml_holder_t(doc, doc.get());
}

xml_holder_t AddRootElement(const document_ptr& doc, const std::string& name) {
    if (!doc) throw exc::runtime_exc_t("Failed to create XML element [%1]. Parent node is not specified.", name);
    return AddChildElement(DocumentToNode(doc), name);
}

xml_holder_t AddChildElement(const xml_holder_t& parent, const std::string& name) {
    if (!parent.node || !(parent.node->ToElement() || parent.node->ToDocument()))
        throw exc::runtime_exc_t("Failed to create XML element [%1]. Parent node is not specified.", name);
    TiXmlNode* added = parent.node->LinkEndChild(new TiXmlElement(name));
    return xml_holder_t(parent.doc, added);
}

xml_holder_t FindChildElement(const xml_holder_t& parent, const std::string& name) {
    if (parent.node)
        for (TiXmlNode* c = parent.node->FirstChild(); c; c = c->NextSibling())
            if (c->ValueTStr() == name) return xml_holder_t(parent.doc, c);
    return xml_holder_t(parent.doc, nullptr);
}

xml_holder_t GetChildElement(const xml_holder_t& parent, const std::string& name) {
    xml_holder_t found = FindChildElement(parent, name);
    if (!found.node) throw exc::runtime_exc_t("There is no node with the specified name: [%1].", name);
    return found;
}

void GetChildNodes(const xml_holder_t& parent, std::vector<xml_holder_t>& out) {
    if (!parent.node) return;
    for (TiXmlNode* c = parent.node->FirstChild(); c; c = c->NextSibling()) out.emplace_back(parent.doc, c);
}

void GetChildrenByName(const xml_holder_t& parent, const std::string& name, std::vector<xml_holder_t>& out) {
    std::vector<xml_holder_t> children;
    GetChildNodes(parent, children);
    for (const xml_holder_t& c : children) {
        if (!c.node) throw exc::runtime_exc_t("Unable to retrieve name of the uninitialized node.");
        if (c.node->ValueTStr() == name) out.push_back(c);
    }
}

std::string GetAttribute(const xml_holder_t& element, const std::string& name) {
    return AttributeText(element.node, name);
}

const std::string& AttributeText(const TiXmlNode* node, std::string_view name) {
    const TiXmlAttribute* a = FindAttribute(node, name);
    if (!a) throw exc::runtime_exc_t("Attribute value is not specified. Attribute: [%1].", std::string(name));
    return a->ValueStr();
}

bool QueryAttribute(const xml_holder_t& element, const std::string& name, std::string& out) {
    const TiXmlAttribute* a = FindAttribute(element.node, name);
    if (!a) return false;
    out = a->ValueStr();
    return true;
}

GUID GetGuidAttribute(const xml_holder_t& element, const std::string& name) {
    try {
        GUID guid{};
        util::StringToGuid(util::AnsiToWide(GetAttribute(element, name)), guid);
        return guid;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to retrieve value of the GUID attribute '%1'.", name, e);
    }
}

bool QueryBoolAttribute(const xml_holder_t& element, const std::string& name, bool& out) {
    std::string text;
    if (!QueryAttribute(element, name, text)) return false;
    out = util::ParseBool(text);
    return true;
}

void SetAttribute(const xml_holder_t& element, const std::string& name, const std::string& value) {
    try {
        TiXmlElement* e = element.element();
        if (!e) throw exc::runtime_exc_t("XML element is not set.");
        e->SetAttribute(name, value);
    } catch (const std::exception& ex) {
        exc::rethrow_with_message("Failed to set attribute value. Attribute: [%1]. Value: [%2].", name, value, ex);
    }
}

void SetBoolAttribute(const xml_holder_t& element, const std::string& name, bool value) {
    SetAttribute(element, name, value ? "true" : "false");
}

void SetIntAttribute(const xml_holder_t& element, const std::string& name, std::int32_t value) {
    SetAttribute(element, name, util::ToString(value));
}

}  // namespace xml
