// Reading a call's input arguments against libxml2 doing the same work: parse
// an "InputArguments" document, read every argument, print the document again.
// The arguments classes start from the UTF-16 text the system receives; libxml2
// starts from its UTF-8 form. Beside them, TinyXML's parse alone.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <string>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/unicode.h"

namespace {

const char* const kScalars[] = {"Name", "Host", "Path", "Mode"};

// A document of about `bytes` bytes: a few scalar arguments and two lists of paths.
std::string MakeInput(std::size_t bytes) {
    std::string xml =
        "<InputArguments><OperationId value='{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}'/>"
        "<NoLog value='true'/><Count value='42'/><Size value='18446744073709551615'/>";
    for (const char* name : kScalars) xml += std::string("<") + name + " value='caf\xC3\xA9 &amp; &lt;tea&gt;'/>";
    const struct {
        const char* name;
        std::size_t endsAt;
    } lists[] = {{"DevicePath__ARRAY", bytes / 2}, {"Hvi_CommitedRequestId__ARRAY", bytes}};
    int item = 0;
    for (const auto& list : lists) {
        xml += std::string("<") + list.name + ">";
        while (xml.size() < list.endsAt)
            xml += "<value Val='C:\\ClusterStorage\\Volume1\\VMs\\vm-" + std::to_string(item++) + "\\disk.vhdx'/>";
        xml += std::string("</") + list.name + ">";
    }
    return xml + "</InputArguments>";
}

void BM_InvokeXml_korvo(benchmark::State& state) {
    const std::u16string text = util::Utf8ToWide(MakeInput(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        const wrap::CInvokeInputArgs in(text);
        std::size_t seen = 0;
        benchmark::DoNotOptimize(in.GetGuid("OperationId"));
        seen += in.GetBool("NoLog") + static_cast<std::size_t>(in.GetInt("Count")) + in.GetUInt64("Size");
        for (const char* name : kScalars) seen += in.GetWString(name).size();
        seen += in.GetWStringList("DevicePath__ARRAY").size() +
                in.GetWStringList("Hvi_CommitedRequestId__ARRAY").size();
        const std::string printed = xml::PrintDocument(in.document.get());
        benchmark::DoNotOptimize(seen);
        benchmark::DoNotOptimize(printed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InvokeXml_korvo)->Name("BM_InvokeXml/korvo")->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20);

// TinyXML's own parse of the same UTF-8 text and the release of its tree: the
// part of the korvo row that the system's XML library prescribes.
void BM_InvokeXml_tinyxml(benchmark::State& state) {
    const std::string text = MakeInput(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        TiXmlDocument doc;
        doc.SetTabSize(0);
        doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        benchmark::DoNotOptimize(doc.RootElement());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InvokeXml_tinyxml)->Name("BM_InvokeXml/tinyxml")->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20);

std::size_t ReadValue(xmlNode* node, const char* attribute) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(attribute));
    const std::size_t n = value ? xmlStrlen(value) : 0;
    xmlFree(value);
    return n;
}

void BM_InvokeXml_libxml2(benchmark::State& state) {
    const std::string text = MakeInput(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET);
        std::size_t seen = 0;
        for (xmlNode* arg = xmlDocGetRootElement(doc)->children; arg; arg = arg->next) {
            if (arg->type != XML_ELEMENT_NODE) continue;
            if (xmlHasProp(arg, reinterpret_cast<const xmlChar*>("value"))) {
                seen += ReadValue(arg, "value");
                continue;
            }
            for (xmlNode* item = arg->children; item; item = item->next)
                if (item->type == XML_ELEMENT_NODE) seen += ReadValue(item, "Val");
        }
        xmlChar* printed = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &printed, &size);
        benchmark::DoNotOptimize(seen);
        benchmark::DoNotOptimize(printed);
        xmlFree(printed);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InvokeXml_libxml2)->Name("BM_InvokeXml/libxml2")->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20);

}  // namespace
