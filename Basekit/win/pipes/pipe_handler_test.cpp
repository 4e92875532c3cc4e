/*
 * Checks the two ends of a message pipe against each other over real named pipes, with both ends
 * in this process or with one in a child process. A test creates a server instance, opens a client
 * on the same name, lets the server wait for that client and then moves messages or raw byte runs
 * both ways. Bytes come from a pattern that the receiving side can compute again, so content is
 * compared as well as length. Transfers larger than the pipe holds run on a second thread, because
 * such a write ends only while someone reads. Failures are checked through the text and code of
 * the exception and the captured log.
 */
#include "Basekit/win/pipes/pipe_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::ChildProcess;
using korvo::test::ScopedHostRoot;
using win::pipes::CPipeHandler;
using win::pipes::event_ptr;

// Widens char by char, so the name must be plain ASCII. "echo" gives \\.\pipe\echo.
std::u16string PipeName(const std::string& name) { return u"\\\\.\\pipe\\" + std::u16string(name.begin(), name.end()); }

// Test bytes that depend only on length and seed, so a receiver can rebuild what was sent. i * 131
// alone repeats every 256 bytes, which would make all 1024-byte parts alike; i >> 12 adds one per
// 4096 bytes, so lost or swapped stretches show up. With seed 0, byte 0 is 0 and byte 4096 is 1;
// with seed 1, byte 0 is 7.
std::vector<char> Pattern(std::size_t n, unsigned seed) {
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
    return v;
}

// A fresh event that is not set. Being manual-reset, it stays set once set, so a test that sets
// one makes its own instead of using the fixture's.
event_ptr NewStop() { return std::make_shared<win::win_manual_reset_event_t>(false); }

// Runs `fn`, which must raise; returns what() of the exception.
template <class Fn>
std::string Raised(Fn fn, DWORD* code = nullptr) {
    try {
        fn();
    } catch (const exc::win_sys_exc_t& e) {
        if (code) *code = static_cast<DWORD>(e.code());
        return e.what();
    } catch (const std::exception& e) {
        // Only the system exception carries a code. Zero tells the caller that another kind of
        // exception came, so a comparison with a Win32 code fails.
        if (code) *code = 0;
        return e.what();
    }
    // ADD_FAILURE records the failure but does not leave the function; the empty text returned
    // then fails the caller's text checks too.
    ADD_FAILURE() << "nothing was raised";
    return {};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Child: opens the pipe before its server exists, then echoes messages until an empty one.
KORVO_TEST_CHILD(handler_echo) {
    // The retries come every 10 ms, so 20000 allows 2000 of them for the parent to create the
    // pipe.
    auto client = CPipeHandler::Open(PipeName(args.at(0)), 20000);
    auto stop = NewStop();
    std::vector<char> m;
    // An empty message is echoed like the others. The loop ends with 0 only after "end" has been
    // echoed, so the parent can read that echo as the last message. Exit code 3 means an echo
    // could not be written, 2 that the pipe closed before "end" came.
    while (client->ReadMessage(m, stop)) {
        if (!client->WriteMessage(m.data(), m.size())) return 3;
        if (m.size() == 3 && std::string(m.data(), 3) == "end") return 0;
    }
    return 2;
}

// Child: starts a 10 MB message and is killed while it is on its way.
KORVO_TEST_CHILD(handler_long_writer) {
    auto client = CPipeHandler::Open(PipeName(args.at(0)), 20000);
    auto big = Pattern(10 * 1024 * 1024, 3);
    // Nobody reads the whole message, so the write is still under way when the parent kills this
    // process.
    return client->WriteMessage(big.data(), big.size()) ? 0 : 3;
}

// Shared ground of the tests; googletest builds a new object for each test, so no event state
// carries over.
class PipeHandler : public testing::Test {
protected:
    // A server instance of the pipe `name` and a client connected to it.
    void Connect(const std::string& name, std::shared_ptr<CPipeHandler>& server,
                 std::shared_ptr<CPipeHandler>& client) {
        // The order matters: Open with a time-out of 0 makes no retries, so the instance must
        // exist first. A client may connect before the server waits for it, and WaitForClient then
        // finds it already there.
        server = CPipeHandler::Create(PipeName(name));
        client = CPipeHandler::Open(PipeName(name), 0);
        server->WaitForClient(stop, 1000);
    }

    ScopedHostRoot root;
    // No test sets this event. It goes to operations that need a stop event but are meant to run
    // to their own end.
    event_ptr stop = NewStop();
};

TEST_F(PipeHandler, TwoProcessesExchangeMessagesWithExactBoundaries) {
    ChildProcess child("handler_echo", {"echo"});
    // The pause only makes it likely that the child meets a missing pipe. If the child starts
    // later the test still holds, as both sides wait up to 20 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the client is already trying
    auto server = CPipeHandler::Create(PipeName("echo"));
    server->WaitForClient(stop, 20000);

    // An empty message, exactly one 1024-byte part, one byte more than a part, a very long
    // message, and a short one after it that would show leftovers of the long one.
    const std::vector<std::size_t> sizes = {0, 1024, 1025, 10 * 1024 * 1024, 1};
    // Writing needs its own thread. The child echoes each message before it reads the next, so if
    // this thread wrote everything first, the child would block on its 10 MB echo with nobody
    // reading, and both sides would stall.
    std::thread writer([&] {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto m = Pattern(sizes[i], static_cast<unsigned>(i));
            EXPECT_TRUE(server->WriteMessage(m.data(), m.size()));
        }
        EXPECT_TRUE(server->WriteMessage("end", 3));
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        // The old byte must vanish: for the message of size 0 a vector left untouched would have
        // size 1.
        std::vector<char> got{'x'};
        ASSERT_TRUE(server->ReadMessage(got, stop));
        EXPECT_EQ(got.size(), sizes[i]);
        EXPECT_TRUE(got == Pattern(sizes[i], static_cast<unsigned>(i)));
    }
    std::vector<char> end;
    ASSERT_TRUE(server->ReadMessage(end, stop));
    writer.join();
    // Waiting for the exit also makes sure the child's end is closed, so the next read meets a
    // closed pipe instead of waiting for data.
    EXPECT_EQ(child.Wait(), 0);
    // The writer closed its end: false, and nothing in the vector.
    std::vector<char> none{'x'};
    EXPECT_FALSE(server->ReadMessage(none, stop));
    EXPECT_TRUE(none.empty());
    // Writing to an end whose reader left is no failure either.
    EXPECT_FALSE(server->WriteMessage("late", 4));
}

TEST_F(PipeHandler, PeerDyingMidMessageLeavesThePartsReceived) {
    auto server = CPipeHandler::Create(PipeName("dies"));
    ChildProcess child("handler_long_writer", {"dies"});
    server->WaitForClient(stop, 20000);
    // The message has started to arrive; its writer dies before it is through.
    char start[1000];
    // Returns once 1000 bytes are here, which proves the child is inside its write. The rest of
    // the same message stays in the pipe for ReadMessage below.
    ASSERT_TRUE(server->Read(start, sizeof start, stop));
    child.Kill();
    // The process must be gone before the next read; while it lived, reading would let more of the
    // message through, perhaps all of it.
    child.Wait();
    std::vector<char> got;
    EXPECT_FALSE(server->ReadMessage(got, stop));
    EXPECT_FALSE(got.empty()) << "what came after the first bytes is kept";
    EXPECT_LT(got.size(), 10u * 1024 * 1024);
    auto whole = Pattern(10 * 1024 * 1024, 3);
    EXPECT_TRUE(std::equal(start, start + sizeof start, whole.begin()));
    // The exact read took the first 1000 bytes, so got[0] must equal whole[1000].
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + sizeof start));
}

TEST_F(PipeHandler, OpeningFailures) {
    struct Case {
        const char* what;
        std::uint64_t timeoutMs;
        bool busy;  // an instance exists and is taken
        DWORD code;
        const char* text;  // besides the trace entry "Failed to open pipe '...'."
    };
    // A time-out of 30 gives 30 / 10 = 3 retries, and a pipe still missing after them reports
    // "file not found", not a time-out. Only an existing pipe whose instances are all taken ends
    // with the time-out code and text.
    const std::vector<Case> cases = {
        {"missing pipe, no retries", 0, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"missing pipe, a few retries", 30, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"busy pipe that stays busy", 40, true, ERROR_SEM_TIMEOUT, "Timed out to open pipe. Timeout: '40'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string name = PipeName("open");
        std::shared_ptr<CPipeHandler> server, first;
        if (c.busy) {
            server = CPipeHandler::Create(name);
            // Takes the only instance. Both pointers are declared outside this block so that the
            // instance stays taken while the next Open tries.
            first = CPipeHandler::Open(name, 0);
        }
        DWORD code = 0;
        std::string what = Raised([&] { CPipeHandler::Open(name, c.timeoutMs); }, &code);
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(Contains(what, "Failed to open pipe '\\\\.\\pipe\\open'.")) << what;
        if (c.text) {
            EXPECT_TRUE(Contains(what, c.text)) << what;
        }
    }
}

TEST_F(PipeHandler, OpenWaitsForABusyPipeToFreeUp) {
    const std::u16string name = PipeName("busy");
    auto one = CPipeHandler::Create(name);
    auto taken = CPipeHandler::Open(name, 0);
    std::shared_ptr<CPipeHandler> waiting;
    std::thread opener([&] { waiting = CPipeHandler::Open(name, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first instance stays taken by the other client, so the waiting one can only land on this
    // new instance.
    auto two = CPipeHandler::Create(name);
    // The join also makes it correct to read the pointer that the thread assigned.
    opener.join();
    ASSERT_TRUE(waiting);
    two->WaitForClient(stop, 20000);
    ASSERT_TRUE(waiting->WriteMessage("hi", 2));
    std::vector<char> m;
    ASSERT_TRUE(two->ReadMessage(m, stop));
    EXPECT_EQ(std::string(m.begin(), m.end()), "hi");
}

TEST_F(PipeHandler, WaitForClient) {
    const std::u16string name = PipeName("wait");
    auto server = CPipeHandler::Create(name);
    // A client that came before the wait: it returns at once.
    auto client = CPipeHandler::Open(name, 0);
    // With a time-out of 0, any real waiting would raise; passing shows that the client was found
    // at once.
    server->WaitForClient(stop, 0);

    // Messages written by the server arrive one by one at the client.
    ASSERT_TRUE(server->WriteMessage("first", 5));
    // Both messages lie in the pipe before the first read, so reads that ignored boundaries would
    // return "firstsecond".
    ASSERT_TRUE(server->WriteMessage("second", 6));
    std::vector<char> m;
    ASSERT_TRUE(client->ReadMessage(m, stop));
    EXPECT_EQ(std::string(m.begin(), m.end()), "first");
    ASSERT_TRUE(client->ReadMessage(m, stop));
    EXPECT_EQ(std::string(m.begin(), m.end()), "second");

    // A stop event, and a time-out, end the wait with the same failure; no connect stays behind.
    auto other = CPipeHandler::Create(name);
    auto set = NewStop();
    set->set();
    // Each pair leaves one way out: the set event comes with a 21-day limit, the unset one with 20
    // ms. The 21 days are 1814400000 ms, below the signed 32-bit maximum of 2147483647, so the
    // cast below keeps the value.
    for (auto [ev, ms] : {std::pair{set, win::pipes::kNoDeadlineMs}, std::pair{stop, std::uint32_t{20}}}) {
        // The init captures copy the values, since a structured binding cannot be captured
        // directly before C++20.
        std::string what = Raised([&, ev = ev, ms = ms] { other->WaitForClient(ev, static_cast<std::int32_t>(ms)); });
        EXPECT_TRUE(Contains(what, "Timed out until client to connect.")) << what;
        EXPECT_TRUE(Contains(what, "Failed to wait for client connection. Pipe: '\\\\.\\pipe\\wait'.")) << what;
    }
    // The first instance is taken, so this client can only reach the one whose waits have just
    // failed, and without retries it must be free now.
    auto late = CPipeHandler::Open(name, 0);
    other->WaitForClient(stop, 20000);
    ASSERT_TRUE(late->WriteMessage("x", 1));
    ASSERT_TRUE(other->ReadMessage(m, stop));
    EXPECT_EQ(m.size(), 1u);

    // A client that came, wrote and left before the wait: the wait returns, its message is
    // read, then its end is gone.
    HANDLE third = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                    1024, 1024, 0, nullptr);
    ASSERT_NE(third, INVALID_HANDLE_VALUE);
    // Both earlier instances have clients, so this open lands on the third. It is opened without
    // the overlapped flag, so the write below is complete when it returns.
    HANDLE gone = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(gone, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(gone, "bye", 3, &written, nullptr));
    CloseHandle(gone);
    OVERLAPPED probe{};
    DWORD code = 0;
    // While the client still counts as connected, ConnectNamedPipe fails with another code; once
    // its close has arrived it fails with ERROR_NO_DATA. That is the state ConnectServerPipe must
    // accept, so the test waits for it, at most 1000 rounds of about 2 ms.
    for (int i = 0; i < 1000 && code != ERROR_NO_DATA; ++i) {  // the close travels to the server's end
        ConnectNamedPipe(third, &probe);
        code = GetLastError();
        if (code != ERROR_NO_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(code, ERROR_NO_DATA);
    // The function takes two stop events; with just one at hand, it fills both places.
    win::pipes::ConnectServerPipe(third, stop, stop, 20000);
    ASSERT_TRUE(win::pipes::ReadPipeMessage(third, m, stop, stop));
    EXPECT_EQ(std::string(m.begin(), m.end()), "bye");
    EXPECT_FALSE(win::pipes::ReadPipeMessage(third, m, stop, stop));
    CloseHandle(third);
}

TEST_F(PipeHandler, StopEventEndsBlockedReadsWithFalse) {
    std::shared_ptr<CPipeHandler> server, client;
    Connect("stop", server, client);

    struct Case {
        const char* what;
        std::function<bool(CPipeHandler&, const event_ptr&)> op;
    };
    const std::vector<Case> cases = {
        {"message read",
         [](CPipeHandler& h, const event_ptr& s) {
             std::vector<char> m;
             return h.ReadMessage(m, s);
         }},
        {"exact read",
         [](CPipeHandler& h, const event_ptr& s) {
             char b[16];
             return h.Read(b, sizeof b, s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new event per case: the previous one stays set and would end this read before it
        // blocked.
        auto s = NewStop();
        // -1 means the operation is still running, 0 that it returned false, 1 that it returned
        // true.
        std::atomic<int> result{-1};
        std::thread t([&] { result = c.op(*client, s) ? 1 : 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(result.load(), -1) << "nothing was written yet";
        s->set();
        t.join();
        EXPECT_EQ(result.load(), 0);
    }
    // Nothing was left pending: the next message arrives whole.
    ASSERT_TRUE(server->WriteMessage("after", 5));
    std::vector<char> m;
    ASSERT_TRUE(client->ReadMessage(m, stop));
    EXPECT_EQ(std::string(m.begin(), m.end()), "after");
}

// The read and the write of an end without a stop event: bounded by their
// limits only; one that passed it leaves nothing pending, so the next message
// arrives whole.
TEST_F(PipeHandler, TransfersWithinALimitEndWithTheirMessageTheirLimitOrThePeer) {
    const std::u16string name = PipeName("within");
    auto server = CPipeHandler::Create(name);
    auto client = CPipeHandler::Open(name, 0);
    server->WaitForClient(stop, 1000);
    std::vector<char> m;

    // Must exist before the failing read, whose trace line it is to collect.
    logging::scoped_log_capture_t capture;
    // The cast to void is needed because the result is [[nodiscard]]; here only the exception
    // matters.
    const std::string what = Raised([&] { static_cast<void>(client->ReadMessageWithin(m, 30)); });
    EXPECT_TRUE(Contains(what, "Timeout has been reached")) << what;
    EXPECT_TRUE(Contains(what, "Failed to receive data from pipe '\\\\.\\pipe\\within'.")) << what;
    EXPECT_TRUE(Contains(capture.text(), "Reading data from pipe '\\\\.\\pipe\\within'. Failed.")) << capture.text();

    // Several parts of 1024 bytes, with and without a limit.
    const auto message = Pattern(3000, 6);
    for (std::uint32_t limit : {60000u, static_cast<std::uint32_t>(INFINITE)}) {
        SCOPED_TRACE(limit);
        std::thread writer([&] { EXPECT_TRUE(server->WriteMessage(message.data(), message.size())); });
        ASSERT_TRUE(client->ReadMessageWithin(m, limit));
        writer.join();
        EXPECT_EQ(m, message);
    }

    // More than the pipe keeps in flight: the write waits for the reader, or ends at its limit.
    const auto big = Pattern(3 * 1024 * 1024, 7);
    // Nobody reads yet, so this 3 MB write cannot finish within 30 ms.
    const std::string late = Raised([&] { static_cast<void>(server->WriteMessageWithin(big.data(), big.size(), 30)); });
    EXPECT_TRUE(Contains(late, "Timeout has been reached")) << late;
    EXPECT_TRUE(Contains(late, "Failed to write data into pipe '\\\\.\\pipe\\within'.")) << late;
    // If a piece of the cancelled write had stayed in the pipe, it would come first and the
    // comparison would fail. The checks in the thread are EXPECTs, as an ASSERT would only leave
    // the lambda.
    std::thread reader([&] {
        std::vector<char> got;
        EXPECT_TRUE(client->ReadMessageWithin(got, 60000));
        EXPECT_TRUE(got == big) << "the cancelled write left a part behind";
    });
    EXPECT_TRUE(server->WriteMessageWithin(big.data(), big.size(), 60000));
    reader.join();

    // The close may come before or during the read below; both must give false.
    std::thread closer([&] { server.reset(); });
    EXPECT_FALSE(client->ReadMessageWithin(m, 60000));
    closer.join();
}

TEST_F(PipeHandler, ALongMessageIsReadIntoOneBufferOfItsSize) {
    std::shared_ptr<CPipeHandler> server, client;
    Connect("sized", server, client);
    // Each reads one message; its bytes, and the room its buffer took.
    struct Reader {
        const char* what;
        std::function<bool(std::vector<char>&, std::size_t&)> read;
    };
    // Generic, to serve both the vector and the string. The capacity is taken from the reader's
    // own buffer, because the copy in `out` has an allocation of its own.
    const auto into = [](const auto& buffer, std::vector<char>& out, std::size_t& room) {
        out.assign(buffer.begin(), buffer.end());
        room = buffer.capacity();
    };
    const Reader readers[] = {
        {"a read that watches stop events",
         [&](std::vector<char>& out, std::size_t& room) {
             // Each read starts with a new buffer; one kept from a longer message would already
             // have the room and hide any growth.
             std::vector<char> buffer;
             const bool read = client->ReadMessage(buffer, stop);
             into(buffer, out, room);
             return read;
         }},
        {"a read within a limit",
         [&](std::vector<char>& out, std::size_t& room) {
             std::vector<char> buffer;
             const bool read = client->ReadMessageWithin(buffer, 60000);
             into(buffer, out, room);
             return read;
         }},
        {"a read into a text within a limit",
         [&](std::vector<char>& out, std::size_t& room) {
             std::string buffer;
             const bool read = client->ReadMessageWithin(buffer, 60000);
             into(buffer, out, room);
             return read;
         }},
    };
    // Past the first part the pipe tells what is left, and the buffer takes that room once.
    for (const Reader& r : readers)
        for (std::size_t size : {std::size_t{3000}, std::size_t{3 * 1024 * 1024 + 7}, std::size_t{10 * 1024 * 1024}}) {
            SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(size) + " bytes");
            const auto message = Pattern(size, 8);
            std::thread writer([&] { EXPECT_TRUE(server->WriteMessage(message.data(), message.size())); });
            std::vector<char> got;
            std::size_t room = 0;
            // EXPECT lets the code go on to the join; returning here would destroy a joinable
            // thread, which ends the program.
            EXPECT_TRUE(r.read(got, room));
            writer.join();
            EXPECT_TRUE(got == message);
            // Capacity shows how the room was obtained, which size cannot. Of 3000 bytes, 1976 are
            // left after the first 1024, and one request for exactly that much gives a capacity of
            // 3000.
            EXPECT_EQ(room, size) << "the buffer grew part by part";
        }
}

TEST_F(PipeHandler, ExactTransfersIgnoreMessageBoundaries) {
    const std::u16string name = PipeName("exact");
    auto server = CPipeHandler::Create(name);
    auto client = CPipeHandler::Open(name, 0);
    server->WaitForClient(stop, 1000);

    char none = 0;
    // Zero bytes succeed at once, although nothing has been written that a read could wait for.
    EXPECT_TRUE(client->Read(&none, 0, stop));

    ASSERT_TRUE(server->WriteMessage("abcdef", 6));
    ASSERT_TRUE(server->WriteMessage("ghij", 4));
    char ten[10];
    // The first message ends after 6 bytes; the read goes on into the second for the other 4.
    ASSERT_TRUE(client->Read(ten, 10, stop));
    EXPECT_EQ(std::string(ten, 10), "abcdefghij");

    // A long message read in exact parts, and an exact write read as messages.
    auto big = Pattern(300000, 1);
    ASSERT_TRUE(server->WriteMessage(big.data(), big.size()));
    std::vector<char> got(big.size());
    ASSERT_TRUE(client->Read(got.data(), 1000, stop));
    // Goes on inside the same message: 1000 bytes are gone, 299000 remain.
    ASSERT_TRUE(client->Read(got.data() + 1000, got.size() - 1000, stop));
    EXPECT_TRUE(got == big);
    std::thread w([&] { EXPECT_TRUE(client->Write(big.data(), big.size(), stop)); });
    std::vector<char> all, m;
    // Counts bytes, not messages, so the test does not depend on how the exact write is split up.
    while (all.size() < big.size()) {
        ASSERT_TRUE(server->ReadMessage(m, stop));
        all.insert(all.end(), m.begin(), m.end());
    }
    w.join();
    EXPECT_TRUE(all == big);

    // A count beyond 32 bits is refused before any I/O.
    std::string what = Raised([&] { static_cast<void>(client->Write(&none, std::size_t{1} << 33, stop)); });
    EXPECT_TRUE(Contains(what, "Unable to cast value from [unsigned __int64] to [unsigned int]. Value: [8589934592]"))
        << what;
    EXPECT_TRUE(Contains(what, "Failed to write data into pipe '\\\\.\\pipe\\exact'.")) << what;

    // The other end gone: false.
    server.reset();
    EXPECT_FALSE(client->Read(ten, 10, stop));
    EXPECT_FALSE(client->Write("x", 1, stop));
}

TEST_F(PipeHandler, WaitSet) {
    auto first = NewStop();
    auto second = NewStop();
    {
        win::pipes::CIoWaitSet set(first, second);
        auto t0 = std::chrono::steady_clock::now();
        std::string what = Raised([&] { set.Wait(0); });
        EXPECT_EQ(what, "Timeout has been reached");
        EXPECT_EQ(Raised([&] { set.Wait(15); }), "Timeout has been reached");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
        // Stands in for a finished operation: the event in the record is the one Wait reports as
        // true.
        SetEvent(set.Overlapped()->hEvent);
        EXPECT_TRUE(set.Wait(1000));
    }
    // Each stop event has to end the wait by itself. It is reset after its turn, or the first
    // would still be set and answer for the second.
    for (auto* ev : {&first, &second}) {
        win::pipes::CIoWaitSet set(first, second);
        (*ev)->set();
        EXPECT_FALSE(set.Wait(1000));
        (*ev)->reset();
    }
    EXPECT_EQ(win::pipes::RemainingMs(win::pipes::SteadyNowNs(), 0), 0u);
    // 5000 ms have passed of 3000; the result must stop at 0 instead of wrapping round to a huge
    // unsigned number.
    EXPECT_EQ(win::pipes::RemainingMs(win::pipes::SteadyNowNs() - 5'000'000'000, 3000), 0u);
    // 1000 ms have passed of 3000, so at most 2000 are left. The lower bound of 1000 leaves almost
    // a second for a slow machine.
    std::uint32_t left = win::pipes::RemainingMs(win::pipes::SteadyNowNs() - 1'000'000'000, 3000);
    EXPECT_LE(left, 2000u);
    EXPECT_GT(left, 1000u);
}

TEST_F(PipeHandler, HandlerWithoutAHandle) {
    CPipeHandler h(PipeName("none"), nullptr);
    logging::scoped_log_capture_t capture;
    h.Disconnect();  // nothing, not even a line
    EXPECT_EQ(capture.text(), "");
    std::vector<char> m;
    EXPECT_TRUE(
        Contains(Raised([&] { static_cast<void>(h.ReadMessage(m, stop)); }), "pipe reader is not initialized."));
    EXPECT_TRUE(Contains(Raised([&] { h.Flush(); }), "pipe reader is not initialized."));
    // Here a handle object exists but holds no handle. That passes the handler's own check and
    // fails in the handle object, hence the different text.
    CPipeHandler closed(PipeName("none"), std::make_shared<win::win_handle_t>());
    EXPECT_TRUE(Contains(Raised([&] { closed.Flush(); }), "Handle object is not initialized."));
}

TEST_F(PipeHandler, FailedReadLogsItsTraceAndRethrows) {
    const std::u16string name = PipeName("fail");
    auto server = CPipeHandler::Create(name);
    auto client = CPipeHandler::Open(name, 0);
    server->WaitForClient(stop, 1000);
    // The client's handle stays open but its connection is cut. Unlike a server end that was
    // closed, which ends reads with false in the tests above, this makes the read raise.
    server->Disconnect();  // the client's reads now fail with "not connected"
    logging::scoped_log_capture_t capture;
    std::vector<char> m;
    DWORD code = 0;
    std::string what = Raised([&] { static_cast<void>(client->ReadMessage(m, stop)); }, &code);
    EXPECT_EQ(code, ERROR_PIPE_NOT_CONNECTED);
    // The exception text holds both layers: the failed read itself and, around it, the pipe's
    // name.
    EXPECT_TRUE(Contains(what, "Failed to read data from pipe.")) << what;
    EXPECT_TRUE(Contains(what, "Failed to receive data from pipe '\\\\.\\pipe\\fail'.")) << what;
    EXPECT_TRUE(Contains(capture.text(), "Reading data from pipe '\\\\.\\pipe\\fail'. Failed.")) << capture.text();
}

TEST_F(PipeHandler, FlushAndCancel) {
    const std::u16string name = PipeName("flush");
    auto server = CPipeHandler::Create(name);
    auto client = CPipeHandler::Open(name, 0);
    server->WaitForClient(stop, 1000);
    server->CancelIo();  // nothing pending: no failure
    server->Flush();     // nothing written: returns at once

    // Stays unread on purpose, so that the flush below has something to wait for.
    ASSERT_TRUE(server->WriteMessage("unread", 6));
    std::atomic<bool> flushed{false};
    std::thread f([&] {
        server->Flush();  // ends without error when cancelled
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(flushed);
    // CancelIo reaches only operations already pending, so a single call could come too early and
    // leave the flush waiting for good; it is repeated until the flag shows the end.
    while (!flushed) {  // the flush may not have started yet
        server->CancelIo();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.join();
    EXPECT_TRUE(flushed);

    // The cancel ended the flush, not the message: "unread" is still in the pipe, so this flush
    // ends when the client reads it. If the read comes first, the flush has nothing to wait for,
    // and both orders pass.
    std::thread g([&] { server->Flush(); });
    std::vector<char> m;
    ASSERT_TRUE(client->ReadMessage(m, stop));
    g.join();  // the reader took everything
}

}  // namespace
