/*
 * Turns class declarations into flattened definitions and answers lookups on them. Flatten works
 * one level at a time: it copies the already flattened superclass, keeps the qualifiers that pass
 * to subclasses, lays the local declaration over them and derives key flags and typed defaults.
 * Method parameters are split into separate in and out classes along the way. Finish then builds
 * the name index and key list from the property vector, so FindProperty and KeyIndices depend on
 * it having run after the last change to that vector. Project cuts a finished definition down to
 * chosen properties.
 */
#include "HostSim/cim/classdef.h"

#include <algorithm>

namespace hostsim::cim {

namespace {

// Parameter direction: "In" and "Out" qualifiers; a parameter with neither is an in-parameter.
bool ParamIsIn(const ParameterDecl& p) {
    const Qualifier* q = FindQualifier(p.qualifiers, u"In");
    if (!q) return !FindQualifier(p.qualifiers, u"Out");
    // An In qualifier with no value or a non-boolean one still counts as set. In(false) without
    // Out puts the parameter in neither signature.
    return q->value.IsNull() || q->value.Type() != CimType::Boolean || q->value.AsBool();
}

// Independent of ParamIsIn, so a parameter marked both ways passes both tests and lands in both
// signatures.
bool ParamIsOut(const ParameterDecl& p) { return HasTrueQualifier(p.qualifiers, u"Out"); }

// The sort key of a parameter: its ID qualifier if that holds a single integer, otherwise the
// fallback, for which MakeSignature passes the declaration position.
std::int64_t ParamId(const ParameterDecl& p, std::int64_t fallback) {
    const Qualifier* q = FindQualifier(p.qualifiers, u"ID");
    if (q && !q->value.IsNull() && !q->value.IsArray() && IsIntegerType(q->value.Type())) return q->value.AsSigned();
    return fallback;
}

// Gives a subclass its starting qualifiers. Flavor 0x2 arrives as 0x22, while 0x1 is dropped. The
// to-subclass bit stays set, so the qualifier passes on to later generations as well.
std::vector<Qualifier> Inherit(const std::vector<Qualifier>& from) {
    std::vector<Qualifier> out;
    for (const auto& q : from) {
        if (!(q.flavor & kFlavorToSubclass)) continue;
        Qualifier c = q;
        c.flavor |= kFlavorPropagated;
        out.push_back(std::move(c));
    }
    return out;
}

// A local qualifier replaces the one of the same name whole, value and flavor together, but keeps
// its position. Clearing the propagated bit marks it as stated by this class.
void MergeQualifiers(std::vector<Qualifier>& into, const std::vector<Qualifier>& local) {
    for (const auto& q : local) {
        auto it = std::find_if(into.begin(), into.end(),
                               [&](const Qualifier& x) { return EqualsNoCase(x.name, q.name); });
        Qualifier c = q;
        c.flavor &= ~kFlavorPropagated;
        if (it != into.end())
            *it = std::move(c);
        else
            into.push_back(std::move(c));
    }
}

// Builds the parameter class for one direction of a method. The entries point into m.parameters,
// so m must stay unchanged while this runs.
ClassDefPtr MakeSignature(const MethodDecl& m, bool out, std::u16string_view ns, std::u16string_view server) {
    struct Entry {
        std::int64_t id;
        std::size_t order;
        const ParameterDecl* p;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < m.parameters.size(); ++i) {
        const auto& p = m.parameters[i];
        if (out ? !ParamIsOut(p) : !ParamIsIn(p)) continue;
        entries.push_back({ParamId(p, static_cast<std::int64_t>(i)), i, &p});
    }
    // The sort is stable so that equal IDs keep declaration order. If the first parameter has ID 1
    // and the second has none, both sort as 1 and stay as declared.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    auto def = std::make_shared<ClassDef>();
    def->name = std::u16string(kParametersClass);
    def->nameSpace = std::u16string(ns);
    def->server = std::u16string(server);
    // The return value becomes the first out property, ahead of the sorted parameters and whatever
    // their IDs are.
    if (out && m.returnType != CimType::Empty) {
        PropertyDef rv;
        rv.name = u"ReturnValue";
        rv.type = m.returnType;
        rv.classOrigin = def->name;
        rv.qualifiers.push_back({u"out", Value::Boolean(true), 0});
        def->properties.push_back(std::move(rv));
    }
    for (const auto& e : entries) {
        PropertyDef pd;
        pd.name = e.p->name;
        pd.type = e.p->type;
        pd.array = e.p->array;
        pd.refClass = e.p->refClass;
        pd.classOrigin = def->name;
        pd.qualifiers = e.p->qualifiers;
        def->properties.push_back(std::move(pd));
    }
    // No parameters means a null pointer and not an empty class; WriteMethod tests for this before
    // reading the signature.
    if (def->properties.empty()) return nullptr;
    def->Finish();
    return def;
}

}  // namespace

// The first match wins. The pointer refers into the vector, so it must not be kept across changes
// to it.
const Qualifier* FindQualifier(const std::vector<Qualifier>& qualifiers, std::u16string_view name) {
    for (const auto& q : qualifiers)
        if (EqualsNoCase(q.name, name)) return &q;
    return nullptr;
}

bool HasTrueQualifier(const std::vector<Qualifier>& qualifiers, std::u16string_view name) {
    const Qualifier* q = FindQualifier(qualifiers, name);
    if (!q) return false;
    // An array or a value of another type also counts as true, so a string "false" does not switch
    // a qualifier off.
    if (q->value.IsNull() || q->value.IsArray() || q->value.Type() != CimType::Boolean) return true;
    return q->value.AsBool();
}

// Rebuilds both lookups from scratch, so it may be called again. They hold positions in
// properties, and adding, removing or reordering entries afterwards leaves them stale.
void ClassDef::Finish() {
    index_.clear();
    keys_.clear();
    for (std::size_t i = 0; i < properties.size(); ++i) {
        // emplace doesn't overwrite, so if two properties share a name the first one stays
        // reachable.
        index_.emplace(properties[i].name, static_cast<int>(i));
        if (properties[i].key) keys_.push_back(static_cast<int>(i));
    }
    // Sorts positions, not the properties themselves: with keys Name at 0 and CreationClassName at
    // 1, keys_ becomes {1, 0}.
    std::sort(keys_.begin(), keys_.end(),
              [&](int a, int b) { return CompareNoCase(properties[a].name, properties[b].name) < 0; });
    // A partial definition keeps the count Project copied from the full class, because its own
    // keys_ may hold fewer.
    if (!partial) classKeyCount = keys_.size();
}

// Returns a position in properties, or -1 if the name is unknown.
int ClassDef::FindProperty(std::u16string_view propertyName) const {
    auto it = index_.find(propertyName);
    return it == index_.end() ? -1 : it->second;
}

const MethodDef* ClassDef::FindMethod(std::u16string_view methodName) const {
    for (const auto& m : methods)
        if (EqualsNoCase(m.name, methodName)) return &m;
    return nullptr;
}

bool ClassDef::IsA(std::u16string_view className) const {
    if (EqualsNoCase(name, className)) return true;
    for (const auto& d : derivation)
        if (EqualsNoCase(d, className)) return true;
    return false;
}

bool ClassDef::IsAssociation() const { return HasTrueQualifier(qualifiers, u"Association"); }
bool ClassDef::IsSingleton() const { return HasTrueQualifier(qualifiers, u"Singleton"); }

// super must already be flattened, as its members and derivation are copied as complete. out is
// assigned only on success, so a failed call leaves the caller's pointer as it was.
HRESULT Flatten(const ClassDecl& decl, const ClassDef* super, std::u16string_view nameSpace, std::u16string_view server,
                ClassDefPtr& out) {
    auto def = std::make_shared<ClassDef>();
    def->name = decl.name;
    def->nameSpace = std::u16string(nameSpace);
    def->server = std::u16string(server);
    if (super) {
        def->superclass = super->name;
        def->derivation.push_back(super->name);
        def->derivation.insert(def->derivation.end(), super->derivation.begin(), super->derivation.end());
        def->qualifiers = Inherit(super->qualifiers);
        for (const auto& p : super->properties) {
            PropertyDef c = p;
            c.qualifiers = Inherit(p.qualifiers);
            def->properties.push_back(std::move(c));
        }
        for (const auto& m : super->methods) {
            MethodDef c = m;
            c.qualifiers = Inherit(m.qualifiers);
            def->methods.push_back(std::move(c));
        }
    }
    MergeQualifiers(def->qualifiers, decl.qualifiers);
    for (const auto& local : decl.properties) {
        auto it = std::find_if(def->properties.begin(), def->properties.end(),
                               [&](const PropertyDef& p) { return EqualsNoCase(p.name, local.name); });
        if (it != def->properties.end()) {
            // An override may change the default, reference class and qualifiers, but not the type
            // or whether it is an array. The entry keeps its position and its class origin.
            if (it->type != local.type || it->array != local.array) return wbem::kTypeMismatch;
            if (!local.defaultValue.IsNull()) it->defaultValue = local.defaultValue;
            if (!local.refClass.empty()) it->refClass = local.refClass;
            MergeQualifiers(it->qualifiers, local.qualifiers);
        } else {
            PropertyDef c = local;
            c.classOrigin = decl.name;
            // Merging into an empty list, not copying, folds repeated qualifiers into the last one
            // and clears stray propagated bits.
            c.qualifiers.clear();
            MergeQualifiers(c.qualifiers, local.qualifiers);
            def->properties.push_back(std::move(c));
        }
    }
    // Runs after all merging because Key can be inherited or overridden. A Key qualifier that
    // doesn't pass to subclasses leaves the inherited property a non-key here. A missing default
    // becomes a null that still carries the type and array shape.
    for (auto& p : def->properties) {
        p.key = HasTrueQualifier(p.qualifiers, u"Key");
        if (!p.defaultValue.IsNull()) {
            Value v;
            if (Failed(Coerce(p.defaultValue, p.type, p.array, v))) return wbem::kTypeMismatch;
            p.defaultValue = std::move(v);
        } else {
            p.defaultValue = Value::Null(p.type, p.array);
        }
    }
    for (const auto& local : decl.methods) {
        MethodDef m;
        m.name = local.name;
        m.returnType = local.returnType;
        m.classOrigin = decl.name;
        // Both signatures come from the local declaration alone; an override takes over no
        // parameters from the inherited method.
        m.in = MakeSignature(local, false, nameSpace, server);
        m.out = MakeSignature(local, true, nameSpace, server);
        auto it = std::find_if(def->methods.begin(), def->methods.end(),
                               [&](const MethodDef& x) { return EqualsNoCase(x.name, local.name); });
        if (it != def->methods.end()) {
            // An override keeps the origin of the class that introduced the method. Origin and
            // inherited qualifiers must be read before *it is overwritten below.
            m.classOrigin = it->classOrigin;
            m.qualifiers = it->qualifiers;
            MergeQualifiers(m.qualifiers, local.qualifiers);
            m.isStatic = HasTrueQualifier(m.qualifiers, u"Static");
            *it = std::move(m);
        } else {
            MergeQualifiers(m.qualifiers, local.qualifiers);
            m.isStatic = HasTrueQualifier(m.qualifiers, u"Static");
            def->methods.push_back(std::move(m));
        }
    }
    def->Finish();
    out = std::move(def);
    return wbem::kOk;
}

// Properties keep the order of the class, not of the request, and names the class doesn't have are
// ignored.
ClassDefPtr Project(const ClassDef& def, const std::vector<std::u16string>& propertyNames) {
    auto p = std::make_shared<ClassDef>();
    p->name = def.name;
    p->superclass = def.superclass;
    p->derivation = def.derivation;
    p->nameSpace = def.nameSpace;
    p->server = def.server;
    p->qualifiers = def.qualifiers;
    p->methods = def.methods;
    // partial must be set before Finish runs, or the copied key count would be replaced. Selecting
    // one of two keys gives one key index but a classKeyCount of 2.
    p->partial = true;
    p->classKeyCount = def.classKeyCount;
    for (const auto& prop : def.properties) {
        bool wanted = std::any_of(propertyNames.begin(), propertyNames.end(),
                                  [&](const std::u16string& n) { return EqualsNoCase(n, prop.name); });
        if (wanted) p->properties.push_back(prop);
    }
    p->Finish();
    return p;
}

}  // namespace hostsim::cim
