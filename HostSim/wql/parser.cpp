/*
 * Turns WQL text into a Query, or refuses it whole, by recursive descent straight over the
 * characters with no separate token list. Parse checks the length and runs one Parser, which picks
 * the SELECT or the association form by the first keyword. The parsing methods share the position
 * pos_ and move it forward as they accept text; a syntax error ends the whole parse, so nothing
 * has to rewind. Conditions pass from Or through And and Not to Comparison, which makes NOT bind
 * tightest and OR loosest. The caller's Query is replaced on success and left alone on failure.
 */
#include <cstdlib>

#include "HostSim/cim/text.h"
#include "HostSim/wql/query.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::wql {

namespace {

using cim::EqualsNoCase;

// Limits call depth, not parentheses: a pair passes through Or, And and Not and so adds 3, while a
// NOT adds 1. Inside k pairs Not runs at depth 3k + 2, so 63 pairs (191) parse and 64 (194) are
// refused.
constexpr int kMaxNesting = 192;
// Bounds the expression tree (and so the recursion that walks and frees it).
constexpr int kMaxNodes = 1000;
// Counted in UTF-16 units; a text of exactly 1048576 units is still accepted.
constexpr std::size_t kMaxQueryLength = 1u << 20;

// Everything from 0x80 up counts as a letter, surrogate halves included, so non-ASCII names pass
// without decoding. A no-break space is therefore part of a name and not a blank.
bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80; }
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Good for one query: pos_ and nodes_ start at zero and are not reset. The text is viewed, not
// copied, so it must outlive the parser.
class Parser {
public:
    explicit Parser(std::u16string_view s) : s_(s) {}

    // Builds the result in a local query and moves it out as the last step, so a false return
    // leaves out as it was.
    bool ParseQuery(Query& out) {
        if (Keyword(u"SELECT")) {
            SelectQuery q;
            if (!ParseSelect(q)) return false;
            out = std::move(q);
            return true;
        }
        bool refs = false;
        if (Keyword(u"ASSOCIATORS")) {
            refs = false;
        } else if (Keyword(u"REFERENCES")) {
            refs = true;
        } else {
            return false;
        }
        AssocQuery q;
        q.references = refs;
        if (!ParseAssoc(q)) return false;
        out = std::move(q);
        return true;
    }

private:
    void Skip() {
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    }

    bool AtEnd() {
        Skip();
        return pos_ >= s_.size();
    }

    bool Peek(char16_t c) {
        Skip();
        return pos_ < s_.size() && s_[pos_] == c;
    }

    // On a mismatch pos_ has moved past blanks at most, so a caller can try another alternative
    // right away.
    bool Eat(char16_t c) {
        if (!Peek(c)) return false;
        ++pos_;
        return true;
    }

    // Reads an identifier without consuming it.
    std::u16string_view PeekIdent() {
        // Moves pos_ to the start of the identifier. Callers rely on this when they consume it by
        // adding its length to pos_.
        Skip();
        std::size_t i = pos_;
        if (i >= s_.size() || !IsIdentStart(s_[i])) return {};
        while (i < s_.size() && IsIdentChar(s_[i])) ++i;
        return s_.substr(pos_, i - pos_);
    }

    // Compares the whole identifier, not a prefix: ISA is not taken for IS, nor ORDER for OR.
    // Alternatives can therefore be tried in any order.
    bool Keyword(std::u16string_view kw) {
        std::u16string_view id = PeekIdent();
        if (id.empty() || !EqualsNoCase(id, kw)) return false;
        pos_ += id.size();
        return true;
    }

    bool Ident(std::u16string& out) {
        std::u16string_view id = PeekIdent();
        if (id.empty()) return false;
        out.assign(id);
        pos_ += id.size();
        return true;
    }

    // Refusing these words as names catches a missing name where it is missing: in "SELECT FROM X"
    // the property list would otherwise begin with a property called FROM.
    static bool Reserved(std::u16string_view id) {
        for (auto kw : {u"SELECT", u"FROM", u"WHERE", u"AND", u"OR", u"NOT", u"LIKE", u"ISA", u"IS", u"WITHIN"})
            if (EqualsNoCase(id, kw)) return true;
        return false;
    }

    bool ParseSelect(SelectQuery& q) {
        if (Eat(u'*')) {
            q.all = true;
        } else {
            q.all = false;
            do {
                std::u16string name;
                // Property names here are single identifiers. "SELECT a.b FROM X" fails because
                // the dot stands where a comma or FROM is expected.
                if (!Ident(name) || Reserved(name)) return false;
                q.properties.push_back(std::move(name));
            } while (Eat(u','));
        }
        if (!Keyword(u"FROM")) return false;
        if (!Ident(q.className) || Reserved(q.className)) return false;
        q.metaClass = EqualsNoCase(q.className, u"meta_class");
        if (Keyword(u"WITHIN")) {
            Literal n;
            // Accepts whole numbers from 0 to 4294967295. "WITHIN 0.5" is refused because Number
            // reports it as Real.
            if (!Number(n) || n.kind != Literal::Kind::Integer || n.negative || n.magnitude > UINT32_MAX) return false;
            q.within = static_cast<std::uint32_t>(n.magnitude);
        }
        if (Keyword(u"WHERE")) {
            q.where = Or(0);
            // Null from Or means failure, so in a finished query a null where means that there was
            // no WHERE clause.
            if (!q.where) return false;
        }
        // Text left over after the last clause fails the query; trailing blanks do not.
        return AtEnd();
    }

    bool ParseAssoc(AssocQuery& q) {
        if (!Keyword(u"OF") || !Eat(u'{')) return false;
        // The path runs to the closing brace outside quoted key values.
        std::size_t start = pos_;
        // In {X.Name="a}b"} the first brace is inside quotes and belongs to the path; the second
        // one ends it.
        bool quoted = false;
        for (; pos_ < s_.size(); ++pos_) {
            char16_t c = s_[pos_];
            // Inside quotes a backslash takes the next character with it, so \" does not close the
            // value. Outside quotes it is an ordinary character.
            if (quoted && c == u'\\' && pos_ + 1 < s_.size()) {
                ++pos_;
                continue;
            }
            if (c == u'"') quoted = !quoted;
            if (c == u'}' && !quoted) break;
        }
        // The loop ran off the end: the closing brace is missing, or a quote was left open and hid
        // it.
        if (pos_ >= s_.size()) return false;
        std::u16string_view path = s_.substr(start, pos_ - start);
        while (!path.empty() && IsSpace(path.front())) path.remove_prefix(1);
        while (!path.empty() && IsSpace(path.back())) path.remove_suffix(1);
        if (path.empty()) return false;
        // Stored as written, with its quotes and backslashes still in place.
        q.path.assign(path);
        ++pos_;
        if (AtEnd()) return true;
        if (!Keyword(u"WHERE")) return false;
        bool any = false;
        // The keywords follow one another with no AND or comma between them, in any order. A
        // repeated flag changes nothing, and any makes a bare WHERE with nothing after it fail.
        while (!AtEnd()) {
            any = true;
            if (Keyword(u"ClassDefsOnly")) {
                q.classDefsOnly = true;
                continue;
            }
            if (Keyword(u"KeysOnly")) {
                q.keysOnly = true;
                continue;
            }
            if (Keyword(u"SchemaOnly")) {
                q.schemaOnly = true;
                continue;
            }
            std::u16string* target = nullptr;
            bool assocOnly = false;
            if (Keyword(u"AssocClass")) {
                target = &q.assocClass;
                assocOnly = true;
            } else if (Keyword(u"ResultClass")) {
                target = &q.resultClass;
            } else if (Keyword(u"ResultRole")) {
                target = &q.resultRole;
                assocOnly = true;
            } else if (Keyword(u"RequiredAssocQualifier")) {
                target = &q.requiredAssocQualifier;
                assocOnly = true;
            } else if (Keyword(u"RequiredQualifier")) {
                target = &q.requiredQualifier;
            } else if (Keyword(u"Role")) {
                target = &q.role;
            } else {
                return false;
            }
            // AssocClass, ResultRole and RequiredAssocQualifier are accepted for ASSOCIATORS OF
            // but not for REFERENCES OF.
            if (assocOnly && q.references) return false;
            // A target that already holds text means the keyword was given before, so a second one
            // is refused. Ident does not succeed with an empty name, which makes the test
            // reliable.
            if (!Eat(u'=') || !target->empty() || !Ident(*target)) return false;
        }
        if (!any) return false;
        if (q.classDefsOnly && q.keysOnly) return false;
        return true;
    }

    // Counts against kMaxNodes, which also limits long chains that kMaxNesting does not see, since
    // the loops in Or and And add no depth. 500 comparisons joined by 499 ANDs take 999 nodes and
    // pass; 501 would take 1001 and fail.
    std::unique_ptr<Expr> Node() {
        if (++nodes_ > kMaxNodes) return nullptr;
        return std::make_unique<Expr>();
    }

    // Groups to the left: "a OR b OR c" becomes (a OR b) OR c. Null stands for a syntax error or a
    // limit reached, and each caller passes it up.
    std::unique_ptr<Expr> Or(int depth) {
        if (depth > kMaxNesting) return nullptr;
        auto left = And(depth + 1);
        while (left && Keyword(u"OR")) {
            auto right = And(depth + 1);
            if (!right) return nullptr;
            auto e = Node();
            if (!e) return nullptr;
            e->kind = Expr::Kind::Or;
            e->left = std::move(left);
            e->right = std::move(right);
            left = std::move(e);
        }
        return left;
    }

    // Has no depth check of its own because Not, called one level deeper, makes it at once.
    std::unique_ptr<Expr> And(int depth) {
        auto left = Not(depth + 1);
        while (left && Keyword(u"AND")) {
            auto right = Not(depth + 1);
            if (!right) return nullptr;
            auto e = Node();
            if (!e) return nullptr;
            e->kind = Expr::Kind::And;
            e->left = std::move(left);
            e->right = std::move(right);
            left = std::move(e);
        }
        return left;
    }

    // NOT takes just the next term, so "NOT a = 1 AND b = 2" reads as (NOT a = 1) AND b = 2.
    std::unique_ptr<Expr> Not(int depth) {
        if (depth > kMaxNesting) return nullptr;
        if (Keyword(u"NOT")) {
            auto inner = Not(depth + 1);
            if (!inner) return nullptr;
            auto e = Node();
            if (!e) return nullptr;
            e->kind = Expr::Kind::Not;
            e->left = std::move(inner);
            return e;
        }
        // Parentheses get no node of their own; the grouping survives in the shape of the tree.
        if (Eat(u'(')) {
            auto inner = Or(depth + 1);
            if (!inner || !Eat(u')')) return nullptr;
            return inner;
        }
        return Comparison();
    }

    // Whether the keyword (upper case) stands at i, in any case, with no identifier character after it.
    bool KeywordAt(std::size_t i, std::u16string_view keyword) const {
        // Needs i to be no greater than s_.size(), since the subtraction is unsigned.
        if (s_.size() - i < keyword.size()) return false;
        for (std::size_t k = 0; k < keyword.size(); ++k) {
            char16_t c = s_[i + k];
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
            if (c != keyword[k]) return false;
        }
        return i + keyword.size() == s_.size() || !IsIdentChar(s_[i + keyword.size()]);
    }

    bool Number(Literal& lit) {
        Skip();
        // Scans with its own index, so pos_ stays before the number until its form has been
        // accepted.
        std::size_t i = pos_;
        bool negative = false;
        if (i < s_.size() && (s_[i] == u'-' || s_[i] == u'+')) {
            negative = s_[i] == u'-';
            ++i;
            while (i < s_.size() && IsSpace(s_[i])) ++i;
        }
        if (i >= s_.size() || !IsDigit(s_[i])) return false;
        std::size_t start = i;
        while (i < s_.size() && IsDigit(s_[i])) ++i;
        bool real = false;
        if (i < s_.size() && s_[i] == u'.') {
            real = true;
            ++i;
            while (i < s_.size() && IsDigit(s_[i])) ++i;
        }
        if (i < s_.size() && (s_[i] == u'e' || s_[i] == u'E')) {
            real = true;
            ++i;
            if (i < s_.size() && (s_[i] == u'-' || s_[i] == u'+')) ++i;
            if (i >= s_.size() || !IsDigit(s_[i])) return false;
            while (i < s_.size() && IsDigit(s_[i])) ++i;
        }
        // WMI's parser ends a number at a keyword that follows without a
        // blank ("SCSIBus=0AND SCSIPort=1"); other letters after the digits
        // are no number.
        if (i < s_.size() && IsIdentChar(s_[i]) && !KeywordAt(i, u"AND") && !KeywordAt(i, u"OR")) return false;
        // Leaves out the sign, because blanks may stand between it and the first digit; both
        // branches below apply it separately.
        std::u16string_view digits = s_.substr(start, i - start);
        pos_ = i;
        if (real) {
            std::string text = pal::textcodec::Utf16ToUtf8(digits, pal::textcodec::BadInput::Replace).text;
            lit.kind = Literal::Kind::Real;
            lit.real = std::strtod(text.c_str(), nullptr) * (negative ? -1 : 1);
            return true;
        }
        std::uint64_t v = 0;
        for (char16_t c : digits) {
            unsigned d = c - u'0';
            // Tests before multiplying, so v cannot wrap. 18446744073709551615 passes, as its last
            // step compares 1844674407370955161 with the same number; with a final 6 the limit
            // drops by one and the literal is refused.
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
        lit.kind = Literal::Kind::Integer;
        // Minus zero becomes plain zero, so zero has a single integer form.
        lit.negative = negative && v != 0;
        lit.magnitude = v;
        return true;
    }

    // Either quote character may open the text and the same one must close it; the other is
    // ordinary text inside.
    bool String(Literal& lit) {
        Skip();
        if (pos_ >= s_.size() || (s_[pos_] != u'\'' && s_[pos_] != u'"')) return false;
        char16_t quote = s_[pos_++];
        std::u16string text;
        while (pos_ < s_.size()) {
            char16_t c = s_[pos_++];
            if (c == quote) {
                lit.kind = Literal::Kind::String;
                lit.text = std::move(text);
                return true;
            }
            if (c == u'\\') {
                if (pos_ >= s_.size()) return false;
                // The character after a backslash is taken as it is, whatever it is: \' gives a
                // quote and \n gives the letter n.
                text.push_back(s_[pos_++]);
                continue;
            }
            text.push_back(c);
        }
        return false;
    }

    bool ParseOperand(Operand& op) {
        Skip();
        // An unterminated string also returns false, but leaves pos_ at the end of the text, so
        // the checks below find nothing and the operand fails.
        if (String(op.literal)) return true;
        if (pos_ < s_.size() && (IsDigit(s_[pos_]) || s_[pos_] == u'-' || s_[pos_] == u'+')) return Number(op.literal);
        std::u16string_view id = PeekIdent();
        if (id.empty()) return false;
        if (EqualsNoCase(id, u"TRUE") || EqualsNoCase(id, u"FALSE")) {
            op.literal.kind = Literal::Kind::Boolean;
            op.literal.boolean = EqualsNoCase(id, u"TRUE");
            pos_ += id.size();
            return true;
        }
        if (EqualsNoCase(id, u"NULL")) {
            op.literal.kind = Literal::Kind::Null;
            pos_ += id.size();
            return true;
        }
        // Checks the first part alone; after a dot a reserved word is accepted as a name.
        if (Reserved(id)) return false;
        op.isProperty = true;
        for (;;) {
            std::u16string part;
            if (!Ident(part)) return false;
            op.property.parts.push_back(std::move(part));
            // Looks at the very next character without skipping blanks, so a dot has to touch the
            // name before it. Blanks after the dot are skipped by Ident.
            if (pos_ < s_.size() && s_[pos_] == u'.') {
                ++pos_;
                continue;
            }
            break;
        }
        return true;
    }

    std::unique_ptr<Expr> Comparison() {
        auto e = Node();
        if (!e || !ParseOperand(e->a)) return nullptr;
        if (Keyword(u"IS")) {
            e->kind = Expr::Kind::IsNull;
            e->negated = Keyword(u"NOT");
            if (!Keyword(u"NULL")) return nullptr;
            return e;
        }
        if (Keyword(u"ISA")) {
            e->kind = Expr::Kind::Isa;
            if (!String(e->b.literal)) return nullptr;
            return e;
        }
        bool notLike = false;
        if (Keyword(u"NOT")) {
            notLike = true;
            if (!Keyword(u"LIKE")) return nullptr;
            e->kind = Expr::Kind::Like;
        } else if (Keyword(u"LIKE")) {
            e->kind = Expr::Kind::Like;
        }
        // A new node has kind Compare, so Like here means that one of the two branches above set
        // it.
        if (e->kind == Expr::Kind::Like) {
            e->negated = notLike;
            if (!String(e->b.literal)) return nullptr;
            return e;
        }
        Skip();
        std::u16string_view rest = s_.substr(pos_);
        auto starts = [&](std::u16string_view p) { return rest.substr(0, p.size()) == p; };
        // Two-character operators are tested first. If "<" came before "<=", the "=" would be left
        // over and fail as the start of the right operand.
        if (starts(u"<>") || starts(u"!=")) {
            e->op = CompareOp::NotEqual;
            pos_ += 2;
        } else if (starts(u"<=")) {
            e->op = CompareOp::LessOrEqual;
            pos_ += 2;
        } else if (starts(u">=")) {
            e->op = CompareOp::GreaterOrEqual;
            pos_ += 2;
        } else if (starts(u"=")) {
            e->op = CompareOp::Equal;
            pos_ += 1;
        } else if (starts(u"<")) {
            e->op = CompareOp::Less;
            pos_ += 1;
        } else if (starts(u">")) {
            e->op = CompareOp::Greater;
            pos_ += 1;
        } else {
            return nullptr;
        }
        if (!ParseOperand(e->b)) return nullptr;
        // At least one side must be a property, on either side: "5 < Size" is accepted, "1 = 1" is
        // not.
        if (!e->a.isProperty && !e->b.isProperty) return nullptr;
        return e;
    }

    std::u16string_view s_;
    // Index of the next unread character. It does not go beyond s_.size(), which the substr calls
    // rely on.
    std::size_t pos_ = 0;
    int nodes_ = 0;
};

}  // namespace

HRESULT Parse(std::u16string_view text, Query& out) {
    if (text.size() > kMaxQueryLength) return wbem::kInvalidQuery;
    Parser p(text);
    Query q;
    if (!p.ParseQuery(q)) return wbem::kInvalidQuery;
    out = std::move(q);
    return wbem::kOk;
}

}  // namespace hostsim::wql
