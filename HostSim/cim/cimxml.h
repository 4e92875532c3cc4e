#pragma once
// CIM-XML (DMTF DTD 2.0): the text form of WMI objects that methods receive as
// embedded instances, and the form of the simulated host's fixtures (documents of
// class declarations and instances per namespace).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HostSim/cim/classdef.h"
#include "HostSim/cim/object.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/status.h"

namespace hostsim::cim {

// How deep embedded objects and references may nest, in both directions.
constexpr int kMaxEmbeddingDepth = 8;

// The options of WMI's text source for the CIM DTD 2.0 format.
struct TextOptions {
    bool includeQualifiers = false;
    bool includeClassOrigin = false;
    bool localOnly = false;
    bool excludeSystemProperties = false;
};

// The CLASS or INSTANCE element of an object.
std::u16string ToCimXml(const Object& object, const TextOptions& options = {});

// An instance as read from text, before its class gives the values their types.
struct InstanceText;
struct PropertyText {
    std::u16string name;
    CimType type = CimType::String;  // from the TYPE attribute
    bool array = false;
    bool reference = false;
    bool embedded = false;  // an embedded object ("EmbeddedObject" attribute or TYPE "object")
    std::vector<Qualifier> qualifiers;
    bool isNull = true;
    std::vector<std::u16string> texts;                   // VALUE texts: one for a scalar, one per element for an array
    std::vector<ObjectPath> refs;                        // VALUE.REFERENCE paths
    std::vector<std::shared_ptr<InstanceText>> objects;  // embedded instances
};
struct InstanceText {
    std::u16string className;
    std::vector<Qualifier> qualifiers;
    std::vector<PropertyText> properties;
};

// Reads one INSTANCE element (optionally inside VALUE.OBJECT or VALUE.NAMEDINSTANCE).
bool ReadInstanceText(std::u16string_view text, InstanceText& out, std::string& error);

// One declaration of a document: a class or an instance, with the namespace and
// host that its group names (empty when it names none). A group that declares
// nothing gives one declaration without an item: the namespace alone.
struct Declaration {
    std::u16string nameSpace;
    std::u16string host;
    std::variant<std::monostate, ClassDecl, InstanceText> item;
};

// Reads a CIM document (CIM > DECLARATION > DECLGROUP, DECLGROUP.WITHNAME or
// DECLGROUP.WITHPATH), a bare DECLARATION, or a single CLASS or INSTANCE element.
bool ReadDeclarations(std::string_view utf8, std::vector<Declaration>& out, std::string& error);

// Gives instance text its class's types: the properties named in the text are
// converted to the class's types (system properties are skipped). Fails with
// wbem::kInvalidClass for an unknown class, wbem::kInvalidProperty for a property
// the class lacks, wbem::kTypeMismatch for a value that does not convert.
using ClassResolver = std::function<ClassDefPtr(std::u16string_view className)>;
HRESULT BuildInstance(const InstanceText& text, const ClassResolver& resolve, MutableObjectPtr& out);

}  // namespace hostsim::cim
