#pragma once
// WMI objects: class objects and instances (including method parameter objects
// and embedded instances), their properties and the system properties
// (__CLASS, __RELPATH, __PATH ...) that WMI derives from them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/cim/classdef.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/value.h"

namespace hostsim::cim {

enum class Genus : std::int32_t { Class = 1, Instance = 2 };

class Object {
public:
    // Values start as the class's defaults.
    Object(ClassDefPtr def, Genus genus);

    Genus GetGenus() const { return genus_; }
    bool IsClass() const { return genus_ == Genus::Class; }
    const ClassDefPtr& Def() const { return def_; }
    const std::u16string& ClassName() const { return def_->name; }

    std::size_t PropertyCount() const { return values_.size(); }
    const PropertyDef& PropertyAt(std::size_t i) const { return def_->properties[i]; }
    const Value& ValueAt(std::size_t i) const { return values_[i]; }
    // Stores a value without conversion; it must already have the property's type.
    void SetValueAt(std::size_t i, Value v) { values_[i] = std::move(v); }
    // The value of a non-system property, or null when the class has no such property.
    const Value* Find(std::u16string_view name) const;

    // A property or system property; wbem::kNotFound when the object has none.
    HRESULT Get(std::u16string_view name, Value& out) const;
    // Writes a property, converting the value to its type (wbem::kTypeMismatch when
    // it cannot); wbem::kNotFound for an unknown name, wbem::kReadOnly for a system
    // property.
    HRESULT Put(std::u16string_view name, const Value& value);

    // True when every key property has a value (always for singletons and classes).
    bool KeysComplete() const;
    // The key path of an instance (class, key values in name order).
    ObjectPath KeyPath() const;
    // __RELPATH and __PATH; empty when they are null (incomplete keys, parameters).
    std::u16string RelPath() const;
    std::u16string Path() const;

    // A new instance of a class object, with the class's default values.
    std::shared_ptr<Object> SpawnInstance() const;
    std::shared_ptr<Object> Clone() const { return std::make_shared<Object>(*this); }
    // Same class (by name), genus and property values.
    bool Equals(const Object& other) const;

    // The names of the system properties, in the order WMI lists them.
    static const std::vector<std::u16string>& SystemPropertyNames();
    static bool IsSystemProperty(std::u16string_view name);

private:
    ClassDefPtr def_;
    Genus genus_;
    std::vector<Value> values_;
};

using MutableObjectPtr = std::shared_ptr<Object>;

}  // namespace hostsim::cim
