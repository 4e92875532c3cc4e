// The text source of WMI objects and the context that carries its options.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <objbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <string>

#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/wmi/wmi_faults.h"

namespace {

using ATL::CComBSTR;
using ATL::CComPtr;
using ATL::CComVariant;

class TextSourceTest : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        pal::wmi::ClearCreateFaults();
        CoUninitialize();
        HostSimTest::TearDown();
    }

    CComPtr<IWbemClassObject> Settings() {
        CComPtr<IWbemLocator> locator;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  S_OK);
        CComPtr<IWbemServices> services;
        EXPECT_EQ(locator->ConnectServer(CComBSTR(u"root\\virtualization\\v2"), nullptr, nullptr, nullptr, 0, nullptr,
                                         nullptr, &services),
                  S_OK);
        CComPtr<IWbemClassObject> object;
        EXPECT_EQ(
            services->GetObject(
                CComBSTR(
                    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\""),
                0, nullptr, &object, nullptr),
            S_OK);
        return object;
    }
    template <class Interface>
    HRESULT Make(REFCLSID clsid, REFIID iid, CComPtr<Interface>& out) {
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&out));
    }
};

TEST_F(TextSourceTest, ContextKeepsCopiesByNameInAnyCase) {
    CComPtr<IWbemContext> context;
    ASSERT_EQ(Make(CLSID_WbemContext, IID_IWbemContext, context), S_OK);
    CComVariant yes(true);
    ASSERT_EQ(context->SetValue(u"IncludeQualifiers", 0, &yes), S_OK);
    CComVariant read;
    ASSERT_EQ(context->GetValue(u"includequalifiers", 0, &read), S_OK);
    EXPECT_EQ(read.vt, VT_BOOL);
    EXPECT_EQ(read.boolVal, VARIANT_TRUE);
    CComVariant missing;
    EXPECT_EQ(context->GetValue(u"LocalOnly", 0, &missing), WBEM_E_NOT_FOUND);
    EXPECT_EQ(context->DeleteValue(u"INCLUDEQUALIFIERS", 0), S_OK);
    EXPECT_EQ(context->GetValue(u"IncludeQualifiers", 0, &missing), WBEM_E_NOT_FOUND);
    EXPECT_EQ(context->SetValue(nullptr, 0, &yes), E_POINTER);
}

TEST_F(TextSourceTest, CimXmlWithTheOptionsOfTheContext) {
    CComPtr<IWbemObjectTextSrc> source;
    ASSERT_EQ(Make(CLSID_WbemObjectTextSrc, IID_IWbemObjectTextSrc, source), S_OK);
    CComPtr<IWbemClassObject> settings = Settings();

    CComBSTR plain;
    ASSERT_EQ(source->GetText(0, settings, WMI_OBJ_TEXT_CIM_DTD_2_0, nullptr, &plain), S_OK);
    const std::u16string plainText(plain.m_str, plain.Length());
    EXPECT_TRUE(plainText.starts_with(u"<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\""));
    EXPECT_EQ(plainText.find(u"CLASSORIGIN"), std::u16string::npos);

    CComPtr<IWbemContext> context;
    ASSERT_EQ(Make(CLSID_WbemContext, IID_IWbemContext, context), S_OK);
    CComVariant yes(true);
    ASSERT_EQ(context->SetValue(u"IncludeClassOrigin", 0, &yes), S_OK);
    CComBSTR withOrigin;
    ASSERT_EQ(source->GetText(0, settings, WMI_OBJ_TEXT_CIM_DTD_2_0, context, &withOrigin), S_OK);
    EXPECT_NE(std::u16string(withOrigin.m_str, withOrigin.Length()).find(u"CLASSORIGIN=\"CIM_SettingData\""),
              std::u16string::npos);

    CComBSTR refused;
    EXPECT_EQ(source->GetText(0, settings, WMI_OBJ_TEXT_WMI_DTD_2_0, nullptr, &refused), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(source->GetText(0, nullptr, WMI_OBJ_TEXT_CIM_DTD_2_0, nullptr, &refused), WBEM_E_INVALID_PARAMETER);
}

TEST_F(TextSourceTest, InjectedCreationFailures) {
    pal::wmi::InjectCreateFault(pal::wmi::HelperClass::TextSource, E_OUTOFMEMORY, 1);
    CComPtr<IWbemObjectTextSrc> source;
    EXPECT_EQ(Make(CLSID_WbemObjectTextSrc, IID_IWbemObjectTextSrc, source), E_OUTOFMEMORY);
    EXPECT_FALSE(source);
    EXPECT_EQ(Make(CLSID_WbemObjectTextSrc, IID_IWbemObjectTextSrc, source), S_OK);
    pal::wmi::InjectCreateFault(pal::wmi::HelperClass::Context, E_FAIL);
    CComPtr<IWbemContext> context;
    EXPECT_EQ(Make(CLSID_WbemContext, IID_IWbemContext, context), E_FAIL);
    EXPECT_EQ(Make(CLSID_WbemContext, IID_IWbemContext, context), E_FAIL);
}

}  // namespace
