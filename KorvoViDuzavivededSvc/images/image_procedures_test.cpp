#include "KorvoViDuzavivededSvc/images/image_procedures.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_method.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::WhatOf;

constexpr char16_t kLegacy[] = u"Root\\Virtualization";
constexpr char16_t kV2[] = u"Root\\Virtualization\\V2";
constexpr char kLegacyFixture[] = "42-virtualization-legacy.xml";

std::vector<DWORD>& Sleeps() {
    static std::vector<DWORD> sleeps;
    return sleeps;
}
void RecordSleep(DWORD ms) { Sleeps().push_back(ms); }

std::string Arg(const std::string& name, const std::string& value) { return "<" + name + " value=\"" + value + "\"/>"; }

// The bytes of a hex text as an outside tool reads them back.
std::string XxdBytes(const std::string& hex) {
    const fs::path file = fs::temp_directory_path() / ("image-hex-" + std::to_string(GetCurrentProcessId()));
    std::ofstream(file) << hex;
    std::string bytes;
    FILE* pipe = popen(("xxd -r -p " + file.string()).c_str(), "r");
    if (!pipe) return "<popen failed>";
    char buffer[256];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    fs::remove(file);
    return bytes;
}

// A private HostSim, COM for the test's thread, the built-in dispatcher, and
// the job poll pauses recorded instead of slept.
class ImageProcedures : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        Sleeps().clear();
        impl::wmi::SetJobPollSleep(&RecordSleep);
        fs::create_directories(pal::hostroot::Drive('D', RootPath()) + "/VMs");
        dispatcher_ = boost::make_shared<CHvInvokeDispatcher>();
    }
    void TearDown() override {
        dispatcher_.reset();
        impl::wmi::SetJobPollSleep(nullptr);
        CoUninitialize();
        HostSimTest::TearDown();
    }

    // The outputs of a call by name, their values as UTF-8.
    std::map<std::string, std::string> Call(const char16_t* name, const std::string& inputs) {
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher_->Invoke(
            name, wrap::CInvokeInputArgs(util::Utf8ToWide("<InputArguments>" + inputs + "</InputArguments>")), out);
        std::map<std::string, std::string> values;
        for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement())
            values[e->Value()] = e->Attribute("value") ? e->Attribute("value") : "<none>";
        return values;
    }
    std::string Failure(const char16_t* name, const std::string& inputs) {
        return WhatOf([&] { Call(name, inputs); });
    }
    std::string File(const std::string& name) {
        std::ifstream in(pal::hostroot::Drive('D', RootPath()) + "/VMs/" + name, std::ios::binary);
        if (!in) return "<none>";
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The lines of the section "hvl" and the warnings of "cli" of a capture.
    static std::vector<std::string> Lines(logging::scoped_log_capture_t& capture, const std::string& marker) {
        std::vector<std::string> lines;
        for (const std::string& line : capture.receiver().lines())
            if (const auto at = line.find(marker); at != std::string::npos)
                lines.push_back(line.substr(at + marker.size()));
        return lines;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    boost::shared_ptr<CHvInvokeDispatcher> dispatcher_;
};

TEST_F(ImageProcedures, ImagesAreCreatedThroughTheLegacyServiceAndTheirJobsWaitedFor) {
    const struct {
        const char* what;
        const char16_t* procedure;
        const char16_t* method;
        const char* file;
        std::uint64_t size;
        hostsim::JobScript job;
        std::string contents;  // empty: the call fails
        std::size_t polls;     // pauses between job reads
        const char* warning;   // on "cli", when the job ends with warnings
    } cases[] = {
        {"dynamic at once",
         u"HvWmiCreateDynamicDisk",
         u"CreateDynamicVirtualHardDisk",
         "a.vhdx",
         1ull << 40,
         {},
         "dynamic 1099511627776\n",
         0,
         nullptr},
        {"fixed, its job running twice",
         u"HvWmiCreateFixedDisk",
         u"CreateFixedVirtualHardDisk",
         "b.vhd",
         4096,
         {{{4, 10, 1, 0}, {4, 60, 1, 0}}, 7, 0, u""},
         "fixed 4096\n",
         2,
         nullptr},
        {"fixed, with warnings",
         u"HvWmiCreateFixedDisk",
         u"CreateFixedVirtualHardDisk",
         "c.vhd",
         512,
         {{{4, 50, 1, 0}}, 32768, 7, u"Check the disk."},
         "fixed 512\n",
         1,
         "Job completed with warnings ('Check the disk.'). Warning code: '7'."},
        {"size 0 refused by the host",
         u"HvWmiCreateDynamicDisk",
         u"CreateDynamicVirtualHardDisk",
         "d.vhd",
         0,
         {},
         "",
         0,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim().Engine().ClearMethodCalls();
        Sleeps().clear();
        hostsim::JobScriptRule rule;
        rule.method = c.method;
        rule.script = c.job;
        Sim().Engine().SetJobScript(rule);
        logging::scoped_log_capture_t capture;
        const std::string path = "D:\\VMs\\" + std::string(c.file);
        const std::string inputs = Arg("Path", path) + Arg("DiskSize", std::to_string(c.size));
        const std::string size = std::to_string(c.size);
        if (c.contents.empty()) {
            EXPECT_EQ(Failure(c.procedure, inputs),
                      "Failed to call wmi method '" + util::WideToUtf8(c.method) + "'. Wmi error: '32773'\n" +
                          "Failed to create dynamic vhd disk '" + path + "'. Disk size: '0'.");
        } else {
            EXPECT_TRUE(Call(c.procedure, inputs).empty());
        }
        EXPECT_EQ(File(c.file), c.contents.empty() ? "<none>" : c.contents);
        EXPECT_EQ(Sleeps(), std::vector<DWORD>(c.polls, 200));

        // The size goes to the host unchanged, on the legacy namespace's service.
        const auto calls = Sim().Engine().MethodCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, c.method);
        EXPECT_EQ(calls[0].nameSpace, kLegacy);
        EXPECT_NE(calls[0].path.find(u"Msvm_ImageManagementService."), std::u16string::npos);
        ASSERT_NE(calls[0].In(u"MaxInternalSize"), nullptr);
        EXPECT_EQ(util::WideToUtf8(calls[0].InText(u"MaxInternalSize")), size);
        EXPECT_EQ(util::WideToUtf8(calls[0].InText(u"Path")), path);

        const auto hvl = Lines(capture, "hvl      | ");
        const bool dynamic = c.procedure == std::u16string(u"HvWmiCreateDynamicDisk");
        const std::string kind = dynamic ? "dynamic" : "fixed";
        EXPECT_TRUE(Has(hvl, "Creating " + kind + " vhd disk '" + path + "'. Disk size: '" + size + "'."));
        if (c.contents.empty()) {
            EXPECT_TRUE(Has(hvl, "Creating dynamic vhd disk. Failed."));
        } else if (dynamic) {
            EXPECT_TRUE(Has(hvl, "Dynamic vhd disk '" + path + "' was created. Disk size: '" + size + "'."));
            EXPECT_FALSE(Has(hvl, "Creating dynamic vhd disk. ok."));
        } else {
            EXPECT_FALSE(Has(hvl, "Creating fixed vhd disk. ok."));
            EXPECT_TRUE(Has(hvl, "Creating fixed vhd disk '" + path + "'. Disk size: '" + size + "'. ok."));
        }
        const auto warnings = Lines(capture, "cli      | WARN|");
        EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
        Sim().Engine().ClearScripts();
    }
}

TEST_F(ImageProcedures, TheFixedMethodIsNamedAlikeForItsParametersItsCallAndItsReturnValue) {
    hostsim::FaultRule fault;
    fault.operation = hostsim::Operation::ExecMethod;
    fault.method = u"CreateFixedVirtualHardDisk";
    fault.returnValue = 32768;
    Sim().Engine().AddFault(fault);
    EXPECT_EQ(Failure(u"HvWmiCreateFixedDisk", Arg("Path", "D:\\VMs\\f.vhd") + Arg("DiskSize", "7")),
              "Failed to call wmi method 'CreateFixedVirtualHardDisk'. Wmi error: '32768'\n"
              "Failed to create fixed vhd disk 'D:\\VMs\\f.vhd'. Disk size: '7'.");
    const auto calls = Sim().Engine().MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, u"CreateFixedVirtualHardDisk");
    // The in-parameters are those of that method: its own two, nothing else.
    std::vector<std::u16string> names;
    for (const auto& [name, value] : calls[0].in) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Path", u"MaxInternalSize"}));
    EXPECT_EQ(File("f.vhd"), "<none>");
}

TEST_F(ImageProcedures, ReadingProceduresAnswerTheHexTextOfTheWmiTextAndAZeroByte) {
    ASSERT_TRUE(Call(u"HvWmiCreateDynamicDisk", Arg("Path", "D:\\VMs\\r.vhdx") + Arg("DiskSize", "1048576")).empty());
    const struct {
        const char16_t* procedure;
        const char16_t* nameSpace;
        const char16_t* method;
        const char* output;
        const char* part;  // of the embedded instance's text
    } cases[] = {
        {u"HvWmiGetVirtualHardDiskInfo", kLegacy, u"GetVirtualHardDiskInfo", "Info",
         "<INSTANCE CLASSNAME=\"Msvm_VirtualHardDiskInfo\">"},
        {u"HvWmiV2GetVirtualHardSettingData", kV2, u"GetVirtualHardDiskSettingData", "SettingData",
         "<PROPERTY NAME=\"MaxInternalSize\" TYPE=\"uint64\"><VALUE>1048576</VALUE>"},
        {u"HvWmiV2GetVirtualHardDiskState", kV2, u"GetVirtualHardDiskState", "State",
         "<INSTANCE CLASSNAME=\"Msvm_VirtualHardDiskState\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        Sim().Engine().ClearMethodCalls();
        logging::scoped_log_capture_t capture;
        const auto out = Call(c.procedure, Arg("Path", "D:\\VMs\\r.vhdx"));
        ASSERT_EQ(out.size(), 1u);
        const std::string hex = out.at(c.output);
        const std::string bytes = XxdBytes(hex);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), '\0');
        EXPECT_NE(bytes.find(c.part), std::string::npos) << bytes;
        EXPECT_EQ(hex.size(), bytes.size() * 3 - 1) << "two digits a byte, blanks between";
        const auto calls = Sim().Engine().MethodCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, c.method);
        EXPECT_EQ(calls[0].nameSpace, c.nameSpace);
        // No image there: the host refuses, with the reading text added.
        EXPECT_EQ(Failure(c.procedure, Arg("Path", "D:\\VMs\\none.vhd")),
                  "Failed to call wmi method '" + util::WideToUtf8(c.method) +
                      "'. Wmi error: '32773'\nFailed to get information about vhd disk 'D:\\VMs\\none.vhd'.");
        // A missing path fails before any WMI call.
        Sim().Engine().ClearMethodCalls();
        EXPECT_EQ(Failure(c.procedure, ""),
                  "Value of the argument 'Path' is not defined.\n"
                  "--tr:Failed to retrieve value of the unicode attribute 'Path'.");
        EXPECT_TRUE(Sim().Engine().MethodCalls().empty());
    }
}

TEST_F(ImageProcedures, AnAnswerOfAbcIsItsThreeBytesAndZeroAndANullOneIsZeroAlone) {
    std::u16string answer = u"abc";
    bool null = false;
    Sim().Engine().Providers().Register(u"root\\virtualization", u"Msvm_ImageManagementService",
                                        u"GetVirtualHardDiskInfo", [&](hostsim::MethodContext& c) -> HRESULT {
                                            if (!null) c.SetOut(u"Info", hostsim::cim::Value::Text(answer));
                                            c.SetReturnValue(0);
                                            return S_OK;
                                        });
    const auto info = Call(u"HvWmiGetVirtualHardDiskInfo", Arg("Path", "D:\\VMs\\x.vhd")).at("Info");
    EXPECT_EQ(info, "61 62 63 00");
    EXPECT_EQ(XxdBytes(info), std::string("abc\0", 4));
    null = true;
    const auto none = Call(u"HvWmiGetVirtualHardDiskInfo", Arg("Path", "D:\\VMs\\x.vhd")).at("Info");
    EXPECT_EQ(none, "00");
    EXPECT_EQ(XxdBytes(none), std::string(1, '\0'));
    // Text beyond ASCII goes as its UTF-8 bytes.
    null = false;
    answer = u"\u00e9";
    EXPECT_EQ(Call(u"HvWmiGetVirtualHardDiskInfo", Arg("Path", "D:\\VMs\\x.vhd")).at("Info"), "c3 a9 00");
}

// A host without the legacy namespace.
class ImageProceduresWithoutLegacy : public ImageProcedures {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.fixtures.clear();
        for (const auto& entry : fs::directory_iterator(hostsim::SampleHostFixtureDir()))
            if (entry.path().extension() == ".xml" && entry.path().filename() != kLegacyFixture)
                options.fixtures.push_back(entry.path().string());
        std::sort(options.fixtures.begin(), options.fixtures.end());
        return options;
    }
};

TEST_F(ImageProceduresWithoutLegacy, TheLegacyProceduresFailAtTheConnectionAndTheV2OnesAnswer) {
    const std::string path = Arg("Path", "D:\\VMs\\x.vhd");
    const std::string connect = "Failed to create connection to wmi namespace 'Root\\Virtualization'.";
    const struct {
        const char16_t* procedure;
        std::string inputs;
        std::string failure;
    } cases[] = {
        {u"HvWmiCreateDynamicDisk", path + Arg("DiskSize", "1"),
         "Failed to create dynamic vhd disk 'D:\\VMs\\x.vhd'. Disk size: '1'."},
        {u"HvWmiCreateFixedDisk", path + Arg("DiskSize", "2"),
         "Failed to create fixed vhd disk 'D:\\VMs\\x.vhd'. Disk size: '2'."},
        {u"HvWmiGetVirtualHardDiskInfo", path, "Failed to get information about vhd disk 'D:\\VMs\\x.vhd'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::WideToUtf8(c.procedure));
        const std::string text = Failure(c.procedure, c.inputs);
        const auto at = text.find(connect);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find(c.failure, at + connect.size()), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - c.failure.size()), c.failure);
    }
    EXPECT_TRUE(Sim().Engine().MethodCalls().empty());
    std::ofstream(pal::hostroot::Drive('D', RootPath()) + "/VMs/x.vhd") << "12345";
    EXPECT_NE(XxdBytes(Call(u"HvWmiV2GetVirtualHardDiskState", path).at("State")).find("<VALUE>5</VALUE>"),
              std::string::npos);
}

}  // namespace
