// The reader of a simulated cluster's fixture (HostSim/cluster/cluster.h), on
// any two texts: the first two bytes tell how long the cluster.xml part is,
// the rest is cluster.reg. It ends in an error naming one of the files or in
// a cluster whose every name refers to a part of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HostSim/cluster/cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t split = std::min<std::size_t>(data[0] | data[1] << 8, input.size());
    hostsim::cluster::State state;
    std::string error;
    if (!hostsim::cluster::ParseFixture(input.substr(0, split), input.substr(split), state, error)) {
        if (error.rfind("cluster.xml", 0) != 0 && error.rfind("cluster.reg", 0) != 0) std::abort();
        return 0;
    }
    if (!state.FindNode(state.localNode)) std::abort();
    for (const auto& group : state.groups)
        if (!state.FindNode(group.owner)) std::abort();
    for (const auto& resource : state.resources)
        if (!state.FindGroup(resource.group) || !state.FindNode(resource.owner) ||
            !state.database.Find(u"Resources\\" + resource.id))
            std::abort();
    for (const auto& volume : state.sharedVolumes) {
        if (!state.FindResource(volume.resource) || volume.folder.find_first_of(u"\\/") != std::u16string::npos)
            std::abort();
        for (const auto& access : volume.access)
            if (!state.FindNode(access.node)) std::abort();
    }
    return 0;
}
