#pragma once
// The typed argument set that every command and result carries: named values
// of 33 types (scalars, arrays, nested sets), their XML form on the wire with
// the values coded in the session's escape coding, an optional binary payload
// frame, and a log form that leaves passwords out.
//
//   qcp::CQCPCommandArgs args;
//   args.SetString("rpcMethod", std::string("EnumLocks"));
//   args.SetStringList("SupportedFeatures", {"Serialization.Escape95U4"});
//   args.Write(*features, *stream);                 // one frame
//   std::string method = args.GetString("rpcMethod");
//
// Every value is held and carried as the peer's UTF-8 text; nothing here checks
// a value against its type. A set is used by one thread at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_features.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_stream.h"

namespace qcp {

enum class EArgType : std::int32_t {
    EVar = 0,
    EString = 1,
    EPassword = 2,
    EBoolean = 3,
    EInt16 = 4,
    EUInt16 = 5,
    EInt32 = 6,
    EUInt32 = 7,
    EInt64 = 8,
    EUInt64 = 9,
    EGuid = 10,
    EBase64 = 11,
    EBlob = 12,
    EBinaryBlob = 13,
    EQcpArgs = 14,
    EDouble = 15,
    EDateTime = 16,
    EVarArray = 17,
    EStringArray = 18,
    EPasswordArray = 19,
    EBooleanArray = 20,
    EInt16Array = 21,
    EUInt16Array = 22,
    EInt32Array = 23,
    EUInt32Array = 24,
    EInt64Array = 25,
    EUInt64Array = 26,
    EGuidArray = 27,
    EBase64Array = 28,
    EBlobArray = 29,
    EQcpArgsArray = 30,
    EDoubleArray = 31,
    EDateTimeArray = 32,
};

// The wire name of a type; a code outside the table fails with "Agent: Failed
// to convert enum representation of argument type into string representation".
std::string ArgTypeName(EArgType type);
// The type of a wire name (exact); an unknown name fails with "Agent: Failed to
// convert string representation of argument type into enum representation".
EArgType ArgTypeFromName(const std::string& name);
// Codes 17 to 32.
bool IsArrayType(EArgType type);
// Codes 14 and 30.
bool IsNestedType(EArgType type);

class CQCPCommandArgs;
using args_ptr = std::shared_ptr<CQCPCommandArgs>;

// One argument's value. Which member holds it follows from the type: `text`
// for a scalar, `list` for an array other than EQcpArgsArray, `nested` for
// EQcpArgs, `nestedList` for EQcpArgsArray.
struct CQcpArgValue {
    bool isArray = false;
    bool isNested = false;
    EArgType type = EArgType::EVar;
    std::string text;
    std::shared_ptr<std::vector<std::string>> list;
    args_ptr nested;
    std::shared_ptr<std::vector<args_ptr>> nestedList;
};

class CQCPCommandArgs {
public:
    // Nested sets of a set read from the wire go at most this deep.
    static constexpr int kMaxNesting = 32;

    bool Has(const std::string& name) const { return items_.count(name) != 0; }
    // The text of a scalar. Fails with "Agent: Argument '<name>' does not
    // exist", "Agent: Failed to convert argument '<name>' with array type
    // {<type>} to scalar type" or "Agent: Failed to convert nested arguments
    // '<name>' into scalar type".
    std::string GetString(const std::string& name) const;
    // A copy of an array's elements. Fails with "...does not exist", "Agent:
    // Failed to convert argument '<name>' with scalar type {<type>} to array
    // type" or, for EQcpArgsArray, the nested-arguments text.
    std::shared_ptr<std::vector<std::string>> GetStringList(const std::string& name) const;
    // An EString; the wide form is stored as UTF-8.
    void SetString(const std::string& name, const std::u16string& value);
    void SetString(const std::string& name, const std::string& value);
    // An EStringArray.
    void SetStringList(const std::string& name, const std::vector<std::string>& values);
    // Any value, replacing one of the same name.
    void Set(const std::string& name, CQcpArgValue value);
    void Clear() { items_.clear(); }

    // By name, in byte order.
    const std::map<std::string, CQcpArgValue>& Items() const { return items_; }

    const payload_ptr& GetBinary() const { return payload_; }
    void SetBinary(payload_ptr payload) { payload_ = std::move(payload); }
    // The payload, leaving the set without one.
    payload_ptr TakeBinary() { return std::move(payload_); }
    bool HasNonEmptyBinary() const { return payload_ && !payload_->empty(); }

    // The XML form: a root "QCPCommandArgs" with one "Item" (key, type, value)
    // per argument, the values coded as the features choose.
    std::string ToXml(const CQcpFeatureSet& features) const;
    // Replaces the arguments (not the payload) by those of an XML form. A
    // failure leaves the arguments read before it.
    void FromXml(const CQcpFeatureSet& features, const std::string& text);
    // ToXml as one frame.
    void Write(const CQcpFeatureSet& features, CQCPStream& stream) const;
    // FromXml of one frame.
    void Read(const CQcpFeatureSet& features, CQCPStream& stream);
    // Needs BinaryTransferSupport12A and a stream that carries binary frames,
    // else fails ("CQCPCommandArgs::WriteBinary(): mutual transfer of binary
    // data is not supported" / "...: stream doesn't support binary data
    // transfer"); then writes a payload that is not empty as one frame.
    void WriteBinary(const CQcpFeatureSet& features, CQCPStream& stream) const;
    // The same checks (texts of ReadBinary); reads one frame, which becomes the
    // payload unless it is empty.
    void ReadBinary(const CQcpFeatureSet& features, CQCPStream& stream);

    // The text coded (decoded) with Escape95U4 when the features hold it, else
    // with Escape95U3A when they hold that; with neither, fails with
    // "CQCPCommandArgs::SerialValue(): Failed to serialize value. No one
    // serialization algorithm can be used." ("...UnserialValue(): Failed to
    // deserialize value. No one deserialization algorithm can be used.").
    static std::string SerialValue(const CQcpFeatureSet& features, const std::string& text);
    static std::string UnserialValue(const CQcpFeatureSet& features, const std::string& text);

    // One block per argument by name; passwords are left out and the values of
    // credential elements inside XML texts shown as "****". Empty set: "".
    std::string ToLogString() const;

private:
    void FromXml(const CQcpFeatureSet& features, const std::string& text, int depth);

    std::map<std::string, CQcpArgValue> items_;
    payload_ptr payload_;
};

// The two escape codings of argument values, byte by byte. Exposed for the
// tests and the peers that need one coding whatever a feature set says.
namespace escape {
std::string EncodeU4(const std::string& text);
std::string EncodeU3A(const std::string& text);
// A bad sequence fails with "Failed to parse value (at point: <n>): bad
// sequence", or for an unknown character after "~" in Escape95U3A with
// "Failed to parse QCP argument value.".
std::string DecodeU4(const std::string& text);
std::string DecodeU3A(const std::string& text);
}  // namespace escape

}  // namespace qcp
