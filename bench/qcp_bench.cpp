// The command protocol's argument coding: an array of 10,000 strings of 40
// bytes written in its XML form (each element escaped, then the whole value
// again) and read back, beside TinyXML printing and parsing the same strings as
// plain attributes, which is the floor the double coding stands on.
#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <string>
#include <vector>

#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_args.h"

namespace {

std::vector<std::string> Strings() {
    std::vector<std::string> items;
    for (int i = 0; i < 10000; ++i) {
        std::string s = "C:\\VMs\\vm-" + std::to_string(i) + "\\disk ~\"a\".vhdx";
        s.resize(40, 'x');
        items.push_back(std::move(s));
    }
    return items;
}

void BM_QcpArgs_korvo(benchmark::State& state) {
    const qcp::CQcpFeatureSet features{qcp::EFeature::Escape95U4};
    qcp::CQCPCommandArgs args;
    args.SetStringList("paths", Strings());
    for (auto _ : state) {
        const std::string xml = args.ToXml(features);
        qcp::CQCPCommandArgs back;
        back.FromXml(features, xml);
        benchmark::DoNotOptimize(back.Items().size());
    }
}
BENCHMARK(BM_QcpArgs_korvo)->Name("BM_QcpArgs/korvo");

void BM_QcpArgs_tinyxml(benchmark::State& state) {
    const std::vector<std::string> items = Strings();
    for (auto _ : state) {
        TiXmlDocument doc;
        auto* root = new TiXmlElement("QCPCommandArgs");
        doc.LinkEndChild(root);
        for (const std::string& s : items) {
            auto* item = new TiXmlElement("Item");
            item->SetAttribute("value", s);
            root->LinkEndChild(item);
        }
        const std::string xml = xml::PrintDocument(&doc);
        TiXmlDocument back;
        back.Parse(xml.c_str());
        std::size_t n = 0;
        for (const TiXmlElement* e = back.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement())
            n += e->Attribute(std::string("value"))->size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_QcpArgs_tinyxml)->Name("BM_QcpArgs/tinyxml");

}  // namespace
