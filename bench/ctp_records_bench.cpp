// A page of 4,000 changed regions as the backup server sends it: the document
// parsed and read into a region list with the attribute conversions of the
// records (UTF-8 to UTF-16 to the ANSI code page, then a checked 64-bit parse),
// beside the same document parsed by TinyXML with the numbers read by strtoull:
// the XML floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Records/ctp_records.h"

namespace {

constexpr int kRegions = 4000;

const std::string& Page() {
    static const std::string page = [] {
        std::string text = "<Regions>";
        for (int i = 0; i < kRegions; ++i) {
            const unsigned long long offset = 1048576ull * i + 4096ull * (i % 7);
            text += "<r Min=\"" + std::to_string(offset) + "\" Max=\"" + std::to_string(offset + 65536) + "\"/>";
        }
        return text + "</Regions>";
    }();
    return page;
}

void BM_CtpRegionsXml_korvo(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = xml::ParseDocument(Page());
        auto range = impl::ctp::CCtpFileRange::FromXml(xml::xml_holder_t(doc, doc->RootElement()));
        if (range->Size() != kRegions) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(range->Regions().data());
    }
    state.SetItemsProcessed(state.iterations() * kRegions);
}
BENCHMARK(BM_CtpRegionsXml_korvo)->Name("BM_CtpRegionsXml/korvo");

void BM_CtpRegionsXml_tinyxml(benchmark::State& state) {
    struct Region {
        unsigned long long offset, length;
    };
    std::vector<Region> regions;
    for (auto _ : state) {
        TiXmlDocument doc;
        doc.Parse(Page().c_str());
        regions.clear();
        for (TiXmlElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const unsigned long long max = std::strtoull(e->Attribute("Max"), nullptr, 10);
            const unsigned long long min = std::strtoull(e->Attribute("Min"), nullptr, 10);
            regions.push_back(min < max ? Region{min, max - min} : Region{max, min - max});
        }
        if (regions.size() != kRegions) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(regions.data());
    }
    state.SetItemsProcessed(state.iterations() * kRegions);
}
BENCHMARK(BM_CtpRegionsXml_tinyxml)->Name("BM_CtpRegionsXml/tinyxml");

}  // namespace
