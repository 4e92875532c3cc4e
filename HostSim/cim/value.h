#pragma once
// Typed CIM values: the CIM types of WMI (with their CIMTYPE numbers), scalars,
// arrays and nulls, their text forms, and the conversion WMI applies when a value
// is written to a property or parameter of a declared type.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HostSim/cim/status.h"

namespace hostsim::cim {

// CIMTYPE values as WMI numbers them.
enum class CimType : std::uint16_t {
    Empty = 0,
    SInt16 = 2,
    SInt32 = 3,
    Real32 = 4,
    Real64 = 5,
    String = 8,
    Boolean = 11,
    Object = 13,
    SInt8 = 16,
    UInt8 = 17,
    UInt16 = 18,
    UInt32 = 19,
    SInt64 = 20,
    UInt64 = 21,
    DateTime = 101,
    Reference = 102,
    Char16 = 103,
};
// Added to the CIMTYPE number of an array.
constexpr std::uint16_t kCimArrayFlag = 0x2000;

bool IsValidCimType(std::uint16_t number);
// The CIM-XML name of a type ("sint32", "string", "datetime", "reference", "object"...).
const char* CimTypeName(CimType type);
// The type of a CIM-XML name, case-insensitively.
bool CimTypeFromName(std::u16string_view name, CimType& type);
bool IsSignedType(CimType type);    // sint8 .. sint64
bool IsUnsignedType(CimType type);  // uint8 .. uint64 and char16
bool IsIntegerType(CimType type);
bool IsRealType(CimType type);
bool IsTextType(CimType type);  // string, datetime, reference

class Object;
using ObjectPtr = std::shared_ptr<const Object>;

// One element: signed types hold int64, unsigned types and char16 uint64, reals
// double, boolean bool, string/datetime/reference text, object an embedded object.
using Scalar = std::variant<std::int64_t, std::uint64_t, double, bool, std::u16string, ObjectPtr>;

class Value {
public:
    Value() = default;  // null of no type (CIM_EMPTY)

    static Value Null(CimType type = CimType::Empty, bool array = false);
    static Value Signed(CimType type, std::int64_t v);
    static Value Unsigned(CimType type, std::uint64_t v);
    static Value Real(CimType type, double v);
    static Value Boolean(bool v);
    static Value Text(std::u16string v, CimType type = CimType::String);
    static Value Embedded(ObjectPtr v);
    static Value Array(CimType type, std::vector<Scalar> elements);

    CimType Type() const { return type_; }
    bool IsArray() const { return array_; }
    bool IsNull() const { return null_; }
    // CIMTYPE number including the array flag.
    std::uint16_t TypeNumber() const {
        return static_cast<std::uint16_t>(static_cast<std::uint16_t>(type_) | (array_ ? kCimArrayFlag : 0));
    }

    // Scalar access (non-null scalars only).
    const Scalar& Get() const { return elems_.front(); }
    std::int64_t AsSigned() const;
    std::uint64_t AsUnsigned() const;
    double AsReal() const;
    bool AsBool() const;
    const std::u16string& AsText() const;
    const ObjectPtr& AsObject() const;
    // Array access (empty for null).
    const std::vector<Scalar>& Elements() const { return elems_; }

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    CimType type_ = CimType::Empty;
    bool array_ = false;
    bool null_ = true;
    std::vector<Scalar> elems_;
};

// The text of one element as CIM-XML writes it: decimal integers, "TRUE"/"FALSE",
// reals in round-trip precision, text unchanged; an embedded object gives empty text.
std::u16string ScalarText(const Scalar& s, CimType type);
// Reads one element of a type from text (decimal or 0x-hex integers with range
// check, true/false, reals, text). Objects cannot be read from text.
bool ParseScalar(std::u16string_view text, CimType type, Scalar& out);
// Whether text is a CIM datetime ("yyyymmddHHMMSS.mmmmmmsUUU") or interval
// ("ddddddddHHMMSS.mmmmmm:000"); '*' stands for an unused digit.
bool IsCimDateTime(std::u16string_view text);

// Converts a value to a declared type as WMI does on Put: null always passes;
// text is read as numbers and booleans; integers convert within range; a
// string, datetime or reference target takes text only; arrays only to arrays.
// Anything else fails with wbem::kTypeMismatch.
HRESULT Coerce(const Value& in, CimType target, bool array, Value& out);

}  // namespace hostsim::cim
