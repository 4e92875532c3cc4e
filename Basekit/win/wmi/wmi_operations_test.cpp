#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_test_util.h"
#include "tests/support/test_support.h"

namespace {

using impl::wmi::CManagmentObject;
using impl::wmi::CWmiInvoker;
using wmi_test::Catch;
using wmi_test::Failure;
using wmi_test::kV2;
using wmi_test::ScriptedObject;

constexpr char16_t kAlphaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

// A class with a number as its key, and one instance of it.
const char kNumbered[] =
    "<CIM><DECLARATION><DECLGROUP>"
    "<VALUE.OBJECT><CLASS NAME=\"Korvo_Numbered\">"
    "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\"><VALUE>true</VALUE></QUALIFIER>"
    "</PROPERTY><PROPERTY NAME=\"Text\" TYPE=\"string\"/>"
    "</CLASS></VALUE.OBJECT>"
    "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Korvo_Numbered\">"
    "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><VALUE>1</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Text\" TYPE=\"string\"><VALUE>first</VALUE></PROPERTY>"
    "</INSTANCE></VALUE.OBJECT>"
    "</DECLGROUP></DECLARATION></CIM>";

// A settings object of the virtual machine "Alpha" whose key is the given text (XML-escaped).
std::string SettingsObject(const std::string& instanceId) {
    return "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">"
           "<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>" +
           instanceId +
           "</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>a checkpoint</VALUE></PROPERTY>"
           "</INSTANCE>";
}

// The texts of the queries the connection traced, in order.
std::vector<std::string> TracedQueries(logging::scoped_log_capture_t& log) {
    static const std::string kOpen = "Executing wmi query '";
    std::vector<std::string> queries;
    for (const std::string& line : log.receiver().lines()) {
        const std::size_t at = line.find(kOpen);
        const std::size_t end = line.rfind("'.");
        if (at == std::string::npos || end == std::string::npos || line.ends_with("Failed.")) continue;
        queries.push_back(line.substr(at + kOpen.size(), end - at - kOpen.size()));
    }
    return queries;
}

class WmiOperationsTest : public wmi_test::WmiTest {};

TEST_F(WmiOperationsTest, SelectByPathQueriesTheKeyAsWqlWantsIt) {
    struct Case {
        std::string instanceId;  // as stored
        std::string where;       // of the query sent
    };
    const Case cases[] = {
        {"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\B637F346-6A0E-4DEC-AF52-BD70CB80A21D",
         "InstanceID='Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\B637F346-6A0E-4DEC-AF52-BD70CB80A21D'"},
        {"Microsoft:A\\\\B", "InstanceID='Microsoft:A\\\\\\\\B'"},
        {"Microsoft:A=B", "InstanceID='Microsoft:A=B'"},          // the key ends before the value
        {"Microsoft:A'B", "InstanceID='Microsoft:A\\'B'"},        // a quote cannot end the WQL text
        {"Microsoft:A&quot;B", "InstanceID='Microsoft:A\\\"B'"},  // escaped in the path and in WQL alike
        {"Microsoft:A' OR InstanceID&lt;&gt;'", "InstanceID='Microsoft:A\\' OR InstanceID<>\\''"},
    };
    auto wmi = Connect();
    for (const Case& c : cases) {
        Load(SettingsObject(c.instanceId));
        logging::scoped_log_capture_t log;
        auto stored = wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE ElementName='a checkpoint'")
                          ->NextOrThrow();
        const std::u16string id = stored->GetString(u"InstanceID");
        auto selected = wmi->SelectObjectByPath(stored->GetPath());
        EXPECT_EQ(
            TracedQueries(log),
            (std::vector<std::string>{"SELECT * FROM Msvm_VirtualSystemSettingData WHERE ElementName='a checkpoint'",
                                      "SELECT * FROM Msvm_VirtualSystemSettingData WHERE " + c.where}))
            << log.text();
        EXPECT_EQ(selected->GetString(u"InstanceID"), id) << c.instanceId;
        EXPECT_TRUE(selected->LogFlag());
        ASSERT_EQ(Wmi().RemoveInstance(kV2, stored->GetRelPath()), hostsim::wbem::kOk);
    }

    Load(kNumbered);
    struct Refused {
        const char16_t* path;
        const char* relPath;
    };
    for (const Refused& r : {Refused{u"Korvo_Numbered.Id=1", "Korvo_Numbered.Id=1"},
                             Refused{kAlpha,
                                     "Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\","
                                     "Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\""}}) {
        const Failure f = Catch([&] { wmi->SelectObjectByPath(r.path); });
        EXPECT_FALSE(f.com);
        EXPECT_EQ(f.text, "Cannot select the object '" + util::WideToUtf8(r.path) +
                              "' by its key: its relative path is '" + r.relPath + "'.");
    }
    const Failure missing = Catch([&] { wmi->SelectObjectByPath(u"Msvm_VirtualSystemSettingData.InstanceID=\"x\""); });
    ASSERT_TRUE(missing.com);
    EXPECT_EQ(missing.code, WBEM_E_NOT_FOUND);
    EXPECT_TRUE(
        missing.text.ends_with("Failed to get wmi object by path: "
                               "'Msvm_VirtualSystemSettingData.InstanceID=\"x\"'."))
        << missing.text;
}

TEST_F(WmiOperationsTest, AssociatorsAndReferencesOfAnObject) {
    auto wmi = Connect();
    auto settings = wmi->GetObject(kAlphaSettings);
    auto classes = [](const boost::shared_ptr<impl::wmi::CEnumeratorObject>& e) {
        std::vector<std::string> found;
        while (auto o = e->Next()) found.push_back(util::WideToUtf8(o->GetString(u"__CLASS")));
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    };
    const std::string rel = util::WideToUtf8(kAlphaSettings);
    struct Case {
        std::function<boost::shared_ptr<impl::wmi::CEnumeratorObject>()> call;
        std::string query;
        std::vector<std::string> classes;  // of the results
    };
    const Case cases[] = {
        {[&] { return wmi->GetAssociators(settings); },
         "associators of {" + rel + "}",
         {"Msvm_ComputerSystem", "Msvm_EthernetPortAllocationSettingData", "Msvm_KvpExchangeComponentSettingData",
          "Msvm_MemorySettingData", "Msvm_ProcessorSettingData", "Msvm_ResourceAllocationSettingData",
          "Msvm_StorageAllocationSettingData", "Msvm_SyntheticEthernetPortSettingData"}},
        {[&] { return wmi->GetAssociatorsByClass(settings, u"Msvm_ComputerSystem"); },
         "associators of {" + rel + "} where resultClass = Msvm_ComputerSystem",
         {"Msvm_ComputerSystem"}},
        {[&] { return wmi->GetReferencesByClass(settings, u"Msvm_VirtualSystemSettingDataComponent"); },
         "REFERENCES OF {" + rel + "} where resultClass = Msvm_VirtualSystemSettingDataComponent",
         {"Msvm_VirtualSystemSettingDataComponent"}},
    };
    for (const Case& c : cases) {
        logging::scoped_log_capture_t log;
        EXPECT_EQ(classes(c.call()), c.classes) << c.query;
        EXPECT_EQ(TracedQueries(log), std::vector<std::string>{c.query});
    }
}

KORVO_TEST_CHILD(wmi_put_text) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    try {
        auto wmi = CWmiInvoker::Connect(kV2, logging::hvl_section());
        auto item = wmi->GetObject(u"Korvo_Numbered.Id=1");
        item->SetString(u"Text", util::Utf8ToWide(args.at(0)));
        wmi->PutInstance(item);
    } catch (const std::exception&) {
        return 1;
    }
    CoUninitialize();
    return 0;
}

TEST_F(WmiOperationsTest, PutInstanceStoresForEveryProcess) {
    Load(kNumbered);
    korvo::test::ChildProcess child("wmi_put_text", {"from another process"});
    ASSERT_EQ(child.Wait(), 0);
    auto wmi = Connect();
    auto item = wmi->GetObject(u"Korvo_Numbered.Id=1");
    EXPECT_EQ(item->GetString(u"Text"), u"from another process");

    logging::scoped_log_capture_t log;
    item->SetString(u"Text", u"changed here");
    wmi->PutInstance(item);
    EXPECT_EQ(wmi->ExecQuery(u"SELECT * FROM Korvo_Numbered")->NextOrThrow()->GetString(u"Text"), u"changed here");
    EXPECT_NE(log.text().find("Commiting WMI object ok."), std::string::npos) << log.text();

    // Update only: an instance the host does not hold is not created.
    auto spawned = CManagmentObject::Create(
        impl::wmi::WbemSpawnInstance(wmi->GetObject(u"Korvo_Numbered")->Object(), u"Korvo_Numbered"),
        logging::hvl_section());
    spawned->SetString(u"Id", u"2");
    const Failure f = Catch([&] { wmi->PutInstance(spawned); });
    ASSERT_TRUE(f.com);
    EXPECT_EQ(f.code, WBEM_E_NOT_FOUND);
    EXPECT_TRUE(f.text.ends_with("\nFailed to put instance.")) << f.text;
    EXPECT_NE(log.text().find("Commiting WMI object Failed."), std::string::npos) << log.text();
    EXPECT_EQ(Catch([&] { wmi->GetObject(u"Korvo_Numbered.Id=2"); }).code, WBEM_E_NOT_FOUND);
}

TEST_F(WmiOperationsTest, InstanceIdsToIdentifiers) {
    auto wmi = Connect();
    struct Case {
        std::u16string id;
        std::u16string guid;  // empty: fails with error
        const char* error;
    };
    const Case cases[] = {
        {u"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", nullptr},
        // Lower-case identifiers that begin and end with letters of the prefix stay whole.
        {u"Microsoft:cf1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2f", u"cf1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2f", nullptr},
        {u"Microsoft:ffffffff-ffff-ffff-ffff-ffffffffffff", u"ffffffff-ffff-ffff-ffff-ffffffffffff", nullptr},
        // Longer ids are not cut to a GUID.
        {u"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\B637F346-6A0E-4DEC-AF52-BD70CB80A21D\\0",
         u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\B637F346-6A0E-4DEC-AF52-BD70CB80A21D\\0", nullptr},
        {u"Microsoft:1234", u"", "Invalid instanceId. ID is too short."},
        {u"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2", u"", "Invalid instanceId. ID is too short."},
        {u"microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", u"", "Invalid instanceId"},
        {u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", u"", "Invalid instanceId"},
        {u"", u"", "Invalid instanceId"},
    };
    for (const Case& c : cases) {
        logging::scoped_log_capture_t log;
        const std::string trace = "Convert instanceId '" + util::WideToUtf8(c.id) + "' to GUID.";
        std::u16string guid;
        const Failure f = Catch([&] { guid = wmi->InstanceIdToGuid(c.id); });
        if (c.error) {
            EXPECT_FALSE(f.com);
            EXPECT_EQ(f.text, c.error) << trace;
            EXPECT_NE(log.text().find(trace + " Failed."), std::string::npos) << log.text();
        } else {
            EXPECT_FALSE(f.thrown) << f.text;
            EXPECT_EQ(guid, c.guid) << trace;
            EXPECT_NE(log.text().find(trace + " ok."), std::string::npos) << log.text();
        }
    }
}

// A namespace connection that offers no call security, so no blanket can be set.
class UnsecuredServices final : public IWbemServices {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IWbemServices) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                        IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                         IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                         IWbemClassObject**, IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    std::atomic<ULONG> refs{0};
};

class UnsecuredLocator final : public IWbemLocator {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR, const BSTR, const BSTR, const BSTR, LONG, const BSTR,
                                            IWbemContext*, IWbemServices** services) override {
        *services = &services_;
        services_.AddRef();
        return S_OK;
    }
    std::atomic<ULONG> refs{0};
    UnsecuredServices services_;
};

TEST_F(WmiOperationsTest, EachComCallNamesItsFailure) {
    Load(kNumbered);
    auto wmi = Connect();
    auto alpha = wmi->GetObject(kAlpha);
    const std::string alphaPath = util::WideToUtf8(kAlpha);
    ScriptedObject classObject;
    UnsecuredLocator locator;
    auto fault = [&](hostsim::Operation operation, HRESULT result, std::uint32_t skip = 0) {
        hostsim::FaultRule rule;
        rule.operation = operation;
        rule.result = result;
        rule.skip = skip;
        ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    };
    struct Case {
        const char* wrapper;
        std::function<void()> script;  // sets the fault up
        std::function<void()> call;
        HRESULT code;
        std::string text;
    };
    const Case cases[] = {
        {"CreateWbemLocator", [] {},
         [] {
             // On a thread outside COM while no thread of the process is in it.
             CoUninitialize();
             Failure f;
             std::thread([&] { f = Catch([] { impl::wmi::CreateWbemLocator(); }); }).join();
             EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
             if (f.com) throw exc::com_exc_t(f.code, f.text);
         },
         CO_E_NOTINITIALIZED, "Cannot create WMI locator object"},
        {"ConnectWbemServer", [&] { fault(hostsim::Operation::Connect, WBEM_E_ACCESS_DENIED); },
         [] { impl::wmi::ConnectWbemServer(impl::wmi::CreateWbemLocator(), kV2); }, WBEM_E_ACCESS_DENIED,
         "Cannot connect to the local WMI server. Namespace: 'Root\\Virtualization\\V2'."},
        {"ConnectWbemServer's blanket", [] {}, [&] { impl::wmi::ConnectWbemServer(&locator, kV2); }, E_NOINTERFACE,
         "Cannot initialize proxy security"},
        {"WbemExecQuery", [&] { fault(hostsim::Operation::ExecQuery, WBEM_E_PROVIDER_FAILURE); },
         [&] { impl::wmi::WbemExecQuery(wmi->Services(), u"SELECT * FROM Korvo_Numbered"); }, WBEM_E_PROVIDER_FAILURE,
         "Cannot execute query WMI 'SELECT * FROM Korvo_Numbered'."},
        {"WbemNextObject", [&] { fault(hostsim::Operation::Next, WBEM_E_PROVIDER_FAILURE); },
         [&] {
             impl::wmi::WbemNextObject(impl::wmi::WbemExecQuery(wmi->Services(), u"SELECT * FROM Korvo_Numbered"), 0);
         },
         WBEM_E_PROVIDER_FAILURE, "Cannot query class instance from enumerator object"},
        {"WbemNextObjects", [&] { fault(hostsim::Operation::Next, WBEM_E_TRANSPORT_FAILURE, 1); },
         [&] {
             auto e = impl::wmi::WbemExecQuery(wmi->Services(), u"SELECT * FROM Korvo_Numbered");
             impl::wmi::WbemNextObject(e, 0);
             impl::wmi::wbem_object_list_t batch;
             impl::wmi::WbemNextObjects(e, 0, batch);
         },
         WBEM_E_TRANSPORT_FAILURE, "Cannot query class instance from enumerator object"},
        {"WbemGetMethodInParams", [&] { classObject.methodResult = WBEM_E_ACCESS_DENIED; },
         [&] { impl::wmi::WbemGetMethodInParams(&classObject, u"RequestStateChange"); }, WBEM_E_ACCESS_DENIED,
         "Failed to get input parameters for wmi method 'RequestStateChange'."},
        {"WbemSpawnInstance", [&] { classObject.spawnResult = WBEM_E_OUT_OF_MEMORY; },
         [&] { impl::wmi::WbemSpawnInstance(&classObject, u"Korvo_Numbered"); }, WBEM_E_OUT_OF_MEMORY,
         "Failed to create instance of class 'Korvo_Numbered'."},
        {"WbemExecMethod", [&] { fault(hostsim::Operation::ExecMethod, WBEM_E_PROVIDER_FAILURE); },
         [&] { impl::wmi::WbemExecMethod(wmi->Services(), kAlpha, u"RequestStateChange", nullptr); },
         WBEM_E_PROVIDER_FAILURE, "Failed to execute method 'RequestStateChange' for object '" + alphaPath + "'."},
        {"WbemGetObject", [&] { fault(hostsim::Operation::GetObject, WBEM_E_ACCESS_DENIED); },
         [&] { impl::wmi::WbemGetObject(wmi->Services(), u"Korvo_Numbered.Id=1"); }, WBEM_E_ACCESS_DENIED,
         "Failed to get object 'Korvo_Numbered.Id=1'."},
        {"PutInstance", [&] { fault(hostsim::Operation::PutInstance, WBEM_E_ACCESS_DENIED); },
         [&] { wmi->PutInstance(wmi->GetObject(u"Korvo_Numbered.Id=1")); }, WBEM_E_ACCESS_DENIED,
         "Failed to put instance."},
    };
    for (const Case& c : cases) {
        Wmi().ClearScripts();
        c.script();
        const Failure f = Catch(c.call);
        ASSERT_TRUE(f.com) << c.wrapper << ": " << f.text;
        EXPECT_EQ(f.code, c.code) << c.wrapper;
        EXPECT_TRUE(f.text.ends_with(c.text)) << c.wrapper << ": " << f.text;
    }
    EXPECT_EQ(locator.refs, 0u);
    EXPECT_EQ(locator.services_.refs, 0u);

    // Reading a value never fails: a refused read is an empty value.
    classObject.properties = {{u"P", CIM_UINT32, ATL::CComVariant(5)}};
    EXPECT_EQ(impl::wmi::WbemTryGetValue(&classObject, u"P").vt, VT_I4);
    EXPECT_EQ(impl::wmi::WbemTryGetValue(&classObject, u"Q").vt, VT_EMPTY);
    classObject.getResult = WBEM_E_ACCESS_DENIED;
    EXPECT_EQ(impl::wmi::WbemTryGetValue(&classObject, u"P").vt, VT_EMPTY);
    EXPECT_EQ(impl::wmi::WbemTryGetValue(nullptr, u"P").vt, VT_EMPTY);
    EXPECT_EQ(classObject.refs, 0u);
}

}  // namespace
