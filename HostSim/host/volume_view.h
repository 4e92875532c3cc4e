#pragma once
// The host's Win32_Volume instances of root\cimv2 as a view of the volume
// table (Pal/volumetable/volumetable.h): before a query or a look-up in the
// namespace the host replaces the instances it made last time with one per
// volume of the table. Instances that fixtures loaded themselves stay as they
// are (a test's odd volume beside the table's).
#include <string>
#include <vector>

#include "HostSim/cim/path.h"
#include "HostSim/cim/repository.h"

namespace hostsim {

class VolumeView {
public:
    // Whether the view serves the namespace (root\cimv2, with the class).
    static bool Serves(const cim::Namespace& ns);
    // Makes the namespace's Win32_Volume instances follow the table of the root.
    void Sync(cim::Namespace& ns, const std::string& root);

private:
    std::vector<cim::ObjectPath> made_;
};

}  // namespace hostsim
