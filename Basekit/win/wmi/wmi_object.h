#pragma once
// A WMI object (instance, class object or method parameters) with typed
// access to its properties and the in-parameters of its methods.
#include <atlbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_section.h"

namespace impl::wmi {

// The texts of one property's value, and every property by name.
using property_values_t = std::vector<std::u16string>;
using property_map_t = std::map<std::u16string, property_values_t>;

class CManagmentObject {
public:
    // A shared object over the reference (which may be null: the
    // out-parameters of a method without any); its log flag is true. The log
    // section must outlive the object (the system's sections live for the
    // whole process).
    static boost::shared_ptr<CManagmentObject> Create(ATL::CComPtr<IWbemClassObject> object,
                                                      logging::ILogSection& section);

    // IWbemClassObject::Get of the value (no CIM type, no flavour). A refusal is
    // exc::com_exc_t "Failed to get property '%1' value.".
    ATL::CComVariant GetValue(const std::u16string& name) const;
    // IWbemClassObject::Put of a copy of the value, the VARIANT's type deciding.
    // The given VARIANT is consumed (cleared) whatever happens; valueText
    // serves the failure message only.
    void SetValue(const std::u16string& name, VARIANT& value, const std::string& valueText);

    // VT_BSTR as text; VT_NULL and a null BSTR give the empty text.
    std::u16string GetString(const std::u16string& name) const;
    // VT_I4 and VT_UI4 as unsigned; VT_BSTR read as an unsigned decimal number.
    std::uint32_t GetUInt32(const std::u16string& name) const;
    // Exactly VT_I4.
    std::int32_t GetInt32(const std::u16string& name) const;
    // VT_I4 or VT_UI4 as stored; VT_BSTR read as a signed decimal number.
    std::int32_t GetInt(const std::u16string& name) const;
    // VT_I2, VT_I4, VT_UI2 or VT_UI4 cut to 16 bits; VT_BSTR read as an
    // unsigned decimal number, then cut.
    std::uint16_t GetUInt16(const std::u16string& name) const;
    // VT_UI8 as stored; VT_BSTR (the form of WMI's 64-bit numbers) read as a
    // decimal number over the whole unsigned range ("-1" is the largest
    // value); a text that does not begin with a number gives 0.
    std::uint64_t GetUInt64(const std::u16string& name) const;
    // VT_BOOL; VT_NULL is false.
    bool GetBool(const std::u16string& name) const;
    // VT_ARRAY|VT_BSTR from the lower to the upper bound (a null element is
    // the empty text); VT_NULL is an empty vector.
    std::vector<std::u16string> GetStringArray(const std::u16string& name) const;
    // Exactly VT_ARRAY|VT_I4 (WMI's uint16 arrays), each element cut to its
    // low 16 bits; VT_NULL is a mismatch.
    std::vector<std::uint16_t> GetUInt16Array(const std::u16string& name) const;
    // The embedded object of a VT_UNKNOWN property, with this object's section.
    boost::shared_ptr<CManagmentObject> GetObject(const std::u16string& name) const;
    // "__PATH" and "__RELPATH".
    std::u16string GetPath() const;
    std::u16string GetRelPath() const;
    // Whether the object has the property, null or not. Never fails.
    bool HasProperty(const std::u16string& name) const;
    // A getter that meets another VARIANT type fails with exc::runtime_exc_t
    // "Unexpected type '<vt>' of the property '<name>'. Expected: '<word>'.".

    // Setters; each hands its VARIANT to SetValue. Numbers and booleans go as
    // text, which WMI converts to the property's type.
    void SetString(const std::u16string& name, const std::u16string& value);
    // Written as its decimal text, the form in which WMI takes 64-bit numbers.
    void SetUInt64(const std::u16string& name, std::uint64_t value);
    // VT_BSTR "true" or "false".
    void SetBool(const std::u16string& name, bool value);
    // VT_ARRAY|VT_BSTR of count texts.
    void SetStringArray(const std::u16string& name, const std::u16string* values, std::size_t count);
    // VT_ARRAY|VT_BSTR of the decimal texts of count values (MakeUInt16TextArray).
    void SetUInt16Array(const std::u16string& name, const std::uint16_t* values, std::size_t count);
    // VT_UNKNOWN holding a reference on the other object's WMI object.
    void SetObject(const std::u16string& name, const boost::shared_ptr<CManagmentObject>& value);

    // Every property but the system ones ("__" names), each as its kind
    // ("scalar" or "array") followed by its values as texts; a null property
    // is "scalar:null" or "array:null" alone, or left out with skipNulls.
    // Values are rendered by their CIM type: integers in decimal, cut to the
    // type's width; reals with 6 (real32) or 14 (real64) significant digits;
    // booleans "True" or "False"; texts, datetimes, references and WMI's
    // decimal texts of 64-bit numbers unchanged; embedded objects as their
    // "__RELPATH". A VARIANT type the CIM type does not take fails with
    // exc::runtime_exc_t; the enumeration is ended whatever happens.
    property_map_t GetAllProperties(bool skipNulls);
    // One step of the property enumeration that GetAllProperties begins (or
    // IWbemClassObject::BeginEnumeration): false when it is exhausted, else
    // the name, the value texts and the two flags of the next property.
    bool PropertyNext(std::u16string* name, property_values_t* values, bool* isNull, bool* isArray);
    void EndPropertyEnumeration();

    // A new instance of the in-parameters of a method of this class object,
    // to be filled and passed to CWmiInvoker::ExecMethod. For a method that
    // has no inputs the result holds no object (ExecMethod then passes none).
    boost::shared_ptr<CManagmentObject> GetMethodInParameters(const std::u16string& method) const;

    const ATL::CComPtr<IWbemClassObject>& Object() const { return object_; }
    logging::ILogSection& LogSection() const { return *section_; }
    bool LogFlag() const { return logFlag_; }
    void SetLogFlag(bool flag) { logFlag_ = flag; }

private:
    CManagmentObject(ATL::CComPtr<IWbemClassObject> object, logging::ILogSection& section)
        : object_(std::move(object)), section_(&section) {}

    ATL::CComPtr<IWbemClassObject> object_;
    logging::ILogSection* section_;
    bool logFlag_ = true;
};

using managment_object_ptr = boost::shared_ptr<CManagmentObject>;

// The text of a property of an unexpected VARIANT type:
// "Unexpected type '<vt>' of the property '<name>'. Expected: '<expected>'.".
[[noreturn]] void ThrowUnexpectedType(VARTYPE type, const std::u16string& name, const char* expected);

}  // namespace impl::wmi
