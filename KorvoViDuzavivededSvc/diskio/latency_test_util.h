#pragma once
// What the latency tests share: the sample host's raw disk counters scripted
// through the simulated host, and the lines of a log capture.
#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "HostSim/cim/value.h"
#include "HostSim/testing/hostsim_fixture.h"

namespace diskio_test {

inline constexpr char16_t kCimV2[] = u"root\\cimv2";
// The sample host's disks: 0 holds C: and the recovery volume, 1 holds D: and
// E:, 2 holds the rest of E:.
inline constexpr char16_t kDisk0[] = u"0 C:";
inline constexpr char16_t kDisk1[] = u"1 D: E:";
inline constexpr char16_t kDisk2[] = u"2 E:";
inline constexpr char16_t kVolumeC[] = u"\\\\?\\volume{c0a1b2c3-0000-4000-8000-000000000001}";
inline constexpr char16_t kVolumeD[] = u"\\\\?\\volume{c0a1b2c3-0000-4000-8000-000000000002}";
inline constexpr char16_t kVolumeE[] = u"\\\\?\\volume{c0a1b2c3-0000-4000-8000-000000000004}";

inline std::u16string DiskPath(const std::u16string& name) {
    return u"Win32_PerfRawData_PerfDisk_PhysicalDisk.Name=\"" + name + u"\"";
}

struct Counters {
    std::uint32_t read = 0, readBase = 0, write = 0, writeBase = 0;
};

// The process log captured from here on: lines still pending from before
// arrive with the first line written in the scope, so one is written and
// those are dropped.
class Capture : public logging::scoped_log_capture_t {
public:
    Capture() {
        logging::hvl_section().info("---");
        receiver().clear();
    }
};

// The lines of a capture that contain `part`, from `part` on.
inline std::vector<std::string> LinesWith(logging::scoped_log_capture_t& capture, const std::string& part) {
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find(part); at != std::string::npos) lines.push_back(line.substr(at));
    return lines;
}

// A private simulated host of the sample host's volumes and disks, COM for the test's thread.
class LatencyHostTest : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        for (const char16_t* disk : {kDisk0, kDisk1, kDisk2}) SetFrequency(disk, 1000000);
    }
    void TearDown() override {
        Wmi().ReleaseStalls();
        CoUninitialize();
        HostSimTest::TearDown();
    }

    void Put(const std::u16string& disk, const char16_t* property, const hostsim::cim::Value& value) {
        ASSERT_EQ(Wmi().SetProperty(kCimV2, DiskPath(disk), property, value), hostsim::wbem::kOk);
    }
    void SetCounters(const std::u16string& disk, const Counters& c) {
        using hostsim::cim::CimType;
        using hostsim::cim::Value;
        Put(disk, u"AvgDisksecPerRead", Value::Unsigned(CimType::UInt32, c.read));
        Put(disk, u"AvgDisksecPerRead_Base", Value::Unsigned(CimType::UInt32, c.readBase));
        Put(disk, u"AvgDisksecPerWrite", Value::Unsigned(CimType::UInt32, c.write));
        Put(disk, u"AvgDisksecPerWrite_Base", Value::Unsigned(CimType::UInt32, c.writeBase));
    }
    void SetFrequency(const std::u16string& disk, std::uint64_t ticksPerSecond) {
        Put(disk, u"Frequency_PerfTime", hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt64, ticksPerSecond));
    }
    // Declares the class again with Frequency_PerfTime of another CIM type.
    void RetypeFrequency(const std::string& cimType) {
        const std::string xml =
            "<CLASS NAME=\"Win32_PerfRawData_PerfDisk_PhysicalDisk\">"
            "<PROPERTY NAME=\"Name\" TYPE=\"string\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\" "
            "OVERRIDABLE=\"false\"><VALUE>true</VALUE></QUALIFIER></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerRead\" TYPE=\"uint32\"></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerRead_Base\" TYPE=\"uint32\"></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerWrite\" TYPE=\"uint32\"></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerWrite_Base\" TYPE=\"uint32\"></PROPERTY>"
            "<PROPERTY NAME=\"Frequency_PerfTime\" TYPE=\"" +
            cimType + "\"></PROPERTY></CLASS>";
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kCimV2, xml, &error), hostsim::wbem::kOk) << error;
    }
    // Adds a disk instance of that name, its counters 0.
    void AddDisk(const std::string& name) {
        const std::string xml =
            "<INSTANCE CLASSNAME=\"Win32_PerfRawData_PerfDisk_PhysicalDisk\">"
            "<PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
            name +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerRead\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerRead_Base\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerWrite\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"AvgDisksecPerWrite_Base\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Frequency_PerfTime\" TYPE=\"uint64\"><VALUE>1000000</VALUE></PROPERTY>"
            "</INSTANCE>";
        std::string error;
        ASSERT_EQ(Wmi().LoadCimXml(kCimV2, xml, &error), hostsim::wbem::kOk) << error;
    }
};

}  // namespace diskio_test
