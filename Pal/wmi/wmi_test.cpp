#include <gtest/gtest.h>

#include <atlbase.h>
#include <objbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "HostSim/cim/text.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/textcodec/textcodec.h"

namespace {

using ATL::CComBSTR;
using ATL::CComPtr;
using ATL::CComVariant;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kAlphaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

// A class with a property of every CIM type, and one instance of it.
constexpr char kTypedClass[] =
    "<CIM><DECLARATION><DECLGROUP>"
    "<VALUE.OBJECT><CLASS NAME=\"Korvo_Typed\">"
    "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\"><VALUE>true</VALUE></QUALIFIER>"
    "</PROPERTY>"
    "<PROPERTY NAME=\"S8\" TYPE=\"sint8\"/><PROPERTY NAME=\"U8\" TYPE=\"uint8\"/>"
    "<PROPERTY NAME=\"S16\" TYPE=\"sint16\"/><PROPERTY NAME=\"U16\" TYPE=\"uint16\"/>"
    "<PROPERTY NAME=\"S32\" TYPE=\"sint32\"/><PROPERTY NAME=\"U32\" TYPE=\"uint32\"/>"
    "<PROPERTY NAME=\"S64\" TYPE=\"sint64\"/><PROPERTY NAME=\"U64\" TYPE=\"uint64\"/>"
    "<PROPERTY NAME=\"R32\" TYPE=\"real32\"/><PROPERTY NAME=\"R64\" TYPE=\"real64\"/>"
    "<PROPERTY NAME=\"B\" TYPE=\"boolean\"/><PROPERTY NAME=\"Str\" TYPE=\"string\"/>"
    "<PROPERTY NAME=\"Dt\" TYPE=\"datetime\"/><PROPERTY NAME=\"C16\" TYPE=\"char16\"/>"
    "<PROPERTY.REFERENCE NAME=\"Ref\" REFERENCECLASS=\"Msvm_ComputerSystem\"/>"
    "<PROPERTY NAME=\"Obj\" TYPE=\"object\"/>"
    "<PROPERTY.ARRAY NAME=\"U16A\" TYPE=\"uint16\"/><PROPERTY.ARRAY NAME=\"StrA\" TYPE=\"string\"/>"
    "<PROPERTY.ARRAY NAME=\"BA\" TYPE=\"boolean\"/>"
    "<PROPERTY NAME=\"Nul\" TYPE=\"string\"/>"
    "</CLASS></VALUE.OBJECT>"
    "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Korvo_Typed\">"
    "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><VALUE>1</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"S8\" TYPE=\"sint8\"><VALUE>-5</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"U8\" TYPE=\"uint8\"><VALUE>200</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"S16\" TYPE=\"sint16\"><VALUE>-300</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"U16\" TYPE=\"uint16\"><VALUE>65535</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"S32\" TYPE=\"sint32\"><VALUE>-70000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"U32\" TYPE=\"uint32\"><VALUE>4294967295</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"S64\" TYPE=\"sint64\"><VALUE>-9000000000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"U64\" TYPE=\"uint64\"><VALUE>18446744073709551615</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"R32\" TYPE=\"real32\"><VALUE>1.5</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"R64\" TYPE=\"real64\"><VALUE>0.25</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"B\" TYPE=\"boolean\"><VALUE>true</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Str\" TYPE=\"string\"><VALUE>text</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Dt\" TYPE=\"datetime\"><VALUE>20240105083000.000000+000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"C16\" TYPE=\"char16\"><VALUE>65</VALUE></PROPERTY>"
    "<PROPERTY.ARRAY NAME=\"U16A\" TYPE=\"uint16\"><VALUE.ARRAY><VALUE>1</VALUE><VALUE>65535</VALUE></VALUE.ARRAY>"
    "</PROPERTY.ARRAY>"
    "<PROPERTY.ARRAY NAME=\"StrA\" TYPE=\"string\"><VALUE.ARRAY><VALUE>a</VALUE><VALUE>b</VALUE></VALUE.ARRAY>"
    "</PROPERTY.ARRAY>"
    "<PROPERTY.ARRAY NAME=\"BA\" TYPE=\"boolean\"><VALUE.ARRAY><VALUE>true</VALUE><VALUE>false</VALUE>"
    "</VALUE.ARRAY></PROPERTY.ARRAY>"
    "</INSTANCE></VALUE.OBJECT>"
    "</DECLGROUP></DECLARATION></CIM>";

std::string Utf8(std::u16string_view s) {
    return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
}
std::string Utf8(BSTR s) { return Utf8(std::u16string_view(s ? s : u"", SysStringLen(s))); }

// A VARIANT as text: its value, arrays as {a,b}.
std::string Render(const VARIANT& v) {
    std::ostringstream out;
    auto element = [&out](VARTYPE vt, const void* cell) {
        switch (vt) {
            case VT_I2: out << *static_cast<const SHORT*>(cell); break;
            case VT_I4: out << *static_cast<const LONG*>(cell); break;
            case VT_UI1: out << static_cast<int>(*static_cast<const BYTE*>(cell)); break;
            case VT_R4: out << *static_cast<const float*>(cell); break;
            case VT_R8: out << *static_cast<const double*>(cell); break;
            case VT_BOOL: out << (*static_cast<const VARIANT_BOOL*>(cell) == VARIANT_TRUE ? "true" : "false"); break;
            case VT_BSTR: out << Utf8(*static_cast<const BSTR*>(cell)); break;
            case VT_UNKNOWN: out << "object"; break;
            default: out << "?" << vt; break;
        }
    };
    if (v.vt == VT_NULL) return "null";
    if (v.vt & VT_ARRAY) {
        LONG lb = 0, ub = -1;
        SafeArrayGetLBound(v.parray, 1, &lb);
        SafeArrayGetUBound(v.parray, 1, &ub);
        void* data = nullptr;
        SafeArrayAccessData(v.parray, &data);
        out << "{";
        for (LONG i = 0; i <= ub - lb; ++i) {
            if (i) out << ",";
            element(v.vt & VT_TYPEMASK, static_cast<const unsigned char*>(data) + i * v.parray->cbElements);
        }
        out << "}";
        SafeArrayUnaccessData(v.parray);
        return out.str();
    }
    element(v.vt, &v.llVal);
    return out.str();
}

class WmiClientTest : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        HostSimTest::TearDown();
    }

    static CComPtr<IWbemLocator> Locator() {
        CComPtr<IWbemLocator> locator;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  S_OK);
        return locator;
    }
    static HRESULT Connect(const char16_t* ns, CComPtr<IWbemServices>& services) {
        CComPtr<IWbemLocator> locator = Locator();
        if (!locator) return E_FAIL;
        return locator->ConnectServer(CComBSTR(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    }
    static CComPtr<IWbemServices> Connect(const char16_t* ns = kV2) {
        CComPtr<IWbemServices> services;
        EXPECT_EQ(Connect(ns, services), WBEM_S_NO_ERROR);
        return services;
    }
    static CComPtr<IWbemClassObject> GetObject(IWbemServices* services, const char16_t* path) {
        CComPtr<IWbemClassObject> object;
        EXPECT_EQ(services->GetObject(CComBSTR(path), 0, nullptr, &object, nullptr), WBEM_S_NO_ERROR)
            << Utf8(std::u16string_view(path));
        return object;
    }
    static CComPtr<IEnumWbemClassObject> Query(IWbemServices* services, const char16_t* wql) {
        CComPtr<IEnumWbemClassObject> e;
        EXPECT_EQ(services->ExecQuery(CComBSTR(u"WQL"), CComBSTR(wql),
                                      WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e),
                  WBEM_S_NO_ERROR);
        return e;
    }
    static std::string Property(IWbemClassObject* object, const char16_t* name) {
        CComVariant v;
        EXPECT_EQ(object->Get(name, 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR) << Utf8(std::u16string_view(name));
        return Render(v);
    }
    void LoadTyped() {
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, kTypedClass, &error), hostsim::wbem::kOk) << error;
    }
};

TEST_F(WmiClientTest, ConnectsToTheHostsNamespaces) {
    struct Case {
        const char16_t* ns;
        HRESULT expected;
    };
    for (const Case& c : {Case{kV2, WBEM_S_NO_ERROR}, Case{u"Root\\Virtualization\\V2", WBEM_S_NO_ERROR},
                          Case{u"\\\\.\\root\\cimv2", WBEM_S_NO_ERROR}, Case{u"root\\nosuch", WBEM_E_INVALID_NAMESPACE},
                          Case{u"", WBEM_E_INVALID_NAMESPACE}}) {
        CComPtr<IWbemServices> services;
        EXPECT_EQ(Connect(c.ns, services), c.expected) << Utf8(std::u16string_view(c.ns));
        EXPECT_EQ(services != nullptr, SUCCEEDED(c.expected));
    }
    CComPtr<IWbemServices> services = Connect();
    EXPECT_EQ(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    EXPECT_TRUE(pal::CurrentComSecurity().initialized) << "a connection fixes the process's call security";
}

TEST_F(WmiClientTest, ConnectionFailsWithoutTheHostSimProcess) {
    Sim().Stop();
    CComPtr<IWbemServices> services;
    EXPECT_EQ(Connect(kV2, services), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(services, nullptr);
}

TEST_F(WmiClientTest, CallsNeedCom) {
    CComPtr<IWbemLocator> locator = Locator();
    CComPtr<IWbemServices> services = Connect();
    CoUninitialize();  // the test thread leaves COM; no other thread holds it
    std::thread([&] {
        CComPtr<IWbemServices> other;
        EXPECT_EQ(locator->ConnectServer(CComBSTR(kV2), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &other),
                  CO_E_NOTINITIALIZED);
        CComPtr<IWbemClassObject> object;
        EXPECT_EQ(services->GetObject(CComBSTR(kAlpha), 0, nullptr, &object, nullptr), CO_E_NOTINITIALIZED);
    }).join();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

TEST_F(WmiClientTest, QueriesReadForwardInBatches) {
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IEnumWbemClassObject> e = Query(services, u"SELECT * FROM Msvm_ComputerSystem");
    IWbemClassObject* objects[10] = {};
    ULONG n = 99;
    ASSERT_EQ(e->Next(WBEM_INFINITE, 1, objects, &n), WBEM_S_NO_ERROR);
    ASSERT_EQ(n, 1u);
    objects[0]->Release();
    ASSERT_EQ(e->Next(WBEM_INFINITE, 10, objects, &n), WBEM_S_FALSE) << "fewer than asked: the end";
    EXPECT_EQ(n, 3u);
    for (ULONG i = 0; i < n; ++i) objects[i]->Release();
    EXPECT_EQ(e->Next(WBEM_INFINITE, 10, objects, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Next(-2, 1, objects, &n), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, nullptr, &n), WBEM_E_INVALID_PARAMETER);

    struct Case {
        const char16_t* language;
        const char16_t* query;
        LONG flags;
        HRESULT expected;
    };
    const LONG semisync = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;
    for (const Case& c : {
             Case{u"wql", u"SELECT * FROM Msvm_VirtualSystemSettingData", semisync, WBEM_S_NO_ERROR},
             Case{u"WQL", u"SELECT * FROM Msvm_VirtualSystemSettingData", 0, WBEM_S_NO_ERROR},
             Case{u"SQL", u"SELECT * FROM Msvm_VirtualSystemSettingData", semisync, WBEM_E_INVALID_QUERY_TYPE},
             Case{u"WQL", u"SELECT FROM", semisync, WBEM_E_INVALID_QUERY},
             Case{u"WQL", u"SELECT * FROM NoSuchClass", semisync, WBEM_E_INVALID_CLASS},
             Case{u"WQL", u"SELECT * FROM Msvm_VirtualSystemSettingData", 0x1000000, WBEM_E_INVALID_PARAMETER},
         }) {
        CComPtr<IEnumWbemClassObject> r;
        EXPECT_EQ(services->ExecQuery(CComBSTR(c.language), CComBSTR(c.query), c.flags, nullptr, &r), c.expected)
            << Utf8(std::u16string_view(c.query));
        EXPECT_EQ(r != nullptr, SUCCEEDED(c.expected));
    }
}

TEST_F(WmiClientTest, EnumeratorWaitsRunOut) {
    ASSERT_EQ(Wmi().StallEnumerations({std::u16string(kV2), u"Msvm_ComputerSystem", u"", 1, 1}), hostsim::wbem::kOk);
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IEnumWbemClassObject> e = Query(services, u"SELECT * FROM Msvm_ComputerSystem");
    IWbemClassObject* objects[5] = {};
    ULONG n = 0;
    ASSERT_EQ(e->Next(WBEM_INFINITE, 1, objects, &n), WBEM_S_NO_ERROR);
    objects[0]->Release();
    EXPECT_EQ(e->Next(WBEM_NO_WAIT, 5, objects, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Next(20, 5, objects, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(Wmi().ReleaseStalls(), hostsim::wbem::kOk);
    EXPECT_EQ(e->Next(WBEM_INFINITE, 5, objects, &n), WBEM_S_FALSE) << "the rest after the wait";
    EXPECT_EQ(n, 3u);
    for (ULONG i = 0; i < n; ++i) objects[i]->Release();
}

// A call of a thread that enabled cancellation, which the host does not
// answer: CoCancelCall from another thread ends it at once with
// RPC_E_CALL_CANCELED, and the same connection serves the next call.
TEST_F(WmiClientTest, CancelledCallsEndAtOnceAndTheConnectionServesTheNext) {
    constexpr std::uint32_t kHeld = 3600 * 1000;  // longer than the test
    struct Case {
        const char* what;
        hostsim::Operation held;  // a fault that holds the call; Next: a stalled result
        std::function<HRESULT(IWbemServices*)> call;
        HRESULT cancelled = RPC_E_CALL_CANCELED;  // what the call gives then
    };
    CComPtr<IEnumWbemClassObject> pending;  // the result the read waits for
    const Case cases[] = {
        {"GetObject", hostsim::Operation::GetObject,
         [](IWbemServices* s) {
             CComPtr<IWbemClassObject> object;
             return s->GetObject(CComBSTR(kAlpha), 0, nullptr, &object, nullptr);
         }},
        {"ExecQuery", hostsim::Operation::ExecQuery,
         [](IWbemServices* s) {
             CComPtr<IEnumWbemClassObject> e;
             return s->ExecQuery(CComBSTR(u"WQL"), CComBSTR(u"SELECT * FROM Msvm_ComputerSystem"),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
         }},
        {"ExecMethod", hostsim::Operation::ExecMethod,
         [](IWbemServices* s) {
             CComPtr<IWbemClassObject> out;
             return s->ExecMethod(CComBSTR(kAlpha), CComBSTR(u"RequestStateChange"), 0, nullptr, nullptr, &out,
                                  nullptr);
         }},
        {"Next", hostsim::Operation::Next,
         [&pending](IWbemServices*) {
             IWbemClassObject* objects[2] = {};
             ULONG n = 0;
             const HRESULT hr = pending->Next(WBEM_INFINITE, 2, objects, &n);
             for (ULONG i = 0; i < n; ++i) objects[i]->Release();
             return hr;
         }},
        // The final release of results, which closes them on the host, has nothing to answer.
        {"Release", hostsim::Operation::CloseCursor,
         [&pending](IWbemServices*) {
             pending.Release();
             return S_OK;
         },
         S_OK},
    };
    CComPtr<IWbemServices> services = Connect();
    for (const Case& c : cases) {
        if (c.held == hostsim::Operation::Next) {
            // The query is made here; only its read waits in the thread.
            ASSERT_EQ(Wmi().StallEnumerations({std::u16string(kV2), u"Msvm_ComputerSystem", u"", 0, 1}),
                      hostsim::wbem::kOk);
            pending = Query(services, u"SELECT * FROM Msvm_ComputerSystem");
            ASSERT_TRUE(pending);
        } else {
            hostsim::FaultRule rule;
            rule.operation = c.held;
            rule.delayMs = kHeld;
            ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk) << c.what;
            // The results of a query run under the rule are released on the host, where the rule holds it.
            if (c.held == hostsim::Operation::CloseCursor) {
                pending = Query(services, u"SELECT * FROM Msvm_ComputerSystem");
                ASSERT_TRUE(pending);
            }
        }
        std::atomic<DWORD> caller{0};
        HRESULT result = S_OK;
        std::thread calling([&] {
            EXPECT_EQ(CoEnableCallCancellation(nullptr), S_OK);
            caller = GetCurrentThreadId();
            result = c.call(services);
            CoDisableCallCancellation(nullptr);
        });
        // Until the thread is in its call there is nothing to cancel.
        HRESULT cancel = E_NOINTERFACE;
        for (int tries = 0; cancel != S_OK && tries < 2000; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (caller != 0) cancel = CoCancelCall(caller, 0);
        }
        if (cancel != S_OK) {
            ADD_FAILURE() << c.what << ": the call could not be cancelled (0x" << std::hex << cancel << ")";
            Sim().Stop();  // ends the call the host holds
            calling.join();
            return;
        }
        calling.join();
        EXPECT_EQ(result, c.cancelled) << c.what;
        // The host answers again; the connection that gave the call up serves the next one.
        ASSERT_EQ(Wmi().ClearScripts(), hostsim::wbem::kOk);
        ASSERT_EQ(Wmi().ReleaseStalls(), hostsim::wbem::kOk);
        EXPECT_EQ(Property(GetObject(services, kAlpha), u"ElementName"), "Alpha") << c.what;
        pending.Release();
    }
}

// Results read from a connection whose call was given up went with it: a read
// fails with RPC_E_CALL_CANCELED rather than reading another session's cursor.
TEST_F(WmiClientTest, ResultsOfAnAbandonedSessionFailTheirReads) {
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IEnumWbemClassObject> before = Query(services, u"SELECT * FROM Msvm_ComputerSystem");
    hostsim::FaultRule rule;
    rule.operation = hostsim::Operation::GetObject;
    rule.delayMs = 3600 * 1000;
    ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    ASSERT_EQ(CoEnableCallCancellation(nullptr), S_OK);
    const DWORD self = GetCurrentThreadId();
    std::thread canceller([&] {
        for (int tries = 0; tries < 2000; ++tries) {
            if (CoCancelCall(self, 0) == S_OK) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the call could not be cancelled";
        Sim().Stop();  // ends the call the host holds
    });
    CComPtr<IWbemClassObject> object;
    EXPECT_EQ(services->GetObject(CComBSTR(kAlpha), 0, nullptr, &object, nullptr), RPC_E_CALL_CANCELED);
    canceller.join();
    EXPECT_EQ(CoDisableCallCancellation(nullptr), S_OK);
    IWbemClassObject* objects[1] = {};
    ULONG n = 0;
    EXPECT_EQ(before->Next(WBEM_INFINITE, 1, objects, &n), RPC_E_CALL_CANCELED);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(Wmi().ClearScripts(), hostsim::wbem::kOk);
    CComPtr<IEnumWbemClassObject> after = Query(services, u"SELECT * FROM Msvm_ComputerSystem");
    ASSERT_EQ(after->Next(WBEM_INFINITE, 1, objects, &n), WBEM_S_NO_ERROR);
    EXPECT_EQ(n, 1u);
    objects[0]->Release();
}

TEST_F(WmiClientTest, ValuesAreTypedAsWmiHandsThemOut) {
    LoadTyped();
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IWbemClassObject> typed = GetObject(services, u"Korvo_Typed.Id=1");
    ASSERT_TRUE(typed);
    struct Case {
        const char16_t* name;
        VARTYPE vt;
        CIMTYPE cim;
        const char* text;
    };
    const Case cases[] = {
        {u"Id", VT_I4, CIM_UINT32, "1"},
        {u"S8", VT_I2, CIM_SINT8, "-5"},
        {u"U8", VT_UI1, CIM_UINT8, "200"},
        {u"S16", VT_I4, CIM_SINT16, "-300"},
        {u"U16", VT_I4, CIM_UINT16, "65535"},
        {u"S32", VT_I4, CIM_SINT32, "-70000"},
        {u"U32", VT_I4, CIM_UINT32, "-1"},  // the 32 bits of 4294967295
        {u"S64", VT_BSTR, CIM_SINT64, "-9000000000"},
        {u"U64", VT_BSTR, CIM_UINT64, "18446744073709551615"},
        {u"R32", VT_R4, CIM_REAL32, "1.5"},
        {u"R64", VT_R8, CIM_REAL64, "0.25"},
        {u"B", VT_BOOL, CIM_BOOLEAN, "true"},
        {u"Str", VT_BSTR, CIM_STRING, "text"},
        {u"Dt", VT_BSTR, CIM_DATETIME, "20240105083000.000000+000"},
        {u"C16", VT_I2, CIM_CHAR16, "65"},
        {u"Ref", VT_NULL, CIM_REFERENCE, "null"},
        {u"Obj", VT_NULL, CIM_OBJECT, "null"},
        {u"U16A", VT_ARRAY | VT_I4, CIM_UINT16 | CIM_FLAG_ARRAY, "{1,65535}"},
        {u"StrA", VT_ARRAY | VT_BSTR, CIM_STRING | CIM_FLAG_ARRAY, "{a,b}"},
        {u"BA", VT_ARRAY | VT_BOOL, CIM_BOOLEAN | CIM_FLAG_ARRAY, "{true,false}"},
        {u"Nul", VT_NULL, CIM_STRING, "null"},
        {u"__CLASS", VT_BSTR, CIM_STRING, "Korvo_Typed"},
        {u"__RELPATH", VT_BSTR, CIM_STRING, "Korvo_Typed.Id=1"},
        {u"__GENUS", VT_I4, CIM_SINT32, "2"},
    };
    for (const Case& c : cases) {
        CComVariant v;
        CIMTYPE cim = -1;
        LONG flavor = -1;
        ASSERT_EQ(typed->Get(c.name, 0, &v, &cim, &flavor), WBEM_S_NO_ERROR) << Utf8(std::u16string_view(c.name));
        EXPECT_EQ(v.vt, c.vt) << Utf8(std::u16string_view(c.name));
        EXPECT_EQ(cim, c.cim) << Utf8(std::u16string_view(c.name));
        EXPECT_EQ(Render(v), c.text) << Utf8(std::u16string_view(c.name));
        EXPECT_EQ(flavor == WBEM_FLAVOR_ORIGIN_SYSTEM, hostsim::cim::StartsWithNoCase(c.name, u"__"))
            << Utf8(std::u16string_view(c.name));
    }
    VARIANT untouched;
    untouched.vt = VT_I4;
    untouched.lVal = 7;
    EXPECT_EQ(typed->Get(u"NoSuch", 0, &untouched, nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(untouched.vt, VT_I4) << "a failed Get leaves the VARIANT alone";
    EXPECT_EQ(typed->Get(nullptr, 0, &untouched, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiClientTest, PutConvertsToThePropertysType) {
    LoadTyped();
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IWbemClassObject> typed = GetObject(services, u"Korvo_Typed.Id=1");
    ASSERT_TRUE(typed);
    struct Case {
        const char16_t* name;
        CComVariant value;
        CIMTYPE type;
        HRESULT expected;
        const char* after;  // the value read back on success
    };
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
    for (LONG i = 0; i < 2; ++i) SafeArrayPutElement(texts, &i, CComBSTR(i ? u"65538" : u"7").m_str);
    Case cases[] = {
        {u"U64", CComVariant(u"18446744073709551615"), 0, WBEM_S_NO_ERROR, "18446744073709551615"},
        {u"U32", CComVariant(u"4096"), 0, WBEM_S_NO_ERROR, "4096"},
        {u"U16", CComVariant(12), CIM_UINT16, WBEM_S_NO_ERROR, "12"},
        {u"B", CComVariant(u"false"), 0, WBEM_S_NO_ERROR, "false"},
        {u"S8", CComVariant(static_cast<SHORT>(-7)), 0, WBEM_S_NO_ERROR, "-7"},
        {u"Str", CComVariant(), 0, WBEM_S_NO_ERROR, "null"},
        {u"U16A", CComVariant(texts), 0, WBEM_E_TYPE_MISMATCH, nullptr},  // 65538 is no uint16
        {u"U32", CComVariant(u"abc"), 0, WBEM_E_TYPE_MISMATCH, nullptr},
        {u"U8", CComVariant(300), 0, WBEM_E_TYPE_MISMATCH, nullptr},
        {u"U16", CComVariant(12), CIM_UINT32, WBEM_E_TYPE_MISMATCH, nullptr},
        {u"__CLASS", CComVariant(u"x"), 0, WBEM_E_READ_ONLY, nullptr},
        {u"NoSuch", CComVariant(1), 0, WBEM_E_NOT_FOUND, nullptr},
    };
    SafeArrayDestroy(texts);
    for (Case& c : cases) {
        EXPECT_EQ(typed->Put(c.name, 0, &c.value, c.type), c.expected) << Utf8(std::u16string_view(c.name));
        if (c.after) {
            EXPECT_EQ(Property(typed, c.name), c.after) << Utf8(std::u16string_view(c.name));
        }
    }
    // A null VARIANT pointer writes null; a failed write changed nothing.
    EXPECT_EQ(typed->Put(u"S16", 0, nullptr, 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(Property(typed, u"S16"), "null");
    EXPECT_EQ(Property(typed, u"U8"), "200");

    // Embedded objects go in and come out as objects of their own.
    CComPtr<IWbemClassObject> alpha = GetObject(services, kAlpha);
    CComVariant embedded(static_cast<IUnknown*>(alpha.p));
    ASSERT_EQ(typed->Put(u"Obj", 0, &embedded, 0), WBEM_S_NO_ERROR);
    CComVariant back;
    ASSERT_EQ(typed->Get(u"Obj", 0, &back, nullptr, nullptr), WBEM_S_NO_ERROR);
    ASSERT_EQ(back.vt, VT_UNKNOWN);
    CComPtr<IWbemClassObject> inner;
    ASSERT_EQ(back.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(Property(inner, u"ElementName"), "Alpha");
    EXPECT_NE(inner.p, alpha.p) << "a copy, not the object put";
}

TEST_F(WmiClientTest, PropertyNamesAndEnumeration) {
    LoadTyped();
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IWbemClassObject> typed = GetObject(services, u"Korvo_Typed.Id=1");
    ASSERT_TRUE(typed);
    auto names = [&](const char16_t* qualifier, LONG flags) {
        SAFEARRAY* psa = nullptr;
        EXPECT_EQ(typed->GetNames(qualifier, flags, nullptr, &psa), WBEM_S_NO_ERROR);
        VARIANT v;
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = psa;
        std::string text = Render(v);
        SafeArrayDestroy(psa);
        return text;
    };
    EXPECT_EQ(names(nullptr, WBEM_FLAG_KEYS_ONLY), "{Id}");
    EXPECT_EQ(names(nullptr, WBEM_FLAG_REFS_ONLY), "{Ref}");
    EXPECT_EQ(names(u"Key", WBEM_FLAG_ONLY_IF_TRUE), "{Id}");
    const std::string all = names(nullptr, WBEM_FLAG_ALWAYS);
    EXPECT_EQ(all.rfind("{__GENUS,__CLASS,", 0), 0u) << all;
    EXPECT_NE(all.find(",Id,S8,U8,"), std::string::npos) << all;
    const std::string system = names(nullptr, WBEM_FLAG_SYSTEM_ONLY);
    EXPECT_EQ(system.find("Id"), std::string::npos);
    EXPECT_EQ(names(nullptr, WBEM_FLAG_NONSYSTEM_ONLY).find("__"), std::string::npos);
    SAFEARRAY* psa = nullptr;
    EXPECT_EQ(typed->GetNames(nullptr, WBEM_FLAG_ONLY_IF_TRUE, nullptr, &psa), WBEM_E_INVALID_PARAMETER);

    EXPECT_EQ(typed->Next(0, nullptr, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED) << "before BeginEnumeration";
    ASSERT_EQ(typed->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY), WBEM_S_NO_ERROR);
    std::string seen;
    for (;;) {
        CComBSTR name;
        CComVariant value;
        CIMTYPE type = 0;
        const HRESULT hr = typed->Next(0, &name, &value, &type, nullptr);
        if (hr == WBEM_S_NO_MORE_DATA) break;
        ASSERT_EQ(hr, WBEM_S_NO_ERROR);
        if (Utf8(name.m_str) == "U64") {
            EXPECT_EQ(type, CIM_UINT64);
        }
        seen += Utf8(name.m_str) + "=" + Render(value) + ";";
    }
    EXPECT_EQ(typed->EndEnumeration(), WBEM_S_NO_ERROR);
    EXPECT_EQ(seen.rfind("Id=1;S8=-5;U8=200;", 0), 0u) << seen;
    EXPECT_NE(seen.find("Nul=null;"), std::string::npos) << seen;
    EXPECT_EQ(typed->Next(0, nullptr, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED) << "after EndEnumeration";
}

TEST_F(WmiClientTest, ClassObjectsGiveMethodsAndInstances) {
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IWbemClassObject> cls = GetObject(services, u"Msvm_ComputerSystem");
    ASSERT_TRUE(cls);
    EXPECT_EQ(Property(cls, u"__GENUS"), "1");
    CComPtr<IWbemClassObject> in, out;
    ASSERT_EQ(cls->GetMethod(u"RequestStateChange", 0, &in, &out), WBEM_S_NO_ERROR);
    ASSERT_TRUE(in);
    ASSERT_TRUE(out);
    CComPtr<IWbemClassObject> params;
    ASSERT_EQ(in->SpawnInstance(0, &params), WBEM_S_NO_ERROR);
    EXPECT_EQ(Property(params, u"RequestedState"), "null");
    EXPECT_EQ(Property(params, u"__CLASS"), "__PARAMETERS");
    CComPtr<IWbemClassObject> none;
    EXPECT_EQ(cls->GetMethod(u"NoSuchMethod", 0, &none, nullptr), WBEM_E_NOT_FOUND);

    CComPtr<IWbemClassObject> alpha = GetObject(services, kAlpha);
    CComPtr<IWbemClassObject> fromInstance;
    EXPECT_EQ(alpha->GetMethod(u"RequestStateChange", 0, &fromInstance, nullptr), WBEM_E_ILLEGAL_OPERATION);
    EXPECT_EQ(alpha->SpawnInstance(0, &fromInstance), WBEM_E_INCOMPLETE_CLASS);

    CComPtr<IWbemClassObject> copy;
    ASSERT_EQ(alpha->Clone(&copy), WBEM_S_NO_ERROR);
    CComVariant renamed(u"Changed");
    ASSERT_EQ(copy->Put(u"ElementName", 0, &renamed, 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(Property(alpha, u"ElementName"), "Alpha") << "a clone is independent";

    CComBSTR text;
    ASSERT_EQ(alpha->GetObjectText(0, &text), WBEM_S_NO_ERROR);
    const std::string mof = Utf8(text.m_str);
    EXPECT_EQ(mof.rfind("\ninstance of Msvm_ComputerSystem\n{\n", 0), 0u) << mof;
    EXPECT_NE(mof.find("\tElementName = \"Alpha\";\n"), std::string::npos) << mof;
    EXPECT_NE(mof.find("\tOperationalStatus = {2};\n"), std::string::npos) << mof;
    EXPECT_NE(mof.find("\tOnTimeInMilliseconds = 5400000;\n"), std::string::npos) << mof;
    EXPECT_EQ(mof.substr(mof.size() - 3), "};\n");
    CComBSTR classText;
    ASSERT_EQ(cls->GetObjectText(WBEM_FLAG_NO_FLAVORS, &classText), WBEM_S_NO_ERROR);
    EXPECT_NE(Utf8(classText.m_str).find("class Msvm_ComputerSystem : CIM_ComputerSystem\n{\n"), std::string::npos)
        << Utf8(classText.m_str);
}

TEST_F(WmiClientTest, MethodsRunJobsOnTheHost) {
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IWbemClassObject> cls = GetObject(services, u"Msvm_ComputerSystem");
    CComPtr<IWbemClassObject> in;
    ASSERT_EQ(cls->GetMethod(u"RequestStateChange", 0, &in, nullptr), WBEM_S_NO_ERROR);
    CComPtr<IWbemClassObject> params;
    ASSERT_EQ(in->SpawnInstance(0, &params), WBEM_S_NO_ERROR);
    CComVariant off(u"3");
    ASSERT_EQ(params->Put(u"RequestedState", 0, &off, 0), WBEM_S_NO_ERROR);

    CComPtr<IWbemClassObject> out;
    ASSERT_EQ(
        services->ExecMethod(CComBSTR(kAlpha), CComBSTR(u"RequestStateChange"), 0, nullptr, params, &out, nullptr),
        WBEM_S_NO_ERROR);
    ASSERT_TRUE(out);
    EXPECT_EQ(Property(out, u"ReturnValue"), "4096");
    CComVariant job;
    ASSERT_EQ(out->Get(u"Job", 0, &job, nullptr, nullptr), WBEM_S_NO_ERROR);
    ASSERT_EQ(job.vt, VT_BSTR);
    // The job runs to its end as it is read again.
    std::string state;
    for (int i = 0; i < 100 && state != "7"; ++i) state = Property(GetObject(services, job.bstrVal), u"JobState");
    EXPECT_EQ(state, "7");
    EXPECT_EQ(Property(GetObject(services, kAlpha), u"EnabledState"), "3");

    CComPtr<IWbemClassObject> none;
    EXPECT_EQ(services->ExecMethod(CComBSTR(kAlpha), CComBSTR(u"NoSuchMethod"), 0, nullptr, nullptr, &none, nullptr),
              WBEM_E_INVALID_METHOD);
    EXPECT_EQ(services->ExecMethod(nullptr, CComBSTR(u"RequestStateChange"), 0, nullptr, nullptr, &none, nullptr),
              WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiClientTest, PutInstanceUpdatesTheHost) {
    CComPtr<IWbemServices> services = Connect();
    CComPtr<IWbemClassObject> settings = GetObject(services, kAlphaSettings);
    CComVariant notes(u"Renamed");
    ASSERT_EQ(settings->Put(u"ElementName", 0, &notes, 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(Property(GetObject(services, kAlphaSettings), u"ElementName"), "Alpha") << "local until put";
    ASSERT_EQ(services->PutInstance(settings, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_S_NO_ERROR);
    CComPtr<IWbemServices> other = Connect();
    EXPECT_EQ(Property(GetObject(other, kAlphaSettings), u"ElementName"), "Renamed") << "seen by other connections";

    CComVariant newId(u"Microsoft:Nowhere");
    ASSERT_EQ(settings->Put(u"InstanceID", 0, &newId, 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(services->PutInstance(settings, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(services->PutInstance(settings, WBEM_FLAG_UPDATE_ONLY | WBEM_FLAG_CREATE_ONLY, nullptr, nullptr),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(services->PutInstance(nullptr, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiClientTest, ObjectsAndEnumeratorsOutliveTheirConnection) {
    CComPtr<IEnumWbemClassObject> e;
    CComPtr<IWbemClassObject> alpha;
    {
        CComPtr<IWbemServices> services = Connect();
        e = Query(services, u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName = 'Alpha'");
        alpha = GetObject(services, kAlpha);
    }
    IWbemClassObject* found = nullptr;
    ULONG n = 0;
    ASSERT_EQ(e->Next(WBEM_INFINITE, 1, &found, &n), WBEM_S_NO_ERROR);
    CComPtr<IWbemClassObject> owned;
    owned.Attach(found);
    EXPECT_EQ(Property(owned, u"Name"), "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
    EXPECT_EQ(Property(alpha, u"ElementName"), "Alpha");
}

}  // namespace
