#pragma once
// What the host refuses of device settings that are added to a machine or
// changed: a port its controller does not have (IDE 0 and 1, SCSI 0 to 63), a
// place that another drive takes, a second medium in one drive, an image file
// that is not there, and an IOPS reservation above its limit.
#include <cstdint>
#include <vector>

#include "HostSim/cim/repository.h"
#include "HostSim/providers/image_store.h"

namespace hostsim {

// The method result for the settings, 0 when the host takes them. `alsoNew`
// are the other settings added with them in the same call; the settings'
// own stored instance, when they change one, is not in the way. The image
// file is looked for when `checkImage` (it is new or changed).
std::uint32_t PlacementRefusal(const cim::Namespace& ns, const cim::Object& settings,
                               const std::vector<cim::ObjectPtr>& alsoNew, const ImageStore& images,
                               bool checkImage = true);

// The job's description of a refusal.
const char16_t* RefusalText(std::uint32_t result);

}  // namespace hostsim
