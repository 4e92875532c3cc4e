#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using wmiproxy::CWmiProxyRequestIdMap;

std::u16string W(const std::string& utf8) { return util::Utf8ToWide(utf8); }

// The input of one call of caller "host:process".
wrap::CInvokeInputArgs Call(const std::string& host, const std::string& id,
                            const std::vector<std::string>& committed = {}, bool withCommitted = false) {
    std::string xml = "<InputArguments><Hvi_Host value='" + host + "'/><Hvi_Process value='1234'/>";
    if (!id.empty()) xml += "<Hvi_RequestId value='" + id + "'/>";
    if (withCommitted || !committed.empty()) {
        xml += "<Hvi_CommitedRequestId__ARRAY>";
        for (const std::string& item : committed) xml += "<value Val='" + item + "'/>";
        xml += "</Hvi_CommitedRequestId__ARRAY>";
    }
    return wrap::CInvokeInputArgs(W(xml + "<Path value='C:\\vm'/></InputArguments>"));
}

std::vector<std::string> Committed(const wrap::CInvokeInputArgs& in) {
    std::vector<std::string> items;
    for (const std::u16string& item : in.GetWStringList("Hvi_CommitedRequestId__ARRAY"))
        items.push_back(util::WideToUtf8(item));
    return items;
}

struct Step {
    const char* host;
    const char16_t* name;
    const char* id;
    std::vector<std::string> committed;
    const char* forwarded;
    std::vector<std::string> forwardedCommitted;
};

struct Scenario {
    const char* what;
    std::vector<Step> steps;
    std::uint64_t firstIndex = 0;
};

TEST(RequestIds, IdentifiersAreForwardedPerCaller) {
    const Scenario scenarios[] = {
        {"the first caller gets index 0",
         {{"hv1", u"HviGetVmList", "a", {}, "000000000000000a", {}},
          {"hv1", u"HviGetVmList", "000000ffffffffff", {}, "000000ffffffffff", {}}}},
        {"two callers sending 1",
         {{"hv1", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv2", u"HviGetVmList", "1", {}, "0000010000000001", {}},
          {"hv1", u"HviGetVmList", "2", {}, "0000000000000002", {}}}},
        {"5, 5 and 7 keep the index",
         {{"hv1", u"HviGetVmList", "5", {}, "0000000000000005", {}},
          {"hv1", u"HviGetVmList", "5", {}, "0000000000000005", {}},
          {"hv1", u"HviGetVmList", "7", {}, "0000000000000007", {}}}},
        {"concurrent calls arriving 5, 3, 6 keep the index, and so do the commits of each",
         {{"hv1", u"HviGetVmList", "5", {}, "0000000000000005", {}},
          {"hv1", u"HviGetVmList", "3", {}, "0000000000000003", {}},
          {"hv1", u"HviGetVmList", "6", {"5"}, "0000000000000006", {"0000000000000005"}},
          {"hv1", u"HviGetVmList", "4", {"3", "6"}, "0000000000000004", {"0000000000000003", "0000000000000006"}}}},
        {"an identifier that came already starts a new index that the numbering keeps",
         {{"hv1", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv1", u"HviGetVmList", "2", {}, "0000000000000002", {}},
          {"hv1", u"HviGetVmList", "1", {}, "0000010000000001", {}},
          {"hv1", u"HviGetVmList", "2", {}, "0000010000000002", {}}}},
        {"an identifier a whole window below the highest starts a new index",
         {{"hv1", u"HviGetVmList", "1400", {}, "0000000000001400", {}},
          {"hv1", u"HviGetVmList", "1001", {}, "0000000000001001", {}},
          {"hv1", u"HviGetVmList", "1000", {}, "0000010000001000", {}},
          {"hv1", u"HviGetVmList", "1001", {}, "0000010000001001", {}}}},
        {"after a jump of more than the window, what came below it is a new numbering",
         {{"hv1", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv1", u"HviGetVmList", "801", {}, "0000000000000801", {}},
          {"hv1", u"HviGetVmList", "800", {}, "0000000000000800", {}},
          {"hv1", u"HviGetVmList", "1", {}, "0000010000000001", {}}}},
        {"indexes from 2^23 on set the top bit",
         {{"hv1", u"HviGetVmList", "1", {}, "8000000000000001", {}},
          {"hv2", u"HviGetVmList", "ff", {"fe"}, "80000100000000ff", {"80000100000000fe"}}},
         0x800000},
        {"after the last index the count starts again at 0",
         {{"hv1", u"HviGetVmList", "1", {}, "ffffff0000000001", {}},
          {"hv2", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv1", u"HviGetVmList", "1", {}, "ffffff0000000001", {}}},
         0xFFFFFF},
        {"committed items of a caller with index 2",
         {{"hv1", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv2", u"HviGetVmList", "1", {}, "0000010000000001", {}},
          {"hv3", u"HviGetVmList", "c", {"a", "B"}, "000002000000000c", {"000002000000000a", "000002000000000b"}}}},
        {"bits 40 to 63 are dropped",
         {{"hv1", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv2", u"HviGetVmList", "FFFFFF0000000002", {"ffffff0000000001"}, "0000010000000002", {"0000010000000001"}}}},
        {"upper-case digits and leading zeros",
         {{"hv1", u"HviGetVmList", "00000000000000000000ABC", {}, "0000000000000abc", {}}}},
        {"a search for an older request keeps the index and the table",
         {{"hv1", u"HviGetVmList", "7", {}, "0000000000000007", {}},
          {"hv1", u"HviGetVmList", "9", {}, "0000000000000009", {}},
          {"hv1", u"HviSearchRequestResult", "7", {}, "0000000000000007", {}},
          {"hv1", u"hvisearchREQUESTresult", "7", {}, "0000000000000007", {}},
          // 7 and 9 came under the index, 8 did not: 8 is a reordered call, 7 a new numbering.
          {"hv1", u"HviGetVmList", "8", {}, "0000000000000008", {}},
          {"hv1", u"HviGetVmList", "7", {}, "0000010000000007", {}}}},
        {"a search of an unknown caller enters nothing",
         {{"hv9", u"HviSearchRequestResult", "3", {}, "0000000000000003", {}},
          {"hv1", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv9", u"HviSearchRequestResult", "3", {}, "0000010000000003", {}}}},
        {"commits sent with the first call of a new numbering keep the old index",
         {{"hv1", u"HviGetVmList", "1", {}, "0000000000000001", {}},
          {"hv1", u"HviGetVmList", "9", {}, "0000000000000009", {}},
          {"hv1", u"HviGetVmList", "1", {"8", "9"}, "0000010000000001", {"0000000000000008", "0000000000000009"}},
          {"hv1", u"HviGetVmList", "2", {"1"}, "0000010000000002", {"0000010000000001"}}}},
        {"a first call's commits take its new index",
         {{"hv1", u"HviGetVmList", "5", {"4"}, "0000000000000005", {"0000000000000004"}}}},
        {"a local procedure is translated too",
         {{"hv1", u"HvGetCurrentTimeUtc", "4", {}, "0000000000000004", {}},
          {"hv1", u"HvGetCurrentTimeUtc", "5", {}, "0000000000000005", {}},
          {"hv1", u"HviGetVmList", "4", {}, "0000010000000004", {}}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        CWmiProxyRequestIdMap map(s.firstIndex);
        for (const Step& step : s.steps) {
            SCOPED_TRACE(std::string(step.host) + " " + util::WideToUtf8(step.name) + " " + step.id);
            const wrap::CInvokeInputArgs in = Call(step.host, step.id, step.committed);
            const std::string before = xml::PrintDocument(in.document.get());
            const wrap::CInvokeInputArgs out = map.TranslateRequest(step.name, in);
            EXPECT_EQ(out.GetString("Hvi_RequestId"), step.forwarded);
            if (!step.committed.empty()) {
                EXPECT_EQ(Committed(out), step.forwardedCommitted);
            }
            // The rest is the input's, in a document of its own; the input is as it was.
            EXPECT_EQ(out.GetString("Path"), "C:\\vm");
            EXPECT_EQ(out.GetString("Hvi_Host"), step.host);
            EXPECT_NE(out.document, in.document);
            EXPECT_EQ(xml::PrintDocument(in.document.get()), before);
        }
    }
}

TEST(RequestIds, AnswersGetTheCallersOwnIdentifierBack) {
    const struct {
        const char* answer;
        const char* restored;  // "Hvi_RequestId" of the result
    } cases[] = {
        {"000002000000000a", "000000000000000a"},
        {"8000010000000003", "0000000000000003"},
        {"0000010000000001", "0000000000000001"},
        {"FFFFFFFFFFFFFFFF", "000000ffffffffff"},
        {"7", "0000000000000007"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        wrap::CInvokeOutputArgsBuilder answer;
        answer.AddString("Hvi_State", "Finished");
        answer.AddString("Hvi_RequestId", c.answer);
        const wrap::CInvokeOutputArgsBuilder restored = wmiproxy::RestoreCallerRequestId(answer);
        EXPECT_EQ(util::WideToUtf8(restored.GetWString("Hvi_RequestId")), c.restored);
        EXPECT_EQ(util::WideToUtf8(restored.GetWString("Hvi_State")), "Finished");
        EXPECT_EQ(util::WideToUtf8(answer.GetWString("Hvi_RequestId")), c.answer);
        EXPECT_NE(restored.document, answer.document);
    }

    // A round trip: what two callers sent comes back to each.
    CWmiProxyRequestIdMap map;
    for (const char* host : {"hv1", "hv2"}) {
        const wrap::CInvokeInputArgs forwarded = map.TranslateRequest(u"HviGetVmList", Call(host, "1"));
        wrap::CInvokeOutputArgsBuilder answer;
        answer.AddWString("Hvi_RequestId", forwarded.GetWString("Hvi_RequestId"));
        EXPECT_EQ(util::WideToUtf8(wmiproxy::RestoreCallerRequestId(answer).GetWString("Hvi_RequestId")),
                  "0000000000000001");
    }

    wrap::CInvokeOutputArgsBuilder plain;
    plain.AddString("IsEnabled", "true");
    EXPECT_EQ(wmiproxy::RestoreCallerRequestId(plain).document, plain.document);
}

TEST(RequestIds, ACallWithoutAnIdentifierPassesUnchangedAndUnread) {
    CWmiProxyRequestIdMap map;
    const wrap::CInvokeInputArgs bare(u"<InputArguments><Path value='x'/></InputArguments>");
    EXPECT_EQ(map.TranslateRequest(u"HviGetVmList", bare).document, bare.document);
    const wrap::CInvokeInputArgs noId = Call("hv1", "");
    EXPECT_EQ(map.TranslateRequest(u"HviGetVmList", noId).document, noId.document);
    // The table is untouched: the next caller still gets index 0.
    EXPECT_EQ(map.TranslateRequest(u"HviGetVmList", Call("hv2", "1")).GetString("Hvi_RequestId"), "0000000000000001");
}

TEST(RequestIds, RefusedCallsFailWithTheReadersTextsAndChangeNothing) {
    const std::string hexHead = "Failed to convert hex-char '";
    const struct {
        const char* what;
        std::u16string input;
        std::string text;  // the whole text, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {"no host", u"<InputArguments><Hvi_Process value='1234'/><Hvi_RequestId value='1'/></InputArguments>",
         "Value of the argument 'Hvi_Host' is not defined.\n"
         "--tr:Failed to retrieve value of the unicode attribute 'Hvi_Host'.",
         false},
        {"no process", u"<InputArguments><Hvi_Host value='h'/><Hvi_RequestId value='1'/></InputArguments>",
         "Value of the argument 'Hvi_Process' is not defined.\n"
         "--tr:Failed to retrieve value of the unicode attribute 'Hvi_Process'.",
         false},
        {"empty identifier",
         u"<InputArguments><Hvi_Host value='h'/><Hvi_Process value='1234'/><Hvi_RequestId value=''/></InputArguments>",
         "Failed to convert {string} to numeric type: Incorrect parameter <value: {empty}>", false},
        {"17 digits",
         u"<InputArguments><Hvi_Host value='h'/><Hvi_Process value='1234'/><Hvi_RequestId value='10000000000000000'/>"
         u"</InputArguments>",
         "Failed to convert {string} to numeric type: Too huge value", false},
        {"a prefix",
         u"<InputArguments><Hvi_Host value='h'/><Hvi_Process value='1234'/><Hvi_RequestId "
         u"value='0x10'/></InputArguments>",
         hexHead, true},
        {"a bad committed item",
         u"<InputArguments><Hvi_Host value='h'/><Hvi_Process value='1234'/><Hvi_RequestId value='1'/>"
         u"<Hvi_CommitedRequestId__ARRAY><value Val='12g'/></Hvi_CommitedRequestId__ARRAY></InputArguments>",
         hexHead, true},
        {"an empty committed item",
         u"<InputArguments><Hvi_Host value='h'/><Hvi_Process value='1234'/><Hvi_RequestId value='1'/>"
         u"<Hvi_CommitedRequestId__ARRAY><value Val=''/></Hvi_CommitedRequestId__ARRAY></InputArguments>",
         "Failed to convert {string} to numeric type: Incorrect parameter <value: {empty}>", false},
    };
    CWmiProxyRequestIdMap map;
    // Caller h:1234 has index 0 and last identifier 5.
    map.TranslateRequest(u"HviGetVmList", Call("h", "5"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = WhatOf(
            [&] { map.TranslateRequest(u"HviGetVmList", wrap::CInvokeInputArgs(c.input)); });
        if (c.prefix) {
            EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
    // None of them touched the caller's entry: 6 keeps index 0, and a new caller gets index 1.
    EXPECT_EQ(map.TranslateRequest(u"HviGetVmList", Call("h", "6")).GetString("Hvi_RequestId"), "0000000000000006");
    EXPECT_EQ(map.TranslateRequest(u"HviGetVmList", Call("other", "6")).GetString("Hvi_RequestId"), "0000010000000006");
}

TEST(RequestIds, AnErasedCallerIsLoggedWithItsIndexAndStartsAfresh) {
    CWmiProxyRequestIdMap map;
    map.TranslateRequest(u"HviGetVmList", Call("hv1", "1"));
    map.TranslateRequest(u"HviGetVmList", Call("hv2", "1"));
    logging::default_section().info("Test start.");  // lines pending from before land outside the capture
    logging::scoped_log_capture_t capture;
    map.Erase("hv2:1234");
    map.Erase("hv2:1234");
    map.Erase("HV1:1234");  // keys keep their case
    const std::string text = capture.text();
    EXPECT_NE(text.find("cli      | RequestId erase: hv2:1234 [0000000000000001]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cli      | RequestId erase: hv2:1234\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cli      | RequestId erase: HV1:1234\n"), std::string::npos) << text;
    EXPECT_EQ(map.TranslateRequest(u"HviGetVmList", Call("hv2", "2")).GetString("Hvi_RequestId"), "0000020000000002");
    EXPECT_EQ(map.TranslateRequest(u"HviGetVmList", Call("hv1", "2")).GetString("Hvi_RequestId"), "0000000000000002");
}

TEST(RequestIds, AnIndexIsNeverHeldByTwoCallers) {
    // Three indexes only, the count starting at the last.
    CWmiProxyRequestIdMap map(2, 3);
    const auto forward = [&](const char* host, const char* id) {
        return map.TranslateRequest(u"HviGetVmList", Call(host, id)).GetString("Hvi_RequestId");
    };
    EXPECT_EQ(forward("hv1", "1"), "0000020000000001");
    EXPECT_EQ(forward("hv2", "1"), "0000000000000001");
    EXPECT_EQ(forward("hv3", "1"), "0000010000000001");
    EXPECT_EQ(WhatOf([&] { forward("hv4", "1"); }),
              "No caller index is free for 'hv4:1234': all 3 are held by known callers.");
    // A new numbering needs a free index too; refused, the caller keeps its entry.
    EXPECT_EQ(forward("hv1", "2"), "0000020000000002");
    EXPECT_EQ(WhatOf([&] { forward("hv1", "1"); }),
              "No caller index is free for 'hv1:1234': all 3 are held by known callers.");
    EXPECT_EQ(forward("hv1", "3"), "0000020000000003");
    // An erased caller's index goes to the next newcomer; the erased caller gets another one later.
    map.Erase("hv2:1234");
    EXPECT_EQ(forward("hv4", "1"), "0000000000000001");
    map.Erase("hv3:1234");
    // hv1 starts again: the free index, never its own, which it gives up.
    EXPECT_EQ(forward("hv1", "1"), "0000010000000001");
    EXPECT_EQ(forward("hv2", "1"), "0000020000000001");
    EXPECT_EQ(WhatOf([&] { forward("hv3", "1"); }),
              "No caller index is free for 'hv3:1234': all 3 are held by known callers.");
}

}  // namespace
