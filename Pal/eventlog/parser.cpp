// Parsing structured event queries and their XPath filters.
#include <tinyxml.h>

#include <cctype>
#include <charconv>

#include "Pal/eventlog/filter.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/xmlscan/xmlscan.h"

namespace pal::eventlog {

namespace {

constexpr std::size_t kMaxFilterLength = 64 * 1024;
constexpr std::size_t kMaxQueryLength = 1024 * 1024;
constexpr int kMaxQueryNesting = 16;
constexpr std::size_t kMaxQueryParts = 1024;

// ---- tokens ---------------------------------------------------------------------

struct Token {
    enum class Kind { End, Name, Text, Number, Punct, Op } kind = Kind::End;
    std::string text;
    Op op = Op::Eq;
};

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) { Advance(); }
    const Token& Peek() const { return current_; }
    Token Take() {
        Token t = current_;
        Advance();
        return t;
    }

private:
    [[noreturn]] void Fail(const std::string& why) { throw QueryError("filter: " + why); }

    static bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
    static bool NameChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
    }

    void Advance() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        current_ = Token{};
        if (pos_ >= s_.size()) return;
        const char c = s_[pos_];
        if (c == '\'' || c == '"') {
            const std::size_t end = s_.find(c, pos_ + 1);
            if (end == std::string_view::npos) Fail("unterminated text");
            current_.kind = Token::Kind::Text;
            current_.text = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            return;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '-' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
            std::size_t end = pos_ + 1;
            while (end < s_.size() && std::isalnum(static_cast<unsigned char>(s_[end]))) ++end;
            current_.kind = Token::Kind::Number;
            current_.text = std::string(s_.substr(pos_, end - pos_));
            pos_ = end;
            return;
        }
        if (NameStart(c)) {
            std::size_t end = pos_ + 1;
            while (end < s_.size() && NameChar(s_[end])) ++end;
            current_.kind = Token::Kind::Name;
            current_.text = std::string(s_.substr(pos_, end - pos_));
            pos_ = end;
            return;
        }
        auto op = [&](Op o, std::size_t len) {
            current_.kind = Token::Kind::Op;
            current_.op = o;
            current_.text = std::string(s_.substr(pos_, len));
            pos_ += len;
        };
        const char next = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
        switch (c) {
            case '=': return op(Op::Eq, 1);
            case '!':
                if (next == '=') return op(Op::Ne, 2);
                Fail("'!' without '='");
            case '<': return next == '=' ? op(Op::Le, 2) : op(Op::Lt, 1);
            case '>': return next == '=' ? op(Op::Ge, 2) : op(Op::Gt, 1);
            case '[':
            case ']':
            case '(':
            case ')':
            case ',':
            case '/':
            case '@':
            case '*':
                current_.kind = Token::Kind::Punct;
                current_.text = std::string(1, c);
                ++pos_;
                return;
            default: Fail(std::string("unexpected character '") + c + "'");
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    Token current_;
};

bool IsPunct(const Token& t, char c) { return t.kind == Token::Kind::Punct && t.text.size() == 1 && t.text[0] == c; }
bool IsWord(const Token& t, std::string_view word) {
    return t.kind == Token::Kind::Name && CompareNoCase(t.text, word) == 0;
}

// ---- parser ---------------------------------------------------------------------

class Parser {
public:
    explicit Parser(std::string_view text) : lex_(text) {}

    Filter ParseTop() {
        Token head = lex_.Take();
        if (!(IsPunct(head, '*') || (head.kind == Token::Kind::Name && head.text == "Event")))
            Fail("a filter starts with '*' or 'Event'");
        Filter f;
        if (IsPunct(lex_.Peek(), '[')) {
            lex_.Take();
            f.predicate = ParseOr();
            Expect(']');
        }
        if (lex_.Peek().kind != Token::Kind::End) Fail("text after the filter: " + lex_.Peek().text);
        return f;
    }

private:
    [[noreturn]] static void Fail(const std::string& why) { throw QueryError("filter: " + why); }

    void Expect(char c) {
        if (!IsPunct(lex_.Peek(), c)) Fail(std::string("expected '") + c + "'");
        lex_.Take();
    }

    struct DepthGuard {
        explicit DepthGuard(int& d) : depth(d) {
            if (++depth > kMaxExprDepth) Fail("nested too deeply");
        }
        ~DepthGuard() { --depth; }
        int& depth;
    };

    std::shared_ptr<const Expr> ParseOr() {
        DepthGuard guard(depth_);
        auto first = ParseAnd();
        if (!IsWord(lex_.Peek(), "or")) return first;
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::Or;
        e->children.push_back(first);
        while (IsWord(lex_.Peek(), "or")) {
            lex_.Take();
            e->children.push_back(ParseAnd());
        }
        return e;
    }

    std::shared_ptr<const Expr> ParseAnd() {
        auto first = ParsePrimary();
        if (!IsWord(lex_.Peek(), "and")) return first;
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::And;
        e->children.push_back(first);
        while (IsWord(lex_.Peek(), "and")) {
            lex_.Take();
            e->children.push_back(ParsePrimary());
        }
        return e;
    }

    std::shared_ptr<const Expr> ParsePrimary() {
        if (IsPunct(lex_.Peek(), '(')) {
            lex_.Take();
            auto inner = ParseOr();
            Expect(')');
            return inner;
        }
        auto e = std::make_shared<Expr>();
        e->left = ParseOperand();
        if (lex_.Peek().kind == Token::Kind::Op) {
            e->kind = Expr::Kind::Compare;
            e->op = lex_.Take().op;
            e->right = ParseOperand();
            return e;
        }
        if (e->left.kind != Operand::Kind::Path && e->left.kind != Operand::Kind::Band)
            Fail("a value alone is no condition");
        e->kind = Expr::Kind::Truth;
        return e;
    }

    Operand ParseOperand() {
        DepthGuard guard(depth_);
        Operand o;
        const Token& t = lex_.Peek();
        if (t.kind == Token::Kind::Text) {
            o.kind = Operand::Kind::Text;
            o.text = lex_.Take().text;
            return o;
        }
        if (t.kind == Token::Kind::Number) {
            o.kind = Operand::Kind::Number;
            const std::string text = lex_.Take().text;
            if (!ParseNumber(text, o.number)) Fail("bad number " + text);
            return o;
        }
        if (t.kind == Token::Kind::Name && (t.text == "timediff" || t.text == "band")) {
            const std::string fn = lex_.Take().text;
            if (IsPunct(lex_.Peek(), '(')) {
                lex_.Take();
                if (fn == "timediff") {
                    o.kind = Operand::Kind::TimeDiff;
                    o.path = ParsePath();
                } else {
                    o.kind = Operand::Kind::Band;
                    o.left = std::make_shared<Operand>(ParseOperand());
                    Expect(',');
                    o.right = std::make_shared<Operand>(ParseOperand());
                }
                Expect(')');
                return o;
            }
            // A plain element that happens to carry a function's name.
            o.kind = Operand::Kind::Path;
            o.path = ParsePathFrom(fn);
            return o;
        }
        o.kind = Operand::Kind::Path;
        o.path = ParsePath();
        return o;
    }

    std::vector<Step> ParsePath() { return ParsePathFrom(std::string()); }

    // `first` is the name of a first step already taken, or empty.
    std::vector<Step> ParsePathFrom(std::string first) {
        std::vector<Step> steps;
        bool more = true;
        while (more) {
            Step s;
            if (!first.empty()) {
                s.name = std::move(first);
                first.clear();
            } else if (IsPunct(lex_.Peek(), '@')) {
                lex_.Take();
                if (lex_.Peek().kind != Token::Kind::Name) Fail("attribute name expected after '@'");
                s.attribute = true;
                s.name = lex_.Take().text;
            } else if (IsPunct(lex_.Peek(), '*')) {
                lex_.Take();
                s.name = "*";
            } else if (lex_.Peek().kind == Token::Kind::Name && !IsWord(lex_.Peek(), "and") &&
                       !IsWord(lex_.Peek(), "or")) {
                s.name = lex_.Take().text;
            } else {
                Fail("element or attribute expected");
            }
            while (!s.attribute && IsPunct(lex_.Peek(), '[')) {
                lex_.Take();
                s.predicates.push_back(ParseOr());
                Expect(']');
            }
            const bool attribute = s.attribute;
            steps.push_back(std::move(s));
            more = IsPunct(lex_.Peek(), '/');
            if (more) {
                if (attribute) Fail("nothing may follow an attribute");
                lex_.Take();
            }
        }
        return steps;
    }

    Lexer lex_;
    int depth_ = 0;
};

}  // namespace

bool ParseNumber(std::string_view s, long double& out) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    std::uint64_t v = 0;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    out = negative ? -static_cast<long double>(v) : static_cast<long double>(v);
    return true;
}

std::string_view LocalName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Filter ParseFilter(std::string_view xpath) {
    if (xpath.size() > kMaxFilterLength) throw QueryError("filter: too long");
    Parser p(xpath);
    return p.ParseTop();
}

bool ReadableUtf8(std::string_view text) {
    return text.find('\0') == std::string_view::npos && textcodec::IsUtf8(text);
}

StructuredQuery ParseStructuredQuery(std::string_view xml) {
    if (xml.size() > kMaxQueryLength) throw QueryError("query: too long");
    if (!ReadableUtf8(xml)) throw QueryError("query: not UTF-8 text");
    if (!xmlscan::NestingWithin(xml, kMaxQueryNesting)) throw QueryError("query: nested too deeply");
    TiXmlDocument doc;
    doc.Parse(std::string(xml).c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) throw QueryError(std::string("query: malformed XML: ") + doc.ErrorDesc());
    const TiXmlElement* root = doc.RootElement();
    if (!root || LocalName(root->Value()) != "QueryList") throw QueryError("query: the root is no QueryList");
    StructuredQuery out;
    std::size_t parts = 0;
    for (const TiXmlNode* n = root->FirstChild(); n; n = n->NextSibling()) {
        if (n->ToComment()) continue;
        if (const TiXmlText* t = n->ToText()) {
            for (const char* p = t->Value(); *p; ++p)
                if (!std::isspace(static_cast<unsigned char>(*p))) throw QueryError("query: text inside QueryList");
            continue;
        }
        const TiXmlElement* q = n->ToElement();
        if (!q || LocalName(q->Value()) != "Query") throw QueryError("query: QueryList holds only Query elements");
        const char* queryPath = q->Attribute("Path");
        std::vector<QueryPart> query;
        bool anySelect = false;
        for (const TiXmlNode* m = q->FirstChild(); m; m = m->NextSibling()) {
            if (m->ToComment()) continue;
            if (const TiXmlText* t = m->ToText()) {
                for (const char* p = t->Value(); *p; ++p)
                    if (!std::isspace(static_cast<unsigned char>(*p))) throw QueryError("query: text inside Query");
                continue;
            }
            const TiXmlElement* sel = m->ToElement();
            if (!sel) throw QueryError("query: unexpected node inside Query");
            const std::string_view kind = LocalName(sel->Value());
            if (kind != "Select" && kind != "Suppress") throw QueryError("query: Query holds Select and Suppress only");
            const char* path = sel->Attribute("Path");
            if (!path) path = queryPath;
            if (!path || !*path) throw QueryError("query: no channel for a " + std::string(kind));
            if (++parts > kMaxQueryParts) throw QueryError("query: too many filters");
            QueryPart part;
            // A character reference can make a path that is no text: refused.
            auto channel = textcodec::Utf8ToUtf16(path, textcodec::BadInput::Refuse);
            if (!channel) throw QueryError("query: a channel path that is not UTF-8 text");
            part.channel = std::move(channel.text);
            part.suppress = kind == "Suppress";
            anySelect = anySelect || !part.suppress;
            const char* text = sel->GetText();
            part.filter = ParseFilter(text ? text : "");
            query.push_back(std::move(part));
        }
        if (!anySelect) throw QueryError("query: a Query without Select");
        out.queries.push_back(std::move(query));
    }
    if (out.queries.empty()) throw QueryError("query: no Query");
    return out;
}

}  // namespace pal::eventlog
