// The text source of WMI objects (CIM-XML of HostSim's objects) and the
// context object that carries its options.
#include <map>
#include <mutex>
#include <string>

#include "HostSim/cim/cimxml.h"
#include "Pal/base/faults.h"
#include "Pal/com/coclass.h"
#include "Pal/com/comobject.h"
#include "Pal/wmi/objects.h"
#include "Pal/wmi/wmi_faults.h"

// {8D1C559D-84F0-4BB3-A7D5-56A7435A9BA6}
const CLSID CLSID_WbemObjectTextSrc = {0x8D1C559D, 0x84F0, 0x4BB3, {0xA7, 0xD5, 0x56, 0xA7, 0x43, 0x5A, 0x9B, 0xA6}};
// {BFBF883A-CAD7-11D3-A11B-00105A1F515A}
const IID IID_IWbemObjectTextSrc = {0xBFBF883A, 0xCAD7, 0x11D3, {0xA1, 0x1B, 0x00, 0x10, 0x5A, 0x1F, 0x51, 0x5A}};
// {674B6698-EE92-11D0-AD71-00C04FD8FDFF}
const CLSID CLSID_WbemContext = {0x674B6698, 0xEE92, 0x11D0, {0xAD, 0x71, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
// {44ACA674-E8FC-11D0-A07C-00C04FB68820}
const IID IID_IWbemContext = {0x44ACA674, 0xE8FC, 0x11D0, {0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};

namespace pal::wmi {
namespace {

FaultTable<HelperClass>& Faults() {
    static FaultTable<HelperClass> table;
    return table;
}

// Names compare without regard to ASCII case.
std::u16string FoldName(LPCWSTR name) {
    std::u16string folded(WideView(name));
    for (char16_t& c : folded)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return folded;
}

class Context final : public pal::ComObject<pal::ComInterface<IWbemContext, IID_IWbemContext>> {
public:
    HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR wszName, LONG, VARIANT* pValue) override {
        if (!wszName || !pValue) return E_POINTER;
        VARIANT copy;
        VariantInit(&copy);
        if (HRESULT hr = VariantCopy(&copy, pValue); FAILED(hr)) return hr;
        std::lock_guard<std::mutex> guard(lock_);
        auto [it, added] = values_.try_emplace(FoldName(wszName), copy);
        if (!added) {
            VariantClear(&it->second);
            it->second = copy;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR wszName, LONG, VARIANT* pValue) override {
        if (!wszName || !pValue) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        auto it = values_.find(FoldName(wszName));
        if (it == values_.end()) return WBEM_E_NOT_FOUND;
        VariantInit(pValue);
        return VariantCopy(pValue, &it->second);
    }
    HRESULT STDMETHODCALLTYPE DeleteValue(LPCWSTR wszName, LONG) override {
        if (!wszName) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        auto it = values_.find(FoldName(wszName));
        if (it != values_.end()) {
            VariantClear(&it->second);
            values_.erase(it);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteAll() override {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [name, value] : values_) VariantClear(&value);
        values_.clear();
        return S_OK;
    }

    // A VT_BOOL value of the context; false when absent or of another type.
    bool Flag(LPCWSTR name) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = values_.find(FoldName(name));
        return it != values_.end() && it->second.vt == VT_BOOL && it->second.boolVal != VARIANT_FALSE;
    }

private:
    ~Context() override { DeleteAll(); }

    std::mutex lock_;
    std::map<std::u16string, VARIANT> values_;
};

class TextSource final : public pal::ComObject<pal::ComInterface<IWbemObjectTextSrc, IID_IWbemObjectTextSrc>> {
public:
    HRESULT STDMETHODCALLTYPE GetText(LONG, IWbemClassObject* pObj, ULONG uObjTextFormat, IWbemContext* pCtx,
                                      BSTR* strText) override {
        if (!strText) return WBEM_E_INVALID_PARAMETER;
        *strText = nullptr;
        ClassObject* object = ClassObject::From(pObj);
        if (!object) return WBEM_E_INVALID_PARAMETER;
        if (uObjTextFormat != WMI_OBJ_TEXT_CIM_DTD_2_0) return WBEM_E_NOT_SUPPORTED;
        hostsim::cim::TextOptions options;
        if (auto* context = dynamic_cast<Context*>(pCtx)) {
            options.includeQualifiers = context->Flag(u"IncludeQualifiers");
            options.includeClassOrigin = context->Flag(u"IncludeClassOrigin");
            options.localOnly = context->Flag(u"LocalOnly");
            options.excludeSystemProperties = context->Flag(u"ExcludeSystemProperties");
        }
        *strText = MakeBstr(hostsim::cim::ToCimXml(*object->Snapshot(), options));
        return *strText ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

private:
    ~TextSource() override = default;
};

template <class Object, HelperClass kClass>
HRESULT Create(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (auto error = Faults().Take(kClass)) return static_cast<HRESULT>(*error);
    auto* made = new Object;  // one reference, given up once the caller has its own
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

[[maybe_unused]] const bool kRegistered =
    (pal::RegisterComClass(CLSID_WbemObjectTextSrc, CLSCTX_INPROC_SERVER, &Create<TextSource, HelperClass::TextSource>),
     pal::RegisterComClass(CLSID_WbemContext, CLSCTX_INPROC_SERVER, &Create<Context, HelperClass::Context>), true);

}  // namespace

void InjectCreateFault(HelperClass cls, HRESULT hr, int times) { Faults().Inject(cls, static_cast<DWORD>(hr), times); }

void ClearCreateFaults() { Faults().Clear(); }

std::optional<HRESULT> TakeCreateFault(HelperClass cls) {
    if (auto error = Faults().Take(cls)) return static_cast<HRESULT>(*error);
    return std::nullopt;
}

}  // namespace pal::wmi
