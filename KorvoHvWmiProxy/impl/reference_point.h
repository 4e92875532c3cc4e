#pragma once
// One Hyper-V reference point (Msvm_VirtualSystemReferencePoint): the point
// that change tracking of a machine's disks is measured from. Never changed
// after creation.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_client.h"

namespace wmiproxy::methods {

class CHvVmRefencePoint {
public:
    CHvVmRefencePoint(std::u16string instanceId, std::u16string virtualSystemIdentifier,
                      std::vector<std::u16string> rctIds, std::vector<std::u16string> diskIds,
                      std::int32_t referencePointType, std::int32_t consistencyLevel, std::u16string elementName,
                      std::u16string wmiPath)
        : instanceId_(std::move(instanceId)),
          virtualSystemIdentifier_(std::move(virtualSystemIdentifier)),
          rctIds_(std::move(rctIds)),
          diskIds_(std::move(diskIds)),
          referencePointType_(referencePointType),
          consistencyLevel_(consistencyLevel),
          elementName_(std::move(elementName)),
          wmiPath_(std::move(wmiPath)) {}

    // The record of a reference point object; null arrays and texts read as
    // empty ones.
    static boost::shared_ptr<CHvVmRefencePoint> FromWmiObject(const impl::wmi::managment_object_ptr& object);

    std::u16string InstanceId() const { return instanceId_; }
    // The machine's id.
    std::u16string VirtualSystemIdentifier() const { return virtualSystemIdentifier_; }
    std::vector<std::u16string> RctIds() const { return rctIds_; }
    std::vector<std::u16string> DiskIds() const { return diskIds_; }
    std::int32_t ReferencePointType() const { return referencePointType_; }
    std::int32_t ConsistencyLevel() const { return consistencyLevel_; }
    std::u16string ElementName() const { return elementName_; }
    // "__PATH" of the object.
    std::u16string WmiPath() const { return wmiPath_; }

private:
    std::u16string instanceId_;
    std::u16string virtualSystemIdentifier_;
    std::vector<std::u16string> rctIds_;
    std::vector<std::u16string> diskIds_;
    std::int32_t referencePointType_;
    std::int32_t consistencyLevel_;
    std::u16string elementName_;
    std::u16string wmiPath_;
};

using reference_point_ptr = boost::shared_ptr<CHvVmRefencePoint>;

}  // namespace wmiproxy::methods
