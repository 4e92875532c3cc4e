#pragma once
// A WMI object (instance, class object or method parameters) with typed
// access to its properties and the in-parameters of its methods.
#include <atlbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_section.h"

namespace impl::wmi {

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
    void SetString(const std::u16string& name, const std::u16string& value);
    // Written as its decimal text, the form in which WMI takes 64-bit numbers.
    void SetUInt64(const std::u16string& name, std::uint64_t value);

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
