#include "HostSim/volumes/volumes.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"

namespace hostsim::volumes {
namespace {

std::string Utf8(const std::u16string& text) {
    return pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
}

// The folder of a mount path ("X:\" or "X:\folder\...\") under the root.
std::filesystem::path FolderOf(const std::u16string& mountPath, const std::string& root) {
    std::filesystem::path folder = pal::hostroot::Drive(static_cast<char>(mountPath[0] & ~0x20), root);
    std::string rest = Utf8(mountPath.substr(3));
    std::size_t start = 0;
    for (std::size_t sep = rest.find('\\'); sep != std::string::npos; sep = rest.find('\\', start = sep + 1))
        folder /= rest.substr(start, sep - start);
    return folder;
}

}  // namespace

void InstallFixture(const std::string& fixtureFile, const std::string& root) {
    std::ifstream in(fixtureFile, std::ios::binary);
    if (!in) throw std::runtime_error("volume table " + fixtureFile + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    const pal::volumetable::Table fixture = pal::volumetable::Table::Parse(text.str());
    if (const auto problems = fixture.Problems(); !problems.empty())
        throw std::runtime_error("volume table " + fixtureFile + " line " + std::to_string(problems[0].line) + ": " +
                                 problems[0].reason);
    std::string refused;
    const std::string failed = pal::volumetable::Update(
        [&](pal::volumetable::Table& table) {
            pal::volumetable::Table changed = table;
            for (const auto& volume : fixture.Volumes())
                if (std::string why = changed.Put(volume); !why.empty() && refused.empty()) refused = why;
            if (refused.empty()) table = changed;
        },
        root);
    if (!failed.empty()) throw std::runtime_error("volume table " + fixtureFile + ": " + failed);
    if (!refused.empty()) throw std::runtime_error("volume table " + fixtureFile + ": " + refused);
    for (const auto& volume : fixture.Volumes())
        for (const auto& mountPath : volume.mountPaths) {
            std::error_code ec;
            const std::filesystem::path folder = FolderOf(mountPath, root);
            std::filesystem::create_directories(folder, ec);
            if (ec) throw std::runtime_error("volume table " + fixtureFile + ": " + folder.string() + ": " + ec.message());
        }
}

}  // namespace hostsim::volumes
