#include "HostSim/wql/execute.h"

#include <algorithm>
#include <map>
#include <optional>

#include "HostSim/cim/path.h"
#include "HostSim/cim/text.h"

namespace hostsim::wql {

namespace {

using cim::CimType;
using cim::EqualsNoCase;
using cim::Object;
using cim::ObjectPtr;
using cim::Value;

enum class Tri { False, True, Unknown };

Tri FromBool(bool b) { return b ? Tri::True : Tri::False; }

Value LiteralValue(const Literal& l) {
    switch (l.kind) {
        case Literal::Kind::String: return Value::Text(l.text);
        case Literal::Kind::Integer:
            if (l.negative) return Value::Signed(CimType::SInt64, -static_cast<std::int64_t>(l.magnitude));
            return Value::Unsigned(CimType::UInt64, l.magnitude);
        case Literal::Kind::Real: return Value::Real(CimType::Real64, l.real);
        case Literal::Kind::Boolean: return Value::Boolean(l.boolean);
        case Literal::Kind::Null: return Value::Null();
    }
    return Value::Null();
}

bool IsThis(const PropertyRef& p) { return p.parts.size() == 1 && EqualsNoCase(p.parts[0], u"__this"); }

Value OperandValue(const Operand& op, const Object& obj) {
    if (!op.isProperty) return LiteralValue(op.literal);
    Value v;
    if (obj.Get(op.property.parts[0], v) != wbem::kOk) return Value::Null();
    for (std::size_t i = 1; i < op.property.parts.size(); ++i) {
        if (v.IsNull() || v.IsArray() || v.Type() != CimType::Object || !v.AsObject()) return Value::Null();
        Value inner;
        if (v.AsObject()->Get(op.property.parts[i], inner) != wbem::kOk) return Value::Null();
        v = std::move(inner);
    }
    return v;
}

std::optional<long double> AsNumber(const Value& v) {
    if (cim::IsSignedType(v.Type())) return static_cast<long double>(v.AsSigned());
    if (cim::IsUnsignedType(v.Type())) return static_cast<long double>(v.AsUnsigned());
    if (cim::IsRealType(v.Type())) return static_cast<long double>(v.AsReal());
    if (v.Type() == CimType::Boolean) return v.AsBool() ? 1.0L : 0.0L;
    if (cim::IsTextType(v.Type())) {
        cim::Scalar s;
        if (cim::ParseScalar(v.AsText(), CimType::SInt64, s))
            return static_cast<long double>(std::get<std::int64_t>(s));
        if (cim::ParseScalar(v.AsText(), CimType::UInt64, s))
            return static_cast<long double>(std::get<std::uint64_t>(s));
        if (cim::ParseScalar(v.AsText(), CimType::Real64, s)) return static_cast<long double>(std::get<double>(s));
    }
    return std::nullopt;
}

std::optional<bool> AsBool(const Value& v) {
    if (v.Type() == CimType::Boolean) return v.AsBool();
    if (cim::IsIntegerType(v.Type())) return v.AsUnsigned() != 0;
    if (cim::IsTextType(v.Type())) {
        cim::Scalar s;
        if (cim::ParseScalar(v.AsText(), CimType::Boolean, s)) return std::get<bool>(s);
    }
    return std::nullopt;
}

std::optional<std::u16string> AsText(const Value& v) {
    if (cim::IsTextType(v.Type())) return v.AsText();
    if (v.Type() == CimType::Object || v.Type() == CimType::Empty) return std::nullopt;
    return cim::ScalarText(v.Get(), v.Type());
}

// Object paths compare by class and key values, without regard to case or to the server and namespace.
bool SamePath(std::u16string_view a, std::u16string_view b) {
    cim::ObjectPath pa, pb;
    if (Failed(cim::ParsePath(a, pa)) || Failed(cim::ParsePath(b, pb))) return false;
    if (!EqualsNoCase(pa.className, pb.className) || pa.singleton != pb.singleton || pa.keys.size() != pb.keys.size())
        return false;
    for (const auto& ka : pa.keys) {
        bool found = false;
        for (const auto& kb : pb.keys) {
            if (!EqualsNoCase(ka.name, kb.name)) continue;
            auto ta = AsText(ka.value), tb = AsText(kb.value);
            found = ta && tb && (EqualsNoCase(*ta, *tb) || SamePath(*ta, *tb));
        }
        if (!found) return false;
    }
    return true;
}

// Orders `typed` (whose type decides how) against `other`; nullopt when they do not compare.
std::optional<int> Order(const Value& typed, const Value& other) {
    CimType t = typed.Type();
    if (t == CimType::Reference) {
        auto o = AsText(other);
        if (!o) return std::nullopt;
        if (SamePath(typed.AsText(), *o)) return 0;
        int c = cim::CompareNoCase(typed.AsText(), *o);
        return c == 0 ? 0 : c;
    }
    if (cim::IsIntegerType(t) || cim::IsRealType(t)) {
        auto a = AsNumber(typed), b = AsNumber(other);
        if (!a || !b) return std::nullopt;
        return *a < *b ? -1 : (*a > *b ? 1 : 0);
    }
    if (t == CimType::Boolean) {
        auto b = AsBool(other);
        if (!b) return std::nullopt;
        return static_cast<int>(typed.AsBool()) - static_cast<int>(*b);
    }
    if (cim::IsTextType(t)) {
        auto o = AsText(other);
        if (!o) return std::nullopt;
        return cim::CompareNoCase(typed.AsText(), *o);
    }
    return std::nullopt;
}

Tri Compare(const Expr& e, const Object& obj) {
    const Operand& a = e.a;
    const Operand& b = e.b;
    bool aNullLit = !a.isProperty && a.literal.kind == Literal::Kind::Null;
    bool bNullLit = !b.isProperty && b.literal.kind == Literal::Kind::Null;
    if (aNullLit || bNullLit) {
        const Operand& prop = aNullLit ? b : a;
        bool isNull = OperandValue(prop, obj).IsNull();
        if (e.op == CompareOp::Equal) return FromBool(isNull);
        if (e.op == CompareOp::NotEqual) return FromBool(!isNull);
        return Tri::Unknown;
    }
    Value va = OperandValue(a, obj);
    Value vb = OperandValue(b, obj);
    if (va.IsNull() || vb.IsNull() || va.IsArray() || vb.IsArray()) return Tri::Unknown;
    std::optional<int> ord;
    if (a.isProperty)
        ord = Order(va, vb);
    else if (auto o = Order(vb, va))
        ord = -*o;
    if (!ord) return Tri::Unknown;
    switch (e.op) {
        case CompareOp::Equal: return FromBool(*ord == 0);
        case CompareOp::NotEqual: return FromBool(*ord != 0);
        case CompareOp::Less: return FromBool(*ord < 0);
        case CompareOp::Greater: return FromBool(*ord > 0);
        case CompareOp::LessOrEqual: return FromBool(*ord <= 0);
        case CompareOp::GreaterOrEqual: return FromBool(*ord >= 0);
    }
    return Tri::Unknown;
}

Tri Eval(const Expr& e, const Object& obj) {
    switch (e.kind) {
        case Expr::Kind::And: {
            Tri l = Eval(*e.left, obj);
            if (l == Tri::False) return Tri::False;
            Tri r = Eval(*e.right, obj);
            if (r == Tri::False) return Tri::False;
            return l == Tri::True && r == Tri::True ? Tri::True : Tri::Unknown;
        }
        case Expr::Kind::Or: {
            Tri l = Eval(*e.left, obj);
            if (l == Tri::True) return Tri::True;
            Tri r = Eval(*e.right, obj);
            if (r == Tri::True) return Tri::True;
            return l == Tri::False && r == Tri::False ? Tri::False : Tri::Unknown;
        }
        case Expr::Kind::Not: {
            Tri v = Eval(*e.left, obj);
            return v == Tri::Unknown ? v : FromBool(v == Tri::False);
        }
        case Expr::Kind::IsNull: return FromBool(OperandValue(e.a, obj).IsNull() != e.negated);
        case Expr::Kind::Isa: {
            const std::u16string& cls = e.b.literal.text;
            if (e.a.isProperty && IsThis(e.a.property)) return FromBool(obj.Def()->IsA(cls));
            Value v = OperandValue(e.a, obj);
            if (v.IsNull() || v.IsArray() || v.Type() != CimType::Object || !v.AsObject()) return Tri::Unknown;
            return FromBool(v.AsObject()->Def()->IsA(cls));
        }
        case Expr::Kind::Like: {
            Value v = OperandValue(e.a, obj);
            if (v.IsNull() || v.IsArray()) return Tri::Unknown;
            auto text = AsText(v);
            if (!text) return Tri::Unknown;
            return FromBool(Like(*text, e.b.literal.text) != e.negated);
        }
        case Expr::Kind::Compare: return Compare(e, obj);
    }
    return Tri::Unknown;
}

// Every property an expression names must exist (system properties always do).
bool Validate(const Expr& e, const cim::ClassDef* def) {
    auto check = [&](const Operand& op) {
        if (!op.isProperty) return true;
        const std::u16string& first = op.property.parts[0];
        if (Object::IsSystemProperty(first)) return true;
        return def && def->FindProperty(first) >= 0;
    };
    switch (e.kind) {
        case Expr::Kind::And:
        case Expr::Kind::Or: return Validate(*e.left, def) && Validate(*e.right, def);
        case Expr::Kind::Not: return Validate(*e.left, def);
        case Expr::Kind::Isa: return e.a.isProperty && check(e.a) && e.b.literal.kind == Literal::Kind::String;
        default: return check(e.a) && check(e.b);
    }
}

// Objects of a partial selection carry only the named properties, and the keys
// when __PATH or __RELPATH is asked for.
class Projector {
public:
    explicit Projector(std::vector<std::u16string> names) : names_(std::move(names)) {}

    ObjectPtr operator()(const ObjectPtr& source) {
        auto& def = cache_[source->Def().get()];
        if (!def) {
            std::vector<std::u16string> names = names_;
            bool keys = false;
            for (const auto& n : names_) keys = keys || EqualsNoCase(n, u"__PATH") || EqualsNoCase(n, u"__RELPATH");
            if (keys || keysOnly_)
                for (int k : source->Def()->KeyIndices()) names.push_back(source->Def()->properties[k].name);
            def = cim::Project(*source->Def(), names);
        }
        auto out = std::make_shared<Object>(def, source->GetGenus());
        for (std::size_t i = 0; i < out->PropertyCount(); ++i) {
            if (const Value* v = source->Find(out->PropertyAt(i).name)) out->SetValueAt(i, *v);
        }
        return out;
    }

    void KeysOnly() { keysOnly_ = true; }

private:
    std::vector<std::u16string> names_;
    bool keysOnly_ = false;
    std::map<const cim::ClassDef*, cim::ClassDefPtr> cache_;
};

// An equality of a key property of the class with a string, which every
// result of the condition satisfies: the key property and the text, else null.
// A conjunction holds only where both of its sides do, so either side serves.
const Expr* KeyEquality(const Expr& e, const cim::ClassDef& def, const std::u16string** property) {
    if (e.kind == Expr::Kind::And) {
        if (const Expr* left = KeyEquality(*e.left, def, property)) return left;
        return KeyEquality(*e.right, def, property);
    }
    if (e.kind != Expr::Kind::Compare || e.op != CompareOp::Equal || e.a.isProperty == e.b.isProperty) return nullptr;
    const Operand& prop = e.a.isProperty ? e.a : e.b;
    const Operand& literal = e.a.isProperty ? e.b : e.a;
    if (literal.literal.kind != Literal::Kind::String || prop.property.parts.size() != 1) return nullptr;
    const int index = def.FindProperty(prop.property.parts[0]);
    if (index < 0) return nullptr;
    const auto& keys = def.KeyIndices();
    if (std::find(keys.begin(), keys.end(), index) == keys.end()) return nullptr;
    *property = &prop.property.parts[0];
    return &e;
}

// The instances of the class that the condition is evaluated on: by the index
// of a key equality when it has one, else every one.
std::vector<ObjectPtr> Candidates(const SelectQuery& q, const cim::Namespace& ns, const cim::ClassDef& def) {
    const std::u16string* property = nullptr;
    const Expr* equality = q.where ? KeyEquality(*q.where, def, &property) : nullptr;
    if (!equality) return ns.Instances(q.className);
    const Literal& literal = equality->a.isProperty ? equality->b.literal : equality->a.literal;
    std::vector<ObjectPtr> found = ns.EqualityCandidates(*property, literal.text);
    std::erase_if(found, [&](const ObjectPtr& obj) { return !obj->Def()->IsA(q.className); });
    return found;
}

HRESULT RunSelect(const SelectQuery& q, const cim::Namespace& ns, std::vector<ObjectPtr>& out) {
    if (q.within) return wbem::kInvalidQueryType;
    if (q.metaClass) {
        if (q.where && !Validate(*q.where, nullptr)) return wbem::kInvalidQuery;
        for (const auto& def : ns.Classes()) {
            auto cls = std::make_shared<Object>(def, cim::Genus::Class);
            if (!q.where || Eval(*q.where, *cls) == Tri::True) out.push_back(std::move(cls));
        }
        return wbem::kOk;
    }
    auto def = ns.FindClass(q.className);
    if (!def) return wbem::kInvalidClass;
    for (const auto& p : q.properties)
        if (!Object::IsSystemProperty(p) && def->FindProperty(p) < 0) return wbem::kInvalidQuery;
    if (q.where && !Validate(*q.where, def.get())) return wbem::kInvalidQuery;
    Projector project(q.properties);
    for (const auto& obj : Candidates(q, ns, *def)) {
        if (q.where && Eval(*q.where, *obj) != Tri::True) continue;
        out.push_back(q.all ? obj : project(obj));
    }
    return wbem::kOk;
}

// The skeleton of the source's longest text key: a reference whose own
// skeleton lacks it cannot name the source, and is passed over without being
// parsed and looked up (a large host holds thousands of references). Only the
// instances whose references bind a key to a value of that skeleton are read
// at all: a reference that names the source binds that key to its value.
std::u16string SourceNeedle(const Object& source) {
    std::u16string needle, skeleton;
    for (int k : source.Def()->KeyIndices()) {
        const Value& v = source.ValueAt(static_cast<std::size_t>(k));
        if (v.IsNull() || v.IsArray() || v.Type() != CimType::String) continue;
        cim::KeySkeleton(v.AsText(), skeleton);
        if (skeleton.size() > needle.size()) needle = skeleton;
    }
    return needle;
}

HRESULT RunAssoc(const AssocQuery& q, const cim::Namespace& ns, std::vector<ObjectPtr>& out) {
    if (q.schemaOnly) return wbem::kNotSupported;
    cim::ObjectPath path;
    if (Failed(cim::ParsePath(q.path, path))) return wbem::kInvalidObjectPath;
    if (path.IsClassPath()) return wbem::kNotSupported;
    ObjectPtr source = ns.FindInstance(path);
    if (!source) return wbem::kNotFound;

    const std::u16string needle = SourceNeedle(*source);
    std::u16string skeleton;
    std::vector<ObjectPtr> found;
    auto add = [&](const ObjectPtr& o) {
        for (const auto& f : found)
            if (f.get() == o.get()) return;
        found.push_back(o);
    };
    std::map<const cim::ClassDef*, std::vector<std::size_t>> refProps;
    const std::vector<ObjectPtr> referrers = needle.empty() ? ns.AllInstances() : ns.ReferrersByKeySkeleton(needle);
    for (const auto& assoc : referrers) {
        const cim::ClassDef* def = assoc->Def().get();
        auto it = refProps.find(def);
        if (it == refProps.end()) {
            std::vector<std::size_t> refs;
            for (std::size_t i = 0; i < def->properties.size(); ++i)
                if (def->properties[i].type == CimType::Reference && !def->properties[i].array) refs.push_back(i);
            it = refProps.emplace(def, std::move(refs)).first;
        }
        const auto& refs = it->second;
        if (refs.size() < 2 && !q.references) continue;
        if (refs.empty()) continue;
        if (!q.assocClass.empty() && !def->IsA(q.assocClass)) continue;
        if (!q.requiredAssocQualifier.empty() && !cim::FindQualifier(def->qualifiers, q.requiredAssocQualifier))
            continue;
        for (std::size_t r : refs) {
            const Value& v = assoc->ValueAt(r);
            if (v.IsNull()) continue;
            if (!q.role.empty() && !EqualsNoCase(def->properties[r].name, q.role)) continue;
            if (!needle.empty()) {
                cim::KeySkeleton(v.AsText(), skeleton);
                if (skeleton.find(needle) == std::u16string::npos) continue;
            }
            if (ns.Resolve(v.AsText()).get() != source.get()) continue;
            if (q.references) {
                if (!q.resultClass.empty() && !def->IsA(q.resultClass)) continue;
                if (!q.requiredQualifier.empty() && !cim::FindQualifier(def->qualifiers, q.requiredQualifier)) continue;
                add(assoc);
                continue;
            }
            for (std::size_t r2 : refs) {
                if (r2 == r || assoc->ValueAt(r2).IsNull()) continue;
                if (!q.resultRole.empty() && !EqualsNoCase(def->properties[r2].name, q.resultRole)) continue;
                ObjectPtr end = ns.Resolve(assoc->ValueAt(r2).AsText());
                if (!end) continue;
                if (!q.resultClass.empty() && !end->Def()->IsA(q.resultClass)) continue;
                if (!q.requiredQualifier.empty() && !cim::FindQualifier(end->Def()->qualifiers, q.requiredQualifier))
                    continue;
                add(end);
            }
        }
    }
    if (q.classDefsOnly) {
        std::vector<std::u16string> seen;
        for (const auto& f : found) {
            bool dup = false;
            for (const auto& s : seen) dup = dup || EqualsNoCase(s, f->ClassName());
            if (dup) continue;
            seen.push_back(f->ClassName());
            out.push_back(std::make_shared<Object>(f->Def(), cim::Genus::Class));
        }
        return wbem::kOk;
    }
    if (q.keysOnly) {
        Projector keys({});
        keys.KeysOnly();
        for (const auto& f : found) out.push_back(keys(f));
        return wbem::kOk;
    }
    out.insert(out.end(), found.begin(), found.end());
    return wbem::kOk;
}

// Matches one pattern element at pattern[p] against c; moves p past it.
bool MatchOne(std::u16string_view pattern, std::size_t& p, char16_t c) {
    char16_t pc = pattern[p];
    if (pc == u'_') {
        ++p;
        return true;
    }
    if (pc == u'[') {
        std::size_t close = pattern.find(u']', p + 2);
        if (close != std::u16string_view::npos) {
            std::size_t i = p + 1;
            bool negate = pattern[i] == u'^';
            if (negate) ++i;
            bool hit = false;
            char16_t fc = cim::FoldCase(c);
            for (; i < close; ++i) {
                if (i + 2 < close && pattern[i + 1] == u'-') {
                    char16_t lo = cim::FoldCase(pattern[i]), hi = cim::FoldCase(pattern[i + 2]);
                    hit = hit || (fc >= lo && fc <= hi);
                    i += 2;
                } else {
                    hit = hit || cim::FoldCase(pattern[i]) == fc;
                }
            }
            p = close + 1;
            return hit != negate;
        }
    }
    ++p;
    return cim::FoldCase(pc) == cim::FoldCase(c);
}

}  // namespace

bool Like(std::u16string_view text, std::u16string_view pattern) {
    std::size_t t = 0, p = 0;
    std::size_t starP = std::u16string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'%') {
            starP = p++;
            starT = t;
            continue;
        }
        std::size_t next = p;
        if (p < pattern.size() && MatchOne(pattern, next, text[t])) {
            p = next;
            ++t;
            continue;
        }
        if (starP != std::u16string_view::npos) {
            p = starP + 1;
            t = ++starT;
            continue;
        }
        return false;
    }
    while (p < pattern.size() && pattern[p] == u'%') ++p;
    return p == pattern.size();
}

std::u16string SubjectClass(const Query& query) {
    if (auto* s = std::get_if<SelectQuery>(&query)) return s->className;
    cim::ObjectPath p;
    if (Succeeded(cim::ParsePath(std::get<AssocQuery>(query).path, p))) return p.className;
    return {};
}

bool Matches(const Expr& where, const cim::Object& object) { return Eval(where, object) == Tri::True; }

bool Validate(const Expr& where, const cim::ClassDef& def) { return Validate(where, &def); }

HRESULT Execute(const Query& query, const cim::Namespace& ns, std::vector<ObjectPtr>& out) {
    out.clear();
    if (auto* s = std::get_if<SelectQuery>(&query)) return RunSelect(*s, ns, out);
    return RunAssoc(std::get<AssocQuery>(query), ns, out);
}

HRESULT Execute(std::u16string_view text, const cim::Namespace& ns, std::vector<ObjectPtr>& out) {
    Query q;
    HRESULT hr = Parse(text, q);
    if (Failed(hr)) return hr;
    return Execute(q, ns, out);
}

}  // namespace hostsim::wql
