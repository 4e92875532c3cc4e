#pragma once
// WQL as the system sends it: data queries ("SELECT * | a, b FROM Class [WHERE ...]",
// with "meta_class" for class objects), and "ASSOCIATORS OF {path}" and
// "REFERENCES OF {path}" with their WHERE keywords. Keywords, class and property
// names are case-insensitive. Errors are WMI's: wbem::kInvalidQuery for bad syntax.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HostSim/cim/status.h"

namespace hostsim::wql {

struct Literal {
    enum class Kind { String, Integer, Real, Boolean, Null } kind = Kind::Null;
    std::u16string text;          // String
    bool negative = false;        // Integer: sign
    std::uint64_t magnitude = 0;  // Integer: absolute value
    double real = 0;              // Real
    bool boolean = false;         // Boolean
};

// A property, or a property of an embedded object ("TargetInstance.Name").
struct PropertyRef {
    std::vector<std::u16string> parts;
};

struct Operand {
    bool isProperty = false;
    PropertyRef property;
    Literal literal;
};

enum class CompareOp { Equal, NotEqual, Less, Greater, LessOrEqual, GreaterOrEqual };

struct Expr {
    enum class Kind { And, Or, Not, Compare, Like, Isa, IsNull } kind = Kind::Compare;
    std::unique_ptr<Expr> left;   // And, Or, Not
    std::unique_ptr<Expr> right;  // And, Or
    CompareOp op = CompareOp::Equal;
    Operand a;             // Compare, Like, Isa, IsNull
    Operand b;             // Compare; the pattern of Like; the class of Isa
    bool negated = false;  // NOT LIKE, IS NOT NULL
};

struct SelectQuery {
    bool all = true;
    std::vector<std::u16string> properties;
    std::u16string className;  // "meta_class" selects class objects
    bool metaClass = false;
    std::optional<std::uint32_t> within;  // "WITHIN n" of notification queries
    std::unique_ptr<Expr> where;
};

struct AssocQuery {
    bool references = false;  // REFERENCES OF, else ASSOCIATORS OF
    std::u16string path;
    std::u16string assocClass;
    std::u16string resultClass;
    std::u16string role;
    std::u16string resultRole;
    std::u16string requiredQualifier;
    std::u16string requiredAssocQualifier;
    bool classDefsOnly = false;
    bool keysOnly = false;
    bool schemaOnly = false;
};

using Query = std::variant<SelectQuery, AssocQuery>;

HRESULT Parse(std::u16string_view text, Query& out);

}  // namespace hostsim::wql
