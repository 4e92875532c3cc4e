// The change-tracking records the backup server sends: an owner element and a
// regions element, read from arbitrary XML.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Basekit/xml/xml_holder.h"
#include "fuzz/fuzz_support.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Records/ctp_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::Expecting([&] {
        auto doc = xml::ParseDocument(text);
        TiXmlElement* root = doc->RootElement();
        if (!root) return;
        const xml::xml_holder_t element(doc, root);
        fuzz::Expecting([&] {
            auto owner = impl::ctp::CCtpFileOwnerInfo::ReadXml(element);
            auto out = xml::ParseDocument("<Owner/>");
            owner->WriteXml(xml::xml_holder_t(out, out->RootElement()));
            if (impl::ctp::CCtpFileOwnerInfo::ReadXml(xml::xml_holder_t(out, out->RootElement()))->FileType !=
                owner->FileType)
                __builtin_trap();
        });
        fuzz::Expecting([&] {
            auto range = impl::ctp::CCtpFileRange::FromXml(element);
            for (const auto& r : range->Regions())
                if (r.Offset + r.Length < r.Offset) __builtin_trap();
        });
    });
    return 0;
}
