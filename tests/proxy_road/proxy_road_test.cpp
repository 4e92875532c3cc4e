// The forwarded procedures end to end: the service's dispatcher, a proxy
// instance, the real KorvoHvWmiProxy process and a private simulated host.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <windows.h>

#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_test_util.h"
#include "tests/support/test_support.h"
#include "HostSim/cim/value.h"

namespace {

using korvo::test::WhatOf;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether a line of the log ends with the text after its prefix.
bool HasLine(const std::string& log, const std::string& text) {
    const std::string part = "| " + text;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
        const auto end = at + part.size();
        if (end == log.size() || log[end] == '\r' || log[end] == '\n') return true;
    }
    return false;
}

std::string Ciphered(const std::u16string& text) {
    return util::WideToUtf8(cryptlib::CXorCipher(cryptlib::CredentialKey()).Encrypt(text));
}

std::string Arg(const wrap::CInvokeOutputArgsBuilder& out, const std::string& name) {
    return out.HasArgument(name) ? util::WideToUtf8(out.GetWString(name)) : "<absent>";
}

class ProxyRoad : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        hostsim::testing::HostSimTest::SetUp();
        program_ = std::make_unique<wmiproxy::test::ScopedProxyProgram>(RootPath());
        dispatcher_ = std::make_unique<CHvInvokeDispatcher>(LocalProcedures(), SServiceRoleFlags(), nullptr);
    }
    void TearDown() override {
        dispatcher_.reset();
        program_.reset();
        hostsim::testing::HostSimTest::TearDown();
    }

    // The arguments of a call of backup server process `process`.
    static std::string Caller(const std::string& process, const std::string& id) {
        return "<Hvi_Host value=\"backup01\"/><Hvi_Process value=\"" + process +
               "\"/><Hvi_LogName value=\"HvWmiProxy_" + process + ".log\"/><Hvi_AuthDomain value=\"" +
               Ciphered(u"CORP") + "\"/><Hvi_AuthUser value=\"" + Ciphered(u"operator") +
               "\"/><Hvi_AuthPassword value=\"" + Ciphered(u"secret") + "\"/><Hvi_RequestId value=\"" + id + "\"/>";
    }
    wrap::CInvokeOutputArgsBuilder Call(const std::u16string& name, const std::string& args) {
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher_->Invoke(
            name, wrap::CInvokeInputArgs(util::Utf8ToWide("<InputArguments>" + args + "</InputArguments>")), out);
        return out;
    }
    std::string ProxyLog(const std::string& name) const {
        std::ifstream in(RootPath() + "/C/Logs/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static wmiproxy::proxy_instance_ptr InstanceOf(const std::string& process) {
        return wmiproxy::FindProxyInstance(wrap::CInvokeInputArgs(
            util::Utf8ToWide("<InputArguments><Hvi_Host value=\"backup01\"/><Hvi_Process value=\"" + process +
                             "\"/></InputArguments>")));
    }

    std::unique_ptr<wmiproxy::test::ScopedProxyProgram> program_;
    std::unique_ptr<CHvInvokeDispatcher> dispatcher_;
};

TEST_F(ProxyRoad, NamesReachTheProxyAsTheTableForwardsThem) {
    // The misspelt entry reaches the proxy's command of the right spelling.
    const auto group = Call(u"HviCluGetClusterResourceGrouNames", Caller("1", "0000000000000001"));
    EXPECT_EQ(Arg(group, "Hvi_RequestId"), "0000000000000001");
    const std::string log = ProxyLog("HvWmiProxy_1.log");
    EXPECT_TRUE(HasLine(log, "HviCluGetClusterResourceGroupNames")) << log;
    EXPECT_FALSE(Contains(log, "GrouNames")) << log;
    EXPECT_TRUE(Contains(WhatOf([&] { Call(u"HviCluGetClusterResourceGroupNames", Caller("1", "0000000000000002")); }),
                         "Unknown command: 'HviCluGetClusterResourceGroupNames'."));

    // Forwarded under its own name, which the proxy does not know.
    const auto disks = Call(u"HviEnumSnapshotDisks", Caller("1", "0000000000000003"));
    EXPECT_EQ(Arg(disks, "Hvi_State"), "ProcessingFailed");
    EXPECT_TRUE(Contains(Arg(disks, "Hvi_Exception"), "Failed to process undefined [WmiProxy]::HviEnumSnapshotDisks"))
        << Arg(disks, "Hvi_Exception");

    // The cached proxy knows only its three commands.
    const auto cached = Call(u"HviCreateVm", Caller("1", "0000000000000004") + "<Hvi_CacheRequest value=\"true\"/>");
    EXPECT_EQ(Arg(cached, "Hvi_State"), "ProcessingFailed");
    EXPECT_TRUE(Contains(Arg(cached, "Hvi_Exception"), "Failed to process undefined [WmiProxy]::HviCreateVm"));
    EXPECT_TRUE(HasLine(ProxyLog("HvWmiProxyCaching.log"), "HviCreateVm"));

    // Debug point 1 is the proxy's to answer.
    const auto point1 = Call(u"hvidebugproduceexception", Caller("1", "0000000000000005") + "<Point value=\"1\"/>");
    EXPECT_EQ(Arg(point1, "Hvi_RequestId"), "0000000000000005");
    EXPECT_NE(Arg(point1, "Hvi_State"), "<absent>");
    EXPECT_TRUE(HasLine(ProxyLog("HvWmiProxy_1.log"), "HviDebugProduceException"));
}

TEST_F(ProxyRoad, ACloseNotificationEndsTheCallersProcessAndASearchAfterwardsFindsNothing) {
    EXPECT_EQ(Arg(Call(u"HviEnumSnapshotDisks", Caller("1", "0000000000000011")), "Hvi_State"), "ProcessingFailed");
    EXPECT_EQ(Arg(Call(u"HviEnumSnapshotDisks", Caller("2", "0000000000000011")), "Hvi_State"), "ProcessingFailed");
    const auto first = InstanceOf("1");
    const auto second = InstanceOf("2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->ProcessId(), second->ProcessId());

    // A finished request is found again by its caller's own identifier.
    EXPECT_EQ(Arg(Call(u"HviSearchRequestResult", Caller("1", "0000000000000011")), "Hvi_RequestId"),
              "0000000000000011");

    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, first->ProcessId());
    ASSERT_NE(process, nullptr);
    const_cast<wmiproxy::proxy_instance_ptr&>(first).reset();
    EXPECT_EQ(Arg(Call(u"HviNotifyProcessClose", Caller("1", "0000000000000012")), "Hvi_State"), "Succeeded");
    EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    CloseHandle(process);
    // The replacement knows none of the caller's requests.
    EXPECT_EQ(Arg(Call(u"HviSearchRequestResult", Caller("1", "0000000000000011")), "NotFound"), "true");

    // Found dead and replaced: the same.
    ::kill(static_cast<pid_t>(second->ProcessId()), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Arg(Call(u"HviSearchRequestResult", Caller("2", "0000000000000011")), "NotFound"), "true");
    EXPECT_NE(InstanceOf("2")->InstanceId(), second->InstanceId());
}

TEST_F(ProxyRoad, TheSampleHostsMachinesAreListedThroughTheWholeRoad) {
    // Any letter case, the caller's own identifier back.
    const auto vms = Call(u"hvilistvms", Caller("41", "0000000000000abc"));
    EXPECT_EQ(Arg(vms, "Hvi_State"), "Succeeded");
    EXPECT_EQ(Arg(vms, "Hvi_RequestId"), "0000000000000abc");
    EXPECT_EQ(Arg(vms, "VmCount"), "3");
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) names.insert(Arg(vms, "VmName-" + std::to_string(i)));
    EXPECT_EQ(names, (std::set<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_TRUE(HasLine(ProxyLog("HvWmiProxy_41.log"), "HviListVms"));

    // The host fails that query once: the proxy's failure comes back as the answer.
    hostsim::FaultRule fault;
    fault.operation = hostsim::Operation::ExecQuery;
    fault.className = u"Msvm_ComputerSystem";
    fault.result = hostsim::wbem::kFailed;
    ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
    const auto failed = Call(u"HviListVms", Caller("41", "0000000000000abd"));
    EXPECT_EQ(Arg(failed, "Hvi_State"), "ProcessingFailed");
    EXPECT_EQ(Arg(failed, "Hvi_RequestId"), "0000000000000abd");
    EXPECT_TRUE(Contains(Arg(failed, "Hvi_Exception"), "Failed to collect all VMs.")) << Arg(failed, "Hvi_Exception");

    // A second caller gets a process of its own.
    EXPECT_EQ(Arg(Call(u"HviListVms", Caller("42", "0000000000000001")), "VmCount"), "3");
    EXPECT_NE(InstanceOf("41")->ProcessId(), InstanceOf("42")->ProcessId());
}

// A reader of the answer written from the format: the output arguments by
// expat, the chunks "WmiConfig__ARRAY_<i>" joined in order, each of 32,768
// UTF-16 units but the last (one less where a pair would be cut), the joined
// snapshot parsed again, and the notes found in it as they were set.
constexpr char kPythonAnswer[] = R"PY(
import sys, xml.etree.ElementTree as ET
answer = ET.fromstring(open(sys.argv[1], 'rb').read())
notes = open(sys.argv[2], 'rb').read().decode('utf-8')
args = {e.tag: e.get('value') for e in answer}
assert args['Hvi_State'] == 'Succeeded', args.get('Hvi_Exception')
assert args['Hvi_RequestId'] == sys.argv[3], args['Hvi_RequestId']
count = int(args['WmiConfig__ARRAY_SIZE'])
chunks = [args['WmiConfig__ARRAY_%d' % i] for i in range(count)]
assert 'WmiConfig__ARRAY_%d' % count not in args
units = [len(c.encode('utf-16-le')) // 2 for c in chunks]
for i, n in enumerate(units[:-1]):
    pair_next = ord(chunks[i + 1][0]) > 0xFFFF
    assert n == 32768 or (n == 32767 and pair_next), (i, n)
assert 0 < units[-1] <= 32768
snapshot = ET.fromstring(''.join(chunks).encode('utf-8'))
found = [e for e in snapshot.iter() if (e.text or '') == notes]
assert found, 'the notes are not in the snapshot'
print('ok %d chunks, pairs cut at %d' % (count, sum(1 for n in units[:-1] if n == 32767)))
)PY";

// A snapshot of many chunks through the whole road: the proxy cuts it, the
// fetch hands it on as printed, the service checks it in one pass, gives the
// caller back its own identifier in the text and hands the text to the wire.
TEST_F(ProxyRoad, ALargeSnapshotComesBackWholeInChunksCutAtCharacters) {
    const std::string dir = ::testing::TempDir() + "proxy_road_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/answer.py") << kPythonAnswer;
    // Markup, the blanks, accents, a CJK text and pairs, with no blank at the ends.
    const std::u16string piece =
        u"Q<Disk Path=\"C:\\VMs\\\u03B3\\d.vhdx\" Note='a&b;'/>\t\r\n \u65E5\u672C\U0001F600\u00E9&amp;Q";
    int pairsCut = 0;
    for (const std::u16string lead : {u"", u"x"}) {
        // Then a run of pairs across two cuts: with one of the two leads each cut falls inside a pair.
        std::u16string notes = lead;
        while (notes.size() < 20000) notes += piece;
        for (int i = 0; i < 40000; ++i) notes += u"\U0001F600";
        notes += u"Q";
        ASSERT_EQ(Wmi().SetProperty(
                      u"root\\virtualization\\v2",
                      u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"",
                      u"Notes", hostsim::cim::Value::Array(hostsim::cim::CimType::String, {notes})),
                  hostsim::wbem::kOk);
        const auto out = Call(u"HviWmiConfigBuildConfig",
                              Caller("51", "00000000000001c" + std::to_string(lead.size())) +
                                  "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>"
                                  "<ExcludeWmiClass/>");
        // Handed on as the proxy printed it, with the caller's identifier in place: the bytes a reprint gives.
        EXPECT_TRUE(out.IsPrinted());
        EXPECT_EQ(out.Print(), xml::PrintDocument(xml::ParseDocument(out.Print()).get()));
        std::ofstream(dir + "/answer.xml", std::ios::binary) << out.Print();
        std::ofstream(dir + "/notes.txt", std::ios::binary) << util::WideToUtf8(notes);
        std::string result;
        EXPECT_EQ(korvo::test::RunCommand("python3 '" + dir + "/answer.py' '" + dir + "/answer.xml' '" + dir +
                                              "/notes.txt' 00000000000001c" + std::to_string(lead.size()),
                                          result),
                  0)
            << result;
        if (result.find("pairs cut at 0") == std::string::npos) ++pairsCut;
    }
    EXPECT_GT(pairsCut, 0) << "a pair met a cut in one of the two";
    std::filesystem::remove_all(dir);
}

}  // namespace
