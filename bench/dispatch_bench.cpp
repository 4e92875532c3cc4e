// The XML work the service's dispatcher does around one call, against libxml2
// doing the same passes: parse the input, print it for the entry line with its
// credentials masked, make the handler's copy with the request identifiers
// forwarded, and make the caller's copy of an answer of the same size with its
// identifier restored. The log line itself is not written. Beside them,
// TinyXML's parse and copies alone.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_text.h"
#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"

namespace {

// Items of a list argument up to about `bytes` bytes of document.
void FillList(std::string& xml, const char* list, const char* item, const char* attribute, std::size_t bytes) {
    xml += std::string("<") + list + ">";
    for (int i = 0; xml.size() < bytes; ++i)
        xml += std::string("<") + item + " " + attribute + "='C:\\ClusterStorage\\Volume1\\VMs\\vm-" +
               std::to_string(i) + "\\disk.vhdx'/>";
    xml += std::string("</") + list + ">";
}

std::string MakeInput(std::size_t bytes) {
    std::string xml =
        "<InputArguments><Hvi_Host value='backup-01'/><Hvi_Process value='4242'/>"
        "<Hvi_RequestId value='1a2b'/><Password value='s3cret'/><User value='op'/>"
        "<Hvi_CommitedRequestId__ARRAY><value Val='1a28'/><value Val='1a29'/><value Val='1a2a'/>"
        "</Hvi_CommitedRequestId__ARRAY>";
    FillList(xml, "DevicePath__ARRAY", "value", "Val", bytes);
    return xml + "</InputArguments>";
}

std::string MakeAnswer(std::size_t bytes) {
    std::string xml = "<OutputArguments><Hvi_State value='Finished'/><Hvi_RequestId value='0000070000001a2b'/>";
    FillList(xml, "Files__ARRAY", "child", "value", bytes);
    return xml + "</OutputArguments>";
}

void BM_DispatchXml_korvo(benchmark::State& state) {
    const std::u16string input = util::Utf8ToWide(MakeInput(static_cast<std::size_t>(state.range(0))));
    const wrap::CInvokeOutputArgsBuilder answer(util::Utf8ToWide(MakeAnswer(static_cast<std::size_t>(state.range(0)))));
    wmiproxy::CWmiProxyRequestIdMap ids;
    for (auto _ : state) {
        const wrap::CInvokeInputArgs in(input);
        const std::string entry = xml::MaskSecrets(xml::PrintDocument(in.document.get()));
        const wrap::CInvokeInputArgs forwarded = ids.TranslateRequest(u"HvGetVMFilesList", in);
        const wrap::CInvokeOutputArgsBuilder restored = wmiproxy::RestoreCallerRequestId(answer);
        benchmark::DoNotOptimize(entry.data());
        benchmark::DoNotOptimize(forwarded.document.get());
        benchmark::DoNotOptimize(restored.document.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_DispatchXml_korvo)->Name("BM_DispatchXml/korvo")->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20);

// TinyXML's own share of the korvo row: the input parsed, the handler's copy
// and the caller's copy of the answer made, and the three trees released.
void BM_DispatchXml_tinyxml(benchmark::State& state) {
    const std::string input = MakeInput(static_cast<std::size_t>(state.range(0)));
    TiXmlDocument answer;
    answer.Parse(MakeAnswer(static_cast<std::size_t>(state.range(0))).c_str(), nullptr, TIXML_ENCODING_UTF8);
    for (auto _ : state) {
        TiXmlDocument in;
        in.SetTabSize(0);
        in.Parse(input.c_str(), nullptr, TIXML_ENCODING_UTF8);
        const TiXmlDocument forwarded(in);
        const TiXmlDocument restored(answer);
        benchmark::DoNotOptimize(forwarded.RootElement());
        benchmark::DoNotOptimize(restored.RootElement());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_DispatchXml_tinyxml)->Name("BM_DispatchXml/tinyxml")->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20);

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

xmlNode* Child(xmlNode* parent, const char* name) {
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0) return n;
    return nullptr;
}

void BM_DispatchXml_libxml2(benchmark::State& state) {
    const std::string input = MakeInput(static_cast<std::size_t>(state.range(0)));
    const std::string answerText = MakeAnswer(static_cast<std::size_t>(state.range(0)));
    xmlDoc* answer = xmlReadMemory(answerText.data(), static_cast<int>(answerText.size()), nullptr, "UTF-8",
                                   XML_PARSE_NONET);
    for (auto _ : state) {
        xmlDoc* in = xmlReadMemory(input.data(), static_cast<int>(input.size()), nullptr, "UTF-8", XML_PARSE_NONET);
        // The entry line: the document printed, the password masked.
        xmlChar* printed = nullptr;
        int size = 0;
        xmlDocDumpMemory(in, &printed, &size);
        std::string entry(reinterpret_cast<const char*>(printed), static_cast<std::size_t>(size));
        const std::size_t at = entry.find("<Password value=\"");
        if (at != std::string::npos) entry.replace(at + 17, entry.find('"', at + 17) - at - 17, "****");
        xmlFree(printed);
        // The handler's copy with the identifiers forwarded.
        xmlDoc* forwarded = xmlCopyDoc(in, 1);
        xmlNode* args = xmlDocGetRootElement(forwarded);
        xmlSetProp(Child(args, "Hvi_RequestId"), X("value"), X("0000070000001a2b"));
        for (xmlNode* item = Child(args, "Hvi_CommitedRequestId__ARRAY")->children; item; item = item->next)
            if (item->type == XML_ELEMENT_NODE) xmlSetProp(item, X("Val"), X("0000070000001a2a"));
        // The caller's copy of the answer.
        xmlDoc* restored = xmlCopyDoc(answer, 1);
        xmlSetProp(Child(xmlDocGetRootElement(restored), "Hvi_RequestId"), X("value"), X("0000000000001a2b"));
        benchmark::DoNotOptimize(entry.data());
        xmlFreeDoc(restored);
        xmlFreeDoc(forwarded);
        xmlFreeDoc(in);
    }
    xmlFreeDoc(answer);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_DispatchXml_libxml2)->Name("BM_DispatchXml/libxml2")->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20);

}  // namespace
