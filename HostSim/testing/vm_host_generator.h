#pragma once
// A host of many machines for tests and benchmarks that need more than the
// sample host's three: a fixture folder with the sample host's schemas, host,
// switch, pools, other namespaces and volumes, and `count` machines, each a
// copy of every object of the sample host that names Gamma or its checkpoint
// (its configuration graph with every settings class of a machine, its ports
// and their features, its checkpoint, its BIOS and what other namespaces hold
// of it), the machine's and the checkpoint's ids fresh in every copy and the
// name "Gamma" replaced by the machine's own. The sample host's machines
// themselves, and every object that names one of them, are left out.
//
//   const auto ids = hostsim::testing::WriteGeneratedHost(folder, 200);
//   hostsim::testing::PrivateHost host(root, {{folder}});
#include <cstddef>
#include <string>
#include <vector>

namespace hostsim::testing {

// The id ("Name" of its Msvm_ComputerSystem, upper case) and the name
// ("ElementName") of the index-th generated machine, from 0.
std::u16string GeneratedVmId(std::size_t index);
std::u16string GeneratedVmName(std::size_t index);

// Writes the host into the folder (made when missing; the files of a host
// written there before are replaced) and returns the machines' ids in index
// order. The copies go into parts of their own beside each file of the sample
// host's instances ("20-virtualization-v2-host_0001.xml" ...), each a few MiB,
// so that a host of any size loads. Throws std::runtime_error when the sample
// host cannot be read or the folder not written.
std::vector<std::u16string> WriteGeneratedHost(const std::string& folder, std::size_t count);

}  // namespace hostsim::testing
