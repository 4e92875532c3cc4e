// The link-resolution steps on any bytes: the reparse data decoder on the
// bytes as returned reparse data (in a buffer of exactly their size, so that
// a read past them is caught), and the path splitting and joining on the
// bytes as two UTF-16LE texts (split at the first NUL character). Each gives
// an answer that its inputs hold, or one of its errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Basekit/win/paths/paths.h"
#include "KorvoViDuzavivededSvc/paths/path_resolution.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char16_t kLink[] = u"C:\\VMs\\Link";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void CheckDecoder(const std::vector<std::uint8_t>& bytes) {
    try {
        const std::u16string target = impl::paths::DecodeReparseTarget(bytes, kLink);
        if (bytes.size() < 24) std::abort();
        if (target.find(u'\0') != std::u16string::npos) std::abort();
        // The name lies in the bytes; a relative one is placed in the link's folder.
        if (target.size() > bytes.size() / 2 + sizeof kLink / 2) std::abort();
    } catch (const exc::exc_base_t& e) {
        const std::string_view what = e.what();
        if (!Contains(what, "Unable to update reparse point: returned size is less than size of header") &&
            !Contains(what, "Unknown type of reparse point 'C:\\VMs\\Link'. Tag: '") &&
            !Contains(what, "Invalid reparse point data of 'C:\\VMs\\Link'. Tag: '"))
            std::abort();
    }
}

// A joined path of components has no empty component and no separator at either end.
void CheckJoined(const std::u16string& joined) {
    if (joined.empty()) return;
    if (joined.front() == u'\\' || joined.back() == u'\\' || joined.find(u"\\\\") != std::u16string::npos) std::abort();
}

void CheckPaths(const std::u16string& first, const std::u16string& second) {
    const auto firstParts = win::fs::SplitPathComponents(first);
    const auto secondParts = win::fs::SplitPathComponents(second);
    std::u16string prefix = u"untouched";
    if (impl::paths::SplitLinkedPrefix(first, second, prefix)) {
        // The prefix is what remains of the path, never the one component that answers false.
        const std::size_t remaining = win::fs::SplitPathComponents(prefix).size();
        if (remaining == 1 || remaining > firstParts.size()) std::abort();
        CheckJoined(prefix);
    } else if (firstParts.empty() || prefix != u"untouched") {
        std::abort();
    }
    // Read as Windows reads it: no empty, "." or ".." component, never more than the path has.
    const auto canonical = impl::paths::CanonicalComponents(first);
    if (canonical.size() > firstParts.size()) std::abort();
    for (const auto& c : canonical)
        if (c.empty() || c == u"." || c == u"..") std::abort();
    fuzz::Expecting([&] {
        // The target's volume, then every component of the final name.
        const std::u16string joined = impl::paths::JoinResolvedPath(first, second);
        const auto parts = win::fs::SplitPathComponents(joined);
        if (parts.size() < secondParts.size()) std::abort();
        for (std::size_t i = 0; i < secondParts.size(); ++i)
            if (parts[parts.size() - secondParts.size() + i] != secondParts[i]) std::abort();
        const bool volume = first.find(u"Volume{") != std::u16string::npos;
        if (volume && !joined.starts_with(u"\\\\?\\Volume{")) std::abort();
        if (!volume && !first.starts_with(u"\\\\") && !firstParts.empty()) {
            if (parts.size() != secondParts.size() + 1 || parts.front() != firstParts.front()) std::abort();
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckDecoder(std::vector<std::uint8_t>(data, data + size));

    std::u16string texts[2];
    int at = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == u'\0' && at == 0) {
            at = 1;
            continue;
        }
        texts[at].push_back(c);
    }
    CheckPaths(texts[0], texts[1]);
    return 0;
}
