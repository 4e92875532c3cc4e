// Arbitrary confirmation and answer texts of a proxy through the handling of
// the service's sender and receiver threads: a confirmation is accepted or
// turned into a "Failed" answer, an answer is handed over or logged and
// dropped; nothing escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::u16string text = util::Utf8ToWideLossy(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const std::uint64_t id = 0x2a;
    wmiproxy::CWmiProxyRequestMap requests;
    const auto request = requests.Add(id, u"Work", u"<InputArguments><Hvi_RequestId value=\"2a\"/></InputArguments>");
    requests.MarkSent(id, request);
    if (data[0] & 1) {
        // The sender: the confirmation is parsed and checked.
        try {
            wmiproxy::detail::CheckConfirmation(id, wrap::CInvokeOutputArgsBuilder(text));
        } catch (const std::exception& e) {
            request->Complete(wmiproxy::detail::SendFailureAnswer(id, e));
            if (!request->Wait(0)) std::abort();
        }
    } else {
        // The receiver: an answer that does not parse becomes a "Failed" one.
        std::u16string answer = text;
        try {
            wrap::CInvokeOutputArgs parsed(answer);
        } catch (const std::exception& e) {
            wrap::CInvokeOutputArgsBuilder failed;
            failed.AddWString("Hvi_State", u"Failed");
            failed.AddString("Hvi_Exception", e.what());
            answer = util::Utf8ToWide(xml::PrintDocument(failed.document.get()));
        }
        wmiproxy::detail::DeliverAnswer(requests, wrap::CInvokeOutputArgs(answer));
        // A completed request holds an answer document.
        if (request->Wait(0)) (void)request->TakeResponse();
    }
    return 0;
}
