#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "HostSim/client/client.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"

extern char** environ;

namespace hostsim {
namespace {

// Test texts in messages, as UTF-8.
std::string Narrow(std::u16string_view s) {
    return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
}

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;
using client::Connection;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kBeta[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

// Reads Beta's EnabledState through a connection of this process's host root; -1 on failure.
int BetaState(Connection& c) {
    ObjectPtr vm;
    if (c.GetObject(kV2, kBeta, vm) != wbem::kOk) return -1;
    return static_cast<int>(vm->Find(u"EnabledState")->AsUnsigned());
}

KORVO_TEST_CHILD(hostsim_read_beta) {
    std::shared_ptr<Connection> c;
    if (Connection::OpenDefault(c) != wbem::kOk) return 100;
    return BetaState(*c);
}

// Starts Beta the way a WMI client does: in-parameters from the class object, then
// the method on the instance, then the job read until it ends.
KORVO_TEST_CHILD(hostsim_start_beta) {
    std::shared_ptr<Connection> c;
    if (Connection::OpenDefault(c) != wbem::kOk) return 100;
    ObjectPtr cls;
    if (c->GetObject(kV2, u"MSVM_ComputerSystem", cls) != wbem::kOk) return 101;
    auto in = std::make_shared<cim::Object>(cls->Def()->FindMethod(u"RequestStateChange")->in, cim::Genus::Instance);
    if (in->Put(u"RequestedState", Value::Text(u"2")) != wbem::kOk) return 102;
    ObjectPtr out;
    if (c->ExecMethod(kV2, kBeta, u"RequestStateChange", in, out) != wbem::kOk) return 103;
    if (out->Find(u"ReturnValue")->AsUnsigned() != 4096) return 104;
    std::u16string job = out->Find(u"Job")->AsText();
    for (int i = 0; i < 100; ++i) {
        ObjectPtr j;
        if (c->GetObject(kV2, job, j) != wbem::kOk) return 105;
        auto state = j->Find(u"JobState")->AsUnsigned();
        if (state == 7) return 0;
        if (state != 3 && state != 4) return 106;
    }
    return 107;
}

class ServerTest : public testing::HostSimTest {};

TEST_F(ServerTest, ClientProcessesShareOneHostState) {
    JobScriptRule slow;
    slow.script.steps = {{4, 50, 3, 0}};
    ASSERT_EQ(Wmi().SetJobScript(slow), wbem::kOk);
    korvo::test::ChildProcess before("hostsim_read_beta");
    EXPECT_EQ(before.Wait(), 3);
    korvo::test::ChildProcess starter("hostsim_start_beta");
    EXPECT_EQ(starter.Wait(), 0);
    korvo::test::ChildProcess after("hostsim_read_beta");
    EXPECT_EQ(after.Wait(), 2);
    EXPECT_EQ(BetaState(Wmi()), 2);
}

TEST_F(ServerTest, ObjectsKeepTheirTypesOverTheSocket) {
    ObjectPtr alpha;
    ASSERT_EQ(Wmi().GetObject(kV2, kAlpha, alpha), wbem::kOk);
    struct Case {
        const char16_t* name;
        CimType type;
        bool array;
    };
    for (const Case& c :
         {Case{u"OnTimeInMilliseconds", CimType::UInt64, false}, Case{u"EnabledState", CimType::UInt16, false},
          Case{u"OperationalStatus", CimType::UInt16, true}, Case{u"TimeOfLastStateChange", CimType::DateTime, false},
          Case{u"ProcessID", CimType::UInt32, false}, Case{u"StatusDescriptions", CimType::String, true}}) {
        const Value* v = alpha->Find(c.name);
        ASSERT_TRUE(v) << Narrow(c.name);
        EXPECT_EQ(v->Type(), c.type) << Narrow(c.name);
        EXPECT_EQ(v->IsArray(), c.array) << Narrow(c.name);
    }
    EXPECT_EQ(alpha->Find(u"OnTimeInMilliseconds")->AsUnsigned(), 5400000u);
    EXPECT_EQ(alpha->Path(), u"\\\\HV-HOST01\\root\\virtualization\\v2:" + std::u16string(kAlpha));
    EXPECT_EQ(alpha->PropertyAt(alpha->Def()->FindProperty(u"ElementName")).classOrigin, u"CIM_ManagedElement");

    // Embedded objects travel inside their holder.
    std::string error;
    ASSERT_EQ(Wmi().LoadCimXml(
                  kV2,
                  "<CIM><DECLARATION><DECLGROUP><VALUE.OBJECT><CLASS NAME=\"Sim_Holder\">"
                  "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\"><VALUE>true</VALUE>"
                  "</QUALIFIER></PROPERTY><PROPERTY NAME=\"Inner\" TYPE=\"object\"/></CLASS></VALUE.OBJECT>"
                  "</DECLGROUP></DECLARATION></CIM>",
                  &error),
              wbem::kOk)
        << error;
    // A document that is no UTF-8 is refused as it is, not loaded with its bytes replaced.
    EXPECT_EQ(Wmi().LoadCimXml(kV2, "<CLASS NAME=\"Sim_Bad\xFF\"/>", &error), wbem::kInvalidParameter);
    EXPECT_EQ(error, "invalid UTF-8");
    ObjectPtr bad;
    EXPECT_EQ(Wmi().GetObject(kV2, u"Sim_Bad\uFFFD", bad), wbem::kNotFound);
    ObjectPtr holderClass;
    ASSERT_EQ(Wmi().GetObject(kV2, u"Sim_Holder", holderClass), wbem::kOk);
    auto holder = holderClass->SpawnInstance();
    holder->Put(u"Id", Value::Text(u"7"));
    holder->Put(u"Inner", Value::Embedded(alpha));
    std::u16string path;
    ASSERT_EQ(Wmi().PutInstance(kV2, holder, cim::PutMode::CreateOnly, &path), wbem::kOk);
    EXPECT_EQ(path, u"\\\\HV-HOST01\\root\\virtualization\\v2:Sim_Holder.Id=7");
    ObjectPtr back;
    ASSERT_EQ(Wmi().GetObject(kV2, u"Sim_Holder.Id=7", back), wbem::kOk);
    ASSERT_TRUE(back->Find(u"Inner")->AsObject());
    EXPECT_TRUE(back->Find(u"Inner")->AsObject()->Equals(*alpha));
    EXPECT_EQ(Wmi().PutInstance(kV2, holder, cim::PutMode::CreateOnly), wbem::kAlreadyExists);

    // A partial selection keeps only what it names.
    std::shared_ptr<client::Enumerator> e;
    ASSERT_EQ(Wmi().ExecQuery(kV2, u"SELECT Name, EnabledState FROM Msvm_ComputerSystem WHERE Name = 'HV-HOST01'", e),
              wbem::kOk);
    std::vector<ObjectPtr> objs;
    ASSERT_EQ(e->Next(5, client::kInfinite, objs), wbem::kFalse);
    ASSERT_EQ(objs.size(), 1u);
    Value v;
    EXPECT_EQ(objs[0]->Get(u"ElementName", v), wbem::kNotFound);
    ASSERT_EQ(objs[0]->Get(u"__RELPATH", v), wbem::kOk);
    EXPECT_TRUE(v.IsNull());
}

TEST_F(ServerTest, QueryErrorsComeFromExecQuery) {
    std::shared_ptr<client::Enumerator> e;
    EXPECT_EQ(Wmi().ExecQuery(kV2, u"SELEKT * FROM Msvm_ComputerSystem", e), wbem::kInvalidQuery);
    EXPECT_EQ(Wmi().ExecQuery(kV2, u"SELECT * FROM Msvm_Nothing", e), wbem::kInvalidClass);
    EXPECT_EQ(Wmi().ExecQuery(u"root\\nowhere", u"SELECT * FROM Msvm_ComputerSystem", e), wbem::kInvalidNamespace);
    EXPECT_EQ(Wmi().OpenNamespace(u"\\\\.\\root\\cimv2"), wbem::kOk);
}

TEST_F(ServerTest, StalledEnumerationIsReleasedFromAnotherConnection) {
    StallRule stall;
    stall.textContains = u"Msvm_ComputerSystem";
    stall.afterObjects = 1;
    ASSERT_EQ(Wmi().StallEnumerations(stall), wbem::kOk);
    std::shared_ptr<client::Enumerator> e;
    ASSERT_EQ(Wmi().ExecQuery(kV2, u"SELECT * FROM Msvm_ComputerSystem", e), wbem::kOk);
    std::vector<ObjectPtr> objs;
    ASSERT_EQ(e->Next(1, client::kInfinite, objs), wbem::kOk);
    EXPECT_EQ(objs.size(), 1u);
    EXPECT_EQ(e->Next(25, 20, objs), wbem::kTimedOut);
    EXPECT_TRUE(objs.empty());

    HRESULT hr = 0;
    std::vector<ObjectPtr> rest;
    std::thread reader([&] { hr = e->Next(25, client::kInfinite, rest); });
    auto other = Sim().Connect();
    ASSERT_EQ(other->ReleaseStalls(), wbem::kOk);
    reader.join();
    EXPECT_EQ(hr, wbem::kFalse);
    EXPECT_EQ(rest.size(), 3u);
}

TEST_F(ServerTest, ScriptedFaultsReachEveryConnection) {
    FaultRule fault;
    fault.operation = Operation::ExecMethod;
    fault.method = u"RequestStateChange";
    fault.result = wbem::kAccessDenied;
    ASSERT_EQ(Wmi().AddFault(fault), wbem::kOk);
    auto other = Sim().Connect();
    ObjectPtr out;
    EXPECT_EQ(other->ExecMethod(kV2, kAlpha, u"RequestStateChange", nullptr, out), wbem::kAccessDenied);
    EXPECT_EQ(out, nullptr);
    // Used up: the next call runs (and fails for want of a requested state).
    ASSERT_EQ(other->ExecMethod(kV2, kAlpha, u"RequestStateChange", nullptr, out), wbem::kOk);
    EXPECT_EQ(out->Find(u"ReturnValue")->AsUnsigned(), 32773u);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            auto c = Sim().Connect();
            for (int i = 0; i < 30; ++i) {
                if (t == 0) {
                    if (c->SetProperty(kV2, kAlpha, u"ElementName", Value::Text(i % 2 ? u"Alpha" : u"Alpha2")) !=
                        wbem::kOk)
                        ++failures;
                    continue;
                }
                std::shared_ptr<client::Enumerator> e;
                std::vector<ObjectPtr> objs;
                if (c->ExecQuery(kV2, u"SELECT * FROM Msvm_ComputerSystem", e) != wbem::kOk ||
                    e->Next(25, client::kInfinite, objs) != wbem::kFalse || objs.size() != 4)
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(ServerTest, MalformedRequestsEndOnlyTheirOwnConnection) {
    auto raw = [&](const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = wire::SocketPath(RootPath());
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        char b;
        ssize_t got = ::read(fd, &b, 1);  // the server hangs up
        ::close(fd);
        return got;
    };
    EXPECT_EQ(raw(std::string("\x05\x00\x00\x00junk!", 9)), 0);
    EXPECT_EQ(raw(std::string("\xff\xff\xff\xff", 4)), 0);
    EXPECT_EQ(raw(std::string("\x03\x00\x00\x00\x01\x03\x00", 7)), 0);  // a request cut short
    EXPECT_EQ(BetaState(Wmi()), 3);
}

TEST_F(ServerTest, StoppedServerIsUnavailable) {
    EXPECT_EQ(BetaState(Wmi()), 3);
    Sim().Stop();
    ObjectPtr o;
    EXPECT_EQ(Wmi().GetObject(kV2, kBeta, o), kServerUnavailable);
    std::shared_ptr<Connection> c;
    EXPECT_EQ(Connection::Open(RootPath(), c), kServerUnavailable);
    EXPECT_FALSE(std::filesystem::exists(wire::SocketPath(RootPath())));
}

TEST(PrivateHostTest, ReplacesAStaleSocketButNotALiveServer) {
    korvo::test::ScopedHostRoot root;
    std::string path = wire::SocketPath(root.Path());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // what a crashed server leaves behind
    testing::PrivateHost::Options none;
    none.fixtures.clear();
    testing::PrivateHost host(root.Path(), none);
    EXPECT_EQ(host.Connect()->OpenNamespace(kV2), wbem::kInvalidNamespace);
    EXPECT_THROW(testing::PrivateHost(root.Path(), none), std::runtime_error);
}

// The hostsim program, started as its own process.
class ProgramTest : public ::testing::Test {
protected:
    pid_t Start(std::vector<std::string> args) {
        std::string exe = std::string(KORVO_BUILD_DIR) + "/HostSim/server/hostsim";
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }

    std::shared_ptr<Connection> ConnectWhenReady(pid_t pid) {
        std::shared_ptr<Connection> c;
        for (int i = 0; i < 3000 && Connection::Open(root_.Path(), c) != wbem::kOk; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return c;
    }

    static int ExitCode(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(ProgramTest, ServesTheSampleHostUntilTerminated) {
    pid_t pid = Start({"--root", root_.Path()});
    auto c = ConnectWhenReady(pid);
    ASSERT_TRUE(c);
    ObjectPtr os;
    ASSERT_EQ(c->GetObject(u"root\\cimv2", u"Win32_OperatingSystem=@", os), wbem::kOk);
    EXPECT_EQ(os->Find(u"CSName")->AsText(), u"HV-HOST01");
    // The sample host's volumes are in the root's volume table, their mount folders made.
    const auto volumes = pal::volumetable::Read(root_.Path()).Volumes();
    EXPECT_EQ(volumes.size(), 5u);
    EXPECT_TRUE(std::filesystem::is_directory(pal::volumetable::HostFolderOf(u"C:\\Mounts\\Data\\", root_.Path())));
    // A second server for the same root refuses to start.
    EXPECT_EQ(ExitCode(Start({"--root", root_.Path()})), 1);
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_FALSE(std::filesystem::exists(wire::SocketPath(root_.Path())));
}

TEST_F(ProgramTest, StopsOnAClientsRequest) {
    std::string fixture = SampleHostFixtureDir() + "/30-cimv2.xml";
    pid_t pid = Start({"--root", root_.Path(), "--fixture", fixture, "--host-name", "OTHER"});
    auto c = ConnectWhenReady(pid);
    ASSERT_TRUE(c);
    ObjectPtr os;
    ASSERT_EQ(c->GetObject(u"root\\cimv2", u"Win32_OperatingSystem=@", os), wbem::kOk);
    Value server;
    ASSERT_EQ(os->Get(u"__SERVER", server), wbem::kOk);
    EXPECT_EQ(server.AsText(), u"OTHER");
    EXPECT_EQ(c->OpenNamespace(kV2), wbem::kInvalidNamespace);
    ASSERT_EQ(c->Stop(), wbem::kOk);
    EXPECT_EQ(ExitCode(pid), 0);
}

TEST_F(ProgramTest, RefusesAFixtureThatDoesNotLoad) {
    std::string bad = root_.Path() + "/bad.xml";
    FILE* f = std::fopen(bad.c_str(), "w");
    std::fputs("<INSTANCE CLASSNAME=\"Nowhere\"/>", f);
    std::fclose(f);
    EXPECT_EQ(ExitCode(Start({"--root", root_.Path(), "--fixture", bad})), 2);
    EXPECT_EQ(ExitCode(Start({"--root"})), 2);
}

}  // namespace
}  // namespace hostsim
