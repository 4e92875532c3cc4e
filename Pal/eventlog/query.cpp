// Structured event queries and their XPath filters.
#include "Pal/eventlog/query.h"

#include <tinyxml.h>
#include <utf8.h>

#include <cctype>
#include <charconv>
#include <variant>

#include "Pal/base/utf.h"

namespace pal::eventlog {

namespace {

constexpr std::size_t kMaxFilterLength = 64 * 1024;
constexpr std::size_t kMaxQueryLength = 1024 * 1024;
constexpr int kMaxExprDepth = 32;
constexpr int kMaxQueryNesting = 16;
constexpr std::size_t kMaxQueryParts = 1024;

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

struct Operand;

struct Step {
    bool attribute = false;
    std::string name;  // "*" for any element
    std::vector<std::shared_ptr<const Expr>> predicates;
};

struct Operand {
    enum class Kind { Path, Text, Number, TimeDiff, Band } kind = Kind::Path;
    std::vector<Step> path;  // Path and TimeDiff
    std::string text;
    long double number = 0;
    std::shared_ptr<const Operand> left, right;  // Band
};

}  // namespace

struct Expr {
    enum class Kind { Or, And, Compare, Truth } kind = Kind::Truth;
    std::vector<std::shared_ptr<const Expr>> children;  // Or, And
    Operand left, right;                                 // Compare; Truth uses left
    Op op = Op::Eq;
};

namespace {

// ---- values ---------------------------------------------------------------------

using Value = std::variant<std::string, long double>;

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

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int CompareNoCase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <class T>
bool Apply(Op op, const T& a, const T& b) {
    switch (op) {
        case Op::Eq: return a == b;
        case Op::Ne: return a != b;
        case Op::Lt: return a < b;
        case Op::Le: return a <= b;
        case Op::Gt: return a > b;
        case Op::Ge: return a >= b;
    }
    return false;
}

bool CompareValues(const Value& a, Op op, const Value& b) {
    const bool aNum = std::holds_alternative<long double>(a), bNum = std::holds_alternative<long double>(b);
    if (aNum || bNum) {
        long double x = 0, y = 0;
        if (aNum)
            x = std::get<long double>(a);
        else if (!ParseNumber(std::get<std::string>(a), x))
            return false;
        if (bNum)
            y = std::get<long double>(b);
        else if (!ParseNumber(std::get<std::string>(b), y))
            return false;
        return Apply(op, x, y);
    }
    const std::string& s = std::get<std::string>(a);
    const std::string& t = std::get<std::string>(b);
    std::int64_t ts = 0, tt = 0;
    if (ParseEventTime(s, ts) && ParseEventTime(t, tt)) return Apply(op, ts, tt);
    return Apply(op, CompareNoCase(s, t), 0);
}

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

// ---- evaluation -------------------------------------------------------------------

bool Evaluate(const Expr& e, const TiXmlElement& context, std::int64_t now, int depth);

void AppendText(const TiXmlNode& node, std::string& out) {
    for (const TiXmlNode* c = node.FirstChild(); c; c = c->NextSibling()) {
        if (const TiXmlText* t = c->ToText())
            out += t->Value();
        else if (c->ToElement())
            AppendText(*c, out);
    }
}

std::vector<std::string> SelectValues(const std::vector<Step>& path, const TiXmlElement& context, std::int64_t now,
                                      int depth) {
    std::vector<const TiXmlElement*> nodes{&context};
    std::vector<std::string> values;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Step& s = path[i];
        if (s.attribute) {
            for (const TiXmlElement* n : nodes)
                for (const TiXmlAttribute* a = n->FirstAttribute(); a; a = a->Next())
                    if (LocalName(a->Name()) == s.name) values.emplace_back(a->Value());
            return values;
        }
        std::vector<const TiXmlElement*> next;
        for (const TiXmlElement* n : nodes) {
            for (const TiXmlElement* c = n->FirstChildElement(); c; c = c->NextSiblingElement()) {
                if (s.name != "*" && LocalName(c->Value()) != s.name) continue;
                bool pass = true;
                for (const auto& p : s.predicates)
                    if (!Evaluate(*p, *c, now, depth + 1)) {
                        pass = false;
                        break;
                    }
                if (pass) next.push_back(c);
            }
        }
        nodes.swap(next);
        if (nodes.empty()) return values;
    }
    for (const TiXmlElement* n : nodes) {
        std::string text;
        AppendText(*n, text);
        values.push_back(std::move(text));
    }
    return values;
}

std::vector<Value> OperandValues(const Operand& o, const TiXmlElement& context, std::int64_t now, int depth) {
    std::vector<Value> out;
    switch (o.kind) {
        case Operand::Kind::Text: out.emplace_back(o.text); break;
        case Operand::Kind::Number: out.emplace_back(o.number); break;
        case Operand::Kind::Path:
            for (auto& v : SelectValues(o.path, context, now, depth)) out.emplace_back(std::move(v));
            break;
        case Operand::Kind::TimeDiff:
            for (const auto& v : SelectValues(o.path, context, now, depth)) {
                std::int64_t t = 0;
                if (ParseEventTime(v, t)) out.emplace_back(static_cast<long double>((now - t) / 10000));
            }
            break;
        case Operand::Kind::Band: {
            const auto a = OperandValues(*o.left, context, now, depth);
            const auto b = OperandValues(*o.right, context, now, depth);
            if (a.empty() || b.empty()) break;
            long double x = 0, y = 0;
            auto num = [](const Value& v, long double& n) {
                if (std::holds_alternative<long double>(v)) {
                    n = std::get<long double>(v);
                    return true;
                }
                return ParseNumber(std::get<std::string>(v), n);
            };
            if (!num(a.front(), x) || !num(b.front(), y) || x < 0 || y < 0) break;
            out.emplace_back(static_cast<long double>(static_cast<std::uint64_t>(x) & static_cast<std::uint64_t>(y)));
            break;
        }
    }
    return out;
}

bool Evaluate(const Expr& e, const TiXmlElement& context, std::int64_t now, int depth) {
    if (depth > 4 * kMaxExprDepth) return false;
    switch (e.kind) {
        case Expr::Kind::Or:
            for (const auto& c : e.children)
                if (Evaluate(*c, context, now, depth + 1)) return true;
            return false;
        case Expr::Kind::And:
            for (const auto& c : e.children)
                if (!Evaluate(*c, context, now, depth + 1)) return false;
            return true;
        case Expr::Kind::Truth: {
            const auto values = OperandValues(e.left, context, now, depth);
            if (e.left.kind == Operand::Kind::Band)
                return !values.empty() && std::get<long double>(values.front()) != 0;
            return !values.empty();
        }
        case Expr::Kind::Compare: {
            const auto left = OperandValues(e.left, context, now, depth);
            const auto right = OperandValues(e.right, context, now, depth);
            for (const auto& a : left)
                for (const auto& b : right)
                    if (CompareValues(a, e.op, b)) return true;
            return false;
        }
    }
    return false;
}

}  // namespace

std::string_view LocalName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Filter ParseFilter(std::string_view xpath) {
    if (xpath.size() > kMaxFilterLength) throw QueryError("filter: too long");
    Parser p(xpath);
    return p.ParseTop();
}

bool Matches(const Filter& filter, const TiXmlElement& event, std::int64_t nowTicks) {
    if (!filter.predicate) return true;
    return Evaluate(*filter.predicate, event, nowTicks, 0);
}

bool NestingWithin(std::string_view xml, int maxDepth) {
    int depth = 0;
    std::size_t i = 0;
    const std::size_t n = xml.size();
    auto skipPast = [&](std::string_view end) {
        const std::size_t at = xml.find(end, i);
        i = at == std::string_view::npos ? n : at + end.size();
    };
    while (i < n) {
        if (xml[i] != '<') {
            ++i;
            continue;
        }
        if (xml.substr(i, 4) == "<!--") {
            skipPast("-->");
        } else if (xml.substr(i, 9) == "<![CDATA[") {
            skipPast("]]>");
        } else if (xml.substr(i, 2) == "<?" || xml.substr(i, 2) == "<!") {
            skipPast(">");
        } else if (xml.substr(i, 2) == "</") {
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            // An opening tag: find its end outside quoted attribute values.
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < n; ++j) {
                const char c = xml[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            const bool selfClosing = j < n && j > i + 1 && xml[j - 1] == '/';
            if (!selfClosing && ++depth > maxDepth) return false;
            i = j < n ? j + 1 : n;
        }
    }
    return true;
}

bool ReadableUtf8(std::string_view text) {
    return text.find('\0') == std::string_view::npos && utf8::find_invalid(text.begin(), text.end()) == text.end();
}

bool ParseEventTime(std::string_view s, std::int64_t& ticks) {
    // YYYY-MM-DDThh:mm:ss[.fraction][Z]
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return false;
    auto num = [&](std::size_t at, std::size_t len, int& out) {
        out = 0;
        for (std::size_t k = at; k < at + len; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
            out = out * 10 + (s[k] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, sec))
        return false;
    if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
    std::size_t i = 19;
    std::int64_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            if (digits < 7) {
                fraction = fraction * 10 + (s[i] - '0');
                ++digits;
            }
            ++i;
        }
        if (digits == 0) return false;
        for (; digits < 7; ++digits) fraction *= 10;
    }
    if (i < s.size() && s[i] == 'Z') ++i;
    if (i != s.size()) return false;
    // Days from 1601-01-01 (a proleptic Gregorian count).
    auto daysFromCivil = [](std::int64_t yy, unsigned m, unsigned dd) {
        yy -= m <= 2;
        const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(yy - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<std::int64_t>(doe) - 719468;  // days since 1970-01-01
    };
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + 134774;
    ticks = ((days * 86400 + h * 3600 + mi * 60 + sec) * 10000000LL) + fraction;
    return true;
}

StructuredQuery ParseStructuredQuery(std::string_view xml) {
    if (xml.size() > kMaxQueryLength) throw QueryError("query: too long");
    if (!ReadableUtf8(xml)) throw QueryError("query: not UTF-8 text");
    if (!NestingWithin(xml, kMaxQueryNesting)) throw QueryError("query: nested too deeply");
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
            part.channel = Utf8ToUtf16(path);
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
