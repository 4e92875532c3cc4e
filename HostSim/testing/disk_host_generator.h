#pragma once
// A host of many disks and volumes for tests and benchmarks of the disk
// latency collector: a fixture folder with the sample host's documents, the
// raw disk counters of `disks` physical disks (and "_Total") in place of the
// sample host's, and a volume table of `volumes` volumes. Volume i lies on
// disk i % disks, every fourth one also on the next disk; the first is C:\,
// the others are mounted at C:\Mounts\VolNNNN\.
//
//   hostsim::testing::WriteDiskHost(folder, 64, 256);
//   hostsim::testing::PrivateHost::Options options;
//   options.fixtures = {folder};
#include <cstddef>
#include <string>

namespace hostsim::testing {

// The WMI instance name of the index-th disk: its number, then " C:" for disk 0.
std::string GeneratedDiskName(std::size_t index);

// Writes the host into the folder (made when missing). Throws
// std::runtime_error when the sample host cannot be read or the folder not
// written, or for no disks.
void WriteDiskHost(const std::string& folder, std::size_t disks, std::size_t volumes);

}  // namespace hostsim::testing
