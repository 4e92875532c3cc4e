/*
 * Turns XML text into a tree of elements and escapes text for writing XML. The UTF-8 Parse checks
 * the size, drops a byte order mark, decodes, and hands over to the UTF-16 Parse, which runs a
 * Parser once across the text. The parser only moves forward and keeps the open elements on its
 * own stack instead of recursing, so nesting is bounded by a limit and not by the call stack. The
 * caller's root is set only on success; otherwise error says why.
 */
#include "HostSim/cim/xml.h"

#include "HostSim/cim/text.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::cim::xml {

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Any unit from 0x80 up counts as a name character, including both halves of a surrogate pair, so
// names outside ASCII pass through unit by unit.
bool IsNameStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c >= 0x80;
}

bool IsNameChar(char16_t c) { return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'; }

// Good for one Run, since position, counter and reason are never reset. It holds a view and a
// reference, so the text and the limits must outlive it.
class Parser {
public:
    Parser(std::u16string_view s, const Limits& limits) : s_(s), limits_(limits) {}

    // doc owns the tree while stack holds plain pointers to the open elements. Those pointers stay
    // valid as child lists grow, because children are held by unique_ptr and do not move.
    bool Run(std::unique_ptr<Element>& root, std::string& error) {
        std::vector<Element*> stack;
        std::unique_ptr<Element> doc;
        while (pos_ < s_.size()) {
            if (s_[pos_] != u'<') {
                std::u16string text;
                if (!ReadText(text)) return Fail(error);
                if (stack.empty()) {
                    for (char16_t c : text)
                        if (!IsSpace(c)) return Fail(error, "text outside the root element");
                } else {
                    // Appending joins the pieces around child elements: <a>x<b/>y</a> gives a the
                    // text "xy", and the place of b within it is not kept.
                    stack.back()->text += text;
                }
                continue;
            }
            // Comments and CDATA also begin with "<!", so both must be tested before the general
            // declaration branch.
            if (Starts(u"<?")) {
                if (!SkipPast(u"?>")) return Fail(error, "unterminated processing instruction");
            } else if (Starts(u"<!--")) {
                if (!SkipPast(u"-->")) return Fail(error, "unterminated comment");
            } else if (Starts(u"<![CDATA[")) {
                if (stack.empty()) return Fail(error, "CDATA outside the root element");
                // 9 is the length of "<![CDATA[". The content is copied as it stands, with no
                // entity decoding.
                std::size_t start = pos_ + 9;
                std::size_t end = s_.find(u"]]>", start);
                if (end == std::u16string_view::npos) return Fail(error, "unterminated CDATA");
                stack.back()->text.append(s_.substr(start, end - start));
                pos_ = end + 3;
            } else if (Starts(u"<!")) {
                if (!SkipDeclaration()) return Fail(error, "unterminated declaration");
            } else if (Starts(u"</")) {
                pos_ += 2;
                std::u16string name;
                if (!ReadName(name)) return Fail(error, "bad closing tag");
                SkipSpace();
                if (!Eat(u'>')) return Fail(error, "bad closing tag");
                // Tag names must match exactly, case included, although Attr and Child later
                // ignore case.
                if (stack.empty() || stack.back()->name != name) return Fail(error, "mismatched closing tag");
                stack.pop_back();
            } else {
                ++pos_;
                // Attributes draw on the same counter, so an element with two attributes uses
                // three of maxElements.
                if (++elements_ > limits_.maxElements) return Fail(error, "too many elements");
                auto el = std::make_unique<Element>();
                if (!ReadName(el->name)) return Fail(error, "bad element name");
                bool selfClosing = false;
                for (;;) {
                    bool hadSpace = SkipSpace();
                    if (pos_ >= s_.size()) return Fail(error, "unterminated tag");
                    if (Eat(u'>')) break;
                    if (Starts(u"/>")) {
                        pos_ += 2;
                        selfClosing = true;
                        break;
                    }
                    // The ends of the tag were tested first, so an attribute must follow here and
                    // needs space before it: a="1"b="2" is refused.
                    if (!hadSpace) return Fail(error, "bad attribute");
                    std::pair<std::u16string, std::u16string> attr;
                    if (++elements_ > limits_.maxElements) return Fail(error, "too many attributes");
                    if (!ReadName(attr.first)) return Fail(error, "bad attribute name");
                    SkipSpace();
                    if (!Eat(u'=')) return Fail(error, "attribute without value");
                    SkipSpace();
                    if (!ReadAttrValue(attr.second)) return Fail(error, "bad attribute value");
                    // The comparison is case-sensitive, so ID and id may both be stored; Attr then
                    // finds whichever came first.
                    for (const auto& a : el->attributes)
                        if (a.first == attr.first) return Fail(error, "duplicate attribute");
                    el->attributes.push_back(std::move(attr));
                }
                // Taken before el is moved into doc or its parent, as it is needed afterwards for
                // the stack.
                Element* raw = el.get();
                if (stack.empty()) {
                    if (doc) return Fail(error, "more than one root element");
                    doc = std::move(el);
                } else {
                    stack.back()->children.push_back(std::move(el));
                }
                if (!selfClosing) {
                    // The stack size is the number of elements already open. With maxDepth 2 a
                    // third open element fails, while a self-closing one is never pushed and skips
                    // this check.
                    if (static_cast<int>(stack.size()) >= limits_.maxDepth)
                        return Fail(error, "elements nested too deeply");
                    stack.push_back(raw);
                }
            }
        }
        if (!stack.empty()) return Fail(error, "unclosed element");
        if (!doc) return Fail(error, "no root element");
        root = std::move(doc);
        return true;
    }

private:
    // Always returns false so that callers can return it directly. An explicit why wins over
    // reason_, so a bad entity inside an attribute is reported as a bad attribute value. The
    // offset counts UTF-16 units after any byte order mark.
    bool Fail(std::string& error, const char* why = nullptr) {
        error = why ? why : (reason_ ? reason_ : "malformed XML");
        error += " at offset " + std::to_string(pos_);
        return false;
    }

    // pos_ must not exceed the text size, or substr throws; at the end of the text the shorter
    // piece simply compares unequal.
    bool Starts(std::u16string_view p) const { return s_.substr(pos_, p.size()) == p; }

    bool Eat(char16_t c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool SkipSpace() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
        return pos_ != start;
    }

    // Starting two units on keeps the opener from serving as its own end: in "<?>" the question
    // mark is not taken as part of "?>".
    bool SkipPast(std::u16string_view end) {
        std::size_t at = s_.find(end, pos_ + 2);
        if (at == std::u16string_view::npos) return false;
        pos_ = at + end.size();
        return true;
    }

    // A '>' inside square brackets does not end the declaration. In <!DOCTYPE a [<!ELEMENT a
    // ANY>]> the first '>' is met at depth 1 and passed over, the second at depth 0 ends it.
    // Nothing is stored, so entities declared there stay unknown to ReadEntity.
    bool SkipDeclaration() {
        int depth = 0;
        for (pos_ += 2; pos_ < s_.size(); ++pos_) {
            char16_t c = s_[pos_];
            if (c == u'[') ++depth;
            if (c == u']') --depth;
            if (c == u'>' && depth <= 0) {
                ++pos_;
                return true;
            }
        }
        return false;
    }

    bool ReadName(std::u16string& out) {
        if (pos_ >= s_.size() || !IsNameStart(s_[pos_])) return false;
        std::size_t start = pos_;
        while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
        out.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // Decodes an entity at s_[pos_] == '&'.
    bool ReadEntity(std::u16string& out) {
        std::size_t semi = s_.find(u';', pos_);
        // Allows up to 11 units between '&' and ';', enough for "#x10FFFF", which has 8.
        if (semi == std::u16string_view::npos || semi - pos_ > 12) {
            reason_ = "bad entity";
            return false;
        }
        std::u16string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (name == u"lt")
            out.push_back(u'<');
        else if (name == u"gt")
            out.push_back(u'>');
        else if (name == u"amp")
            out.push_back(u'&');
        else if (name == u"quot")
            out.push_back(u'"');
        else if (name == u"apos")
            out.push_back(u'\'');
        else if (name.size() >= 2 && name[0] == u'#') {
            bool hex = name[1] == u'x';
            std::size_t i = hex ? 2 : 1;
            if (i >= name.size()) {
                reason_ = "bad character reference";
                return false;
            }
            // Builds the number digit by digit: "#x41" gives 4, then 4 * 16 + 1 = 65, the letter
            // A.
            char32_t cp = 0;
            for (; i < name.size(); ++i) {
                char16_t c = name[i];
                unsigned d;
                if (c >= u'0' && c <= u'9')
                    d = c - u'0';
                else if (hex && c >= u'a' && c <= u'f')
                    d = c - u'a' + 10;
                else if (hex && c >= u'A' && c <= u'F')
                    d = c - u'A' + 10;
                else {
                    reason_ = "bad character reference";
                    return false;
                }
                cp = cp * (hex ? 16 : 10) + d;
                // Testing after each digit also keeps cp from wrapping, since a value within the
                // limit times 16 still fits in 32 bits.
                if (cp > 0x10FFFF) {
                    reason_ = "bad character reference";
                    return false;
                }
            }
            // Zero and lone surrogates are not XML characters, even when written as references.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
                reason_ = "bad character reference";
                return false;
            }
            pal::textcodec::AppendCharacter(out, cp);
        } else {
            reason_ = "unknown entity";
            return false;
        }
        return true;
    }

    bool ReadText(std::u16string& out) {
        while (pos_ < s_.size() && s_[pos_] != u'<') {
            if (s_[pos_] == u'&') {
                if (!ReadEntity(out)) return false;
            } else {
                out.push_back(s_[pos_++]);
            }
        }
        return true;
    }

    // A literal tab or line break becomes a space, while one written as a reference such as &#10;
    // is kept, because ReadEntity appends it directly.
    bool ReadAttrValue(std::u16string& out) {
        if (pos_ >= s_.size() || (s_[pos_] != u'"' && s_[pos_] != u'\'')) return false;
        char16_t quote = s_[pos_++];
        while (pos_ < s_.size() && s_[pos_] != quote) {
            char16_t c = s_[pos_];
            if (c == u'<') return false;
            if (c == u'&') {
                if (!ReadEntity(out)) return false;
                continue;
            }
            out.push_back(IsSpace(c) ? u' ' : c);
            ++pos_;
        }
        // Fails when the text ended before the closing quote.
        return Eat(quote);
    }

    std::u16string_view s_;
    const Limits& limits_;
    std::size_t pos_ = 0;
    // Elements and attributes counted together against maxElements.
    std::size_t elements_ = 0;
    // Set by ReadEntity for Fail to use when its caller gives no reason of its own.
    const char* reason_ = nullptr;
};

}  // namespace

// Returns the first match, ignoring case. Null means absent, which differs from a present but
// empty value. The pointer refers into this element and must not outlive it.
const std::u16string* Element::Attr(std::u16string_view attrName) const {
    for (const auto& a : attributes)
        if (EqualsNoCase(a.first, attrName)) return &a.second;
    return nullptr;
}

// Looks at direct children only and returns the first match; the element keeps ownership.
const Element* Element::Child(std::u16string_view childName) const {
    for (const auto& c : children)
        if (EqualsNoCase(c->name, childName)) return c.get();
    return nullptr;
}

bool Parse(std::string_view utf8, std::unique_ptr<Element>& root, std::string& error, const Limits& limits) {
    if (utf8.size() > limits.maxBytes) {
        error = "document too large";
        return false;
    }
    if (utf8.size() >= 3 && static_cast<unsigned char>(utf8[0]) == 0xEF &&
        static_cast<unsigned char>(utf8[1]) == 0xBB && static_cast<unsigned char>(utf8[2]) == 0xBF)
        utf8.remove_prefix(3);
    const auto text = pal::textcodec::Utf8ToUtf16(utf8, pal::textcodec::BadInput::Refuse);
    if (!text) {
        error = "invalid UTF-8";
        return false;
    }
    // The view refers to the local text, which is enough because the tree holds its own copies of
    // the strings.
    return Parse(std::u16string_view(text.text), root, error, limits);
}

bool Parse(std::u16string_view text, std::unique_ptr<Element>& root, std::string& error, const Limits& limits) {
    // Counts two bytes a unit, and decoded UTF-8 input meets this test too: with maxBytes 1000,
    // 600 ASCII bytes pass the first check but come to 1200 here.
    if (text.size() * 2 > limits.maxBytes) {
        error = "document too large";
        return false;
    }
    if (!text.empty() && text[0] == 0xFEFF) text.remove_prefix(1);
    Parser p(text, limits);
    return p.Run(root, error);
}

// Escaping both quote kinds lets the result stand in text or in an attribute with either quote. A
// carriage return is written as a reference because XML readers normalise literal line ends.
void AppendEscaped(std::u16string& out, std::u16string_view text) {
    for (char16_t c : text) {
        switch (c) {
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            case u'"': out += u"&quot;"; break;
            case u'\'': out += u"&apos;"; break;
            case u'\r': out += u"&#13;"; break;
            default: out.push_back(c);
        }
    }
}

}  // namespace hostsim::cim::xml
