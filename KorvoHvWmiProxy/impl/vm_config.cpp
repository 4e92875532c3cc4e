// Configuration snapshots of machines: the builder's XML text cut into
// chunks for the reply.
#include <set>

#include "Basekit/runtime/unicode.h"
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
    const std::u16string text = util::Utf8ToWide(builder(context->GetWmiVirtualizationV2(), vmId, exclusions));
    const std::vector<std::u16string> chunks = SplitConfigChunks(text);
    out.AddString("WmiConfig__ARRAY_SIZE", std::to_string(chunks.size()));
    for (std::size_t i = 0; i < chunks.size(); ++i) out.AddWString("WmiConfig__ARRAY_" + std::to_string(i), chunks[i]);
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

void CHvWmiVmMethods::HviWmiConfigBuildConfig(const input_t& in, output_t& out, context_ptr context) {
    try {
        BuildConfig(in, out, context, &SCommandSources::liveConfig);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiVmMethods::HviWmiConfigBuildConfigFast(const input_t& in, output_t& out, context_ptr context) {
    try {
        BuildConfig(in, out, context, &SCommandSources::cachedConfig);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
