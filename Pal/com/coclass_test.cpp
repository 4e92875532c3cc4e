#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "Pal/com/comobject.h"

namespace {

// {6F1C2E0A-93B4-4C55-8E21-5B7D0C9A1F30}: a class of this test only.
constexpr CLSID kTestClass = {0x6F1C2E0A, 0x93B4, 0x4C55, {0x8E, 0x21, 0x5B, 0x7D, 0x0C, 0x9A, 0x1F, 0x30}};
// {6F1C2E0B-93B4-4C55-8E21-5B7D0C9A1F30}: never registered.
constexpr CLSID kUnknownClass = {0x6F1C2E0B, 0x93B4, 0x4C55, {0x8E, 0x21, 0x5B, 0x7D, 0x0C, 0x9A, 0x1F, 0x30}};

// An object that is a proxy: it records the blanket it is given.
class Proxy final : public pal::ComObject<pal::ComInterface<IClientSecurity, IID_IClientSecurity>> {
public:
    HRESULT STDMETHODCALLTYPE QueryBlanket(IUnknown*, DWORD*, DWORD*, OLECHAR_PTR*, DWORD*, DWORD*, void**,
                                           DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetBlanket(IUnknown*, DWORD authnSvc, DWORD, OLECHAR_PTR, DWORD authnLevel,
                                         DWORD impLevel, void*, DWORD) override {
        lastAuthnSvc = authnSvc;
        lastAuthnLevel = authnLevel;
        lastImpLevel = impLevel;
        return S_OK;
    }
    DWORD lastAuthnSvc = 0, lastAuthnLevel = 0, lastImpLevel = 0;
};

HRESULT CreateProxy(REFIID iid, void** object) {
    auto* p = new Proxy;
    const HRESULT hr = p->QueryInterface(iid, object);
    p->Release();
    return hr;
}

// A plain object, no proxy.
class Plain final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// A class that only serves out-of-process requests.
HRESULT CreateNothing(REFIID, void** object) {
    *object = nullptr;
    return E_UNEXPECTED;
}

struct ComThread {
    ComThread() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComThread() { CoUninitialize(); }
};

TEST(CoCreateInstance, ClassesByIdAndContext) {
    pal::RegisterComClass(kTestClass, CLSCTX_INPROC_SERVER, &CreateProxy);
    std::thread([] {
        ComThread com;
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
                  S_OK);
        ASSERT_NE(object, nullptr);
        object->Release();

        struct Case {
            CLSID clsid;
            IUnknown* outer;
            DWORD context;
            IID iid;
            HRESULT expected;
        };
        IUnknown* outer = reinterpret_cast<IUnknown*>(object);  // never called
        const Case cases[] = {
            {kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, REGDB_E_CLASSNOTREG},
            {kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
            {kTestClass, outer, CLSCTX_ALL, IID_IUnknown, CLASS_E_NOAGGREGATION},
            {kTestClass, nullptr, CLSCTX_ALL, kUnknownClass, E_NOINTERFACE},
        };
        for (const auto& c : cases) {
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &out), c.expected);
            EXPECT_EQ(out, nullptr) << "the out pointer is cleared on failure";
        }
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
    }).join();
    pal::RegisterComClass(kTestClass, CLSCTX_LOCAL_SERVER, &CreateNothing);
    std::thread([] {
        ComThread com;
        void* out = nullptr;
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out), E_UNEXPECTED)
            << "a class registered again is replaced";
    }).join();
}

TEST(CoCreateInstance, NeedsAnApartmentOrTheProcessMultithreadedOne) {
    pal::RegisterComClass(kTestClass, CLSCTX_INPROC_SERVER, &CreateProxy);
    auto create = [] {
        IUnknown* object = nullptr;
        const HRESULT hr = CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                            reinterpret_cast<void**>(&object));
        if (object) object->Release();
        return hr;
    };
    std::thread([&] { EXPECT_EQ(create(), CO_E_NOTINITIALIZED); }).join();

    std::atomic<bool> entered{false}, done{false};
    std::thread holder([&] {
        ComThread com;
        entered = true;
        while (!done) std::this_thread::yield();
    });
    while (!entered) std::this_thread::yield();
    std::thread([&] { EXPECT_EQ(create(), S_OK) << "implicitly in the multithreaded apartment"; }).join();
    done = true;
    holder.join();
    std::thread([&] {
        EXPECT_EQ(create(), CO_E_NOTINITIALIZED) << "the apartment closed with its last thread";
    }).join();
    std::thread([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(create(), S_OK);
        CoUninitialize();
    }).join();
}

TEST(ComSecurity, SetOnceForTheProcess) {
    pal::ResetComSecurity();
    std::thread([] {
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_STATIC_CLOAKING, nullptr),
                  CO_E_NOTINITIALIZED);
        ComThread com;
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 7, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                       EOAC_NONE, nullptr),
                  E_INVALIDARG);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_STATIC_CLOAKING, nullptr),
                  S_OK);
        const pal::ComSecurity s = pal::CurrentComSecurity();
        EXPECT_TRUE(s.explicitlySet);
        EXPECT_EQ(s.authnLevel, RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
        EXPECT_EQ(s.capabilities, EOAC_STATIC_CLOAKING);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
        EXPECT_EQ(pal::CurrentComSecurity().authnLevel, RPC_C_AUTHN_LEVEL_PKT_PRIVACY) << "the first one stays";
    }).join();

    pal::ResetComSecurity();
    pal::EnsureComSecurity();  // a first connection fixes the defaults
    std::thread([] {
        ComThread com;
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
    }).join();
    pal::ResetComSecurity();
}

TEST(ComSecurity, ProxyBlanketGoesToTheProxy) {
    pal::RegisterComClass(kTestClass, CLSCTX_INPROC_SERVER, &CreateProxy);
    std::thread([] {
        ComThread com;
        IClientSecurity* proxy = nullptr;
        ASSERT_EQ(
            CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IClientSecurity, reinterpret_cast<void**>(&proxy)),
            S_OK);
        EXPECT_EQ(CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                  S_OK);
        auto* p = static_cast<Proxy*>(proxy);
        EXPECT_EQ(p->lastAuthnSvc, RPC_C_AUTHN_WINNT);
        EXPECT_EQ(p->lastAuthnLevel, RPC_C_AUTHN_LEVEL_CALL);
        EXPECT_EQ(p->lastImpLevel, RPC_C_IMP_LEVEL_IMPERSONATE);
        proxy->AddRef();
        EXPECT_EQ(proxy->Release(), 1u) << "the blanket call keeps no reference";
        EXPECT_EQ(CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL, 9,
                                    nullptr, EOAC_NONE),
                  E_INVALIDARG);
        EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                  E_INVALIDARG);
        proxy->Release();
        Plain plain;
        EXPECT_EQ(CoSetProxyBlanket(&plain, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                  E_NOINTERFACE);
    }).join();
}

}  // namespace
