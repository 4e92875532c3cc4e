#include "Pal/pipes/namedpipe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/fileapi.h"
#include "Pal/sync/synchapi.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::ChildProcess;
using korvo::test::ScopedHostRoot;

constexpr DWORD kMessageServer = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

std::u16string PipePath(const std::string& name) { return u"\\\\.\\pipe\\" + std::u16string(name.begin(), name.end()); }

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
    return s;
}

HANDLE Server(const std::u16string& path, DWORD openFlags = FILE_FLAG_OVERLAPPED, DWORD mode = kMessageServer,
              DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
    return CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | openFlags, mode, maxInstances, 1024, 1024, 0, nullptr);
}

HANDLE Client(const std::u16string& path, DWORD flags = 0, bool messageMode = true) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE && messageMode) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) ADD_FAILURE() << "read mode: " << GetLastError();
    }
    return h;
}

// Opens the client end, waiting for the server to create its instance.
HANDLE ClientWhenReady(const std::u16string& path) {
    for (;;) {
        HANDLE h = Client(path);
        if (h != INVALID_HANDLE_VALUE) return h;
        DWORD e = GetLastError();
        if (e == ERROR_PIPE_BUSY)
            WaitNamedPipeW(path.c_str(), 100);
        else if (e == ERROR_FILE_NOT_FOUND)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else
            return INVALID_HANDLE_VALUE;
    }
}

bool WriteMsg(HANDLE h, const std::string& m) {
    DWORD written = 0;
    BOOL ok = WriteFile(h, m.data(), static_cast<DWORD>(m.size()), &written, nullptr);
    return ok && written == m.size();
}

// One whole message read in 1024-byte parts; false with the last error at the end of the pipe.
bool ReadMsg(HANDLE h, std::string& out, int* parts = nullptr) {
    out.clear();
    char buf[1024];
    if (parts) *parts = 0;
    for (;;) {
        DWORD got = 0;
        BOOL ok = ReadFile(h, buf, sizeof buf, &got, nullptr);
        DWORD e = ok ? 0 : GetLastError();
        if (!ok && e != ERROR_MORE_DATA) return false;
        out.append(buf, got);
        if (parts) ++*parts;
        if (ok) return true;
    }
}

void ConnectOrDie(HANDLE server) {
    BOOL ok = ConnectNamedPipe(server, nullptr);
    ASSERT_TRUE(ok || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
}

// Child: opens the pipe (retrying until the server exists) and echoes every message until "bye".
KORVO_TEST_CHILD(pipe_echo) {
    std::u16string path = PipePath(args.at(0));
    HANDLE h = ClientWhenReady(path);
    if (h == INVALID_HANDLE_VALUE) return 2;
    std::string m;
    while (ReadMsg(h, m)) {
        if (!WriteMsg(h, m)) return 3;
        if (m == "bye") break;
    }
    CloseHandle(h);
    return 0;
}

// Child: connects, then writes one message far larger than the pipe keeps in flight; it is killed while writing.
KORVO_TEST_CHILD(pipe_long_writer) {
    HANDLE h = ClientWhenReady(PipePath(args.at(0)));
    if (h == INVALID_HANDLE_VALUE) return 2;
    std::string big = Pattern(10 * 1024 * 1024, 5);
    WriteMsg(h, big);
    return 0;
}

class NamedPipe : public testing::Test {
protected:
    // A server instance of the pipe of `name` and an overlapped client end connected to it.
    void OverlappedEnds(const std::string& name, HANDLE& server, HANDLE& client) {
        const std::u16string path = PipePath(name);
        server = Server(path);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        client = Client(path, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
    }

    ScopedHostRoot root;
};

TEST_F(NamedPipe, TwoProcessesKeepMessageBoundariesAndTheClientMayComeFirst) {
    // The child starts before the pipe exists and retries until it does.
    ChildProcess child("pipe_echo", {"echo"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    HANDLE s = Server(PipePath("echo"), 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    ConnectOrDie(s);

    struct Case {
        std::size_t size;
        int parts;  // 1024-byte reads it takes
    };
    const std::vector<Case> cases = {{0, 1}, {1024, 1}, {1025, 2}, {10 * 1024 * 1024, 10240}, {1, 1}};
    std::thread writer([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(WriteMsg(s, Pattern(cases[i].size, i)));
        ASSERT_TRUE(WriteMsg(s, "bye"));
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].size);
        std::string got;
        int parts = 0;
        ASSERT_TRUE(ReadMsg(s, got, &parts)) << GetLastError();
        EXPECT_EQ(got.size(), cases[i].size);
        EXPECT_TRUE(got == Pattern(cases[i].size, i));
        EXPECT_EQ(parts, cases[i].parts);
    }
    std::string bye;
    ASSERT_TRUE(ReadMsg(s, bye));
    EXPECT_EQ(bye, "bye");
    writer.join();
    EXPECT_EQ(child.Wait(), 0);
    // The client closed: the end of the pipe.
    std::string none;
    EXPECT_FALSE(ReadMsg(s, none));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(s);
}

TEST_F(NamedPipe, PeerDyingMidMessageGivesWhatArrivedThenBrokenPipe) {
    HANDLE s = Server(PipePath("dies"), 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    ChildProcess child("pipe_long_writer", {"dies"});
    ConnectOrDie(s);
    char buf[1024];
    DWORD got = 0;
    ASSERT_FALSE(ReadFile(s, buf, sizeof buf, &got, nullptr));
    ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::string received(buf, got);
    child.Kill();
    child.Wait();
    DWORD e = 0;
    for (;;) {
        if (ReadFile(s, buf, sizeof buf, &got, nullptr)) {
            ADD_FAILURE() << "the message cannot be complete";
            break;
        }
        e = GetLastError();
        if (e != ERROR_MORE_DATA) break;
        received.append(buf, got);
    }
    EXPECT_EQ(e, ERROR_BROKEN_PIPE);
    EXPECT_LT(received.size(), 10u * 1024 * 1024);
    EXPECT_TRUE(received == Pattern(10 * 1024 * 1024, 5).substr(0, received.size()));
    CloseHandle(s);
}

TEST_F(NamedPipe, OpeningReportsMissingAndBusyPipes) {
    const std::u16string path = PipePath("Busy.Pipe");
    HANDLE c = Client(path);
    EXPECT_EQ(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(WaitNamedPipeW(path.c_str(), 20));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE s1 = Server(path);
    ASSERT_NE(s1, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitNamedPipeW(path.c_str(), 20));
    // Names do not depend on case.
    HANDLE c1 = Client(PipePath("bUSY.pIPE"));
    ASSERT_NE(c1, INVALID_HANDLE_VALUE);

    // The only instance is taken.
    EXPECT_EQ(Client(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeW(path.c_str(), 30));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

    // A second instance of the name frees the way; a waiter sees it come.
    std::atomic<bool> waited{false};
    std::thread waiter([&] { waited = WaitNamedPipeW(path.c_str(), NMPWAIT_WAIT_FOREVER); });
    HANDLE s2 = Server(path);
    ASSERT_NE(s2, INVALID_HANDLE_VALUE);
    waiter.join();
    EXPECT_TRUE(waited);
    HANDLE c2 = Client(path);
    ASSERT_NE(c2, INVALID_HANDLE_VALUE);

    // Each client talks to its own instance.
    ASSERT_TRUE(WriteMsg(c1, "to one"));
    ASSERT_TRUE(WriteMsg(c2, "to two"));
    std::string a, b;
    ASSERT_TRUE(ReadMsg(s1, a));
    ASSERT_TRUE(ReadMsg(s2, b));
    EXPECT_EQ(a, "to one");
    EXPECT_EQ(b, "to two");

    for (HANDLE h : {c1, c2, s1, s2}) CloseHandle(h);
    // Closed instances are gone with their handles.
    EXPECT_EQ(Client(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipe, CreationChecks) {
    struct Case {
        const char16_t* name;
        DWORD openMode;
        DWORD pipeMode;
        DWORD maxInstances;
        DWORD error;
    };
    const std::u16string taken = PipePath("taken");
    HANDLE first = Server(taken, 0, kMessageServer, 2);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Server(taken, 0, kMessageServer, 2);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    const std::vector<Case> cases = {
        {u"\\\\.\\pipe\\", PIPE_ACCESS_DUPLEX, kMessageServer, 1, ERROR_INVALID_NAME},
        {u"C:\\temp\\x", PIPE_ACCESS_DUPLEX, kMessageServer, 1, ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\p", 0, kMessageServer, 1, ERROR_INVALID_PARAMETER},
        {u"\\\\.\\pipe\\p", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_PARAMETER},
        {u"\\\\.\\pipe\\p", PIPE_ACCESS_DUPLEX, kMessageServer, 0, ERROR_INVALID_PARAMETER},
        {u"\\\\.\\pipe\\p", PIPE_ACCESS_DUPLEX, kMessageServer, 256, ERROR_INVALID_PARAMETER},
        {taken.c_str(), PIPE_ACCESS_DUPLEX, kMessageServer, 2, ERROR_PIPE_BUSY},
        {taken.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageServer, 5, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        HANDLE h = CreateNamedPipeW(c.name, c.openMode, c.pipeMode, c.maxInstances, 1024, 1024, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    CloseHandle(second);
    HANDLE third = Server(taken, 0, kMessageServer, 2);
    EXPECT_NE(third, INVALID_HANDLE_VALUE) << "a closed instance no longer counts";
    CloseHandle(third);
    CloseHandle(first);
}

TEST_F(NamedPipe, ConnectReportsClientsThatCameBeforeOrLeftAgain) {
    const std::u16string path = PipePath("connect");
    HANDLE s = Server(path);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);

    // Overlapped wait for a client: pending until one opens.
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    EXPECT_FALSE(ConnectNamedPipe(s, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "the event is reset when the wait starts";
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(s, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    HANDLE c = Client(path);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(s, &ov, &bytes, TRUE));
    EXPECT_FALSE(ConnectNamedPipe(s, &ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

    // Disconnected, the instance takes a new client only after ConnectNamedPipe.
    ASSERT_TRUE(DisconnectNamedPipe(s));
    EXPECT_EQ(Client(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(ConnectNamedPipe(s, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    HANDLE c2 = Client(path);
    ASSERT_NE(c2, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetOverlappedResult(s, &ov, &bytes, TRUE));

    // A client that came and went before the server looked.
    CloseHandle(c2);
    ASSERT_TRUE(DisconnectNamedPipe(s));
    EXPECT_FALSE(ConnectNamedPipe(s, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    HANDLE c3 = Client(path);
    ASSERT_NE(c3, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetOverlappedResult(s, &ov, &bytes, TRUE));
    CloseHandle(c3);
    DWORD e = 0;
    for (int i = 0; i < 1000 && e != ERROR_NO_DATA; ++i) {  // the close travels to the server's end
        ConnectNamedPipe(s, &ov);
        e = GetLastError();
        if (e != ERROR_NO_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(e, ERROR_NO_DATA);

    // A wait cancelled leaves nothing pending.
    ASSERT_TRUE(DisconnectNamedPipe(s));
    EXPECT_FALSE(ConnectNamedPipe(s, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(s, &ov));
    EXPECT_FALSE(GetOverlappedResult(s, &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(s, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    CloseHandle(c);
    CloseHandle(s);
    CloseHandle(ev);
}

TEST_F(NamedPipe, PeerGoneCodes) {
    const std::u16string path = PipePath("gone");
    struct Step {
        const char* what;
        bool serverLeaves;  // else the client leaves
        bool byDisconnect;  // the server disconnects instead of closing
        DWORD readError;    // of the one that stays, once the unread message is taken
        DWORD writeError;
        bool unreadKept;  // the message written before is still readable
    };
    const std::vector<Step> steps = {
        {"client closes", false, false, ERROR_BROKEN_PIPE, ERROR_NO_DATA, true},
        {"server closes", true, false, ERROR_BROKEN_PIPE, ERROR_NO_DATA, true},
        {"server disconnects", true, true, ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED, false},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        HANDLE s = Server(path, 0);
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        HANDLE c = Client(path);
        ASSERT_NE(c, INVALID_HANDLE_VALUE);
        HANDLE leaving = st.serverLeaves ? s : c;
        HANDLE staying = st.serverLeaves ? c : s;
        ASSERT_TRUE(WriteMsg(leaving, "last words"));
        if (st.byDisconnect)
            ASSERT_TRUE(DisconnectNamedPipe(leaving));
        else
            CloseHandle(leaving);
        // The leave is final when the call returns: a write straight after it fails.
        EXPECT_FALSE(WriteMsg(staying, "too late"));
        EXPECT_EQ(GetLastError(), st.writeError);
        std::string m;
        DWORD total = 0, left = 0;
        if (st.unreadKept) {
            // What the leaving end wrote is still there to look at.
            EXPECT_TRUE(PeekNamedPipe(staying, nullptr, 0, nullptr, &total, &left)) << GetLastError();
            EXPECT_EQ(total, 10u);
            ASSERT_TRUE(ReadMsg(staying, m));
            EXPECT_EQ(m, "last words");
        }
        // A closed end shuts its socket from its own thread, after the close has
        // returned: until that reaches this end, a look finds nothing to read.
        BOOL looked = TRUE;
        for (int attempt = 0; attempt < 5000 && looked; ++attempt) {
            looked = PeekNamedPipe(staying, nullptr, 0, nullptr, &total, &left);
            if (!looked) break;
            EXPECT_EQ(total, 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(looked);
        EXPECT_EQ(GetLastError(), st.readError);
        EXPECT_FALSE(ReadMsg(staying, m));
        EXPECT_EQ(GetLastError(), st.readError);
        EXPECT_FALSE(WriteMsg(staying, "anyone?"));
        EXPECT_EQ(GetLastError(), st.writeError);
        CloseHandle(staying);
        if (st.byDisconnect) {
            // The disconnected server end itself.
            char b[4];
            DWORD got;
            EXPECT_FALSE(ReadFile(s, b, 4, &got, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
            EXPECT_FALSE(PeekNamedPipe(s, nullptr, 0, nullptr, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
            CloseHandle(s);
        }
    }
    // A server end without a client yet: no pipe to look into.
    HANDLE s = Server(path, 0);
    char b[4];
    DWORD got;
    EXPECT_FALSE(ReadFile(s, b, 4, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    EXPECT_FALSE(PeekNamedPipe(s, b, 4, &got, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BAD_PIPE);
    CloseHandle(s);
}

TEST_F(NamedPipe, APeekShowsWhatIsLeftToReadAndTakesNothing) {
    const std::u16string path = PipePath("peek");
    const std::string first = Pattern(5000, 1);
    struct Case {
        const char* what;
        bool messageMode;
        DWORD readFirst;  // bytes read before the peek
        DWORD peekSize;   // 0: no buffer
        DWORD bytesRead, totalBytesAvail, bytesLeftThisMessage;
    };
    // Two messages, 5000 bytes and "tail", are written before the reader looks.
    const Case cases[] = {
        {"nothing read yet, no buffer", true, 0, 0, 0, 5004, 5000},
        {"a message read in part, no buffer", true, 1024, 0, 0, 3980, 3976},
        {"a message read in part, into a buffer", true, 1024, 100, 100, 3980, 3876},
        {"the rest of the message and no more", true, 1024, 8000, 3976, 3980, 0},
        {"byte mode runs across the messages", false, 1024, 8000, 3980, 3980, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HANDLE s = Server(path, 0);
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        HANDLE c = Client(path, 0, k.messageMode);
        ASSERT_NE(c, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(WriteMsg(s, first));
        ASSERT_TRUE(WriteMsg(s, "tail"));
        std::string taken;
        if (k.readFirst > 0) {
            std::vector<char> part(k.readFirst);
            DWORD got = 0;
            const BOOL whole = ReadFile(c, part.data(), k.readFirst, &got, nullptr);
            ASSERT_TRUE(whole || GetLastError() == ERROR_MORE_DATA) << GetLastError();
            taken.assign(part.data(), got);
        }
        std::vector<char> seen(k.peekSize + 1, '?');
        DWORD bytesRead = 99, total = 99, left = 99;
        ASSERT_TRUE(PeekNamedPipe(c, k.peekSize ? seen.data() : nullptr, k.peekSize, &bytesRead, &total, &left))
            << GetLastError();
        EXPECT_EQ(bytesRead, k.bytesRead);
        EXPECT_EQ(total, k.totalBytesAvail);
        EXPECT_EQ(left, k.bytesLeftThisMessage);
        const std::string all = first + "tail";
        EXPECT_TRUE(std::string(seen.data(), bytesRead) == all.substr(taken.size(), bytesRead));
        EXPECT_EQ(seen[bytesRead], '?');
        // Nothing was taken: the reads go on where they were.
        std::string rest;
        if (k.messageMode) {
            ASSERT_TRUE(ReadMsg(c, rest));
            taken += rest;
            EXPECT_TRUE(taken == first);
            ASSERT_TRUE(ReadMsg(c, rest));
            EXPECT_EQ(rest, "tail");
        } else {
            std::vector<char> buf(8000);
            while (taken.size() < all.size()) {
                DWORD got = 0;
                ASSERT_TRUE(ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr));
                taken.append(buf.data(), got);
            }
            EXPECT_TRUE(taken == all);
        }
        // Nothing left; and no out-parameter is needed.
        ASSERT_TRUE(PeekNamedPipe(c, seen.data(), k.peekSize, &bytesRead, &total, &left));
        EXPECT_EQ(bytesRead + total + left, 0u);
        EXPECT_TRUE(PeekNamedPipe(c, nullptr, 0, nullptr, nullptr, nullptr));
        CloseHandle(c);
        CloseHandle(s);
    }
}

TEST_F(NamedPipe, ReadModes) {
    const std::u16string path = PipePath("modes");
    HANDLE s = Server(path, 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE c = Client(path, 0, false);  // a new client end reads in byte mode
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteMsg(s, "abc"));
    ASSERT_TRUE(WriteMsg(s, "defg"));
    ASSERT_TRUE(WriteMsg(s, "hi"));
    char buf[16];
    DWORD got = 0;
    std::string bytes;
    while (bytes.size() < 5) {
        ASSERT_TRUE(ReadFile(c, buf, 5 - static_cast<DWORD>(bytes.size()), &got, nullptr));
        bytes.append(buf, got);
    }
    EXPECT_EQ(bytes, "abcde");
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
    // Message mode from here: the rest of the message, then the next one whole.
    ASSERT_TRUE(ReadFile(c, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "fg");
    EXPECT_FALSE(ReadFile(c, buf, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, got), "h");
    ASSERT_TRUE(ReadFile(c, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "i");

    DWORD collect = 5;
    EXPECT_FALSE(SetNamedPipeHandleState(c, &mode, &collect, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(c);
    CloseHandle(s);

    // A byte pipe has no messages to read.
    HANDLE bs = Server(path, 0, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
    ASSERT_NE(bs, INVALID_HANDLE_VALUE);
    HANDLE bc = Client(path, 0, false);
    ASSERT_NE(bc, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetNamedPipeHandleState(bc, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(bc);
    CloseHandle(bs);
}

TEST_F(NamedPipe, OverlappedReadsCompleteThroughTheirEvent) {
    HANDLE s = nullptr, c = nullptr;
    ASSERT_NO_FATAL_FAILURE(OverlappedEnds("ov", s, c));
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    char buf[8];
    DWORD got = 0;
    OVERLAPPED ov{};
    ov.hEvent = ev;
    EXPECT_FALSE(ReadFile(c, buf, sizeof buf, &got, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(WriteMsg(s, "0123456789"));  // longer than the read
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(c, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, got), "01234567");

    // Data already there: the call completes at once, the record and the event too.
    ResetEvent(ev);
    EXPECT_TRUE(ReadFile(c, buf, sizeof buf, &got, &ov));
    EXPECT_EQ(std::string(buf, got), "89");
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(c, &ov, &got, FALSE));
    EXPECT_EQ(got, 2u);

    // Cancelled by record.
    EXPECT_FALSE(ReadFile(c, buf, sizeof buf, &got, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(c, &ov));
    EXPECT_FALSE(GetOverlappedResult(c, &ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(c, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Nothing was taken by the cancelled read.
    ASSERT_TRUE(WriteMsg(s, "after"));
    std::string m;
    ASSERT_TRUE(ReadMsg(c, m));
    EXPECT_EQ(m, "after");

    // The peer leaving ends a pending read.
    EXPECT_FALSE(ReadFile(c, buf, sizeof buf, &got, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    CloseHandle(s);
    EXPECT_FALSE(GetOverlappedResult(c, &ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(c);
    CloseHandle(ev);
}

// The thread that waits for a pending read's result receives for it itself: the
// message comes whole, in parts when it is larger than the read, and a bounded
// wait, a cancel from another thread and the peer's leaving end it as they would.
TEST_F(NamedPipe, AReadWaitedForByItsResultGetsItsMessageOnTheWaitingThread) {
    HANDLE s = nullptr, c = nullptr;
    ASSERT_NO_FATAL_FAILURE(OverlappedEnds("await", s, c));
    constexpr DWORD kLong = 60000;  // a wait that ends by what happens, never by its limit
    DWORD got = 0;

    // Nothing comes: a wait of 0 reports the read incomplete, a bounded one its time-out; the read stays pending.
    std::vector<char> buf(1024);
    OVERLAPPED ov{};  // no event: the wait is on the operation
    EXPECT_FALSE(ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &got, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(GetOverlappedResultEx(c, &ov, &got, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(GetOverlappedResultEx(c, &ov, &got, 30, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));

    // A message larger than the read comes while it waits (or before): the first part, then the rest.
    const std::string message = Pattern(3000, 2);
    std::thread writer([&] { EXPECT_TRUE(WriteMsg(s, message)); });
    EXPECT_FALSE(GetOverlappedResultEx(c, &ov, &got, kLong, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    writer.join();
    std::string read(buf.data(), got);
    std::string rest;
    ASSERT_TRUE(ReadMsg(c, rest));
    EXPECT_EQ(read + rest, message);

    // Larger than the pipe keeps in flight, waited for without a limit: whole, in the read's buffer.
    const std::string big = Pattern(3 * 1024 * 1024, 4);
    std::vector<char> large(big.size() + 10);
    EXPECT_FALSE(ReadFile(c, large.data(), static_cast<DWORD>(large.size()), &got, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    writer = std::thread([&] { EXPECT_TRUE(WriteMsg(s, big)); });
    EXPECT_TRUE(GetOverlappedResult(c, &ov, &got, TRUE)) << GetLastError();
    writer.join();
    ASSERT_EQ(got, big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), large.begin()));

    // A cancel from another thread ends the wait; nothing was taken.
    EXPECT_FALSE(ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &got, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread canceller([&] { CancelIoEx(c, &ov); });
    EXPECT_FALSE(GetOverlappedResultEx(c, &ov, &got, kLong, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    canceller.join();
    ASSERT_TRUE(WriteMsg(s, "after"));
    ASSERT_TRUE(ReadMsg(c, rest));
    EXPECT_EQ(rest, "after");

    // A pending write is waited for the same way: it ends when the reader has taken it.
    OVERLAPPED wov{};
    EXPECT_FALSE(WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &got, &wov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread reader([&] {
        std::string all;
        EXPECT_TRUE(ReadMsg(c, all));
        EXPECT_TRUE(all == big);
    });
    EXPECT_TRUE(GetOverlappedResultEx(s, &wov, &got, kLong, FALSE)) << GetLastError();
    EXPECT_EQ(got, big.size());
    reader.join();

    // The peer leaving ends the wait of a pending read.
    EXPECT_FALSE(ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &got, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread closer([&] { CloseHandle(s); });
    EXPECT_FALSE(GetOverlappedResultEx(c, &ov, &got, kLong, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    closer.join();
    CloseHandle(c);
}

TEST_F(NamedPipe, LargeWritesWaitForTheReaderAndCancelledOnesLeaveNoTrace) {
    HANDLE s = nullptr, c = nullptr;
    ASSERT_NO_FATAL_FAILURE(OverlappedEnds("flow", s, c));
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD n = 0;

    // More than the pipe holds in flight: pending until the reader takes it.
    const std::string big = Pattern(3 * 1024 * 1024, 1);
    EXPECT_FALSE(WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::string got;
    ASSERT_TRUE(ReadMsg(c, got));
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_TRUE(GetOverlappedResult(s, &ov, &n, TRUE));
    EXPECT_EQ(n, big.size());

    // Reads larger than what the pipe keeps in flight: one read takes the whole message,
    // or fills its buffer and says more follows.
    for (std::size_t readSize : {big.size() + 100, big.size() / 2}) {
        SCOPED_TRACE(readSize);
        EXPECT_FALSE(WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &n, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        std::vector<char> buf(big.size() + 100);
        DWORD got = 0;
        BOOL whole = ReadFile(c, buf.data(), static_cast<DWORD>(readSize), &got, nullptr);
        if (readSize > big.size()) {
            ASSERT_TRUE(whole) << GetLastError();
            EXPECT_EQ(got, big.size());
        } else {
            ASSERT_FALSE(whole);
            EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
            EXPECT_EQ(got, readSize);
            DWORD rest = 0;
            ASSERT_TRUE(ReadFile(c, buf.data() + got, static_cast<DWORD>(buf.size() - got), &rest, nullptr));
            got += rest;
        }
        EXPECT_EQ(got, big.size());
        EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
        EXPECT_TRUE(GetOverlappedResult(s, &ov, &n, TRUE));
    }
    EXPECT_TRUE(FlushFileBuffers(s));

    // Cancelled half-way: the reader never sees that message, and the next one arrives whole.
    EXPECT_FALSE(WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(s, &ov));
    EXPECT_FALSE(GetOverlappedResult(s, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // What was sent of it is dropped by the reader's end (and so accounted for: the flush returns).
    EXPECT_TRUE(FlushFileBuffers(s));
    ASSERT_TRUE(WriteMsg(s, "next"));
    ASSERT_TRUE(ReadMsg(c, got));
    EXPECT_EQ(got, "next");
    EXPECT_TRUE(FlushFileBuffers(s));

    CloseHandle(c);
    CloseHandle(s);
    CloseHandle(ev);
}

// A write cancelled after a part of its message reached the reader's end has ended only
// once that end has dropped the part: a read that starts after the write's result, on
// whichever thread it receives, takes the next message and nothing of the cancelled one.
TEST_F(NamedPipe, AWriteCancelledHalfWayIsGoneForEveryReadThatStartsAfterItsResult) {
    HANDLE s = nullptr, c = nullptr;
    ASSERT_NO_FATAL_FAILURE(OverlappedEnds("half-way", s, c));
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    constexpr DWORD kLong = 60000;  // a wait that ends by what happens, never by its limit
    const std::string big = Pattern(3 * 1024 * 1024, 6);
    enum class How { ByEvent, ByResult, Synchronous };
    struct Case {
        const char* what;
        How how;
        bool messageMode;
    };
    const Case cases[] = {
        {"an overlapped read waited for by its event: the channel's thread serves it", How::ByEvent, true},
        {"the same in byte mode", How::ByEvent, false},
        {"an overlapped read waited for by its result: the waiting thread receives", How::ByResult, true},
        {"a synchronous read, which receives on its own thread", How::Synchronous, true},
        {"the same in byte mode", How::Synchronous, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DWORD mode = k.messageMode ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
        ASSERT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
        // Where the part is when the write's result comes (the reader's queue, its socket, the
        // writer's frames still going out) differs from one round to the next.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            OVERLAPPED wov{};
            DWORD n = 0;
            ASSERT_FALSE(WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &n, &wov));
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            ASSERT_TRUE(CancelIoEx(s, &wov));
            ASSERT_FALSE(GetOverlappedResult(s, &wov, &n, TRUE));
            ASSERT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

            std::vector<char> buf(1024);
            DWORD got = 0;
            DWORD error = 0;
            std::thread writer;  // the next message, once the read has started
            if (k.how == How::Synchronous) {
                writer = std::thread([&] { EXPECT_TRUE(WriteMsg(s, "next")); });
                if (!ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) error = GetLastError();
            } else {
                OVERLAPPED rov{};
                rov.hEvent = k.how == How::ByEvent ? ev : nullptr;
                if (!ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &got, &rov)) error = GetLastError();
                if (error == ERROR_IO_PENDING) {
                    writer = std::thread([&] { EXPECT_TRUE(WriteMsg(s, "next")); });
                    if (k.how == How::ByEvent) {
                        EXPECT_EQ(WaitForSingleObject(ev, kLong), WAIT_OBJECT_0);
                    }
                    const BOOL done = k.how == How::ByEvent ? GetOverlappedResult(c, &rov, &got, FALSE)
                                                            : GetOverlappedResultEx(c, &rov, &got, kLong, FALSE);
                    error = done ? 0 : GetLastError();
                }
            }
            if (writer.joinable()) writer.join();
            ASSERT_EQ(error, 0u) << "read " << got << " bytes";
            ASSERT_EQ(std::string(buf.data(), got), "next");
        }
    }
    // What was sent of the cancelled messages is accounted for: the flush returns.
    EXPECT_TRUE(FlushFileBuffers(s));
    CloseHandle(c);
    CloseHandle(s);
    CloseHandle(ev);
}

TEST_F(NamedPipe, AWaitingReadCancelledWhileItsMessageComesLeavesTheMessageWhole) {
    const std::u16string path = PipePath("cancel-read");
    HANDLE s = Server(path);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE c = Client(path);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::string big = Pattern(3 * 1024 * 1024 + 5, 3);
    // The cancel lands before, while or after the message comes into the read's buffer; that
    // read waits for the whole message, or for its rest after a first part was read.
    for (const std::size_t part : {std::size_t{0}, std::size_t{1024}})
        for (int delayUs : {0, 20, 100, 300, 1000, 3000}) {
            SCOPED_TRACE(std::to_string(part) + " bytes read first, cancelled after " + std::to_string(delayUs) +
                         " us");
            OVERLAPPED ov{};
            ov.hEvent = ev;
            DWORD n = 0;
            const std::string expected = big.substr(part);
            std::vector<char> buf(big.size() + 100, 'z');
            std::atomic<bool> reading{false};
            DWORD first = 0;
            DWORD firstError = 0;
            // More than the pipe keeps in flight: the write waits for the reader.
            const auto write = [&] {
                EXPECT_FALSE(WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &n, &ov));
                EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            };
            if (part > 0) {
                write();
                EXPECT_FALSE(ReadFile(c, buf.data(), static_cast<DWORD>(part), &first, nullptr));
                ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
                ASSERT_TRUE(std::equal(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(part), buf.begin()));
            }
            std::thread reader([&] {
                reading = true;
                if (!ReadFile(c, buf.data(), static_cast<DWORD>(expected.size()), &first, nullptr))
                    firstError = GetLastError();
            });
            while (!reading) std::this_thread::yield();
            if (part == 0) write();
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            CancelIoEx(c, nullptr);
            reader.join();
            if (firstError == 0) {
                EXPECT_EQ(first, expected.size());
            } else {
                EXPECT_EQ(firstError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
                std::fill(buf.begin(), buf.end(), 'z');
                ASSERT_TRUE(ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &first, nullptr)) << GetLastError();
                EXPECT_EQ(first, expected.size());
            }
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
            EXPECT_TRUE(GetOverlappedResult(s, &ov, &n, TRUE));
        }
    CloseHandle(c);
    CloseHandle(s);
    CloseHandle(ev);
}

TEST_F(NamedPipe, MessagesThatArriveTogetherAreReadOneByOne) {
    const std::u16string path = PipePath("together");
    HANDLE s = Server(path, 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE c = Client(path);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    // Written before the reader looks: they come to it in one receive, the first one's
    // headers ahead of the read's buffer and the others behind it.
    const std::vector<std::string> messages = {
        "", Pattern(1, 1), Pattern(1000, 2), "", Pattern(5, 3), Pattern(3000, 4), Pattern(2048, 5)};
    for (const auto& m : messages) ASSERT_TRUE(WriteMsg(s, m));
    for (int round = 0; round < 2; ++round) {
        // The second time each is written while the reader already waits.
        std::thread writer;
        if (round == 1)
            writer = std::thread([&] {
                for (const auto& m : messages) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    EXPECT_TRUE(WriteMsg(s, m));
                }
            });
        for (std::size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE(i);
            std::string got;
            std::vector<char> buf(2048);
            for (;;) {
                DWORD n = 0;
                const BOOL ok = ReadFile(c, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
                got.append(buf.data(), n);
                if (ok) break;
                if (GetLastError() != ERROR_MORE_DATA) {
                    ADD_FAILURE() << GetLastError();
                    break;
                }
            }
            EXPECT_TRUE(got == messages[i]) << got.size();
        }
        if (writer.joinable()) writer.join();
    }
    CloseHandle(c);
    CloseHandle(s);
}

TEST_F(NamedPipe, FlushReturnsOnceTheReaderTookEverything) {
    const std::u16string path = PipePath("flush");
    HANDLE s = Server(path, 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE c = Client(path);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FlushFileBuffers(s)) << "nothing written yet";
    ASSERT_TRUE(WriteMsg(s, "one"));
    ASSERT_TRUE(WriteMsg(s, "two"));
    std::atomic<bool> flushed{false};
    std::thread t([&] {
        EXPECT_TRUE(FlushFileBuffers(s));
        flushed = true;
    });
    std::string m;
    ASSERT_TRUE(ReadMsg(c, m));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flushed) << "a message is still unread";
    ASSERT_TRUE(ReadMsg(c, m));
    t.join();
    EXPECT_TRUE(flushed);

    // A flush cancelled from another thread returns with ERROR_OPERATION_ABORTED.
    ASSERT_TRUE(WriteMsg(s, "never read"));
    std::thread f([&] {
        EXPECT_FALSE(FlushFileBuffers(s));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    });
    while (!CancelIoEx(s, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.join();

    // The reader left with the message unread: the flush fails.
    CloseHandle(c);
    EXPECT_FALSE(FlushFileBuffers(s));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(s);
}

TEST_F(NamedPipe, SynchronousEndsExchangeLargeMessagesBothWaysAtOnce) {
    const std::u16string path = PipePath("duplex");
    HANDLE s = Server(path, 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE c = Client(path);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    // Each end writes on one thread and reads on another: a writer that waits for room sends
    // on its own thread while the reader of the same end receives the other side's messages
    // and the acknowledgements for its own, which come between the frames of those messages.
    std::vector<std::string> messages;
    for (std::size_t size : {std::size_t{3 * 1024 * 1024 + 5}, std::size_t{0}, std::size_t{1}, std::size_t{1024 * 1024},
                             std::size_t{256 * 1024 + 3}, std::size_t{2 * 1024 * 1024 - 1}})
        messages.push_back(Pattern(size, static_cast<unsigned>(messages.size())));
    auto writeAll = [&](HANDLE h) {
        for (const auto& m : messages) EXPECT_TRUE(WriteMsg(h, m)) << GetLastError();
    };
    auto readAll = [&](HANDLE h) {
        std::vector<char> buf(4 * 1024 * 1024);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) << GetLastError();
            EXPECT_EQ(got, messages[i].size()) << i;
            EXPECT_TRUE(std::equal(messages[i].begin(), messages[i].end(), buf.begin())) << i;
        }
    };
    std::thread serverWrites(writeAll, s), clientWrites(writeAll, c), serverReads(readAll, s);
    readAll(c);
    serverWrites.join();
    clientWrites.join();
    serverReads.join();
    CloseHandle(c);
    CloseHandle(s);
}

TEST_F(NamedPipe, ASynchronousWriteWaitingForRoomEndsAtACancelOrWhenThePeerLeaves) {
    const std::u16string path = PipePath("stuck-write");
    HANDLE s = Server(path, 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE c = Client(path);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    // Far more than the pipe keeps in flight, and nobody reads.
    const std::string big = Pattern(8 * 1024 * 1024, 9);
    DWORD error = 0;
    auto write = [&] {
        DWORD n = 0;
        error = WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &n, nullptr) ? 0 : GetLastError();
    };
    std::thread writer(write);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(CancelIoEx(s, nullptr));
    writer.join();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The part that went out is dropped by the reader, and the next message comes whole.
    ASSERT_TRUE(WriteMsg(s, "next"));
    std::string got;
    ASSERT_TRUE(ReadMsg(c, got));
    EXPECT_EQ(got, "next");

    writer = std::thread(write);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CloseHandle(c);
    writer.join();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_DATA));
    CloseHandle(s);
}

}  // namespace
