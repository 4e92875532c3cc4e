// Configuration texts cut into reply chunks, of any content and chunk size:
// the chunks join back to the text, none is empty, and no surrogate pair is
// cut between two chunks unless a chunk holds one unit. The cut of the text's
// UTF-8 form (the bytes themselves, well-formed or not) joins back to those
// bytes, and for UTF-16 text and chunks of two units or more holds the
// characters of the UTF-16 cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "Pal/textcodec/textcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunkUnits = data[0] % 9 + 1;
    std::u16string text;
    for (std::size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const auto chunks = wmiproxy::methods::SplitConfigChunks(text, chunkUnits);
    std::u16string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::u16string& chunk = chunks[i];
        if (chunk.empty() || chunk.size() > chunkUnits) std::abort();
        const bool endsHigh = chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF;
        const bool nextLow = i + 1 < chunks.size() && chunks[i + 1].front() >= 0xDC00 &&
                             chunks[i + 1].front() <= 0xDFFF;
        // A chunk of one unit cannot hold a pair: only there may one be cut.
        if (endsHigh && nextLow && chunkUnits > 1) std::abort();
        joined += chunk;
    }
    if (joined != text) std::abort();

    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string rejoined;
    for (const std::string_view piece : wmiproxy::methods::SplitConfigChunks(std::string_view(bytes), chunkUnits)) {
        if (piece.empty()) std::abort();
        rejoined += piece;
    }
    if (rejoined != bytes) std::abort();
    if (chunkUnits > 1 && pal::textcodec::IsUtf16(text)) {
        const std::string utf8 = pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Refuse).text;
        const auto pieces = wmiproxy::methods::SplitConfigChunks(std::string_view(utf8), chunkUnits);
        if (pieces.size() != chunks.size()) std::abort();
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (pal::textcodec::Utf8ToUtf16(pieces[i], pal::textcodec::BadInput::Refuse).text != chunks[i])
                std::abort();
    }
    return 0;
}
