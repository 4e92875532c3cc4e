/*
 * Maps a drive path to a host file by checking its shape, converting the remainder to UTF-8 with
 * forward slashes and placing it under the drive's folder.
 */
#include "HostSim/providers/host_files.h"

#include "HostSim/cim/text.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {

std::string HostFileOf(const std::string& hostRoot, const std::u16string& path) {
    if (path.size() < 4 || path[1] != u':' || (path[2] != u'\\' && path[2] != u'/')) return {};
    const char16_t letter = cim::FoldCase(path[0]);
    if (letter < u'a' || letter > u'z') return {};
    auto rest = pal::textcodec::Utf16ToUtf8(path.substr(3), pal::textcodec::BadInput::Refuse);
    if (!rest) return {};
    for (char& c : rest.text)
        if (c == '\\') c = '/';
    // Whole components are compared, so "a..b" passes and "a/../b" is refused. Separators must
    // already be unified here.
    std::size_t start = 0;
    for (std::size_t end; start <= rest.text.size(); start = end + 1) {
        end = rest.text.find('/', start);
        if (end == std::string::npos) end = rest.text.size();
        if (rest.text.compare(start, end - start, "..") == 0) return {};
    }
    const std::string root = hostRoot.empty() ? pal::HostRoot() : hostRoot;
    return pal::hostroot::Drive(static_cast<char>(letter - u'a' + 'A'), root) + "/" + rest.text;
}

}  // namespace hostsim
