#pragma once
// Helpers of the WMI client tests: the outcome of a throwing call, a fixture
// with a private HostSim and COM, and a scripted WMI object for the values and
// failures that the simulated host never hands out.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <objbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/com_exc.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "HostSim/testing/hostsim_fixture.h"

namespace wmi_test {

inline constexpr char16_t kV2[] = u"Root\\Virtualization\\V2";
// The sample host's machine "Alpha".
inline constexpr char16_t kAlphaPath[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

// The code and text of what a call throws, for table checks.
struct Failure {
    bool thrown = false;
    bool com = false;
    std::int32_t code = 0;
    std::string text;
};

template <class F>
Failure Catch(F&& f) {
    Failure result;
    try {
        f();
    } catch (const exc::com_exc_t& e) {
        result = {true, true, e.code(), e.what()};
    } catch (const std::exception& e) {
        result = {true, false, 0, e.what()};
    } catch (const ATL::CAtlException& e) {
        result = {true, false, e.m_hr, "CAtlException"};
    }
    return result;
}

// A private HostSim, COM for the test's thread, and the job poll pauses recorded.
class WmiTest : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        Sleeps().clear();
        impl::wmi::SetJobPollSleep(&RecordSleep);
    }
    void TearDown() override {
        impl::wmi::SetJobPollSleep(nullptr);
        CoUninitialize();
        HostSimTest::TearDown();
    }

    // Classes and instances for the virtualization namespace.
    void Load(const std::string& xml) {
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;
    }
    static boost::shared_ptr<impl::wmi::CWmiInvoker> Connect() {
        return impl::wmi::CWmiInvoker::Connect(kV2, logging::hvl_section());
    }

    // The next `times` matching calls (0: every one) wait delayMs, then fail with result (0: run).
    void Fault(hostsim::Operation operation, HRESULT result, std::uint32_t times, std::uint32_t delayMs = 0) {
        hostsim::FaultRule rule;
        rule.operation = operation;
        rule.result = result;
        rule.times = times;
        rule.delayMs = delayMs;
        ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    }
    static std::vector<DWORD>& Sleeps() {
        static std::vector<DWORD> sleeps;
        return sleeps;
    }

private:
    static void RecordSleep(DWORD ms) { Sleeps().push_back(ms); }
};

// A VARIANT array of one element type from lower bound 0; T is the element's
// storage (IUnknown* for interfaces, which the array references).
template <class T>
ATL::CComVariant MakeArray(VARTYPE elementType, const std::vector<T>& elements) {
    SAFEARRAY* array = SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(elements.size()));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        static_cast<T*>(data)[i] = elements[i];
        if constexpr (std::is_same_v<T, IUnknown*>) elements[i]->AddRef();  // the array holds a reference
    }
    SafeArrayUnaccessData(array);
    ATL::CComVariant value;
    value.vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    value.parray = array;
    return value;
}

// An IWbemClassObject with a fixed list of properties and scripted failures.
// It lives on the test's stack; refs tells whether every reference went back.
class ScriptedObject final : public IWbemClassObject {
public:
    struct Property {
        std::u16string name;
        CIMTYPE type;
        ATL::CComVariant value;
    };

    std::vector<Property> properties;
    HRESULT getResult = S_OK;           // of Get
    HRESULT beginResult = S_OK;         // of BeginEnumeration
    HRESULT endResult = S_OK;           // of EndEnumeration
    std::size_t failNextAt = SIZE_MAX;  // the Next call (from 0) that fails with nextResult
    HRESULT nextResult = WBEM_E_FAILED;
    bool nextWithoutName = false;  // Next succeeds but gives no name
    HRESULT methodResult = S_OK;   // of GetMethod
    HRESULT spawnResult = S_OK;    // of SpawnInstance
    int ends = 0;                  // EndEnumeration calls
    std::atomic<ULONG> refs{0};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IWbemClassObject) {
            *object = static_cast<IWbemClassObject*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG*) override {
        if (FAILED(getResult)) return getResult;
        for (const Property& p : properties) {
            if (p.name != name) continue;
            if (value) VariantCopy(value, &p.value);
            if (type) *type = p.type;
            return S_OK;
        }
        return WBEM_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override {
        position_ = 0;
        return beginResult;
    }
    HRESULT STDMETHODCALLTYPE Next(LONG, BSTR* name, VARIANT* value, CIMTYPE* type, LONG*) override {
        if (calls_++ == failNextAt) return nextResult;
        if (position_ == properties.size()) return WBEM_S_NO_MORE_DATA;
        const Property& p = properties[position_++];
        *name = nextWithoutName ? nullptr : SysAllocStringLen(p.name.data(), static_cast<UINT>(p.name.size()));
        VariantCopy(value, &p.value);
        *type = p.type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override {
        ++ends;
        return endResult;
    }
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject** instance) override {
        *instance = nullptr;
        if (FAILED(spawnResult)) return spawnResult;
        *instance = this;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject** in, IWbemClassObject** out) override {
        if (in) *in = nullptr;
        if (out) *out = nullptr;
        if (FAILED(methodResult)) return methodResult;
        if (in) {
            *in = this;
            AddRef();
        }
        return S_OK;
    }

private:
    std::size_t position_ = 0;
    std::size_t calls_ = 0;
};

}  // namespace wmi_test
