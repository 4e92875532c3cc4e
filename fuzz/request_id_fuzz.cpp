// Input documents and answers from outside through the request-identifier
// translation of the service: any bytes, as UTF-8 text, are taken as the input
// of a call (of an ordinary procedure and of a search) and as the answer of a
// handler. Only the exceptions of the system may come out, and what comes
// through keeps the caller's own 40 bits of every identifier.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Expecting;

std::uint64_t Id(const std::u16string& text) { return util::HexToUInt64(util::WideToUtf8(text)); }

void Check(bool condition) {
    if (!condition) std::abort();
}

void Translate(wmiproxy::CWmiProxyRequestIdMap& ids, const std::u16string& name, const wrap::CInvokeInputArgs& in) {
    Expecting([&] {
        const std::string before = xml::PrintDocument(in.document.get());
        const wrap::CInvokeInputArgs out = ids.TranslateRequest(name, in);
        Check(xml::PrintDocument(in.document.get()) == before);
        if (out.document == in.document) return;
        const std::uint64_t mask = wmiproxy::kCallerIdMask;
        Check((Id(out.GetWString("Hvi_RequestId")) & mask) == (Id(in.GetWString("Hvi_RequestId")) & mask));
        if (in.FindArgument("Hvi_CommitedRequestId__ARRAY").node) {
            const auto sent = in.GetWStringList("Hvi_CommitedRequestId__ARRAY");
            const auto forwarded = out.GetWStringList("Hvi_CommitedRequestId__ARRAY");
            Check(sent.size() == forwarded.size());
            for (std::size_t i = 0; i < sent.size(); ++i) Check((Id(forwarded[i]) & mask) == (Id(sent[i]) & mask));
        }
        // The answer that carries the forwarded identifier goes back as the caller's.
        wrap::CInvokeOutputArgsBuilder answer;
        answer.AddWString("Hvi_RequestId", out.GetWString("Hvi_RequestId"));
        const auto restored = wmiproxy::RestoreCallerRequestId(answer);
        Check(Id(restored.GetWString("Hvi_RequestId")) == (Id(in.GetWString("Hvi_RequestId")) & mask));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static wmiproxy::CWmiProxyRequestIdMap ids;
    const std::u16string text = util::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    Expecting([&] {
        const wrap::CInvokeInputArgs in(text);
        Translate(ids, u"HviGetVmList", in);
        Translate(ids, u"hvisearchrequestresult", in);
    });
    Expecting([&] {
        const wrap::CInvokeOutputArgsBuilder answer(text);
        const std::string before = xml::PrintDocument(answer.document.get());
        const wrap::CInvokeOutputArgsBuilder restored = wmiproxy::RestoreCallerRequestId(answer);
        Check(xml::PrintDocument(answer.document.get()) == before);
        if (restored.document != answer.document)
            Check(Id(restored.GetWString("Hvi_RequestId")) <= wmiproxy::kCallerIdMask);
    });
    return 0;
}
