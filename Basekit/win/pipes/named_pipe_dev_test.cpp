#include "Basekit/win/pipes/named_pipe_dev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::ScopedHostRoot;
using win::pipes::CNamedPipeConnection;
using win::pipes::CNamedPipeDev;
using win::pipes::CPipeHandler;
using win::pipes::event_ptr;
using win::pipes::SPipeConnectionTimes;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <class Fn>
std::string Raised(Fn fn) {
    return korvo::test::WhatOf(fn);
}

// The client side of a device: its two pipes opened in the required order.
struct Client {
    std::shared_ptr<CPipeHandler> toServer;
    std::shared_ptr<CPipeHandler> fromServer;
    event_ptr stop = std::make_shared<win::win_manual_reset_event_t>(false);

    static std::future<Client> ConnectLater(const std::string& base) {
        return std::async(std::launch::async, [base] {
            Client c;
            c.toServer = CPipeHandler::Open(Wide(base + "_client_to_server"), 20000);
            c.fromServer = CPipeHandler::Open(Wide(base + "_server_to_client"), 20000);
            return c;
        });
    }
    bool Send(const std::string& m) { return toServer->WriteMessage(m.data(), m.size()); }
    std::string Receive(std::size_t n) {
        std::string s(n, '\0');
        return fromServer->Read(s.data(), n, stop) ? s : std::string("<gone>");
    }
};

class NamedPipeDev : public testing::Test {
protected:
    ScopedHostRoot root;
    const std::string base = "\\\\.\\pipe\\dev-7";
};

TEST_F(NamedPipeDev, CarriesBytesBothWaysWhateverTheClientsMessageSizes) {
    logging::scoped_log_capture_t capture;
    auto pending = Client::ConnectLater(base);
    CNamedPipeDev dev(base);
    Client client = pending.get();

    std::string log = capture.text();
    for (const char* line : {"Creating named pipe connection: [\\\\.\\pipe\\dev-7_client_to_server]",
                             "Waiting for a client at [\\\\.\\pipe\\dev-7_client_to_server]",
                             "Established named pipe connection: [\\\\.\\pipe\\dev-7_server_to_client]"})
        EXPECT_TRUE(Contains(log, line)) << line;

    std::string got(16, '\0');
    std::thread sender([&] {
        EXPECT_TRUE(client.Send("01234567"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(client.Send("89abcdef"));
    });
    EXPECT_EQ(dev.Read(got.data(), 16), 16u);
    sender.join();
    EXPECT_EQ(got, "0123456789abcdef");

    EXPECT_EQ(dev.Write("reply", 5), 5u);
    EXPECT_EQ(client.Receive(5), "reply");

    // The device through its interfaces, as streams and transports hold it.
    io::io_dev_t& asDev = dev;
    EXPECT_EQ(static_cast<io::IWriteOnlyDev&>(asDev).Write("ab", 2), 2u);
    EXPECT_EQ(client.Receive(2), "ab");
    auto* closeable = dynamic_cast<io::closeable_dev_t*>(&asDev);
    ASSERT_NE(closeable, nullptr);
    closeable->close();

    // Closed: transfers give 0, a second close is harmless.
    EXPECT_EQ(dev.Read(got.data(), 1), 0u);
    EXPECT_EQ(dev.Write("x", 1), 0u);
    dev.close();
    // The client was disconnected.
    std::vector<char> m;
    EXPECT_TRUE(Contains(Raised([&] { static_cast<void>(client.fromServer->ReadMessage(m, client.stop)); }),
                         "Failed to read data from pipe."));
}

TEST_F(NamedPipeDev, TheSecondPipeExistsOnlyAfterTheFirstIsConnected) {
    std::atomic<bool> built{false};
    std::thread server([&] {
        CNamedPipeDev dev(base);
        built = true;
    });
    const std::u16string first = Wide(base + "_client_to_server");
    const std::u16string second = Wide(base + "_server_to_client");
    while (!WaitNamedPipeW(first.c_str(), 0)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // No client on the first pipe yet: the second does not exist.
    DWORD code = 0;
    try {
        CPipeHandler::Open(second, 0);
    } catch (const exc::win_sys_exc_t& e) {
        code = static_cast<DWORD>(e.code());
    }
    EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(built);
    auto one = CPipeHandler::Open(first, 20000);
    auto two = CPipeHandler::Open(second, 20000);  // retried until the device creates it
    server.join();
    EXPECT_TRUE(built);
}

TEST_F(NamedPipeDev, WrongDirectionIsRefused) {
    const std::string path = base + "_one";
    auto client = std::async(std::launch::async, [&] { return CPipeHandler::Open(Wide(path), 20000); });
    CNamedPipeConnection writeSide(CNamedPipeConnection::kWriteSide, path);
    auto c = client.get();
    char b[4];
    std::string what = Raised([&] { writeSide.Read(b, 4); });
    EXPECT_TRUE(Contains(what, "Pipe stream is not open for reading")) << what;
    EXPECT_TRUE(Contains(what, "Failed to read data from pipe [\\\\.\\pipe\\dev-7_one]")) << what;
}

TEST_F(NamedPipeDev, CloseEndsAWaitingReadThenFlushesAndDisconnects) {
    auto pending = Client::ConnectLater(base);
    CNamedPipeDev dev(base);
    Client client = pending.get();
    std::atomic<int> result{-1};
    std::thread reader([&] {
        char b[8];
        result = static_cast<int>(dev.Read(b, 8));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1) << "nothing was sent yet";
    // Written before the close and read by the client while the close waits.
    EXPECT_EQ(dev.Write("last", 4), 4u);
    std::thread late([&] { EXPECT_EQ(client.Receive(4), "last"); });
    dev.close();
    reader.join();
    late.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(NamedPipeDev, CloseGivesUpOnAClientThatDoesNotRead) {
    SPipeConnectionTimes times;
    times.flushDeadlineMs = 100;  // the system waits 10000 ms
    auto pending = Client::ConnectLater(base);
    CNamedPipeDev dev(base, times);
    Client client = pending.get();
    ASSERT_EQ(dev.Write("never read", 10), 10u);

    logging::scoped_log_capture_t capture;
    auto t0 = std::chrono::steady_clock::now();
    dev.close();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    std::string log = capture.text();
    auto warn = log.find("Pipe buffers have not been correctly flushed. Some data might be dropped.");
    auto cancelled = log.find("Pipe I/O operations have been successfully cancelled");
    ASSERT_NE(warn, std::string::npos) << log;
    ASSERT_NE(cancelled, std::string::npos) << log;
    EXPECT_LT(warn, cancelled);
    EXPECT_FALSE(Contains(log, "Failed to flush pipe buffers")) << log;
    // The client was disconnected: what it did not read is gone.
    std::vector<char> m;
    EXPECT_TRUE(Contains(Raised([&] { static_cast<void>(client.fromServer->ReadMessage(m, client.stop)); }),
                         "Failed to read data from pipe."));
}

TEST_F(NamedPipeDev, ClientGoneGivesZero) {
    auto pending = Client::ConnectLater(base);
    CNamedPipeDev dev(base);
    { Client client = pending.get(); }  // the client closes both ends
    char b[4];
    EXPECT_EQ(dev.Read(b, 4), 0u);
    std::size_t written = 1;
    for (int i = 0; i < 1000 && written != 0; ++i) written = dev.Write("x", 1);  // until the news arrives
    EXPECT_EQ(written, 0u);
    logging::scoped_log_capture_t capture;
    dev.close();
    EXPECT_FALSE(Contains(capture.text(), "Pipe buffers have not been correctly flushed")) << capture.text();
}

TEST_F(NamedPipeDev, ConstructionFailures) {
    SPipeConnectionTimes quick;
    quick.clientWaitMs = 30;  // no client comes
    struct Case {
        const char* what;
        std::string base;
        const char* cause;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"no client", base, "Timed out until client to connect.",
         "Failed to create named pipe [\\\\.\\pipe\\dev-7_client_to_server]"},
        {"not UTF-8", base + "\xff", nullptr, "Failed to create named pipe [\\\\.\\pipe\\dev-7\xff_client_to_server]"},
        {"no pipe name", "C:\\x", nullptr, "Failed to create named pipe [C:\\x_client_to_server]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string what = Raised([&] { CNamedPipeDev dev(c.base, quick); });
        if (c.cause) {
            EXPECT_TRUE(Contains(what, c.cause)) << what;
        }
        EXPECT_TRUE(Contains(what, c.trace)) << what;
    }
}

}  // namespace
