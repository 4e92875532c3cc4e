// Event subscriptions over the HostSim socket: each on a connection of its
// own, batches pushed onto it, its end told once.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "HostSim/client/client.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace hostsim {
namespace {

using cim::ObjectPtr;
using cim::Value;
using client::Connection;
using client::Subscription;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kMachines[] =
    u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem')";

std::u16string TargetName(const ObjectPtr& event) {
    Value target;
    if (event->Get(u"TargetInstance", target) != wbem::kOk || target.IsNull()) return u"";
    const Value* name = target.AsObject()->Find(u"ElementName");
    return name && !name->IsNull() ? name->AsText() : u"";
}

// Waits until the host counts `n` live subscriptions; false after five seconds.
bool CountReaches(Connection& c, std::uint32_t n) {
    for (int i = 0; i < 500; ++i) {
        std::uint32_t count = 0;
        if (c.SubscriptionCount(count) == wbem::kOk && count == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class EventServerTest : public testing::HostSimTest {
protected:
    testing::PrivateHost::Options HostOptions() override {
        testing::PrivateHost::Options o;
        o.eventPollMs = 20;
        return o;
    }

    std::shared_ptr<Subscription> Subscribe(std::u16string_view query = kMachines) {
        std::shared_ptr<Subscription> s;
        EXPECT_EQ(Wmi().Subscribe(kV2, query, s), wbem::kOk);
        return s;
    }
};

TEST_F(EventServerTest, AChangeArrivesOnTheSubscriptionsOwnConnection) {
    auto s = Subscribe();
    ASSERT_TRUE(s);
    // The client's own connection stays free for calls while the subscription waits.
    ASSERT_EQ(Wmi().SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Alpha 2")), wbem::kOk);
    std::vector<ObjectPtr> batch;
    ASSERT_EQ(s->Next(batch), wbem::kOk);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]->ClassName(), u"__InstanceModificationEvent");
    EXPECT_EQ(TargetName(batch[0]), u"Alpha 2");
    std::uint32_t count = 0;
    ASSERT_EQ(Wmi().SubscriptionCount(count), wbem::kOk);
    EXPECT_EQ(count, 1u);
}

TEST_F(EventServerTest, ARejectedQueryFailsTheSubscribeCall) {
    FaultRule refuse;
    refuse.operation = Operation::ExecNotificationQuery;
    refuse.result = wbem::kInvalidQuery;
    ASSERT_EQ(Wmi().AddFault(refuse), wbem::kOk);
    std::shared_ptr<Subscription> s;
    EXPECT_EQ(Wmi().Subscribe(kV2, kMachines, s), wbem::kInvalidQuery);
    EXPECT_FALSE(s);
    EXPECT_EQ(Wmi().Subscribe(kV2, u"SELECT * FROM Msvm_ComputerSystem WITHIN 1", s), wbem::kInvalidClass);
    EXPECT_TRUE(CountReaches(Wmi(), 0));
}

TEST_F(EventServerTest, ACancelDuringABurstEndsTheSubscription) {
    auto s = Subscribe();
    ASSERT_EQ(Wmi().BurstModifications(kV2, kAlpha, u"OnTimeInMilliseconds", 10000), wbem::kOk);
    std::vector<ObjectPtr> batch;
    ASSERT_EQ(s->Next(batch), wbem::kOk);
    EXPECT_FALSE(batch.empty());
    s->Cancel();
    EXPECT_EQ(s->Next(batch), wbem::kCallCancelled);
    EXPECT_TRUE(CountReaches(Wmi(), 0));
}

TEST_F(EventServerTest, ACancelFromAnotherThreadEndsAWaitingNext) {
    auto s = Subscribe();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s->Cancel();
    });
    std::vector<ObjectPtr> batch;
    EXPECT_EQ(s->Next(batch), wbem::kCallCancelled);
    canceller.join();
}

TEST_F(EventServerTest, ARestartEndsEverySubscriptionAndAGoneHostIsUnavailable) {
    auto a = Subscribe();
    auto b = Subscribe();
    ASSERT_TRUE(CountReaches(Wmi(), 2));
    ASSERT_EQ(Wmi().RestartEventService(), wbem::kOk);
    std::vector<ObjectPtr> batch;
    EXPECT_EQ(a->Next(batch), wbem::kShuttingDown);
    EXPECT_EQ(b->Next(batch), wbem::kShuttingDown);
    EXPECT_EQ(b->Next(batch), wbem::kShuttingDown) << "the end is told again, nothing else";
    auto c = Subscribe();
    Sim().Stop();
    const HRESULT end = c->Next(batch);
    EXPECT_TRUE(end == kServerUnavailable || end == wbem::kShuttingDown) << std::hex << end;
}

TEST_F(EventServerTest, DelayedDeliveriesComeLate) {
    ASSERT_EQ(Wmi().DelayEvents(200), wbem::kOk);
    auto s = Subscribe();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Wmi().SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Late")), wbem::kOk);
    std::vector<ObjectPtr> batch;
    ASSERT_EQ(s->Next(batch), wbem::kOk);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// A peer written from the layout of the messages: a Subscribe request (version
// 1, op 9, an empty class table, the namespace and the query as u32-counted
// UTF-16LE), its answer (version 1, lead 0, no classes, hr 0 ...), a restart
// asked on a second connection (op 43), then the pushed end on the first:
// version 1, lead 0x80, no classes, hr 0x80041033, no events.
constexpr char kPythonPeer[] = R"(
import socket, struct, sys
def frame(payload): return struct.pack('<I', len(payload)) + payload
def text(s):
    b = s.encode('utf-16-le')
    return struct.pack('<I', len(b) // 2) + b
def read(sock):
    def exactly(n):
        got = b''
        while len(got) < n:
            chunk = sock.recv(n - len(got))
            if not chunk: raise SystemExit('closed')
            got += chunk
        return got
    (n,) = struct.unpack('<I', exactly(4))
    return exactly(n)
sub = socket.socket(socket.AF_UNIX); sub.connect(sys.argv[1])
sub.sendall(frame(struct.pack('<BBI', 1, 9, 0) + text('root\\virtualization\\v2') +
                  text("SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE TargetInstance ISA 'Msvm_ComputerSystem'")))
answer = read(sub)
version, lead, classes, hr = struct.unpack_from('<BBIi', answer)
assert (version, lead, classes, hr) == (1, 0, 0, 0), (version, lead, classes, hr)
ctl = socket.socket(socket.AF_UNIX); ctl.connect(sys.argv[1])
ctl.sendall(frame(struct.pack('<BBI', 1, 43, 0)))
read(ctl)
end = read(sub)
assert end == struct.pack('<BBIiI', 1, 0x80, 0, -0x7FFBEFCD, 0), end.hex()
print('ok', end='')
)";

TEST_F(EventServerTest, APeerWrittenFromTheLayoutSubscribesAndReadsTheEnd) {
    const std::string script = RootPath() + "/peer.py";
    std::ofstream(script) << kPythonPeer;
    std::string out;
    ASSERT_EQ(korvo::test::RunCommand("python3 '" + script + "' '" + wire::SocketPath(RootPath()) + "'", out), 0)
        << out;
    EXPECT_EQ(out, "ok");
}

TEST(EventProgramTest, ThePollSwitchOfTheProgramSetsTheInterval) {
    korvo::test::ScopedHostRoot root;
    const std::string exe = std::string(KORVO_BUILD_DIR) + "/HostSim/server/hostsim";
    std::vector<std::string> args = {exe, "--root", root.Path(), "--event-poll-ms", "25"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    std::shared_ptr<Connection> c;
    for (int i = 0; i < 3000 && Connection::Open(root.Path(), c) != wbem::kOk; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(c);
    std::shared_ptr<Subscription> s;
    // WITHIN 3600: only the switch makes the change come within the test's time.
    ASSERT_EQ(c->Subscribe(kV2,
                           u"SELECT * FROM __InstanceOperationEvent WITHIN 3600 WHERE TargetInstance ISA "
                           u"'Msvm_ComputerSystem'",
                           s),
              wbem::kOk);
    ASSERT_EQ(c->SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Quick")), wbem::kOk);
    std::vector<ObjectPtr> batch;
    ASSERT_EQ(s->Next(batch), wbem::kOk);
    EXPECT_EQ(TargetName(batch.at(0)), u"Quick");
    // Killed, the host is gone for its subscriptions.
    kill(pid, SIGKILL);
    EXPECT_EQ(s->Next(batch), kServerUnavailable);
    waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace hostsim
