#include "HostSim/testing/disk_host_generator.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "HostSim/host/host.h"

namespace hostsim::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPerfFile[] = "31-cimv2-perf.xml";

void Write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string Instance(const std::string& name) {
    return "  <VALUE.OBJECT><INSTANCE CLASSNAME=\"Win32_PerfRawData_PerfDisk_PhysicalDisk\">"
           "<PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
           name +
           "</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"AvgDisksecPerRead\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"AvgDisksecPerRead_Base\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"AvgDisksecPerWrite\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"AvgDisksecPerWrite_Base\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"Frequency_PerfTime\" TYPE=\"uint64\"><VALUE>10000000</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"Timestamp_PerfTime\" TYPE=\"uint64\"><VALUE>0</VALUE></PROPERTY>"
           "</INSTANCE></VALUE.OBJECT>\n";
}

}  // namespace

std::string GeneratedDiskName(std::size_t index) { return std::to_string(index) + (index == 0 ? " C:" : ""); }

void WriteDiskHost(const std::string& folder, std::size_t disks, std::size_t volumes) {
    if (disks == 0) throw std::runtime_error("a host of disk volumes needs a disk");
    const fs::path out(folder);
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) throw std::runtime_error("cannot make " + folder + ": " + ec.message());
    const fs::path sample(SampleHostFixtureDir());
    for (const auto& entry : fs::directory_iterator(sample, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".xml" && entry.path().filename() != kPerfFile)
            fs::copy_file(entry.path(), out / entry.path().filename(), fs::copy_options::overwrite_existing);
    if (ec) throw std::runtime_error("cannot read the sample host: " + ec.message());

    // The class as the sample host declares it, then the disks of this host.
    std::ifstream in(sample / kPerfFile, std::ios::binary);
    const std::string declared((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t classEnd = declared.find("</CLASS></VALUE.OBJECT>");
    if (classEnd == std::string::npos) throw std::runtime_error("the sample host declares no disk counters");
    std::string perf = declared.substr(0, classEnd + 23) + "\n";
    for (std::size_t d = 0; d < disks; ++d) perf += Instance(GeneratedDiskName(d));
    perf += Instance("_Total") + " </DECLGROUP>\n</DECLARATION>\n</CIM>\n";
    Write(out / kPerfFile, perf);

    std::string table = "# A generated host of " + std::to_string(disks) + " disks and " + std::to_string(volumes) +
                        " volumes.\n";
    for (std::size_t v = 0; v < volumes; ++v) {
        char line[160];
        std::snprintf(line, sizeof line, "volume={d15c0000-0000-4000-8000-%012zx}|device=%zu|mount=", v + 1, v + 1);
        table += line;
        if (v == 0) {
            table += "C:\\";
        } else {
            std::snprintf(line, sizeof line, "C:\\Mounts\\Vol%04zu\\", v);
            table += line;
        }
        table += "|fs=NTFS|disks=" + std::to_string(v % disks);
        if (v % 4 == 3 && disks > 1) table += "," + std::to_string((v + 1) % disks);
        table += "\n";
    }
    Write(out / "volumes.txt", table);
}

}  // namespace hostsim::testing
