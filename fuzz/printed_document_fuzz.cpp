// Any text read as a printed answer: the one-pass reader of the printer's
// form gives what the general parser gives, the same document or the same
// failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/xml/xml_holder.h"

namespace {

std::string Outcome(bool printed, const std::string& text) {
    try {
        const xml::document_ptr doc = printed ? xml::ParsePrintedDocument(text) : xml::ParseDocument(text);
        return "ok:" + xml::PrintDocument(doc.get());
    } catch (const std::exception& e) {
        return std::string("failed:") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (Outcome(true, text) != Outcome(false, text)) std::abort();
    return 0;
}
