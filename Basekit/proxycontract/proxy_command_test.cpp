#include "Basekit/proxycontract/proxy_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using wmiproxy::CWmiProxyCommand;
using wmiproxy::CWmiProxySynchronizationContext;
using wmiproxy::EProxySide;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::u16string Input(const std::u16string& arguments) { return u"<InputArguments>" + arguments + u"</InputArguments>"; }

// The document a caller parsed the input text into, for the constructor that
// reads the envelope from it; none for a text that is no XML.
std::optional<wrap::CInvokeInputArgs> Parsed(const std::u16string& text) {
    try {
        return wrap::CInvokeInputArgs(xml::ParseDocument(util::WideToUtf8(text)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST(WmiProxyCommand, TheEnvelopeIsReadWithItsDefaults) {
    const struct {
        const char16_t* arguments;
        std::uint64_t requestId;
        std::int32_t timeoutMs;
        const char16_t* host;
        bool logging;
        bool developMode;
    } cases[] = {
        {u"", 0, -1, u"", true, false},
        {u"<Hvi_RequestId value='00000000000000ff'/><Hvi_Host value='backup1'/>", 255, -1, u"backup1", true, false},
        {u"<Hvi_RequestId value='7FFFFFFFFFFFFFFF'/>", 0x7FFFFFFFFFFFFFFFull, -1, u"", true, false},
        // Forwarded identifiers of caller indexes from 2^23 on have the top bit.
        {u"<Hvi_RequestId value='8000000000000001'/>", 0x8000000000000001ull, -1, u"", true, false},
        {u"<Hvi_RequestId value='FFFFFFFFFFFFFFFF'/>", 0xFFFFFFFFFFFFFFFFull, -1, u"", true, false},
        {u"<Hvi_TimeoutMs value='250ms'/>", 0, 250, u"", true, false},
        {u"<Hvi_TimeoutMs value=' -5'/>", 0, -5, u"", true, false},
        {u"<Hvi_NoLog value='0'/>", 0, -1, u"", true, false},
        {u"<Hvi_NoLog value='FaLsE'/>", 0, -1, u"", true, false},
        {u"<Hvi_NoLog value='true'/>", 0, -1, u"", false, false},
        {u"<Hvi_NoLog value='no'/>", 0, -1, u"", false, false},
        {u"<Hvi_NoLog value=''/>", 0, -1, u"", false, false},
        {u"<Hvi_DevelopMode value='TRUE'/><NoLog value='true'/>", 0, -1, u"", true, true},
    };
    for (const auto& c : cases) {
        const std::u16string text = Input(c.arguments);
        const auto parsed = Parsed(text);
        ASSERT_TRUE(parsed);
        // From the text, and from the document the text was parsed into: the same envelope.
        const CWmiProxyCommand fromText(u"HviListVms", text, EProxySide::Proxy);
        const CWmiProxyCommand fromDocument(u"HviListVms", text, *parsed, EProxySide::Proxy);
        for (const CWmiProxyCommand* command : {&fromText, &fromDocument}) {
            const std::string shown = util::WideToUtf8(c.arguments) +
                                      (command == &fromText ? " (text)" : " (document)");
            EXPECT_EQ(command->name, u"HviListVms");
            EXPECT_EQ(command->input, text);
            EXPECT_EQ(command->requestId, c.requestId) << shown;
            EXPECT_EQ(command->timeoutMs, c.timeoutMs) << shown;
            EXPECT_EQ(command->host, c.host) << shown;
            EXPECT_EQ(command->logging, c.logging) << shown;
            EXPECT_EQ(command->developMode, c.developMode) << shown;
            EXPECT_TRUE(command->response.empty());
            EXPECT_EQ(command->completion, nullptr) << "the proxy never waits on a command";
        }
    }
}

TEST(WmiProxyCommand, TheInputLosesOnlyCarriageReturnsAndLineFeedsAtItsEnds) {
    const std::u16string body = u"  " + Input(u"<A value='x\r\ny'/>") + u" \t";
    const CWmiProxyCommand command(u"N", u"\r\n\n" + body + u"\r\n", EProxySide::Proxy);
    EXPECT_EQ(command.input, body);
}

TEST(WmiProxyCommand, MalformedEnvelopesCreateNoCommand) {
    const struct {
        const char16_t* input;
        const char* failure;
    } cases[] = {
        {u"<InputArguments><Hvi_TimeoutMs value='ms'/></InputArguments>",
         "Cannot convert string value to signed integer. Given string: [ms]."},
        {u"<InputArguments><Hvi_TimeoutMs value='ms'/></InputArguments>",
         "Failed to retrieve value of the integer attribute 'Hvi_TimeoutMs'."},
        {u"<InputArguments><Hvi_RequestId value=''/></InputArguments>",
         "Failed to convert {string} to numeric type: Incorrect parameter <value: {empty}>"},
        {u"<InputArguments><Hvi_RequestId value='10000000000000000'/></InputArguments>",
         "Failed to convert {string} to numeric type: Too huge value"},
        {u"<InputArguments><Hvi_RequestId value='0x10'/></InputArguments>", "Failed to convert hex-char '"},
        {u"<InputArguments><Hvi_Host other='x'/></InputArguments>", "value"},
        {u"not xml", ""},
        {u"<Other/>", "InputArguments"},
    };
    for (const auto& c : cases) {
        const std::string what = WhatOf([&] { CWmiProxyCommand(u"N", c.input, EProxySide::Service); });
        EXPECT_FALSE(what.empty()) << util::WideToUtf8(c.input);
        EXPECT_TRUE(Contains(what, c.failure)) << what;
        // From a parsed document (one without its root included) the failure is the same.
        if (const auto parsed = Parsed(c.input)) {
            EXPECT_EQ(WhatOf([&] { CWmiProxyCommand(u"N", c.input, *parsed, EProxySide::Service); }), what);
        }
    }
}

// The reply's document goes to the first reader as it is (a reply of many MiB
// is not parsed again); every later reader, and every reader of a reply
// completed by text alone, parses the text.
TEST(WmiProxyCommand, TheFirstReaderTakesTheReplysDocumentAndLaterOnesParseItsText) {
    const std::string text =
        "<OutputArguments><Hvi_RequestId value=\"1\" /><Big value=\"&lt;x&gt;\" /></OutputArguments>";
    CWmiProxyCommand command(u"N", Input(u"<Hvi_RequestId value='1'/>"), EProxySide::Service);
    const xml::document_ptr parsed = xml::ParseDocument(text);
    command.Complete(text, parsed);
    EXPECT_EQ(command.responseUtf8, text);
    EXPECT_EQ(command.response, u"");
    const wrap::CInvokeOutputArgsBuilder first = command.TakeResponse();
    EXPECT_EQ(first.document, parsed) << "taken, not parsed";
    EXPECT_EQ(first.GetWString("Big"), u"<x>");
    const wrap::CInvokeOutputArgsBuilder second = command.TakeResponse();
    EXPECT_NE(second.document, parsed);
    EXPECT_EQ(xml::PrintDocument(second.document.get()), text);

    CWmiProxyCommand byText(u"N", Input(u"<Hvi_RequestId value='1'/>"), EProxySide::Service);
    byText.Complete(util::Utf8ToWide(text));
    EXPECT_EQ(xml::PrintDocument(byText.TakeResponse().document.get()), text);

    // A reply builder is kept with its document too.
    wrap::CInvokeOutputArgsBuilder reply;
    reply.AddWString(wmiproxy::kHviState, wmiproxy::kStateFailed);
    CWmiProxyCommand byBuilder(u"N", Input(u"<Hvi_RequestId value='1'/>"), EProxySide::Service);
    byBuilder.Complete(reply);
    EXPECT_EQ(byBuilder.TakeResponse().document, reply.document);

    // Without the root the reader fails as the parse of such a text does.
    CWmiProxyCommand rootless(u"N", Input(u"<Hvi_RequestId value='1'/>"), EProxySide::Service);
    rootless.Complete(std::string("<Other/>"), xml::ParseDocument("<Other/>"));
    const std::string taken = WhatOf([&] { (void)rootless.TakeResponse(); });
    EXPECT_FALSE(taken.empty());
    EXPECT_EQ(WhatOf([&] { (void)rootless.TakeResponse(); }), taken);
}

// A command made of a parsed input keeps that document for its processor.
TEST(WmiProxyCommand, ACommandOfAParsedInputKeepsItsDocument) {
    const std::u16string text = Input(u"<Hvi_RequestId value='1'/><Name value='a'/>");
    const auto parsed = Parsed(text);
    ASSERT_TRUE(parsed);
    const CWmiProxyCommand command(u"N", text, *parsed, EProxySide::Proxy);
    EXPECT_EQ(command.inputDocument, parsed->document);
    EXPECT_EQ(CWmiProxyCommand(u"N", text, EProxySide::Proxy).inputDocument, nullptr);
    // A document without the root is not kept: the text is parsed instead.
    const auto rootless = Parsed(u"<Other/>");
    ASSERT_TRUE(rootless);
    EXPECT_EQ(CWmiProxyCommand(u"N", text, *rootless, EProxySide::Proxy).inputDocument, nullptr);
}

TEST(WmiProxyCommand, ACompletedCommandStaysCompletedWithItsResponse) {
    CWmiProxyCommand command(u"N", Input(u"<Hvi_RequestId value='1'/>"), EProxySide::Service);
    ASSERT_NE(command.completion, nullptr);
    EXPECT_FALSE(command.Wait(0));
    wrap::CInvokeOutputArgsBuilder reply;
    reply.AddWString(wmiproxy::kHviRequestId, u"1");
    reply.AddWString(wmiproxy::kHviState, wmiproxy::kStateSucceeded);
    command.Complete(reply);
    const std::u16string printed =
        u"<OutputArguments><Hvi_RequestId value=\"1\" /><Hvi_State value=\"Succeeded\" /></OutputArguments>";
    EXPECT_EQ(command.response, printed);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(command.Wait(0)) << i;
    EXPECT_TRUE(command.Wait(-1));

    // Completed with the printed reply: the same response.
    CWmiProxyCommand byText(u"N", Input(u"<Hvi_RequestId value='1'/>"), EProxySide::Service);
    byText.Complete(printed);
    EXPECT_EQ(byText.response, printed);
    EXPECT_TRUE(byText.Wait(0));

    CWmiProxyCommand proxySide(u"N", Input(u""), EProxySide::Proxy);
    for (const auto& call :
         {std::function<void()>([&] { proxySide.Wait(0); }), std::function<void()>([&] { proxySide.Complete(reply); }),
          std::function<void()>([&] { proxySide.Complete(printed); })})
        EXPECT_TRUE(Contains(WhatOf(call), "Fatal logic error: Object has been created without synchronizator"));
}

struct SynchronizationContexts : testing::Test {
    korvo::test::ScopedHostRoot root;
};

TEST_F(SynchronizationContexts, BothSidesReachTheSameTwoSemaphores) {
    logging::scoped_log_capture_t capture;
    const auto service = CWmiProxySynchronizationContext::Create(u"{1}", EProxySide::Service);
    const auto proxy = CWmiProxySynchronizationContext::Create(u"{1}", EProxySide::Proxy);
    EXPECT_EQ(service->answerCountName, u"WmiProxy-{1}-AnswerCount-Semaphore");
    EXPECT_EQ(service->terminateConditionName, u"WmiProxy-{1}-TerminateCondition-Semaphore");
    EXPECT_NE(service->requestLock, nullptr);
    EXPECT_EQ(proxy->requestLock, nullptr);

    const std::string text = capture.text();
    const auto client = text.find(
        "[WmiProxy] Initializing synchronization context for service instance '{1}' (client side)");
    const auto server = text.find(
        "[WmiProxy] Initializing synchronization context for service instance '{1}' (server side)");
    ASSERT_NE(client, std::string::npos) << text;
    ASSERT_NE(server, std::string::npos) << text;
    EXPECT_LT(client, text.find("'WmiProxy-{1}-AnswerCount-Semaphore' has been created"));
    EXPECT_LT(server, text.find("'WmiProxy-{1}-AnswerCount-Semaphore' has been opened"));
    EXPECT_TRUE(Contains(text, "'WmiProxy-{1}-TerminateCondition-Semaphore' has been opened")) << text;

    proxy->answerCount->Unlock();
    EXPECT_TRUE(service->answerCount->TryLock(0));
    EXPECT_FALSE(service->answerCount->TryLock(0)) << "one release, one acquisition";
    service->terminateCondition->Unlock();
    EXPECT_TRUE(proxy->terminateCondition->TryLock(0));
}

// The proxy's end in a process of its own: opens the instance's semaphores,
// releases the answer count and waits for the terminate condition.
KORVO_TEST_CHILD(wmiproxy_proxy_side) {
    logging::scoped_log_capture_t capture;
    const auto context = CWmiProxySynchronizationContext::Create(util::Utf8ToWide(args.at(0)), EProxySide::Proxy);
    if (!Contains(capture.text(), "-AnswerCount-Semaphore' has been opened")) return 3;
    if (!Contains(capture.text(), "-TerminateCondition-Semaphore' has been opened")) return 4;
    context->answerCount->Unlock();
    return context->terminateCondition->TryLock(-1) ? 0 : 5;
}

TEST_F(SynchronizationContexts, AReleaseInOneProcessIsAcquiredInTheOther) {
    const auto service = CWmiProxySynchronizationContext::Create(u"{7d1c}", EProxySide::Service);
    korvo::test::ChildProcess proxy("wmiproxy_proxy_side", {"{7d1c}"});
    EXPECT_TRUE(service->answerCount->TryLock(-1));
    service->terminateCondition->Unlock();
    EXPECT_EQ(proxy.Wait(), 0);
    EXPECT_FALSE(service->answerCount->TryLock(0));
}

}  // namespace
