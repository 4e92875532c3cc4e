#pragma once
// The storage devices of one virtual machine as the disk commands read them:
// its controllers, its drives and the images attached to the drives
// (extents), with the lookups those commands make.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/info/vm_port_info.h"

namespace wmiproxy::methods {

// A drive.
class CHvWmiDiskInfo {
public:
    CHvWmiDiskInfo(std::u16string id, std::int32_t addressOnParent, std::u16string parentId, std::u16string resSubType,
                   std::int32_t hostDriveNumber)
        : id_(std::move(id)),
          addressOnParent_(addressOnParent),
          parentId_(std::move(parentId)),
          resSubType_(std::move(resSubType)),
          hostDriveNumber_(hostDriveNumber) {}

    // The drive's "InstanceID".
    const std::u16string& Id() const { return id_; }
    // Its port on the controller.
    std::int32_t AddressOnParent() const { return addressOnParent_; }
    // The "InstanceID" of its controller.
    const std::u16string& ParentId() const { return parentId_; }
    const std::u16string& ResSubType() const { return resSubType_; }
    // The host disk number of a pass-through disk; -1 for none.
    std::int32_t HostDriveNumber() const { return hostDriveNumber_; }

private:
    std::u16string id_;
    std::int32_t addressOnParent_;
    std::u16string parentId_;
    std::u16string resSubType_;
    std::int32_t hostDriveNumber_;
};

// An image attached to a drive.
class CHvWmiDiskExtentInfo {
public:
    CHvWmiDiskExtentInfo(std::u16string instanceId, std::u16string parentId, std::vector<std::u16string> vhdPaths,
                         bool persistentReservationsSupported)
        : instanceId_(std::move(instanceId)),
          parentId_(std::move(parentId)),
          vhdPaths_(std::move(vhdPaths)),
          persistentReservationsSupported_(persistentReservationsSupported) {}

    const std::u16string& InstanceId() const { return instanceId_; }
    // The "InstanceID" of the drive it is attached to.
    const std::u16string& ParentId() const { return parentId_; }
    const std::vector<std::u16string>& VhdPaths() const { return vhdPaths_; }
    bool PersistentReservationsSupported() const { return persistentReservationsSupported_; }

private:
    std::u16string instanceId_;
    std::u16string parentId_;
    std::vector<std::u16string> vhdPaths_;
    bool persistentReservationsSupported_;
};

using disk_info_ptr = boost::shared_ptr<CHvWmiDiskInfo>;
using disk_extent_ptr = boost::shared_ptr<CHvWmiDiskExtentInfo>;
// Each place with the extent listed there, in the order the extents were met
// (the walk of the machine's resources).
using extents_map_t = std::vector<std::pair<vm_port_info_ptr, disk_extent_ptr>>;

class CHvWmiVmDevsCollection {
public:
    void AddController(const controller_info_ptr& controller) { controllers_.push_back(controller); }
    void AddExtent(const disk_extent_ptr& extent) { extents_.push_back(extent); }
    void AddDisk(const disk_info_ptr& disk) { disks_.push_back(disk); }

    // The first disk (controller) whose id equals the given one in any letter
    // case; none fails with "Disk with <deviceId: '<id>'> is not associated
    // with the virtual machine." ("Controller with ...").
    disk_info_ptr GetDisk(const std::u16string& deviceId) const;
    controller_info_ptr GetController(const std::u16string& deviceId) const;
    // Each extent at the location of its drive on its controller, in the
    // order the extents were added; of two extents at one location the first
    // stays. Any missing drive, controller or unknown bus type fails the
    // whole map.
    extents_map_t BuildExtentsList() const;
    // The drives whose sub-type contains "Physical Disk Drive" in any letter
    // case, in order.
    std::vector<disk_info_ptr> GetPassThroughDisks() const;

    const std::vector<controller_info_ptr>& Controllers() const { return controllers_; }
    const std::vector<disk_extent_ptr>& Extents() const { return extents_; }
    const std::vector<disk_info_ptr>& Disks() const { return disks_; }

private:
    std::vector<controller_info_ptr> controllers_;
    std::vector<disk_extent_ptr> extents_;
    std::vector<disk_info_ptr> disks_;
};

}  // namespace wmiproxy::methods
