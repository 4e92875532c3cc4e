#pragma once
// The COM layer of the WMI client: one function per WMI call, each turning a
// failed HRESULT into exc::com_exc_t with a fixed text. References go in by
// value (counted for the call) and come out as new counted references.
#include <atlbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

namespace impl::wmi {

using wbem_object_list_t = std::list<ATL::CComPtr<IWbemClassObject>>;
using wbem_object_list_ptr = boost::shared_ptr<wbem_object_list_t>;

// Objects one batch read asks for.
constexpr ULONG kWbemBatchSize = 25;

// CoCreateInstance of the WMI locator (in-process, CLSCTX_ALL).
ATL::CComPtr<IWbemLocator> CreateWbemLocator();
// ConnectServer to the namespace without credentials, then the proxy blanket
// of a call-level, impersonating NTLM connection.
ATL::CComPtr<IWbemServices> ConnectWbemServer(ATL::CComPtr<IWbemLocator> locator, const std::u16string& nameSpace);
// A forward-only, semi-synchronous WQL query.
ATL::CComPtr<IEnumWbemClassObject> WbemExecQuery(ATL::CComPtr<IWbemServices> services, const std::u16string& query);
// One object, or null at the end of the result. A time-out of 0 or less waits
// without limit; an expired wait fails with WBEM_S_TIMEDOUT as its code.
ATL::CComPtr<IWbemClassObject> WbemNextObject(ATL::CComPtr<IEnumWbemClassObject> enumerator, std::int32_t timeoutMs);
// Up to kWbemBatchSize objects appended to batch, in order; the result is how
// many came (0 at the end). An expired wait is a failure even when objects came
// with it; those are in batch all the same, so that a reader who goes on after
// the failure loses none of them.
std::uint32_t WbemNextObjects(ATL::CComPtr<IEnumWbemClassObject> enumerator, std::int32_t timeoutMs,
                              wbem_object_list_t& batch);
// An instance by path, or a class object by class name.
ATL::CComPtr<IWbemClassObject> WbemGetObject(ATL::CComPtr<IWbemServices> services, const std::u16string& path);
// The out-parameters of the method, null when it has none.
ATL::CComPtr<IWbemClassObject> WbemExecMethod(ATL::CComPtr<IWbemServices> services, const std::u16string& objectPath,
                                              const std::u16string& method, ATL::CComPtr<IWbemClassObject> inParams);
// The in-signature of a method of a class object; null when it has no inputs.
ATL::CComPtr<IWbemClassObject> WbemGetMethodInParams(ATL::CComPtr<IWbemClassObject> classObject,
                                                     const std::u16string& method);
// A new instance of a class object; name serves the failure text only.
ATL::CComPtr<IWbemClassObject> WbemSpawnInstance(ATL::CComPtr<IWbemClassObject> classObject,
                                                 const std::u16string& name);

// IWbemClassObject::Get of the property; never fails: a refused Get (unknown
// name, null object) gives VT_EMPTY.
ATL::CComVariant WbemTryGetValue(ATL::CComPtr<IWbemClassObject> object, const std::u16string& property);

// A one-dimensional VT_ARRAY|VT_BSTR from lower bound 0 whose element i is the
// unsigned decimal text of values[i], the form in which WMI takes uint16
// arrays. E_POINTER without out, E_OUTOFMEMORY when an allocation fails (out
// is then VT_EMPTY); out is overwritten, not cleared.
HRESULT MakeUInt16TextArray(const std::uint16_t* values, std::size_t count, VARIANT* out);

// VariantClear, whatever it returns.
void ClearVariant(VARIANT& value) noexcept;

}  // namespace impl::wmi
