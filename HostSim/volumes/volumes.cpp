#include "HostSim/volumes/volumes.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Pal/hostroot/hostroot.h"
#include "Pal/volumetable/volumetable.h"

namespace hostsim::volumes {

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
            const std::string folder = pal::volumetable::HostFolderOf(mountPath, root);
            std::filesystem::create_directories(folder, ec);
            if (ec) throw std::runtime_error("volume table " + fixtureFile + ": " + folder + ": " + ec.message());
        }
}

void InstallFilesOf(const std::string& fixture, const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path files = fs::path(fixture) / kFilesName;
    std::error_code ec;
    if (!fs::is_directory(files, ec)) return;
    for (const auto& drive : fs::directory_iterator(files)) {
        const std::string letter = drive.path().filename().string();
        if (!drive.is_directory() || letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
            throw std::runtime_error("fixture files " + drive.path().string() + ": not a drive letter's folder");
        const std::string target = pal::hostroot::Drive(static_cast<char>(std::toupper(letter[0])), root);
        fs::create_directories(target, ec);
        if (!ec) fs::copy(drive.path(), target, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
        if (ec) throw std::runtime_error("fixture files " + drive.path().string() + ": " + ec.message());
    }
}

void InstallFixtureOf(const std::string& fixture, const std::string& root) {
    if (!std::filesystem::is_directory(fixture)) return;
    const std::filesystem::path table = std::filesystem::path(fixture) / kFixtureName;
    if (std::filesystem::exists(table)) InstallFixture(table.string(), root);
    InstallFilesOf(fixture, root);
}

}  // namespace hostsim::volumes
