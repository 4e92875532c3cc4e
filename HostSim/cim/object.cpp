/*
 * Holds one value per property of a shared class definition, in the definition's order, so an
 * index found by name there also selects the value. Get falls back to system properties derived
 * from the definition when no declared property matches, while Put writes declared properties
 * only. The path methods build on each other: Path needs RelPath, which checks KeysComplete and
 * then formats KeyPath.
 */
#include "HostSim/cim/object.h"

#include <algorithm>

#include "HostSim/cim/text.h"

namespace hostsim::cim {

// A property without a default starts as a null that still carries its declared type and array
// flag, so values_ lines up with def_->properties index for index.
Object::Object(ClassDefPtr def, Genus genus) : def_(std::move(def)), genus_(genus) {
    values_.reserve(def_->properties.size());
    for (const auto& p : def_->properties)
        values_.push_back(p.defaultValue.IsNull() ? Value::Null(p.type, p.array) : p.defaultValue);
}

const Value* Object::Find(std::u16string_view name) const {
    int i = def_->FindProperty(name);
    return i < 0 ? nullptr : &values_[static_cast<std::size_t>(i)];
}

const std::vector<std::u16string>& Object::SystemPropertyNames() {
    static const std::vector<std::u16string> names = {
        u"__GENUS",          u"__CLASS",      u"__SUPERCLASS", u"__DYNASTY",   u"__RELPATH",
        u"__PROPERTY_COUNT", u"__DERIVATION", u"__SERVER",     u"__NAMESPACE", u"__PATH",
    };
    return names;
}

// Looks at the two leading underscores only, so it also accepts names that Get does not know.
bool Object::IsSystemProperty(std::u16string_view name) {
    return name.size() >= 2 && name[0] == u'_' && name[1] == u'_';
}

HRESULT Object::Get(std::u16string_view name, Value& out) const {
    if (const Value* v = Find(name)) {
        out = *v;
        return wbem::kOk;
    }
    // An empty text is reported as a null string, for example __SUPERCLASS of a root class or
    // __PATH when the keys are incomplete.
    auto text = [](const std::u16string& s) { return s.empty() ? Value::Null(CimType::String) : Value::Text(s); };
    if (EqualsNoCase(name, u"__GENUS")) {
        out = Value::Signed(CimType::SInt32, static_cast<std::int32_t>(genus_));
    } else if (EqualsNoCase(name, u"__CLASS")) {
        out = text(def_->name);
    } else if (EqualsNoCase(name, u"__SUPERCLASS")) {
        out = text(def_->superclass);
    } else if (EqualsNoCase(name, u"__DYNASTY")) {
        // The last derivation entry names the dynasty; a class that derives from nothing is its
        // own.
        out = text(def_->derivation.empty() ? def_->name : def_->derivation.back());
    } else if (EqualsNoCase(name, u"__RELPATH")) {
        out = text(RelPath());
    } else if (EqualsNoCase(name, u"__PROPERTY_COUNT")) {
        out = Value::Signed(CimType::SInt32, static_cast<std::int32_t>(values_.size()));
    } else if (EqualsNoCase(name, u"__DERIVATION")) {
        std::vector<Scalar> d(def_->derivation.begin(), def_->derivation.end());
        out = Value::Array(CimType::String, std::move(d));
    } else if (EqualsNoCase(name, u"__SERVER")) {
        out = text(def_->server);
    } else if (EqualsNoCase(name, u"__NAMESPACE")) {
        out = text(def_->nameSpace);
    } else if (EqualsNoCase(name, u"__PATH")) {
        out = text(Path());
    } else {
        return wbem::kNotFound;
    }
    return wbem::kOk;
}

HRESULT Object::Put(std::u16string_view name, const Value& value) {
    int i = def_->FindProperty(name);
    if (i < 0) return IsSystemProperty(name) ? wbem::kReadOnly : wbem::kNotFound;
    const PropertyDef& p = def_->properties[static_cast<std::size_t>(i)];
    // Converting into a local first means a failed write leaves the old value in place.
    Value v;
    HRESULT hr = Coerce(value, p.type, p.array, v);
    if (Failed(hr)) return hr;
    values_[static_cast<std::size_t>(i)] = std::move(v);
    return wbem::kOk;
}

bool Object::KeysComplete() const {
    if (genus_ == Genus::Class || def_->IsSingleton()) return true;
    // A definition that carries fewer key properties than classKeyCount cannot identify an
    // instance: with 1 of 2 keys present the answer is false even if that one is set.
    if (def_->KeyIndices().empty() || def_->KeyIndices().size() < def_->classKeyCount) return false;
    for (int k : def_->KeyIndices())
        if (values_[static_cast<std::size_t>(k)].IsNull()) return false;
    return true;
}

ObjectPath Object::KeyPath() const {
    ObjectPath p;
    p.server = def_->server;
    p.nameSpace = def_->nameSpace;
    p.className = def_->name;
    if (genus_ == Genus::Class) return p;
    if (def_->IsSingleton()) {
        p.singleton = true;
        return p;
    }
    for (int k : def_->KeyIndices())
        p.keys.push_back({def_->properties[static_cast<std::size_t>(k)].name, values_[static_cast<std::size_t>(k)]});
    return p;
}

std::u16string Object::RelPath() const {
    if (def_->name == kParametersClass || !KeysComplete()) return {};
    return KeyPath().RelPath();
}

std::u16string Object::Path() const {
    // Without both a namespace and a server there is no full path, although RelPath may still give
    // a relative one.
    if (def_->nameSpace.empty() || def_->server.empty()) return {};
    std::u16string rel = RelPath();
    if (rel.empty()) return {};
    return u"\\\\" + def_->server + u"\\" + def_->nameSpace + u":" + rel;
}

std::shared_ptr<Object> Object::SpawnInstance() const { return std::make_shared<Object>(def_, Genus::Instance); }

bool Object::Equals(const Object& other) const {
    if (genus_ != other.genus_ || !EqualsNoCase(def_->name, other.def_->name)) return false;
    if (values_.size() != other.values_.size()) return false;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        // Values are paired by name, so the two definitions may order their properties
        // differently; the size check above catches extra ones in the other object.
        const Value* o = other.Find(def_->properties[i].name);
        if (!o || !(values_[i] == *o)) return false;
    }
    return true;
}

}  // namespace hostsim::cim
