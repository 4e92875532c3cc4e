// The texts the cluster commands cut from what the cluster's provider hands
// them, of any content: one pair of quotes taken off, a node's name from an
// association's reference, a reference's key value, a volume's identifier in
// its name, the names of a dependency expression, the comparison of shared
// volume paths and a partition's path from its reference. Each result is a
// piece of the text, and the cuts take off what they promise, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace {

using M = wmiproxy::methods::CHvWmiClusterMethods;

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Within(std::u16string_view piece, std::u16string_view text) {
    return text.find(piece) != std::u16string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pairs of bytes as UTF-16 units, unpaired surrogates and NULs included.
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

    const std::u16string trimmed = M::TrimOneQuotes(text);
    Check(Within(trimmed, text));
    const std::size_t cut = (text.starts_with(u'"') ? 1 : 0) +
                            (text.size() > (text.starts_with(u'"') ? 1u : 0u) && text.ends_with(u'"') ? 1 : 0);
    Check(trimmed.size() + cut == text.size());

    const std::u16string owner = M::OwnerFromReference(text);
    const auto equals = text.find(u'=');
    if (equals == std::u16string::npos) Check(owner.empty());
    Check(Within(owner, std::u16string_view(text).substr(equals == std::u16string::npos ? text.size() : equals + 1)));
    Check(!owner.starts_with(u'"') && !owner.ends_with(u'"'));

    const std::u16string value = M::KeyValueOfReference(text);
    Check(Within(value, text));
    if (equals != std::u16string::npos) Check(value == M::TrimOneQuotes(std::u16string_view(text).substr(equals + 1)));

    // A volume's identifier: what follows "Volume" in the name, the same with
    // or without one trailing backslash; none without "Volume".
    std::u16string id;
    const bool found = M::TryGetVolumeID(text, id);
    std::u16string upper = text;
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    std::u16string_view name = text;
    if (name.ends_with(u'\\')) name.remove_suffix(1);
    const auto at = std::u16string_view(upper).substr(0, name.size()).find(u"VOLUME");
    Check(found == (at != std::u16string_view::npos));
    if (found) {
        Check(id == name.substr(at + 6));
        std::u16string again;
        Check(M::TryGetVolumeID(std::u16string(name) + u"\\", again) && again == id);
    }

    // The bracketed names: pieces without "]", no more than the "[" of the
    // text; or the one failure of an unclosed bracket.
    std::vector<std::u16string> names;
    try {
        M::DependencyExpressionSplit(text, names);
        std::size_t opens = 0;
        for (char16_t c : text) opens += c == u'[' ? 1 : 0;
        Check(names.size() <= opens);
        for (const auto& n : names) Check(!n.empty() && Within(n, text) && n.find(u']') == std::u16string::npos);
    } catch (const tarn::exception& e) {
        Check(e.Message() == "Dependency string corrupted." && text.find(u'[') != std::u16string::npos);
    }

    // Path comparison: reflexive, symmetric, blind to the kind of separator.
    const std::u16string_view first = std::u16string_view(text).substr(0, text.size() / 2);
    const std::u16string_view second = std::u16string_view(text).substr(text.size() / 2);
    Check(M::SameCsvPath(text, text));
    Check(M::SameCsvPath(first, second) == M::SameCsvPath(second, first));
    std::u16string slashed = text;
    for (auto& c : slashed)
        if (c == u'\\') c = u'/';
    Check(M::SameCsvPath(text, slashed));

    // A partition's path: never longer than the text, and the value itself
    // when it holds no backslash or quote.
    const std::u16string partition = M::PartitionOfReference(text);
    Check(partition.size() <= text.size());
    const std::u16string_view referenced = equals == std::u16string::npos
                                               ? std::u16string_view(text)
                                               : std::u16string_view(text).substr(equals + 1);
    if (referenced.find_first_of(u"\\\"") == std::u16string_view::npos) Check(partition == referenced);
    return 0;
}
