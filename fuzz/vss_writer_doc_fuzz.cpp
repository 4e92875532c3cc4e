// The writer metadata document of the simulated host, as a restore hands it
// in: any bytes end in a refusal or in a writer whose document, written and
// read again, gives the same writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HostSim/vss/state.h"

namespace {

namespace sim = hostsim::vss;

bool Same(const sim::Writer& a, const sim::Writer& b) {
    if (a.classId != b.classId || sim::InstanceIdOf(a) != sim::InstanceIdOf(b) || a.name != b.name ||
        a.usage != b.usage || a.source != b.source || a.components.size() != b.components.size())
        return false;
    for (std::size_t i = 0; i < a.components.size(); ++i) {
        const auto &x = a.components[i], &y = b.components[i];
        if (x.type != y.type || x.logicalPath != y.logicalPath || x.name != y.name || x.caption != y.caption)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Writer writer;
    if (!sim::ParseWriterDocument(std::string(reinterpret_cast<const char*>(data), size), writer)) return 0;
    sim::Writer again;
    if (!sim::ParseWriterDocument(sim::WriterDocument(writer), again) || !Same(writer, again)) std::abort();
    return 0;
}
