#pragma once
// The proxy's snapshots (checkpoints): the record of one checkpoint, read from
// its settings object, and the outputs of one reference point. The commands on
// snapshots join this class; the collection checkpoint commands use these.
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/win/wmi/wmi_client.h"

namespace wmiproxy::methods {

// One checkpoint of a virtual machine. Never changed after creation.
class CSnapshotInfo {
public:
    CSnapshotInfo(std::u16string snapshotPath, std::u16string configId, std::u16string elementName,
                  std::u16string parentPath, std::u16string dateTime, std::u16string vmId)
        : snapshotPath_(std::move(snapshotPath)),
          configId_(std::move(configId)),
          elementName_(std::move(elementName)),
          parentPath_(std::move(parentPath)),
          dateTime_(std::move(dateTime)),
          vmId_(std::move(vmId)) {}

    // "__PATH" of the settings object, server and namespace included.
    std::u16string GetSnapshotPath() const { return snapshotPath_; }
    std::u16string GetConfigId() const { return configId_; }
    std::u16string GetElementName() const { return elementName_; }
    // The parent checkpoint's path; empty for a checkpoint without one.
    std::u16string GetParentPath() const { return parentPath_; }
    // "CreationTime" as WMI gives it.
    std::u16string GetDateTimeStr() const { return dateTime_; }
    std::u16string GetVmId() const { return vmId_; }

private:
    std::u16string snapshotPath_;
    std::u16string configId_;
    std::u16string elementName_;
    std::u16string parentPath_;
    std::u16string dateTime_;
    std::u16string vmId_;
};

using snapshot_info_ptr = boost::shared_ptr<CSnapshotInfo>;

class CHvWmiSnapshotMethods {
public:
    // The record of a checkpoint's Msvm_VirtualSystemSettingData (not checked
    // to be one): "__PATH", "ConfigurationID", "ElementName", "Parent",
    // "CreationTime" and "VirtualSystemIdentifier", null texts as empty ones.
    static snapshot_info_ptr ParseSnapshot(const impl::wmi::managment_object_ptr& settings);
    // The checkpoints of a machine (or planned machine) object, in the order
    // WMI gives its settings: the snapshot settings whose machine id equals
    // the object's "Name" in any case, the first of each configuration id
    // (compared exactly).
    static std::vector<snapshot_info_ptr> EnumVmSnapshots(const impl::wmi::wmi_invoker_ptr& wmi,
                                                          const impl::wmi::managment_object_ptr& vm);
    // The outputs of a Msvm_VirtualSystemReferencePoint, each name followed by
    // the suffix: "RpInstanceId", "RpVirtualSystemIdentifier", "RpType",
    // "RpConsistencyLevel" (decimal), "RpWmiPath" (its "__RELPATH") and
    // "ElementName", then the lists "RpRctIdentifiers" and
    // "RpDiskIdentifiers". Every property is read before the first output is
    // written.
    static void SerializeReferencePointWmiObject(const impl::wmi::managment_object_ptr& point,
                                                 wrap::CInvokeOutputArgsBuilder& out, const std::string& suffix);
};

}  // namespace wmiproxy::methods
