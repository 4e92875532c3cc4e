// Evaluating event query filters against an event's XML.
#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <variant>

#include "Pal/eventlog/filter.h"

namespace pal::eventlog {

namespace {

// Only ASCII letters are folded, whatever the locale; bytes of multi-byte characters pass
// unchanged and so must match exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Returns -1, 0 or 1 from the first folded byte that differs. When one text is a prefix of the
// other, the shorter sorts first: "Sys" against "system" gives -1.
int CompareNoCase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = Fold(a[i]), y = Fold(b[i]);
        // Compared as unsigned bytes, since a signed char would place bytes from 0x80 up before
        // the ASCII ones.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace {

using Value = std::variant<std::string, long double>;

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

// One numeric side makes the comparison numeric, and a text that is no number then fails it for
// every operator, Ne included. Two texts are compared as times if both parse as such, otherwise as
// text without regard to case.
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
    // Comparing ticks lets different spellings of one moment agree, such as "2026-11-30T10:00:00Z"
    // and "2026-11-30 10:00:00.000".
    if (ParseEventTime(s, ts) && ParseEventTime(t, tt)) return Apply(op, ts, tt);
    return Apply(op, CompareNoCase(s, t), 0);
}

// Declared ahead because the recursion is mutual: a path's predicates are expressions, and an
// expression's operands hold paths.
bool Evaluate(const Expr& e, const TiXmlElement& context, std::int64_t now, int depth);

// Joins the text of nested elements in document order, so <a>x<b>y</b></a> gives "xy"; comments
// add nothing.
void AppendText(const TiXmlNode& node, std::string& out) {
    for (const TiXmlNode* c = node.FirstChild(); c; c = c->NextSibling()) {
        if (const TiXmlText* t = c->ToText())
            out += t->Value();
        else if (c->ToElement())
            AppendText(*c, out);
    }
}

// Walks the path one level per step, with nodes holding the elements matched so far. An attribute
// step ends the walk with the attributes' values; otherwise the result is the text of each element
// left.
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
                // A predicate is evaluated with the candidate child as its context, so the paths
                // inside it start at that child's own children or attributes.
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
    // An element without text still yields an empty string, which keeps a bare path usable as a
    // test of existence.
    for (const TiXmlElement* n : nodes) {
        std::string text;
        AppendText(*n, text);
        values.push_back(std::move(text));
    }
    return values;
}

// A literal yields one value, a path any number. An empty result means there is nothing to
// compare, and Evaluate treats it as no match.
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
                // Ticks are 100 ns, so dividing by 10000 gives milliseconds: 45 minutes are
                // 27000000000 ticks, or 2700000. An event later than now gives a negative
                // difference.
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
            // Only the first value of each side counts. Negative ones are turned away before the
            // casts, as converting them to an unsigned integer is not defined; 6 and 3 give 2.
            if (!num(a.front(), x) || !num(b.front(), y) || x < 0 || y < 0) break;
            out.emplace_back(static_cast<long double>(static_cast<std::uint64_t>(x) & static_cast<std::uint64_t>(y)));
            break;
        }
    }
    return out;
}

bool Evaluate(const Expr& e, const TiXmlElement& context, std::int64_t now, int depth) {
    // Each nested expression or predicate adds one to the depth; past the limit the expression
    // counts as not matching.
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
        // A bit test is true when its result is not zero; any other operand is true by merely
        // having a value, even an empty text.
        case Expr::Kind::Truth: {
            const auto values = OperandValues(e.left, context, now, depth);
            if (e.left.kind == Operand::Kind::Band)
                return !values.empty() && std::get<long double>(values.front()) != 0;
            return !values.empty();
        }
        // One matching pair is enough. With the values 1 and 2 on the left, both "= 1" and "!= 1"
        // hold.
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

// The event element is the context, so a filter's paths begin at its children, such as System. The
// present must be in the unit of ParseEventTime; a filter without a predicate takes every event.
bool Matches(const Filter& filter, const TiXmlElement& event, std::int64_t nowTicks) {
    if (!filter.predicate) return true;
    return Evaluate(*filter.predicate, event, nowTicks, 0);
}

// Gives 100 ns ticks since 1601-01-01 and leaves the output untouched on failure. Anything left
// after the optional Z, such as an offset "+01:00", is refused.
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
    // Second 60 is let through for leap seconds and simply carries into the next minute.
    if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
    std::size_t i = 19;
    std::int64_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // Digits past the seventh are skipped, not rounded; shorter fractions are padded
            // below, so ".5" becomes 5000000 ticks.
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
        // The year is counted from March, which puts the leap day last; January and February
        // belong to the year before.
        yy -= m <= 2;
        const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(yy - era * 400);
        // Days since 1 March: 1 March gives 0 and 1 April (153 + 2) / 5 = 31.
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<std::int64_t>(doe) - 719468;  // days since 1970-01-01
    };
    // 134774 days lie between 1601-01-01 and 1970-01-01, so the first of these dates becomes day
    // 0.
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + 134774;
    ticks = ((days * 86400 + h * 3600 + mi * 60 + sec) * 10000000LL) + fraction;
    return true;
}

}  // namespace pal::eventlog
