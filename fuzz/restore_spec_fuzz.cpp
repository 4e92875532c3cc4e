// Restore specifications and hexadecimal documents from the backup server
// through their readers: the specification reader, the "XmlSpec" argument's
// printing of its "RestoreSpec" element, and the document decoder. Every
// input gives a result or the system's own error with a text; a specification
// read once reads the same again from its printed element.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_handler.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_procs.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::Expecting([&] {
        const auto spec = CRestoreSpec::Parse(util::Utf8ToWideLossy(text));
        // The same specification travels inside "XmlSpec": it reads back the same.
        auto doc = xml::ParseDocument("<XmlSpec><XmlSpecValue>" + util::WideToUtf8(util::Utf8ToWideLossy(text)) +
                                      "</XmlSpecValue></XmlSpec>");
        const auto again = CRestoreSpec::Parse(
            RestoreSpecText(xml::GetChildElement(xml::DocumentToNode(doc), "XmlSpec")));
        if (again->targets.size() != spec->targets.size() || !(again->vmid == spec->vmid)) std::abort();
    });
    fuzz::Expecting([&] { (void)DecodeHexDocument(text); });
    return 0;
}
