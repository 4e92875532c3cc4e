// The unsecured apartment: the class that CoCreateInstance makes for
// CLSID_UnsecuredApartment, and the stubs it makes, through which the WMI
// client's delivery threads call a caller's sink.
#include <atomic>

#include "Pal/com/coclass.h"
#include "Pal/com/comobject.h"
#include "Pal/wmi/wbemcli.h"
#include "Pal/wmi/wmi_faults.h"

// {49BD2028-1523-11D1-AD79-00C04FD8FDFF}
const CLSID CLSID_UnsecuredApartment = {0x49BD2028, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
// {1CFABA8C-1523-11D1-AD79-00C04FD8FDFF}
const IID IID_IUnsecuredApartment = {0x1CFABA8C, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};

namespace pal::wmi {
namespace {

std::atomic<int> liveStubs{0};

// Forwards every call to the sink it was made for, on whose reference it holds
// until its own last Release.
class ObjectStub final : public pal::ComObject<pal::ComInterface<IWbemObjectSink, IID_IWbemObjectSink>> {
public:
    explicit ObjectStub(IWbemObjectSink* sink) : sink_(sink) { ++liveStubs; }

    HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
        return sink_->Indicate(lObjectCount, apObjArray);
    }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                        IWbemClassObject* pObjParam) override {
        return sink_->SetStatus(lFlags, hResult, strParam, pObjParam);
    }

private:
    ~ObjectStub() override {
        sink_->Release();
        --liveStubs;
    }

    IWbemObjectSink* sink_;  // one reference
};

class UnsecuredApartment final
    : public pal::ComObject<pal::ComInterface<IUnsecuredApartment, IID_IUnsecuredApartment>> {
public:
    HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) override {
        if (!ppStub) return E_POINTER;
        *ppStub = nullptr;
        if (!pObject) return E_POINTER;
        if (auto error = TakeCreateFault(HelperClass::ObjectStub)) return *error;
        IWbemObjectSink* sink = nullptr;
        if (HRESULT hr = pObject->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&sink)); FAILED(hr))
            return hr;
        // The stub's one reference is the caller's.
        *ppStub = static_cast<IWbemObjectSink*>(new ObjectStub(sink));
        return S_OK;
    }

private:
    ~UnsecuredApartment() override = default;
};

HRESULT CreateApartment(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (auto error = TakeCreateFault(HelperClass::UnsecuredApartment)) return *error;
    auto* made = new UnsecuredApartment;  // one reference, given up once the caller has its own
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

[[maybe_unused]] const bool kRegistered =
    (pal::RegisterComClass(CLSID_UnsecuredApartment, CLSCTX_LOCAL_SERVER, &CreateApartment), true);

}  // namespace

int LiveObjectStubs() { return liveStubs; }

}  // namespace pal::wmi
