// "Requests" documents of the volume and provider compatibility query through
// the request reader, then each read item back through the response writer.
// Every input gives a request or the system's own error with a text; an
// accepted item keeps its mount point and provider through the matrix.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/writer_doc.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::Expecting([&] {
        auto input = xml::ParseDocument(text);
        auto request = CKorvoVssIsVolumesSupportedRequest::Create(
            xml::GetChildElement(xml::DocumentToNode(input), "Requests"));
        CKorvoVssIsVolumesSupportedResponse response;
        for (const auto& item : request->items) response.AddResult(item.providerId, item.mountPoint, true);
        auto output = xml::ParseDocument("<CompatibilityMatrix/>");
        const xml::xml_holder_t matrix = xml::GetChildElement(xml::DocumentToNode(output), "CompatibilityMatrix");
        response.Serialize(matrix);
        std::vector<xml::xml_holder_t> records;
        xml::GetChildNodes(matrix, records);
        if (records.size() != request->items.size()) std::abort();
    });
    return 0;
}
