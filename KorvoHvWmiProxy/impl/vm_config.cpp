// Configuration snapshots of machines: the builder's XML text cut into
// chunks for the reply.
#include <set>

#include "Basekit/runtime/unicode.h"
#include "Pal/textcodec/textcodec.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

void BuildConfig(const input_t& in, output_t& out, const context_ptr& context,
                 SCommandSources::config_builder_t SCommandSources::*source) {
    const std::u16string vmId = in.GetWString("VmId");
    std::set<std::u16string> exclusions;
    for (const std::string& item : in.GetStringList("ExcludeWmiClass")) exclusions.insert(util::Utf8ToWide(item));
    const SCommandSources::config_builder_t& builder = context->Sources().*source;
    if (!builder) TARN_THROW("The configuration builder is not available.");
    const std::string text = builder(context->GetWmiVirtualizationV2(), vmId, exclusions);
    // The cut steps over an ill-formed sequence as over the U+FFFD that the
    // conversion of the whole text would make of it, and the chunk writes it
    // so: each chunk is what the converted text's chunk is.
    const std::vector<std::string_view> chunks = SplitConfigChunks(std::string_view(text));
    // The count and the chunks written once, straight into the answer's text.
    const std::string count = std::to_string(chunks.size());
    std::vector<std::pair<std::string, std::string_view>> arguments;
    arguments.reserve(chunks.size() + 1);
    arguments.emplace_back("WmiConfig__ARRAY_SIZE", count);
    for (std::size_t i = 0; i < chunks.size(); ++i)
        arguments.emplace_back("WmiConfig__ARRAY_" + std::to_string(i), chunks[i]);
    out.AddStrings(arguments);
}

}  // namespace

std::vector<std::u16string> SplitConfigChunks(const std::u16string& text, std::size_t chunkUnits) {
    std::vector<std::u16string> chunks;
    if (chunkUnits == 0) return chunks;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = std::min(pos + chunkUnits, text.size());
        // A pair is not cut: the chunk ends before its first half.
        if (end < text.size() && end - pos > 1 && IsHighSurrogate(text[end - 1])) --end;
        chunks.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return chunks;
}

std::vector<std::string_view> SplitConfigChunks(std::string_view text, std::size_t chunkUnits) {
    std::vector<std::string_view> chunks;
    if (chunkUnits == 0) return chunks;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        std::size_t units = 0;
        while (end < text.size()) {
            // An ASCII run at once: a unit per byte.
            const std::size_t ascii = pal::textcodec::AsciiPrefix(text.substr(end, chunkUnits - units));
            end += ascii;
            units += ascii;
            if (units >= chunkUnits || end == text.size()) break;
            const pal::textcodec::Step step = pal::textcodec::DecodeUtf8(text, end);
            // A character beyond the first of four bytes is a pair in UTF-16.
            const std::size_t width = step.wellFormed && step.character > 0xFFFF ? 2 : 1;
            // A pair is not cut: the chunk ends before it, unless it would be empty.
            if (units + width > chunkUnits && units > 0) break;
            units += width;
            end += step.length;
            if (units >= chunkUnits) break;
        }
        chunks.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return chunks;
}

void CHvWmiVmMethods::HviWmiConfigBuildConfig(const input_t& in, output_t& out, context_ptr context) {
    BuildConfig(in, out, context, &SCommandSources::liveConfig);
}

void CHvWmiVmMethods::HviWmiConfigBuildConfigFast(const input_t& in, output_t& out, context_ptr context) {
    BuildConfig(in, out, context, &SCommandSources::cachedConfig);
}

}  // namespace wmiproxy::methods
