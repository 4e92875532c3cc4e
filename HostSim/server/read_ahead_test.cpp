// How many exchanges a query's results cost, seen from the socket: a relay
// between the client and the host counts the requests that pass it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostSim/client/client.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/protocol/sockets.h"
#include "HostSim/testing/hostsim_fixture.h"

namespace hostsim {
namespace {

using cim::ObjectPtr;
using client::Connection;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr int kItems = 70;  // more than two answers read ahead
constexpr char16_t kAllItems[] = u"SELECT * FROM Sim_Item";
constexpr char16_t kOneMachine[] = u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'HV-HOST01'";

std::string Items() {
    std::string xml =
        "<CIM><DECLARATION><DECLGROUP><VALUE.OBJECT><CLASS NAME=\"Sim_Item\">"
        "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\"><VALUE>true</VALUE>"
        "</QUALIFIER></PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"/></CLASS></VALUE.OBJECT>";
    for (int i = 1; i <= kItems; ++i)
        xml += "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Sim_Item\"><PROPERTY NAME=\"Id\" TYPE=\"uint32\"><VALUE>" +
               std::to_string(i) + "</VALUE></PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>item " +
               std::to_string(i) + "</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>";
    return xml + "</DECLGROUP></DECLARATION></CIM>";
}

// Listens on the socket of a host root of its own and passes every frame on
// to the host's socket and its answer back, counting the requests by operation.
class CountingRelay {
public:
    CountingRelay(std::string target, std::string root) : target_(std::move(target)), root_(std::move(root)) {
        std::string error;
        listen_ = wire::ListenSocket(wire::SocketPath(root_), error);
        EXPECT_GE(listen_, 0) << error;
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~CountingRelay() {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : passes_) t.join();
        for (int fd : open_) ::close(fd);
        ::close(listen_);
    }

    const std::string& Root() const { return root_; }
    int Count(wire::Op op) {
        std::lock_guard<std::mutex> lock(mu_);
        return counts_[op];
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mu_);
        counts_.clear();
    }

private:
    void Accept() {
        for (;;) {
            const int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            const int server = wire::ConnectSocket(target_);
            std::lock_guard<std::mutex> lock(mu_);
            open_.push_back(client);
            open_.push_back(server);
            passes_.emplace_back([this, client, server] { Pass(client, server); });
        }
    }
    void Pass(int client, int server) {
        std::string frame;
        while (wire::ReadFrame(client, frame)) {
            if (frame.size() >= 2) {
                std::lock_guard<std::mutex> lock(mu_);
                ++counts_[static_cast<wire::Op>(frame[1])];  // after the format's version
            }
            if (!wire::WriteFrame(server, frame) || !wire::ReadFrame(server, frame) || !wire::WriteFrame(client, frame))
                break;
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }

    std::string target_;
    std::string root_;
    int listen_ = -1;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> passes_;
    std::map<wire::Op, int> counts_;
};

class ReadAheadTest : public testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kV2, Items(), &error), wbem::kOk) << error;
        relay_ = std::make_unique<CountingRelay>(wire::SocketPath(RootPath()), RootPath() + "/relay");
        ASSERT_EQ(Connection::Open(relay_->Root(), counted_), wbem::kOk);
    }
    void TearDown() override {
        counted_.reset();
        relay_.reset();
        HostSimTest::TearDown();
    }

    // The names of a query's results in the host's own order.
    std::vector<std::u16string> HostOrder(std::u16string_view query) {
        std::shared_ptr<Cursor> cursor;
        std::vector<ObjectPtr> all;
        EXPECT_EQ(Sim().Engine().ExecQuery(kV2, query, cursor), wbem::kOk);
        if (cursor) {
            EXPECT_EQ(Sim().Engine().Next(*cursor, 1000, 0, all), wbem::kFalse);
        }
        return Names(all);
    }
    static std::vector<std::u16string> Names(const std::vector<ObjectPtr>& objects) {
        std::vector<std::u16string> names;
        for (const auto& o : objects) names.push_back(o->Find(u"Name")->AsText());
        return names;
    }

    CountingRelay& Relay() { return *relay_; }
    Connection& Counted() { return *counted_; }

private:
    std::unique_ptr<CountingRelay> relay_;
    std::shared_ptr<Connection> counted_;
};

// A query whose results no script watches costs its one exchange while its
// first objects last, the reads after them go to the host in batches, and
// results read to their end are freed by the host without a release; results
// given up before their end are released.
TEST_F(ReadAheadTest, AQueryCostsOneExchangeUntilItsFirstObjectsRunOut) {
    // Reads one at a time need a read of the host each time the answers ahead run out.
    constexpr int kItemReads = (kItems - 1) / static_cast<int>(wire::kReadAhead);
    struct Case {
        const char* what;
        const char16_t* query;
        std::uint32_t count;     // of each read
        int readsBeforeRelease;  // -1: until the end
        int nextFrames;
        int releaseFrames;
    };
    const Case cases[] = {
        {"a machine's look-up", kOneMachine, 1, -1, 0, 0},
        {"a look-up that finds nothing", u"SELECT * FROM Sim_Item WHERE Id = 999", 1, -1, 0, 0},
        {"every item, one at a time", kAllItems, 1, -1, kItemReads, 0},
        {"every item, in reads larger than the answers ahead", kAllItems, 50, -1, 2, 0},
        {"one item, then given up", kAllItems, 1, 1, 0, 1},
        {"a batch past the first objects, then given up", kAllItems, wire::kReadAhead + 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        Relay().Reset();
        std::vector<ObjectPtr> read;
        {
            std::shared_ptr<client::Enumerator> e;
            ASSERT_EQ(Counted().ExecQuery(kV2, c.query, e), wbem::kOk) << c.what;
            HRESULT hr = wbem::kOk;
            for (int reads = 0; hr == wbem::kOk && reads != c.readsBeforeRelease; ++reads) {
                std::vector<ObjectPtr> batch;
                hr = e->Next(c.count, client::kInfinite, batch);
                EXPECT_LE(batch.size(), c.count) << c.what;
                EXPECT_TRUE(hr == wbem::kOk ? batch.size() == c.count : batch.size() < c.count) << c.what;
                read.insert(read.end(), batch.begin(), batch.end());
            }
            if (c.readsBeforeRelease < 0) {
                EXPECT_EQ(hr, wbem::kFalse) << c.what;
                // Past the end nothing more is asked.
                std::vector<ObjectPtr> none;
                EXPECT_EQ(e->Next(c.count, client::kInfinite, none), wbem::kFalse) << c.what;
                EXPECT_TRUE(none.empty()) << c.what;
            }
        }
        const std::vector<std::u16string> all = HostOrder(c.query);
        if (c.readsBeforeRelease < 0)
            EXPECT_EQ(Names(read), all) << c.what;
        else
            EXPECT_EQ(Names(read), std::vector<std::u16string>(all.begin(), all.begin() + read.size())) << c.what;
        EXPECT_EQ(Relay().Count(wire::Op::ExecQuery), 1) << c.what;
        EXPECT_EQ(Relay().Count(wire::Op::Next), c.nextFrames) << c.what;
        EXPECT_EQ(Relay().Count(wire::Op::CloseCursor), c.releaseFrames) << c.what;
    }
}

// Results that a stall or a fault rule of their reads or their release could
// match when their query ran reach the host with each read and their release,
// as they did before anything was read ahead; a rule that cannot match them
// leaves them read ahead.
TEST_F(ReadAheadTest, ResultsAScriptWatchesSeeEveryReadAndTheirRelease) {
    auto fault = [](Operation operation, const char16_t* className, const char16_t* text = u"") {
        return [=](Connection& c) {
            FaultRule rule;
            rule.operation = operation;
            rule.className = className;
            rule.textContains = text;
            rule.times = 0;  // every matching call, which then runs as it would
            return c.AddFault(rule);
        };
    };
    struct Case {
        const char* what;
        std::function<HRESULT(Connection&)> script;
        bool watched;
    };
    const Case cases[] = {
        {"a stall that never holds",
         [](Connection& c) {
             return c.StallEnumerations({std::u16string(kV2), u"Sim_Item", u"", 1000, 1});
         },
         true},
        {"a fault of reads", fault(Operation::Next, u"Sim_Item"), true},
        {"a fault of any call", fault(Operation::Any, u"Sim_Item"), true},
        {"a fault of the release", fault(Operation::CloseCursor, u"Sim_Item"), true},
        {"a fault of reads of another class", fault(Operation::Next, u"Msvm_ComputerSystem"), false},
        {"a fault of any call with a text, which no read has", fault(Operation::Any, u"Sim_Item", u"Sim"), false},
        {"a fault of the query alone", fault(Operation::ExecQuery, u"Sim_Item"), false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Wmi().ClearScripts(), wbem::kOk);
        ASSERT_EQ(c.script(Wmi()), wbem::kOk) << c.what;
        Relay().Reset();
        {
            std::shared_ptr<client::Enumerator> e;
            ASSERT_EQ(Counted().ExecQuery(kV2, u"SELECT * FROM Sim_Item WHERE Id < 4", e), wbem::kOk) << c.what;
            std::vector<ObjectPtr> batch;
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(e->Next(1, client::kInfinite, batch), wbem::kOk) << c.what;
                ASSERT_EQ(batch.size(), 1u) << c.what;
            }
            EXPECT_EQ(e->Next(1, client::kInfinite, batch), wbem::kFalse) << c.what;
            EXPECT_TRUE(batch.empty()) << c.what;
        }
        EXPECT_EQ(Relay().Count(wire::Op::Next), c.watched ? 4 : 0) << c.what;
        EXPECT_EQ(Relay().Count(wire::Op::CloseCursor), c.watched ? 1 : 0) << c.what;
    }
}

// Objects that came ahead belong to their session: once it was abandoned,
// their reads fail as those of a cursor on the host do.
TEST_F(ReadAheadTest, ObjectsReadAheadGoWithAnAbandonedSession) {
    std::shared_ptr<client::Enumerator> e;
    ASSERT_EQ(Counted().ExecQuery(kV2, kAllItems, e), wbem::kOk);
    Counted().Abort();
    std::vector<ObjectPtr> batch;
    EXPECT_EQ(e->Next(1, client::kInfinite, batch), kCallAbandoned);
    Counted().AfterAbort();
    EXPECT_EQ(e->Next(1, client::kInfinite, batch), kCallAbandoned);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(e->Close(), kCallAbandoned) << "nothing is sent for it";
    std::shared_ptr<client::Enumerator> again;
    ASSERT_EQ(Counted().ExecQuery(kV2, kOneMachine, again), wbem::kOk);
    EXPECT_EQ(again->Next(5, client::kInfinite, batch), wbem::kFalse);
    EXPECT_EQ(batch.size(), 1u);
}

// The host frees results read to their end: they hold none of a connection's
// cursors, which still bound the results it keeps open.
TEST_F(ReadAheadTest, ResultsReadToTheirEndHoldNoCursorOfTheConnection) {
    constexpr int kCursorLimit = 4096;  // of one connection
    std::vector<std::shared_ptr<client::Enumerator>> kept;
    std::vector<ObjectPtr> batch;
    for (int i = 0; i <= kCursorLimit; ++i) {
        std::shared_ptr<client::Enumerator> e;
        ASSERT_EQ(Wmi().ExecQuery(kV2, kOneMachine, e), wbem::kOk) << i;
        ASSERT_EQ(e->Next(2, client::kInfinite, batch), wbem::kFalse) << i;
        kept.push_back(std::move(e));
    }
    int open = 0;
    for (;;) {
        std::shared_ptr<client::Enumerator> e;
        const HRESULT hr = Wmi().ExecQuery(kV2, kAllItems, e);
        if (hr != wbem::kOk) {
            EXPECT_EQ(hr, wbem::kOutOfMemory);
            break;
        }
        kept.push_back(std::move(e));
        if (++open > kCursorLimit) break;
    }
    EXPECT_EQ(open, kCursorLimit);
}

}  // namespace
}  // namespace hostsim
