#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"

#include <gtest/gtest.h>

#include <thread>

#include "Basekit/logging/dict_log_filter.h"
#include "Basekit/logging/memory_receiver.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_dispatcher.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::ErrorOf;
using korvo::test::WhatOf;
using qcp::CQCPCommandArgs;
using qcp::CQcpFeatureSet;
using qcp::EFeature;
using qcp::test::CommandFrames;
using qcp::test::EchoDispatcher;
using qcp::test::ScriptedDevice;

const CQcpFeatureSet kFeatures{EFeature::Escape95U4, EFeature::BinaryTransferSupport12A};

// A command as the dispatcher reads it from the peer.
qcp::command_ptr Command(const std::string& method, const std::string& procedure, const std::string& rpcArgs,
                         const std::string* payload = nullptr,
                         const std::map<std::string, std::string>& extra = std::map<std::string, std::string>()) {
    CQCPCommandArgs args;
    args.SetString("rpcMethod", procedure);
    args.SetString("rpcArgs", rpcArgs);
    for (const auto& [k, v] : extra) args.SetString(k, v);
    qcp::utility::CQcpToBinaryAdapterStream stream(
        boost::make_shared<ScriptedDevice>(CommandFrames("Transport", method, args, kFeatures, payload)));
    return qcp::ReadCommand(kFeatures, stream);
}

const char kInput[] = "<InputArguments><a value=\"1\"/><b value=\"two\"/></InputArguments>";

std::string Bytes(const qcp::payload_ptr& p) { return p ? std::string(p->begin(), p->end()) : "none"; }

}  // namespace

TEST(QcpTransport, DoRpcReturnsTheOutputDocumentOnOneLine) {
    auto echo = boost::make_shared<EchoDispatcher>();
    qcp::CQcpCommandSet set(echo, false);
    EXPECT_EQ(set.GetClassName(), "Transport");
    const auto result = set.Execute(Command("DoRpc", "Echo", kInput));
    EXPECT_EQ(result->GetString("rpcResult"),
              "<OutputArguments><a value=\"1\" /><b value=\"two\" /></OutputArguments>");
    EXPECT_EQ(result->Items().size(), 1u);
    EXPECT_FALSE(result->GetBinary());
    ASSERT_EQ(echo->Calls().size(), 1u);
    EXPECT_EQ(echo->Calls()[0].entry, "Invoke");
    EXPECT_EQ(echo->Calls()[0].name, "Echo");
}

TEST(QcpTransport, PayloadChoosesTheBinaryEntry) {
    const std::string empty, bytes("\x01\x02\x03", 3);
    const struct {
        std::string method, procedure;
        const std::string* payload;
        std::string entry, given, returned;
    } cases[] = {
        {"DoRpc", "Echo", nullptr, "Invoke", "", "none"},
        {"DoRpc", "Echo", &empty, "Invoke", "", "none"},
        {"DoRpc", "Echo", &bytes, "InvokeEx", bytes, "\x03\x02\x01"},
        {"DoRpc", "Sink", &bytes, "InvokeEx", bytes, ""},
        {"DoRpcWithBinary", "Echo", nullptr, "InvokeEx", "", ""},
        {"DoRpcWithBinary", "Echo", &bytes, "InvokeEx", bytes, "\x03\x02\x01"},
    };
    for (const auto& c : cases) {
        auto echo = boost::make_shared<EchoDispatcher>();
        qcp::CQcpCommandSet set(echo, false);
        const auto command = Command(c.method, c.procedure, kInput, c.payload);
        const auto result = set.Execute(command);
        ASSERT_EQ(echo->Calls().size(), 1u);
        EXPECT_EQ(echo->Calls()[0].entry, c.entry) << c.method;
        EXPECT_EQ(echo->Calls()[0].payload, c.given) << c.method;
        EXPECT_EQ(Bytes(result->GetBinary()), c.returned) << c.method;
        // The payload moved out of the command.
        EXPECT_FALSE(command->GetArgs()->HasNonEmptyBinary());
    }
}

TEST(QcpTransport, FailuresEndInTheSetsOwnLine) {
    auto echo = boost::make_shared<EchoDispatcher>();
    qcp::CQcpCommandSet set(echo, false);
    const struct {
        std::string method, procedure, rpcArgs, error;
    } cases[] = {
        {"doRpc", "Echo", kInput, "Unknown or unsupported command: 'doRpc'."},
        {"DoRpc ", "Echo", kInput, "Unknown or unsupported command: 'DoRpc '."},
        {"DoPrivilegedRpc", "Echo", kInput, "Privileged commands are not allowed for this connection"},
        {"DoRpc", "Missing", kInput, "(Echo) Unknown command: 'Missing'."},
        {"DoRpc", "Fail", kInput, "The procedure failed."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhatOf([&] { set.Execute(Command(c.method, c.procedure, c.rpcArgs)); }),
                  c.error + "\nFailed to invoke rpc command");
    EXPECT_EQ(echo->Calls().size(), 2u);  // the two procedure failures

    // Arguments missing or of the wrong kind.
    CQCPCommandArgs args;
    args.SetStringList("rpcMethod", {"Echo"});
    qcp::utility::CQcpToBinaryAdapterStream stream(
        boost::make_shared<ScriptedDevice>(CommandFrames("Transport", "DoRpc", args, kFeatures)));
    EXPECT_EQ(WhatOf([&] { set.Execute(qcp::ReadCommand(kFeatures, stream)); }),
              "Agent: Failed to convert argument 'rpcMethod' with array type {EStringArray} to scalar type\nFailed to "
              "invoke rpc command");

    // A privileged set hands the call to the dispatcher's own refusal.
    qcp::CQcpCommandSet privileged(echo, true);
    EXPECT_EQ(WhatOf([&] { privileged.Execute(Command("DoPrivilegedRpc", "Echo", kInput)); }),
              "Method [Echo] not found\nFailed to invoke rpc command");
}

TEST(QcpTransport, TextsThatAreNotUtf8FailTheCallQuotingThemReplaced) {
    const std::string conversion = "Multibyte UTF8 string cannot be converted to unicode string. Source string: [";
    const std::string longArgs = "<InputArguments><a value=\"" + std::string(101, 'x') +
                                 "\xC3\xA9\xFF\"/></InputArguments>";
    const struct {
        const char* name;
        std::string procedure, rpcArgs, shown;
    } cases[] = {
        {"method", "Ech\xC3", kInput, "Ech\xEF\xBF\xBD"},
        {"arguments", "Echo", "<InputArguments><a value=\"\xFF\"/></InputArguments>",
         "<InputArguments><a value=\"\xEF\xBF\xBD\"/></InputArguments>"},
        {"password", "Echo", "<InputArguments><Hvi_AuthPassword value=\"s3cret\xFF\"/></InputArguments>",
         "<InputArguments><Hvi_AuthPassword value=\"****\"/></InputArguments>"},
        // Shortened within a character: the part of it left is replaced too.
        {"long arguments", "Echo", longArgs,
         "<InputArguments><a value=\"" + std::string(101, 'x') + "\xEF\xBF\xBD..., length: 152"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto echo = boost::make_shared<EchoDispatcher>();
        qcp::CQcpCommandSet set(echo, false);
        const std::string what = WhatOf([&] { set.Execute(Command("DoRpc", c.procedure, c.rpcArgs)); });
        EXPECT_NE(what.find("\n" + conversion + c.shown + "].\n"), std::string::npos) << what;
        EXPECT_EQ(what.substr(what.size() - 29), "\nFailed to invoke rpc command") << what;
        EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
        EXPECT_TRUE(echo->Calls().empty());
    }
}

TEST(QcpTransport, TheSessionsFingerprintReachesTheProcedureOnce) {
    auto echo = boost::make_shared<EchoDispatcher>();
    const auto sets = qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(echo, false)}, "AB12CD");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->GetClassName(), "Transport");
    const std::string forged =
        "<InputArguments><ConnectedClientFingerprint value=\"FORGED1\"/><a value=\"1\"/>"
        "<ConnectedClientFingerprint value=\"FORGED2\"/></InputArguments>";
    const auto result = sets[0]->Execute(
        Command("DoRpc", "Echo", forged, nullptr, {{"ConnectedClientFingerprint", "FORGED3"}}));
    EXPECT_EQ(result->GetString("rpcResult"),
              "<OutputArguments><a value=\"1\" /><ConnectedClientFingerprint value=\"AB12CD\" /></OutputArguments>");

    // An empty fingerprint still stamps its element; a text without the root is refused.
    const auto unnamed = qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(echo, false)}, "");
    EXPECT_EQ(unnamed[0]->Execute(Command("DoRpc", "Echo", "<InputArguments/>"))->GetString("rpcResult"),
              "<OutputArguments><ConnectedClientFingerprint value=\"\" /></OutputArguments>");
    EXPECT_NE(WhatOf([&] {
                  unnamed[0]->Execute(Command("DoRpc", "Echo", "<Other/>"));
              }).find("There is no node with the specified name: [InputArguments]."),
              std::string::npos);
    // Without the wrapper the text is taken as it is.
    qcp::CQcpCommandSet bare(echo, false);
    EXPECT_EQ(bare.Execute(Command("DoRpc", "Echo", forged))->GetString("rpcResult"),
              "<OutputArguments><ConnectedClientFingerprint value=\"FORGED1\" /><a value=\"1\" "
              "/><ConnectedClientFingerprint value=\"FORGED2\" /></OutputArguments>");
}

TEST(QcpTransport, TheStampedInputIsTheDocumentItsPrintedFormParsesTo) {
    // Texts whose printed form parses back to the same document, and texts
    // whose printed form parses to another one or to none.
    const std::string texts[] = {
        kInput,
        "  <InputArguments>\n\t<a value=\"x\ty\r\nz\"/>  a text  with\t runs \n<b/></InputArguments>  trailing",
        "<InputArguments><a value=1 /><b value='say \"hi\"' c=\"it's\"/><t>a > b \"c\" 'd'</t></InputArguments>",
        "<InputArguments><a value=\"\x01\x1F\x7F\"/><t>\x02 x \x1E</t></InputArguments>",
        "\xEF\xBB\xBF<InputArguments><a value=\"\xC3\xA9\xEF\xBF\xBE\xF0\x9F\x98\x80\"/>\xEF\xBB\xBF t "
        "\xEF\xBB\xBF</InputArguments>",
        "<InputArguments><ConnectedClientFingerprint value=\"F1\"/><a/><ConnectedClientFingerprint/></InputArguments>",
        "<InputArguments><a value=\"&lt;&amp;&gt;&quot;&apos;&#65;&#x42;\"/></InputArguments>",
        "<InputArguments><a value=\"&amp;#x41;\"/><t>&amp;#x41;</t></InputArguments>",
        "<InputArguments><t>&#x20;x&#x9;</t><u>&#10;</u></InputArguments>",
        "<InputArguments><a value=\"&#xD800;&#x0;\"/></InputArguments>",
        "<InputArguments><!-- a -- note --><t><![CDATA[ <x> & ]]></t></InputArguments>",
        "<?xml version='1.0' encoding=\"UTF-8\" other=\"x\"?><InputArguments/>",
        "<?xml version='1\"0'?><InputArguments/>",
        "<!DOCTYPE x [ <!ENTITY e \"v\"> ]><InputArguments><?pi x?><1x><a value=\"1\"/></InputArguments>",
        "<InputArguments><a value=\"1\"/></InputArguments><Other/><!-- after -->",
        "<InputArguments>before<ConnectedClientFingerprint value=\"F\"/>after</InputArguments>",
    };
    for (const std::string fingerprint : {"AB12CD", "", "A&#x42;&amp;"}) {
        const auto recorder = boost::make_shared<qcp::test::DocumentRecorder>();
        const auto set = qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(recorder, false)}, fingerprint);
        for (const std::string& text : texts) {
            SCOPED_TRACE(fingerprint + " " + text);
            std::string expected;
            const std::string failure = ErrorOf([&] { expected = qcp::test::StampedTheLongWay(text, fingerprint); });
            recorder->documents.clear();
            const std::string what = ErrorOf([&] { set[0]->Execute(Command("DoRpc", "Echo", text)); });
            if (!failure.empty()) {
                EXPECT_EQ(what, failure + "\nFailed to invoke rpc command");
                continue;
            }
            EXPECT_EQ(what, "");
            ASSERT_EQ(recorder->documents.size(), 1u);
            EXPECT_EQ(recorder->documents[0], expected);
        }
    }
}

TEST(QcpTransport, PasswordsAreMaskedInTheLogButReachTheProcedure) {
    auto echo = boost::make_shared<EchoDispatcher>();
    CQCPCommandArgs args;
    args.SetString("rpcMethod", std::string("Echo"));
    args.SetString("rpcArgs", std::string("<InputArguments><Password value=\"hunter2\"/>"
                                          "<Hvi_AuthPassword value=\"pa55\"/><Host value=\"h1\"/></InputArguments>"));
    const CQcpFeatureSet u3a{EFeature::Escape95U3A};
    auto device = boost::make_shared<ScriptedDevice>(CommandFrames("Transport", "DoRpc", args, u3a));
    auto filter = std::make_shared<exc::exc_filter_t>(
        boost::make_shared<exc::exc_msg_filter_t>(std::make_shared<alglib::filter::dict_log_filter_t>()));
    qcp::CQCPDispatcher dispatcher(filter);
    dispatcher.RegisterCommandSet(qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(echo, false)}, "F00")[0]);
    logging::scoped_log_capture_t log;
    EXPECT_ANY_THROW(dispatcher.Run(std::make_shared<qcp::utility::CQcpToBinaryAdapterStream>(device)));
    const std::string text = log.text();
    EXPECT_NE(text.find("<Password value=\"****\"/><Hvi_AuthPassword value=\"****\"/><Host value=\"h1\"/>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("pa55"), std::string::npos);
    ASSERT_EQ(echo->Calls().size(), 1u);
    EXPECT_NE(echo->Calls()[0].input.find("<Password value=\"hunter2\" />"), std::string::npos);
}

TEST(QcpTransport, SessionsShareOneSet) {
    auto echo = boost::make_shared<EchoDispatcher>();
    auto set = std::make_shared<qcp::CQcpCommandSet>(echo, false);
    constexpr int kSessions = 4, kCalls = 25;
    std::vector<std::thread> sessions;
    std::atomic<int> good{0};
    for (int s = 0; s < kSessions; ++s)
        sessions.emplace_back([&, s] {
            const auto wrapped = qcp::WrapCommandSets({set}, "S" + std::to_string(s));
            for (int i = 0; i < kCalls; ++i) {
                const std::string payload = std::to_string(s * 100 + i);
                const auto result = wrapped[0]->Execute(
                    Command(i % 2 ? "DoRpc" : "DoRpcWithBinary", "Echo",
                            "<InputArguments><n value=\"" + payload + "\"/></InputArguments>", &payload));
                const std::string expected = "<OutputArguments><n value=\"" + payload +
                                             "\" /><ConnectedClientFingerprint value=\"S" + std::to_string(s) +
                                             "\" /></OutputArguments>";
                if (result->GetString("rpcResult") == expected &&
                    Bytes(result->GetBinary()) == std::string(payload.rbegin(), payload.rend()))
                    ++good;
            }
        });
    for (auto& t : sessions) t.join();
    EXPECT_EQ(good, kSessions * kCalls);
    EXPECT_EQ(echo->Calls().size(), static_cast<std::size_t>(kSessions * kCalls));
}
