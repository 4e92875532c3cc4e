#pragma once
// Inside the WMI client: the COM objects over the simulated host's objects and
// the conversion of their values to and from VARIANTs.
#include <mutex>
#include <string>
#include <vector>

#include "HostSim/cim/object.h"
#include "HostSim/cim/value.h"
#include "Pal/com/comobject.h"
#include "Pal/wmi/wbemcli.h"

namespace pal::wmi {

// How WMI hands values out: sint16/sint32/uint16/uint32 as VT_I4, sint8 and
// char16 as VT_I2, uint8 as VT_UI1, 64-bit integers as decimal VT_BSTR,
// booleans as VT_BOOL, reals as VT_R4/VT_R8, texts, datetimes and references
// as VT_BSTR, embedded objects as VT_UNKNOWN, arrays as VT_ARRAY of those
// element types (lower bound 0), null as VT_NULL. out is overwritten.
HRESULT ToVariant(const hostsim::cim::Value& value, VARIANT* out);
// A VARIANT given to Put, as a value of its own kind (the object converts it
// to the property's type). WBEM_E_TYPE_MISMATCH for what WMI cannot take.
HRESULT FromVariant(const VARIANT& in, hostsim::cim::Value& out);

// An IWbemClassObject: a local copy of a class object or instance.
class ClassObject final : public pal::ComObject<pal::ComInterface<IWbemClassObject, IID_IWbemClassObject>> {
public:
    // A new object with one reference, owning the given copy.
    static ClassObject* Create(hostsim::cim::MutableObjectPtr object);
    // The object behind an interface of this layer; null for any other.
    static ClassObject* From(IUnknown* object);

    // A copy of the current state, for calls that send the object.
    hostsim::cim::ObjectPtr Snapshot() const;

    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override;
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) override;
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                                       SAFEARRAY** pNames) override;
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lEnumFlags) override;
    HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override;
    HRESULT STDMETHODCALLTYPE EndEnumeration() override;
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) override;
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG lFlags, BSTR* pstrObjectText) override;
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) override;
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                                        IWbemClassObject** ppOutSignature) override;

private:
    explicit ClassObject(hostsim::cim::MutableObjectPtr object) : object_(std::move(object)) {}
    ~ClassObject() override = default;

    HRESULT GetLocked(std::u16string_view name, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) const;
    // A property by its slot: its index in the class, or -1 - k for the k-th
    // system property (read without a look-up of its name).
    HRESULT GetAtLocked(int slot, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) const;
    // The outputs of Get for a value; def is null for a system property.
    HRESULT DescribeLocked(const hostsim::cim::Value& value, const hostsim::cim::PropertyDef* def, VARIANT* pVal,
                           CIMTYPE* pType, LONG* plFlavor) const;
    const std::u16string& SlotName(int slot) const;
    // The slots of the properties by the origin flags (system, local,
    // propagated, keys, references), in the order they are listed.
    std::vector<int> SlotsLocked(LONG flags) const;

    mutable std::mutex lock_;
    hostsim::cim::MutableObjectPtr object_;
    bool enumerating_ = false;
    std::vector<int> enumSlots_;
    std::size_t enumPos_ = 0;
};

// The MOF text of an object (GetObjectText).
std::u16string MofText(const hostsim::cim::Object& object, bool withFlavors);

// A BSTR of a text; null when memory runs out.
BSTR MakeBstr(std::u16string_view text);
// The text of a BSTR (a null BSTR is empty).
inline std::u16string_view BstrView(const OLECHAR* s) {
    return s ? std::u16string_view(s, SysStringLen(const_cast<BSTR>(s))) : std::u16string_view();
}
// The text of a NUL-terminated wide string (null is empty).
inline std::u16string_view WideView(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

}  // namespace pal::wmi
