/*
 * Tests the request parser, the request handler called directly, and the whole serving loop over a
 * named pipe. RecordingDispatcher takes the place of a real tool and records its calls under a
 * lock, since in the loop tests it runs on the server's thread. Those tests talk to the server
 * through CPipeInvokeCli or through RawClient, which can leave early or send bytes that are no
 * frame. They join the server thread before reading the error text it wrote.
 */
#include "Basekit/invoke/pipe_invoke_srv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/invoke/pipe_message.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Answers "Echo" with its input's "value" arguments and a data block of the
// request's bytes reversed, fails "Fail", and records every call.
class RecordingDispatcher : public wrap::IInvokeDispatcher {
public:
    struct Call {
        std::string what;  // "enter", "invoke", "exit", "failed"
        std::u16string name;
        std::u16string text;
    };

    // Passes null data blocks, so InvokeEx skips the copying of bytes.
    void Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output) override {
        InvokeEx(name, input, {}, output, {});
    }
    void InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::byte_array_ptr inputData,
                  wrap::CInvokeOutputArgsBuilder& output, wrap::byte_array_ptr outputData) override {
        // Recorded before anything can throw, so a failing call still shows an "invoke" entry
        // ahead of its "failed" one.
        Record("invoke", name, u"");
        // The two escaped bytes are the UTF-8 form of U+00E9, so the message also checks the
        // conversions on the way to the client.
        if (name == u"Fail") throw exc::runtime_exc_t("The procedure failed: \xC3\xA9");
        // Keeps the request in progress until the test sets `release`; `held` tells the test that
        // the server has read the request and is inside the call.
        if (name == u"Hold") {
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Without a "Name" argument nothing is added, which is why an empty input yields the bare
        // "<OutputArguments />".
        if (input.FindArgument("Name").node) output.AddWString("Name", input.GetWString("Name"));
        // Counts from size down to 1 and reads index i - 1, so the unsigned counter never drops
        // below zero: 1, 2, 3 comes out as 3, 2, 1.
        if (inputData && outputData)
            for (std::size_t i = inputData->size(); i > 0; --i) outputData->push_back((*inputData)[i - 1]);
    }
    void Enter(const std::u16string& name, const std::u16string& text) noexcept override {
        Record("enter", name, text);
    }
    void Exit(const std::u16string& name, const std::u16string& text) noexcept override { Record("exit", name, text); }
    void OnInvokeFailed(const std::u16string& name, const std::u16string& text,
                        const std::exception&) noexcept override {
        Record("failed", name, text);
    }

    // Returns a copy made under the lock, so the caller can walk through it without holding the
    // lock.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

    // Set on the server's thread and polled by the test; `release` goes the other way. Both are
    // atomic because no lock covers them.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};

private:
    void Record(const char* what, const std::u16string& name, const std::u16string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back({what, name, text});
    }
    // Guards calls_, which the server's thread and the test's thread may both reach.
    std::mutex lock_;
    std::vector<Call> calls_;
};

TEST(ParseInvokeRequest, SplitsNameAndInputWithBothPrefixesWithoutCase) {
    struct Case {
        std::u16string text;
        bool ok;
        std::u16string name;
        std::u16string input;
    };
    // Each row gives the expected outputs for refused texts too: the name is already filled in
    // when only the second prefix is wrong, and stays empty when the first prefix or the blank is
    // missing.
    const Case cases[] = {
        {u"cmd:Ping xml:<InputArguments/>", true, u"Ping", u"<InputArguments/>"},
        {u"CMD:Ping XML:<a b='c d'/>", true, u"Ping", u"<a b='c d'/>"},
        {u"cMd:Ping xMl:", true, u"Ping", u""},
        // The name ends at the first blank; the input may hold blanks.
        {u"cmd:A xml:x y z", true, u"A", u"x y z"},
        {u"cmd: xml:<a/>", true, u"", u"<a/>"},
        {u"cmd:Ping", false, u"", u""},
        {u"cmd:Ping <a/>", false, u"Ping", u""},
        {u"cmd:Ping  xml:<a/>", false, u"Ping", u""},
        {u"cm:Ping xml:<a/>", false, u"", u""},
        {u"", false, u"", u""},
    };
    for (const auto& c : cases) {
        // Fresh strings for each row, so an output the parser did not touch compares as empty.
        std::u16string name, input;
        EXPECT_EQ(wrap::ParseInvokeRequest(c.text, name, input), c.ok) << util::WideToUtf8(c.text);
        EXPECT_EQ(name, c.name) << util::WideToUtf8(c.text);
        EXPECT_EQ(input, c.input) << util::WideToUtf8(c.text);
    }
}

// The wait limit is one value for the whole process, so the fixture saves it and puts it back, and
// a test that shortens it does not affect the next one.
class PipeInvokeServer : public ::testing::Test {
protected:
    PipeInvokeServer() : savedWait_(wrap::PipeInvokeClientWaitMs()) {}
    ~PipeInvokeServer() override { wrap::PipeInvokeClientWaitMs() = savedWait_; }

    // The process id keeps test processes running side by side apart, and the counter keeps the
    // tests of one process apart: in process 4242 the second name ends in "4242_2".
    std::u16string NewPipeName() {
        static int n = 0;
        return u"korvo_srv_test_" + util::Utf8ToWide(std::to_string(::getpid()) + "_" + std::to_string(++n));
    }

    korvo::test::ScopedHostRoot root_;
    std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>();
    std::int32_t savedWait_;
};

// Calls HandleRequest directly, so no client has to connect, though the constructor does create
// the pipe.
TEST_F(PipeInvokeServer, RequestsAreAnsweredAndFailuresBecomeErrorReplies) {
    wrap::CPipeInvokeSrv server(NewPipeName(), dispatcher_);
    // One empty block serves as both request and reply data; with no bytes to reverse, the
    // dispatcher adds nothing to it.
    auto none = boost::make_shared<cnt::array_t<BYTE>>();
    struct Case {
        std::u16string request;
        std::u16string reply;  // exact, or the beginning when `prefix`
        bool prefix;
    };
    // The rows cover a normal answer, texts the parser refuses, input that is not XML, a wrong
    // root element and a procedure that throws. Where only the beginning is compared, the rest of
    // the message is not fixed by this test.
    const Case cases[] = {
        {u"cmd:Echo xml:<InputArguments><Name value=\"vm \u00E9\"/></InputArguments>",
         u"xml:<OutputArguments><Name value=\"vm \u00E9\" /></OutputArguments>", false},
        {u"CMD:Echo XML:<InputArguments/>", u"xml:<OutputArguments />", false},
        {u"cmd:X", u"err:Unknown type of request: 'cmd:X'.", false},
        {u"cmd:X <InputArguments/>", u"err:Unknown type of request: 'cmd:X <InputArguments/>'.", false},
        {u"hello", u"err:Unknown type of request: 'hello'.", false},
        {u"cmd:Echo xml:not xml", u"err:XML error: [", true},
        {u"cmd:Echo xml:<Other/>", u"err:There is no node with the specified name: [InputArguments].", true},
        {u"cmd:Fail xml:<InputArguments/>", u"err:The procedure failed: \u00E9", false},
    };
    for (const auto& c : cases) {
        const std::u16string reply = server.HandleRequest(c.request, none, none);
        if (c.prefix)
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << util::WideToUtf8(reply);
        else
            EXPECT_EQ(reply, c.reply);
    }
}

TEST_F(PipeInvokeServer, TheDispatcherSeesEntryInvocationExitAndFailureWithWhatWasParsed) {
    wrap::CPipeInvokeSrv server(NewPipeName(), dispatcher_);
    auto none = boost::make_shared<cnt::array_t<BYTE>>();
    (void)server.HandleRequest(u"cmd:Echo xml:<InputArguments/>", none, none);
    (void)server.HandleRequest(u"cmd:Fail xml:<InputArguments/>", none, none);
    (void)server.HandleRequest(u"cmd:Named <InputArguments/>", none, none);
    (void)server.HandleRequest(u"cmd:Named", none, none);
    (void)server.HandleRequest(u"cmd:Echo xml:<broken", none, none);
    // Each call becomes "what name text" with single blanks between, so an empty text leaves a
    // blank at the end, and "failed" with two blanks stands for an empty name and an empty text.
    std::vector<std::string> seen;
    for (const auto& c : dispatcher_->Calls())
        seen.push_back(c.what + " " + util::WideToUtf8(c.name) + " " + util::WideToUtf8(c.text));
    // A request that does not parse has a "failed" entry without an "enter", since Enter is called
    // only after parsing. The broken document does have its "enter", but no "invoke", because
    // building the input arguments fails first.
    const std::vector<std::string> expected = {
        "enter Echo <InputArguments/>",
        "invoke Echo ",
        "exit Echo <OutputArguments />",
        "enter Fail <InputArguments/>",
        "invoke Fail ",
        "failed Fail <InputArguments/>",
        // The name alone when the second part is not the input.
        "failed Named ",
        "failed  ",
        "enter Echo <broken",
        "failed Echo <broken",
    };
    EXPECT_EQ(seen, expected);
}

// The blocks are handed to HandleRequest directly and no frame is written here. What is checked is
// that InvokeEx receives the request's block and that the bytes it adds end up in the caller's
// reply block.
TEST_F(PipeInvokeServer, TheDataBlocksTravelWithTheFrames) {
    wrap::CPipeInvokeSrv server(NewPipeName(), dispatcher_);
    auto in = boost::make_shared<cnt::array_t<BYTE>>();
    for (BYTE b : {1, 2, 3}) in->push_back(b);
    auto out = boost::make_shared<cnt::array_t<BYTE>>();
    EXPECT_EQ(server.HandleRequest(u"cmd:Echo xml:<InputArguments/>", in, out), u"xml:<OutputArguments />");
    EXPECT_EQ(std::vector<BYTE>(out->begin(), out->end()), (std::vector<BYTE>{3, 2, 1}));
}

// A client of the server's pipe that writes raw request texts.
class RawClient {
public:
    // The loop tests start the server's thread just before this, so the pipe may not exist yet at
    // the moment Open is called.
    explicit RawClient(const std::u16string& name)
        : pipe_(win::pipes::CPipeHandler::Open(u"\\\\.\\pipe\\" + name, 20000)),
          stop_(std::make_shared<win::win_manual_reset_event_t>(false)) {}
    std::u16string Exchange(const std::u16string& text) {
        auto frame = wrap::WritePipeMessage(text, {});
        if (!pipe_->WriteMessage(frame->data(), frame->size())) return u"<gone>";
        std::vector<char> reply;
        if (!pipe_->ReadMessage(reply, stop_)) return u"<gone>";
        return wrap::ReadPipeMessage(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), {});
    }
    // Does not wait for a reply, so the caller can close its end while the request is still being
    // worked on. ASSERT_TRUE returns from the function when it fails, which is why this one and
    // SendBytes are void.
    void Send(const std::u16string& text) {
        auto frame = wrap::WritePipeMessage(text, {});
        ASSERT_TRUE(pipe_->WriteMessage(frame->data(), frame->size()));
    }
    // Writes the bytes without a frame around them, to give the server a message its decoder must
    // refuse.
    void SendBytes(const std::vector<char>& bytes) { ASSERT_TRUE(pipe_->WriteMessage(bytes.data(), bytes.size())); }
    // Must be the last call on the object, since the other methods use pipe_ without checking it.
    void Close() { pipe_.reset(); }

private:
    std::shared_ptr<win::pipes::CPipeHandler> pipe_;
    std::shared_ptr<win::win_manual_reset_event_t> stop_;
};

TEST_F(PipeInvokeServer, TheLoopServesOneClientUntilItClosesItsEnd) {
    logging::scoped_log_capture_t capture;
    const std::u16string name = NewPipeName();
    std::string failure;
    // An exception leaving a thread's function would end the whole test process, so it is caught
    // here and its text kept for after the join.
    std::thread server([&] {
        try {
            wrap::RunPipeInvokeServer(name, dispatcher_);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    {
        // The runner's own client: replies parsed, errors thrown.
        wrap::CPipeInvokeCli client(name, 20000);
        EXPECT_EQ(client.Perform(u"Echo", u"<InputArguments><Name value=\"a\"/></InputArguments>"),
                  u"<OutputArguments><Name value=\"a\" /></OutputArguments>");
        const std::string failed = WhatOf([&] { client.Perform(u"Fail", u"<InputArguments/>"); });
        // Only the first line is compared, as the error text may go on after it; without a line
        // break the whole text is taken.
        EXPECT_EQ(failed.substr(0, failed.find('\n')), "The procedure failed: \xC3\xA9");
        // The loop goes on after a failed request.
        EXPECT_EQ(client.Perform(u"Echo", u"<InputArguments/>"), u"<OutputArguments />");
    }
    // The client is gone at the end of the block above, and that is what ends the loop. Joining
    // while it was still connected would wait forever.
    server.join();
    EXPECT_EQ(failure, "");
    const std::string text = capture.text();
    for (const char* line : {"Start pipe invoker server. PipeName: '", "Waiting input connection. ok.",
                             "Entering into a dispatch loop.", "Leaving dispatch loop.", "Closing pipe invoke server."})
        EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
    // The closing line comes from the server's destructor, which must not run before the loop has
    // ended.
    EXPECT_LT(text.find("Leaving dispatch loop."), text.find("Closing pipe invoke server."));
    EXPECT_FALSE(Contains(text, "Entering into a dispatch loop. ok.")) << text;
}

TEST_F(PipeInvokeServer, AReplyToAClientThatHasGoneIsLoggedAndEndsTheLoop) {
    logging::scoped_log_capture_t capture;
    const std::u16string name = NewPipeName();
    // Starts as "none" and is cleared only after the server returns normally, so an empty text
    // proves that it did return.
    std::string failure = "none";
    std::thread server([&] {
        try {
            wrap::RunPipeInvokeServer(name, dispatcher_);
            failure.clear();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    {
        RawClient client(name);
        client.Send(u"cmd:Hold xml:<InputArguments><Name value=\"late\"/></InputArguments>");
        while (!dispatcher_->held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait above ensures that the request has been read before the client leaves. Closing
        // earlier could end the loop at the read, and the path of the unsent reply would not be
        // reached.
        client.Close();
    }
    // Released only after the client has closed, so the reply is always written to a pipe without
    // a reader.
    dispatcher_->release = true;
    server.join();
    EXPECT_EQ(failure, "");
    // The failed write shows up as this warning and a normal return, not as an exception.
    EXPECT_TRUE(Contains(capture.text(),
                         "Response 'xml:<OutputArguments><Name value=\"late\" /></OutputArguments>' was not sent."))
        << capture.text();
    EXPECT_TRUE(Contains(capture.text(), "Closing pipe invoke server.")) << capture.text();
}

TEST_F(PipeInvokeServer, PipeFailuresLeaveTheServerAsErrors) {
    // No client within the wait.
    wrap::PipeInvokeClientWaitMs() = 50;
    // Runs on the test's own thread, as nobody connects and the call ends by itself after the 50
    // ms.
    const std::string noClient = WhatOf([&] { wrap::RunPipeInvokeServer(NewPipeName(), dispatcher_); });
    // Both texts are looked for because the rethrow adds its own message and must keep the first
    // cause.
    EXPECT_TRUE(Contains(noClient, "Timed out until client to connect.")) << noClient;
    EXPECT_TRUE(Contains(noClient, "Failed to create client connection.")) << noClient;

    // A frame that does not decode.
    wrap::PipeInvokeClientWaitMs() = 20000;
    const std::u16string name = NewPipeName();
    std::string broken;
    // WhatOf catches inside the thread, so the exception does not leave the thread's function.
    std::thread server([&] { broken = WhatOf([&] { wrap::RunPipeInvokeServer(name, dispatcher_); }); });
    RawClient client(name);
    // The first 8 bytes, "not a fr", are not the magic. Since all 8 are present, the failure is
    // the invalid-frame message and not the one for a short read.
    client.SendBytes(
        {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.'});
    // The client is still open here, so it is the decoding failure that ends the server and not
    // the closing of the pipe.
    server.join();
    EXPECT_TRUE(Contains(broken, "Invalid pipeline request")) << broken;
    EXPECT_TRUE(Contains(broken, "Failed to execute client command.")) << broken;
}

}  // namespace
