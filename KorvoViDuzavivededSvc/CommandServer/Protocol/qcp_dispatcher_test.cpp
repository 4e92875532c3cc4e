/*
 * Drives the dispatcher over a scripted device whose input is a string of encoded commands, then
 * checks the documents written, the active features and the captured log. A session without
 * FinishSession runs until the input is used up, so its expected outcome is the end-of-input error
 * rather than a normal return. The fixture ties device, stream, echo target and dispatcher
 * together for one session. The shutdown case signals an application-wide event and stands last.
 */
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_dispatcher.h"

#include <gtest/gtest.h>

#include "Basekit/logging/dict_log_filter.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/synch/stop_event.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using qcp::CQCPCommandArgs;
using qcp::CQCPDispatcher;
using qcp::CQcpFeatureSet;
using qcp::EFeature;
using qcp::test::CommandFrames;
using qcp::test::EchoDispatcher;
using qcp::test::Frames;
using qcp::test::ScriptedDevice;

// The coding a dispatcher starts with, and so the one that commands sent before or without a
// handshake must use.
const CQcpFeatureSet kU3A{EFeature::Escape95U3A};

// Each key of the dictionary is replaced by its value in error texts; without entries the filter
// is still present but has nothing to replace.
std::shared_ptr<exc::exc_filter_t> Filter(const std::map<std::string, std::string>& dictionary = {}) {
    auto dict = std::make_shared<alglib::filter::dict_log_filter_t>();
    if (!dictionary.empty()) dict->add(dictionary);
    return std::make_shared<exc::exc_filter_t>(boost::make_shared<exc::exc_msg_filter_t>(dict));
}

// The names are what the peer offers; the features only choose how this command itself is coded.
std::string Handshake(const std::vector<std::string>& names, const CQcpFeatureSet& features = kU3A) {
    CQCPCommandArgs args;
    args.SetStringList("SupportedFeatures", names);
    return CommandFrames("!", "Handshake", args, features);
}

std::string Finish() { return CommandFrames("!", "FinishSession", CQCPCommandArgs(), kU3A); }

// The extra text goes into the command as further attributes, which is why callers begin it with a
// space. Only class "Transport" with method "DoRpc" succeeds against the fixture's echo set.
std::string Call(const std::string& className, const std::string& method, const CQcpFeatureSet& features = kU3A,
                 const std::string& extra = std::string()) {
    CQCPCommandArgs args;
    args.SetString("rpcMethod", std::string("Echo"));
    args.SetString("rpcArgs", std::string("<InputArguments><a value=\"1\"/></InputArguments>"));
    return CommandFrames(className, method, args, features, nullptr, extra);
}

struct Fixture {
    explicit Fixture(std::string input, std::shared_ptr<exc::exc_filter_t> filter = Filter(),
                     CQCPDispatcher::clock_t clock = {})
        : device(boost::make_shared<ScriptedDevice>(std::move(input))),
          stream(std::make_shared<qcp::utility::CQcpToBinaryAdapterStream>(device)),
          echo(boost::make_shared<EchoDispatcher>()),
          dispatcher(std::move(filter), std::move(clock)) {
        dispatcher.RegisterCommandSet(std::make_shared<qcp::CQcpCommandSet>(echo, false));
    }
    // Run's failure text, empty when it returned.
    std::string Run() {
        try {
            dispatcher.Run(stream);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // The result documents and argument documents written, in order.
    std::vector<std::string> Replies() const { return Frames(device->Written()); }

    // Members are initialized in this order, whatever the constructor's list says: the device has
    // to come before the stream that wraps it.
    boost::shared_ptr<ScriptedDevice> device;
    qcp::stream_ptr stream;
    boost::shared_ptr<EchoDispatcher> echo;
    CQCPDispatcher dispatcher;
};

// The entries stand from the innermost out: the device's failure, the entry Exchange adds, and the
// trace entry Run adds.
const char kEndOfInput[] =
    "Unable to read data from stream\nFailed to read QCP command from the stream\n--tr:Error during session "
    "dispatching";

}  // namespace

TEST(QcpDispatcher, HandshakeNegotiatesWhatBothSidesHold) {
    const std::string u3a = "Serialization.Escape95U3A", u4 = "Serialization.Escape95U4",
                      binary = "BinaryTransferSupport12A";
    // With both escape features offered, U4 wins and U3A is dropped. Unknown names and names in
    // another letter case are ignored, and an offer with nothing in common leaves an empty set.
    const struct {
        std::vector<std::string> offered;
        CQcpFeatureSet active;
    } cases[] = {
        {{u3a, u4}, {EFeature::Escape95U4}},
        {{u3a, binary}, {EFeature::Escape95U3A, EFeature::BinaryTransferSupport12A}},
        {{u4, "Serialization.Escape99", "serialization.escape95u3a"}, {EFeature::Escape95U4}},
        {{u4, u3a, binary}, {EFeature::Escape95U4, EFeature::BinaryTransferSupport12A}},
        {{"Other"}, {}},
        {{}, {}},
    };
    // Each case needs its own fixture, since a negotiated set stays with its dispatcher.
    for (const auto& c : cases) {
        Fixture f(Handshake(c.offered));
        EXPECT_EQ(f.Run(), kEndOfInput);
        // The negotiated set can still be read after the failed Run, because only FinishSession
        // resets it.
        EXPECT_EQ(*f.dispatcher.GetActiveFeatures(), c.active) << c.offered.size();
        // The reply lists this side's three features, coded with the set of the exchange.
        const auto replies = f.Replies();
        // One successful command gives two documents: the result and then its output arguments.
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0], "<QCPCommandResult result=\"true\" exception=\"\" />");
        CQCPCommandArgs reply;
        // Decoded with U3A even where U4 is active by now, because the exchange keeps the set it
        // began with.
        reply.FromXml(kU3A, replies[1]);
        EXPECT_EQ(*reply.GetStringList("SupportedFeatures"), (std::vector<std::string>{u3a, u4, binary}));
    }
}

// The offer holds no escape feature, so after the handshake there is no coding left for argument
// values.
TEST(QcpDispatcher, WithoutAnyCodingTheNextCommandWithArgumentsEndsTheSession) {
    // A command without arguments still passes; the next with one fails in its coding.
    Fixture f(Handshake({"BinaryTransferSupport12A"}) + CommandFrames("!", "Nothing", CQCPCommandArgs(), kU3A) +
              Call("Transport", "DoRpc"));
    const std::string error = f.Run();
    EXPECT_EQ(error,
              "CQCPCommandArgs::UnserialValue(): Failed to deserialize value. No one deserialization algorithm can be "
              "used.\nFailed to read QCP command from the stream\n--tr:Error during session dispatching");
    const auto replies = f.Replies();
    // Two documents answer the handshake and one answers "Nothing", since a failed result brings
    // no arguments. The third command fails while being read and gets no reply.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(
        replies[2],
        "<QCPCommandResult result=\"false\" exception=\"Protocol command &apos;Nothing&apos; not supported.\" />");
    EXPECT_TRUE(f.echo->Calls().empty());
}

TEST(QcpDispatcher, FailedCommandsAnswerAndTheSessionGoesOn) {
    // Four failing commands come first: a class and a method in the wrong letter case, a handshake
    // without its list, and an unknown protocol method. A working call after them shows that the
    // session survived.
    Fixture f(Call("transport", "DoRpc") + Call("Transport", "doRpc") + Call("!", "Handshake") +
              CommandFrames("!", "Hello", CQCPCommandArgs(), kU3A) + Call("Transport", "DoRpc") + Finish() +
              Call("Transport", "DoRpc"));
    logging::scoped_log_capture_t log;
    EXPECT_EQ(f.Run(), "");
    const auto replies = f.Replies();
    const auto failure = [](const std::string& text) {
        return "<QCPCommandResult result=\"false\" exception=\"" + text + "\" />";
    };
    // Four failures give one document each, and the two successes, DoRpc and FinishSession, give
    // two each: 4 + 2 * 2 = 8.
    ASSERT_EQ(replies.size(), 8u);
    EXPECT_EQ(replies[0], failure("Agent: Failed to find command set for class {transport}."));
    // The entries of the error are joined by a line feed, which the attribute holds as a character
    // reference.
    EXPECT_EQ(replies[1],
              failure("Unknown or unsupported command: &apos;doRpc&apos;.&#x0A;Failed to invoke rpc command"));
    EXPECT_EQ(replies[2], failure("Agent: Argument &apos;SupportedFeatures&apos; does not exist"));
    EXPECT_EQ(replies[3], failure("Protocol command &apos;Hello&apos; not supported."));
    EXPECT_EQ(replies[4], "<QCPCommandResult result=\"true\" exception=\"\" />");
    // The coding writes each quote inside the value as ~=, so "1" arrives as ~=1~=, while the
    // angle brackets are escaped as XML.
    EXPECT_EQ(replies[5],
              "<QCPCommandArgs><Item key=\"rpcResult\" type=\"EString\" value=\"&lt;OutputArguments&gt;&lt;a "
              "value=~=1~= /&gt;&lt;/OutputArguments&gt;\" /></QCPCommandArgs>");
    EXPECT_EQ(replies[6], "<QCPCommandResult result=\"true\" exception=\"\" />");
    // FinishSession has no outputs, yet its empty argument document is still written.
    EXPECT_EQ(replies[7], "<QCPCommandArgs />");
    // FinishSession ends the loop; the command after it is never read.
    EXPECT_GT(f.device->Left(), 0u);
    // Finishing puts the default set back.
    EXPECT_EQ(*f.dispatcher.GetActiveFeatures(), kU3A);
    const std::string text = log.text();
    EXPECT_NE(text.find("Received QCP FinishSession command."), std::string::npos);
    EXPECT_NE(text.find("Session dispatching has ended."), std::string::npos);
}

TEST(QcpDispatcher, NoLogCommandsWriteOnlyTheirFailures) {
    // Two readings in a row differ by 90.5 s, so each measured command shows 00:01:30.500 wherever
    // it stands in the session. The silent success reads the clock once, at 90.5 s; the failure
    // reads it at 181 s and 271.5 s, and the logged call at 362 s and 452.5 s.
    std::chrono::nanoseconds now{0};
    // Each reading of the clock moves it 90.5 s on.
    const auto clock = [&now] { return now += std::chrono::milliseconds(90500); };
    Fixture f(Call("Transport", "DoRpc", kU3A, " nolog=\"true\"") + Call("Transport", "Nope", kU3A, " nolog=\"1\"") +
                  Call("Transport", "DoRpc"),
              Filter(), clock);
    logging::scoped_log_capture_t log;
    EXPECT_EQ(f.Run(), kEndOfInput);
    const std::string text = log.text();
    // Only the logged command's lines, and the failure of the silent one.
    const auto count = [&text](const std::string& part) {
        std::size_t n = 0;
        // The search resumes one character after each hit, so overlapping occurrences would count
        // as well.
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Transport.DoRpc"), 2u);  // the command's log form and its completion line
    EXPECT_EQ(text.find("Transport.Nope"), std::string::npos);
    EXPECT_NE(text.find("Method [Transport.DoRpc] completed. Elapsed time: [00:01:30.500]"), std::string::npos);
    EXPECT_EQ(count("completed"), 1u);
    // The duration and the cause are looked for from this position on, so they must belong to the
    // failure entry or follow it.
    const auto failed = text.find("Failed to process {Invoke} command");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_NE(text.find("Duration: [00:01:30.500]", failed), std::string::npos);
    EXPECT_NE(text.find("Unknown or unsupported command: 'Nope'.", failed), std::string::npos);
    EXPECT_NE(text.find("rpcResult = <OutputArguments><a value=\"1\" /></OutputArguments>"), std::string::npos);
    // Both DoRpc calls reached the echo, the silent one included; the unknown method did not.
    EXPECT_EQ(f.echo->Calls().size(), 2u);
}

TEST(QcpDispatcher, ErrorTextsPassTheSessionFilter) {
    // The lookup uses the class name as sent; the mask appears only in the text of the reply.
    Fixture f(Call("Tr4nsport", "DoRpc"), Filter({{"Tr4nsport", "########"}}));
    EXPECT_EQ(f.Run(), kEndOfInput);
    EXPECT_EQ(
        f.Replies().at(0),
        "<QCPCommandResult result=\"false\" exception=\"Agent: Failed to find command set for class {########}.\" />");
}

TEST(QcpDispatcher, AFailedWriteEndsTheSession) {
    class NoWrites : public ScriptedDevice {
    public:
        using ScriptedDevice::ScriptedDevice;
        // Accepting no bytes makes the stream report a short write.
        std::size_t Write(const void*, std::size_t) override { return 0; }
    };
    // FinishSession has already completed the dispatching when its reply is written, yet Run must
    // still throw instead of returning normally.
    auto device = boost::make_shared<NoWrites>(Finish());
    CQCPDispatcher dispatcher(Filter());
    const std::string error = WhatOf(
        [&] { dispatcher.Run(std::make_shared<qcp::utility::CQcpToBinaryAdapterStream>(device)); });
    EXPECT_NE(error.find("written less bytes (0) than expected"), std::string::npos) << error;
    EXPECT_NE(error.find("--tr:Error during session dispatching"), std::string::npos) << error;
}

TEST(QcpDispatcher, ApplicationShutdownEndsTheSessionBeforeTheNextRead) {
    // The event is signalled before Run subscribes, so the new completion has to be done at once.
    // Nothing here resets the event, so a test added below could find it still signalled.
    synch::GetAppShutdownEvent()->Stop("Application is shutting down.");
    Fixture f(Finish());
    EXPECT_EQ(f.Run(), "");
    // A complete command was waiting, so zero consumed bytes shows that the loop ended before its
    // first read.
    EXPECT_EQ(f.device->Consumed(), 0u);
}
