#pragma once
// Class declarations as a schema states them, and the flattened class definitions
// (inherited members merged in) that every object of the simulated host refers to.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/cim/status.h"
#include "HostSim/cim/text.h"
#include "HostSim/cim/value.h"

namespace hostsim::cim {

// Qualifier flavours, as WMI numbers them.
constexpr std::int32_t kFlavorToInstance = 0x1;
constexpr std::int32_t kFlavorToSubclass = 0x2;
constexpr std::int32_t kFlavorNotOverridable = 0x10;
constexpr std::int32_t kFlavorPropagated = 0x20;
constexpr std::int32_t kFlavorSystem = 0x40;
constexpr std::int32_t kFlavorAmended = 0x80;

struct Qualifier {
    std::u16string name;
    Value value;
    std::int32_t flavor = kFlavorToSubclass;
};

const Qualifier* FindQualifier(const std::vector<Qualifier>& qualifiers, std::u16string_view name);
// True when the qualifier is present with a true boolean value (or present without a value).
bool HasTrueQualifier(const std::vector<Qualifier>& qualifiers, std::u16string_view name);

struct PropertyDef {
    std::u16string name;
    CimType type = CimType::String;
    bool array = false;
    std::u16string refClass;     // class named by a reference's declaration
    std::u16string classOrigin;  // the class that introduced the property
    std::vector<Qualifier> qualifiers;
    Value defaultValue;  // null unless the class gives one
    bool key = false;
};

struct ParameterDecl {
    std::u16string name;
    CimType type = CimType::String;
    bool array = false;
    std::u16string refClass;
    std::vector<Qualifier> qualifiers;  // "In", "Out", "ID", "EmbeddedInstance"...
};

struct MethodDecl {
    std::u16string name;
    CimType returnType = CimType::Empty;  // Empty: no return value
    std::vector<Qualifier> qualifiers;
    std::vector<ParameterDecl> parameters;
};

// A class as declared: its own qualifiers, properties and methods.
struct ClassDecl {
    std::u16string name;
    std::u16string superclass;
    std::vector<Qualifier> qualifiers;
    std::vector<PropertyDef> properties;
    std::vector<MethodDecl> methods;
};

class ClassDef;
using ClassDefPtr = std::shared_ptr<const ClassDef>;

struct MethodDef {
    std::u16string name;
    CimType returnType = CimType::Empty;
    std::u16string classOrigin;
    std::vector<Qualifier> qualifiers;
    ClassDefPtr in;   // class object of the in-parameters ("__PARAMETERS"), null without any
    ClassDefPtr out;  // class object of the out-parameters, null without any
    bool isStatic = false;
};

// A flattened class: every property and method the class has, inherited ones first.
// Fill the public members, then call Finish() before use.
class ClassDef {
public:
    std::u16string name;
    std::u16string superclass;
    std::vector<std::u16string> derivation;  // superclasses, nearest first
    std::u16string nameSpace;                // empty for parameter classes
    std::u16string server;
    std::vector<Qualifier> qualifiers;
    std::vector<PropertyDef> properties;
    std::vector<MethodDef> methods;
    // A partial selection's definition keeps the key count of its full class, so
    // that objects missing a key have no path.
    bool partial = false;
    std::size_t classKeyCount = 0;

    void Finish();

    int FindProperty(std::u16string_view propertyName) const;
    const MethodDef* FindMethod(std::u16string_view methodName) const;
    // Key properties, ordered by name as object paths list them.
    const std::vector<int>& KeyIndices() const { return keys_; }
    // The class itself or one of its superclasses, case-insensitively.
    bool IsA(std::u16string_view className) const;
    bool IsAssociation() const;
    bool IsSingleton() const;

private:
    std::map<std::u16string, int, NoCaseLess> index_;
    std::vector<int> keys_;
};

// The name of the class of method parameter objects.
inline constexpr std::u16string_view kParametersClass = u"__PARAMETERS";

// Builds the definition of a declared class on top of its superclass's definition
// (null for a root class). Fails with wbem::kTypeMismatch when an override changes
// a property's type.
HRESULT Flatten(const ClassDecl& decl, const ClassDef* super, std::u16string_view nameSpace, std::u16string_view server,
                ClassDefPtr& out);

// A definition with only the named properties of a class (the form of the objects
// a "SELECT a, b" returns); other members as in the class.
ClassDefPtr Project(const ClassDef& def, const std::vector<std::u16string>& propertyNames);

}  // namespace hostsim::cim
