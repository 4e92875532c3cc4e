/*
 * Drives the RPC entry functions through small fake dispatchers and checks the returned blocks,
 * the lines logged to the rpc section and the COM state. The fixture sets an administrator as the
 * RPC caller and captures stray log lines, while a case that inspects the log opens its own
 * capture around the call. The last tests cover the set of locker jobs instead: how it merges and
 * sorts jobs, and how they are written to XML and read back.
 */
#include "Basekit/invoke/invoke_dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <objbase.h>

#include "Basekit/invoke/locker_job.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Pal/security/authz.h"
#include "Pal/security/secdb.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

// Builds a caller with a fixed user and a single group, so the group and its attributes are all
// that differs between the callers below.
pal::rpc::Caller CallerIn(const char16_t* group, DWORD attributes) {
    pal::rpc::Caller caller;
    caller.user = pal::security::SidFromText(u"S-1-5-21-1-2-3-1001").value();
    caller.groups.push_back({pal::security::SidFromText(group).value(), attributes});
    return caller;
}

// S-1-5-32-544 is the well-known SID of the built-in Administrators group, and 545 that of Users.
// The enabled attribute matters, because membership counts only for an enabled group.
const pal::rpc::Caller kAdministrator = CallerIn(u"S-1-5-32-544", SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT);
const pal::rpc::Caller kUser = CallerIn(u"S-1-5-32-545", SE_GROUP_ENABLED);

// Answers "Echo" with its input's "Text"; any other name throws what the test sets.
class CTestDispatcher : public wrap::IInvokeDispatcher {
public:
    // The name is recorded but not checked, so any name gets the echo unless `fail` is set.
    // Recording comes first, so that a failing call is seen too. The apartment has to be read
    // here, as COM is left again before DispatchRpc returns.
    void Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output) override {
        invoked.push_back(name);
        apartmentDuringCall = pal::CurrentApartment();
        if (fail) fail();
        output.AddWString("Text", input.GetWString("Text"));
    }

    std::vector<std::u16string> invoked;
    pal::Apartment apartmentDuringCall = pal::Apartment::None;
    std::function<void()> fail;
};

// Reverses the input bytes and adds "Count".
class CBinaryDispatcher : public CTestDispatcher {
public:
    void InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::byte_array_ptr inputData,
                  wrap::CInvokeOutputArgsBuilder& output, wrap::byte_array_ptr outputData) override {
        invoked.push_back(name);
        // Counts from size down to 1 and reads at i - 1, so the unsigned index never wraps: {1, 2,
        // 3} is appended as 3, 2, 1, and an empty input skips the loop.
        for (std::size_t i = inputData->size(); i > 0; --i) outputData->push_back((*inputData)[i - 1]);
        output.AddWString("Count", util::Utf8ToWide(std::to_string(inputData->size())));
    }
};

// What one call of an entry function gave back; frees the blocks.
struct SCall {
    wrap::RpcCallResult result;
    WCHAR* output = nullptr;
    // Starts at a value no case expects, so a count that was never written can't pass for a real
    // 0.
    DWORD outputSize = 0xFFFF;
    BYTE* outputData = nullptr;

    // Use one object per call, since a second call into the same one would lose the first blocks.
    // Pointers that were not set are null, which free accepts.
    ~SCall() {
        std::free(result.errorText);
        std::free(output);
        std::free(outputData);
    }
    // A null output gets a visible marker, because a string can't be built from a null pointer.
    std::u16string Output() const { return output ? std::u16string(output) : u"<not set>"; }
    std::string Error() const { return result.errorText ? util::WideToUtf8(result.errorText) : "<null>"; }
};

// Keeps the rpc lines and cuts each one after the section column: the marker has 10 characters and
// one separator follows, hence 11. An empty trace line comes out as an empty string.
std::vector<std::string> RpcLines(logging::scoped_log_capture_t& capture) {
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (line.find("rpc      |") != std::string::npos) lines.push_back(line.substr(line.find("rpc      |") + 11));
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class InvokeDispatcher : public ::testing::Test {
protected:
    // Lines written outside a case's own capture, and those still pending from
    // before the test, land in this one.
    void SetUp() override { logging::default_section().info("Test start."); }
    // Runs after each case, failing ones included, so a path through Dispatch that leaves COM
    // entered shows up in the test that took it.
    void TearDown() override { EXPECT_EQ(pal::CurrentApartment(), pal::Apartment::None) << "COM was not left"; }

    logging::scoped_log_capture_t elsewhere_;
    // Stays in force for the whole test; a case that needs another caller puts its own scoped one
    // on top for a while.
    pal::rpc::ScopedRpcCaller caller_{kAdministrator};
};

// The input uses single quotes and the output is printed with double ones, which shows that the
// entry line holds the text as received, apart from the mask, and not a reprinted document.
TEST_F(InvokeDispatcher, ACallIsLoggedWithItsCredentialsMaskedAndAnswersThePrintedOutput) {
    CTestDispatcher dispatcher;
    logging::scoped_log_capture_t capture;
    SCall call;
    call.result = wrap::DispatchRpc(dispatcher, u"HviImpersonate",
                                    u"<InputArguments><Text value='caf\u00E9'/><Domain value='LAB'/>"
                                    u"<User value='op'/><Password value='s3cret'/></InputArguments>",
                                    &call.output);
    ASSERT_EQ(call.result.succeeded, 1) << call.Error();
    EXPECT_EQ(call.result.errorText, nullptr);
    EXPECT_EQ(call.Output(), u"<OutputArguments><Text value=\"caf\u00E9\" /></OutputArguments>");
    EXPECT_EQ(dispatcher.apartmentDuringCall, pal::Apartment::MultiThreaded);

    const std::vector<std::string> lines = RpcLines(capture);
    // One call gives exactly three lines: the empty one and the entry line from Enter, then the
    // line from Exit.
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1],
              "[SoapEnter] HviImpersonate:<InputArguments><Text value='caf\xC3\xA9'/><Domain value='LAB'/>"
              "<User value='op'/><Password value='****'/></InputArguments>");
    EXPECT_EQ(lines[2], "[SoapExit] HviImpersonate:<OutputArguments><Text value=\"caf\xC3\xA9\" /></OutputArguments>");
    // Searches the whole capture and not just the rpc lines, so the password would also be found
    // in another section.
    EXPECT_EQ(capture.text().find("s3cret"), std::string::npos);
}

// 'false', an empty value and no value at all silence the call just as 'true' does, since Dispatch
// only looks for the element. The output must not change.
TEST_F(InvokeDispatcher, LogOffWithAnyValueMakesTheCallQuiet) {
    for (const char16_t* logOff :
         {u"<LogOff value='true'/>", u"<LogOff value='false'/>", u"<LogOff value=''/>", u"<LogOff/>"}) {
        SCOPED_TRACE(util::WideToUtf8(logOff));
        CTestDispatcher dispatcher;
        logging::scoped_log_capture_t capture;
        SCall call;
        call.result = wrap::DispatchRpc(
            dispatcher, u"Echo",
            (u"<InputArguments>" + std::u16string(logOff) + u"<Text value='x'/></InputArguments>").c_str(),
            &call.output);
        EXPECT_EQ(call.result.succeeded, 1) << call.Error();
        EXPECT_EQ(call.Output(), u"<OutputArguments><Text value=\"x\" /></OutputArguments>");
        EXPECT_TRUE(RpcLines(capture).empty()) << capture.text();
    }
}

TEST_F(InvokeDispatcher, TheSerialInvokerQueryIsAnsweredOnlyUnderItsExactName) {
    CTestDispatcher dispatcher;
    SCall exact;
    exact.result = wrap::DispatchRpc(dispatcher, u"IInvokeDispatcher.IsSerialInvokerEnabled", u"<InputArguments/>",
                                     &exact.output);
    EXPECT_EQ(exact.result.succeeded, 1) << exact.Error();
    EXPECT_EQ(exact.Output(), u"<OutputArguments><IsEnabled value=\"false\" /></OutputArguments>");
    // Dispatch answered by itself, so the name never reached Invoke.
    EXPECT_TRUE(dispatcher.invoked.empty());

    // The same name in lower case is an ordinary procedure and lands in Invoke, so the input
    // carries a Text for the echo to read.
    SCall other;
    other.result = wrap::DispatchRpc(dispatcher, u"iinvokedispatcher.isserialinvokerenabled",
                                     u"<InputArguments><Text value='y'/></InputArguments>", &other.output);
    EXPECT_EQ(other.result.succeeded, 1) << other.Error();
    ASSERT_EQ(dispatcher.invoked.size(), 1u);
    EXPECT_EQ(dispatcher.invoked[0], u"iinvokedispatcher.isserialinvokerenabled");
}

TEST_F(InvokeDispatcher, TheBinaryFormGoesThroughInvokeEx) {
    const BYTE bytes[] = {1, 2, 3};
    CTestDispatcher plain;  // keeps the default InvokeEx, which leaves both outputs as they are
    CBinaryDispatcher binary;
    // The third case pairs a null pointer with size 0, which is allowed; the call further down
    // pairs null with size 4, which is not.
    const struct {
        const char* what;
        wrap::IInvokeDispatcher* dispatcher;
        DWORD size;
        const BYTE* data;
        std::u16string output;
        std::vector<BYTE> outputData;
    } cases[] = {
        {"default", &plain, 3, bytes, u"<OutputArguments />", {}},
        {"bytes", &binary, 3, bytes, u"<OutputArguments><Count value=\"3\" /></OutputArguments>", {3, 2, 1}},
        {"no bytes", &binary, 0, nullptr, u"<OutputArguments><Count value=\"0\" /></OutputArguments>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SCall call;
        call.result = wrap::DispatchRpcWithBinary(*c.dispatcher, u"Blob", u"<InputArguments/>", c.size, c.data,
                                                  &call.output, &call.outputSize, &call.outputData);
        ASSERT_EQ(call.result.succeeded, 1) << call.Error();
        EXPECT_EQ(call.Output(), c.output);
        ASSERT_NE(call.outputData, nullptr);  // a block even for no bytes
        // Builds the bytes from the returned count, so a wrong outputSize fails the comparison as
        // well.
        EXPECT_EQ(std::vector<BYTE>(call.outputData, call.outputData + call.outputSize), c.outputData);
    }
    // The default InvokeEx doesn't fall back to Invoke, which would have recorded the name.
    EXPECT_TRUE(plain.invoked.empty());

    // Refused before InvokeEx runs, so the output pointer keeps its initial null.
    SCall missing;
    missing.result = wrap::DispatchRpcWithBinary(binary, u"Blob", u"<InputArguments/>", 4, nullptr, &missing.output,
                                                 &missing.outputSize, &missing.outputData);
    EXPECT_EQ(missing.result.succeeded, 0);
    EXPECT_EQ(missing.Error(), "Input data is not specified.");
    EXPECT_EQ(missing.outputData, nullptr);
}

TEST_F(InvokeDispatcher, FailuresAreLoggedAndReturnedAsText) {
    const std::u16string input = u"<InputArguments><Text value='x'/></InputArguments>";
    struct Case {
        const char* what;
        const pal::rpc::Caller* caller;  // in place of the administrator, when set
        const WCHAR* name;
        const WCHAR* input;
        std::function<void()> setUp;
        std::function<void()> fail;
        std::string error;  // the whole text, or
        std::string part;   // a part of it
        bool entered;       // the entry line was written
    };
    // The cases follow the order of the steps in Dispatch: caller check, name, input, COM,
    // parsing, the LogOff lookup, then the procedure itself. Only the last two get past Enter,
    // hence their `entered` is true. A step moved in Dispatch changes these expectations.
    const Case cases[] = {
        {"no administrator", &kUser, u"Echo", input.c_str(), [] {}, nullptr, "",
         "RPC client is not a member of built-in Administrators group.", false},
        {"null name", nullptr, nullptr, input.c_str(), [] {}, nullptr, "Procedure name is not specified.", "", false},
        {"null input", nullptr, u"Echo", nullptr, [] {}, nullptr, "Input arguments is not specified.", "", false},
        {"COM refused", nullptr, u"Echo", input.c_str(), [] { pal::SetCoInitializeFailure(E_OUTOFMEMORY); }, nullptr,
         "", "Cannot initialize COM runtime", false},
        {"no XML", nullptr, u"Echo", u"<InputArguments>", [] {}, nullptr, "", "Failed to parse XML content.", false},
        {"no root", nullptr, u"Echo", u"<Other/>", [] {}, nullptr,
         "There is no node with the specified name: [InputArguments].\n--tr:Failed to find argument node 'LogOff'.", "",
         false},
        {"procedure", nullptr, u"Echo", input.c_str(), [] {},
         [] { throw exc::runtime_exc_t("Procedure [%1] failed.", "Echo"); }, "Procedure [Echo] failed.", "", true},
        {"other exception", nullptr, u"Echo", input.c_str(), [] {}, [] { throw std::runtime_error("plain"); }, "plain",
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set only for a case with its own caller; destroyed at the end of the iteration, which
        // brings the administrator back for the next one.
        std::unique_ptr<pal::rpc::ScopedRpcCaller> other;
        if (c.caller) other = std::make_unique<pal::rpc::ScopedRpcCaller>(*c.caller);
        c.setUp();
        CTestDispatcher dispatcher;
        dispatcher.fail = c.fail;
        logging::scoped_log_capture_t capture;
        SCall call;
        call.result = wrap::DispatchRpc(dispatcher, c.name, c.input, &call.output);
        // Reset before the checks, because a failing ASSERT leaves the test at once and the COM
        // failure would otherwise spread to later tests.
        pal::SetCoInitializeFailure(S_OK);

        EXPECT_EQ(call.result.succeeded, 0);
        ASSERT_NE(call.result.errorText, nullptr);
        // A non-empty `error` must match the whole text; otherwise `part` only has to occur in it.
        if (!c.error.empty()) {
            EXPECT_EQ(call.Error(), c.error);
        } else {
            EXPECT_NE(call.Error().find(c.part), std::string::npos) << call.Error();
        }
        EXPECT_EQ(call.output, nullptr);
        const std::vector<std::string> lines = RpcLines(capture);
        EXPECT_EQ(Contains(lines, "[SoapEnter]"), c.entered) << capture.text();
        EXPECT_FALSE(Contains(lines, "[SoapExit]")) << capture.text();
        // A null name is logged as an empty one, giving "()"; the other cases all call "Echo".
        const std::string failed = std::string("RPC method call has failed (") + (c.name ? "Echo" : "") + ").";
        EXPECT_TRUE(Contains(lines, failed)) << capture.text();
        EXPECT_NE(capture.text().find("An exception was thrown from thread ["), std::string::npos);
    }
}

TEST_F(InvokeDispatcher, AnExceptionWithoutTextGivesAnEmptyErrorText) {
    // Calls MakeRpcError directly, without an SCall, so the block is freed by hand below. An empty
    // what() must still give a block that holds just the terminator.
    const wrap::RpcCallResult direct = wrap::MakeRpcError(std::runtime_error(""));
    EXPECT_EQ(direct.succeeded, 0);
    ASSERT_NE(direct.errorText, nullptr);
    EXPECT_EQ(direct.errorText[0], u'\0');
    std::free(direct.errorText);

    // The same rule seen through a whole call, with an exception of the exc:: family.
    CTestDispatcher dispatcher;
    dispatcher.fail = [] { throw exc::runtime_exc_t(std::string()); };
    SCall call;
    call.result = wrap::DispatchRpc(dispatcher, u"Echo", u"<InputArguments/>", &call.output);
    EXPECT_EQ(call.result.succeeded, 0);
    ASSERT_NE(call.result.errorText, nullptr);
    EXPECT_EQ(std::u16string(call.result.errorText), u"");
}

TEST_F(InvokeDispatcher, TheDefaultOperations) {
    CTestDispatcher dispatcher;
    EXPECT_FALSE(dispatcher.IsSerialInvokerEnabled());
    EXPECT_EQ(WhatOf([&] { dispatcher.OnMethodNotFound(u"Nope\u00E9"); }), "Method [Nope\xC3\xA9] not found");

    logging::scoped_log_capture_t capture;
    dispatcher.Exit(u"P", u"one\r\n\r\n");
    dispatcher.Exit(u"Q", u"two");
    // One pair went; the other is left, ending the line without starting another.
    EXPECT_EQ(RpcLines(capture), (std::vector<std::string>{"[SoapExit] P:one\r", "[SoapExit] Q:two"}))
        << capture.text();
}

// ---- locker jobs ----

TEST(LockerJobs, OneJobInAnyCaseIsOneItemAndTheListIsSortedWithoutCase) {
    wrap::locks::CLockerJobSet jobs;
    for (const auto& [console, job] :
         std::vector<std::pair<std::u16string, std::u16string>>{{u"vbr02", u"Nightly"},
                                                                {u"VBR01", u"weekly"},
                                                                {u"vbr01", u"WEEKLY"},
                                                                {u"Vbr01", u"Daily"},
                                                                {u"vbr02", u"nightly"},
                                                                {u"vbr01", u"daily \u00E9"}})
        jobs.insert({console, job});
    ASSERT_EQ(jobs.size(), 4u);

    const auto doc = xml::ParseDocument("<OutputArguments/>");
    const xml::xml_holder_t locks = xml::AddChildElement(
        xml::GetChildElement(xml::DocumentToNode(doc), "OutputArguments"), "locks");
    wrap::locks::WriteLockerJobs(jobs, locks);
    const std::string printed = xml::PrintDocument(doc.get());

    // Read back by a reader of our own making: python's ElementTree.
    std::string out;
    // The document is passed inside single quotes of the shell, so the names used here must not
    // contain one; the printed attributes use double quotes. The "%s" keeps printf from
    // interpreting the text.
    ASSERT_EQ(korvo::test::RunCommand("printf '%s' '" + printed +
                                          "' | python3 -c \"import sys, xml.etree.ElementTree as E; "
                                          "[print(i.tag, i.get('BackupConsole'), i.get('JobName'), sep='|') "
                                          "for i in E.fromstring(sys.stdin.buffer.read()).find('locks')]\"",
                                      out),
              0)
        << printed;
    // Sorted by console and then by job, both without case. Of two equal jobs the spelling
    // inserted first survives: "VBR01|weekly" and "vbr02|Nightly".
    EXPECT_EQ(out,
              "item|Vbr01|Daily\n"
              "item|vbr01|daily \xC3\xA9\n"
              "item|VBR01|weekly\n"
              "item|vbr02|Nightly\n");

    std::vector<xml::xml_holder_t> items;
    xml::GetChildNodes(locks, items);
    ASSERT_EQ(items.size(), 4u);
    // The second item in sorted order; reading it gives back the original case and the accented
    // letter.
    const auto back = wrap::locks::ReadLockerJob(items[1]);
    EXPECT_EQ(back->BackupConsole, u"vbr01");
    EXPECT_EQ(back->JobName, u"daily \u00E9");
}

TEST(LockerJobs, AnyElementIsReadAndBothAttributesAreRequired) {
    // Three differently named elements: the first has both attributes, and each of the others
    // lacks one. The name of the element plays no part in reading.
    const auto doc = xml::ParseDocument(
        "<r><Locks BackupConsole='c' JobName='j'/><x BackupConsole='c'/><y JobName='j'/></r>");
    std::vector<xml::xml_holder_t> elements;
    xml::GetChildNodes(xml::GetChildElement(xml::DocumentToNode(doc), "r"), elements);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(wrap::locks::ReadLockerJob(elements[0])->JobName, u"j");
    // The cause comes first and the "--tr:" line adds what was being done when it happened.
    EXPECT_EQ(
        WhatOf([&] { wrap::locks::ReadLockerJob(elements[1]); }),
        "Attribute value is not specified. Attribute: [JobName].\n--tr:Failed to de-serialize backup job identity.");
    EXPECT_EQ(WhatOf([&] { wrap::locks::ReadLockerJob(elements[2]); }),
              "Attribute value is not specified. Attribute: [BackupConsole].\n"
              "--tr:Failed to de-serialize backup job identity.");
}

TEST(LockerJobs, AWriteWithoutAParentFails) {
    // The set holds one job, so the write has an item to create and runs into the missing parent.
    const wrap::locks::CLockerJobSet jobs{{u"a", u"1"}};
    EXPECT_EQ(WhatOf([&] { wrap::locks::WriteLockerJobs(jobs, xml::xml_holder_t()); }),
              "Failed to create XML element [item]. Parent node is not specified.\n"
              "--tr:Failed to serialize list of jobs.");
}

}  // namespace
