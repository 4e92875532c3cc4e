#pragma once
// The proxy's snapshots (checkpoints): the record of one checkpoint, read from
// its settings object, and the outputs of one reference point. The commands on
// snapshots join this class; the collection checkpoint commands use these.
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/Server/command_table.h"
#include "KorvoHvWmiProxy/Server/server_context.h"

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
    using context_ptr = std::shared_ptr<CWmiProxyServerContext>;
    using input_t = wrap::CInvokeInputArgs;
    using output_t = wrap::CInvokeOutputArgsBuilder;

    // The record of a checkpoint's Msvm_VirtualSystemSettingData (not checked
    // to be one): "__PATH", "ConfigurationID", "ElementName", "Parent",
    // "CreationTime" and "VirtualSystemIdentifier", null texts as empty ones.
    static snapshot_info_ptr ParseSnapshot(const impl::wmi::managment_object_ptr& settings);
    // The outputs of a Msvm_VirtualSystemReferencePoint, each name followed by
    // the suffix: "RpInstanceId", "RpVirtualSystemIdentifier", "RpType",
    // "RpConsistencyLevel" (decimal), "RpWmiPath" (its "__RELPATH") and
    // "ElementName", then the lists "RpRctIdentifiers" and
    // "RpDiskIdentifiers". Every property is read before the first output is
    // written.
    static void SerializeReferencePointWmiObject(const impl::wmi::managment_object_ptr& point,
                                                 wrap::CInvokeOutputArgsBuilder& out, const std::string& suffix);
    // The checkpoints of a machine (its Msvm_ComputerSystem, or a planned
    // machine's object) in WMI's order: its snapshot settings whose
    // "VirtualSystemIdentifier" is its "Name" in any case, the first of each
    // "ConfigurationID" (compared exactly).
    static std::vector<snapshot_info_ptr> EnumVmSnapshots(const impl::wmi::wmi_invoker_ptr& wmi,
                                                          const impl::wmi::managment_object_ptr& vm);
    // The six outputs of a checkpoint ("SnapshotWmiPath" ... "VmId"), each
    // name followed by the suffix.
    static void SerializeSnapshot(const snapshot_info_ptr& snapshot, output_t& out, const std::string& suffix);

    // The commands.
    static void HviConvertSnapshotToReferencePoint(const input_t& in, output_t& out, context_ptr context);
    static void HviCreateVmRecoverySnapshot(const input_t& in, output_t& out, context_ptr context);
    static void HviCreateVmSnapshot(const input_t& in, output_t& out, context_ptr context);
    static void HviDeleteSnapshot(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumVmSnapshots(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumVmSnapshotDisks(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumVmSnapshotDisksEx(const input_t& in, output_t& out, context_ptr context);
    // Up to four walks; only the outputs of the walk that succeeded are
    // answered, the failure of the fourth is passed on.
    static void HviGetAllSnapshots(const input_t& in, output_t& out, context_ptr context);
    static void HviRenameSnapshot(const input_t& in, output_t& out, context_ptr context);
    static void HviRevertSnapshot(const input_t& in, output_t& out, context_ptr context);
    static void HviGetSnapshotConfigPath(const input_t& in, output_t& out, context_ptr context);

    // One walk of every checkpoint of the host; a checkpoint that does not
    // read is left out with two warnings, and the numbering has no gap.
    static void GetAllSnapshotsImpl(const input_t& in, output_t& out, context_ptr context);
    // ClearSnapshotState of the checkpoint, then the wait until the machine's
    // operational status is plain OK.
    static void SnapshotClearSavedState(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                        const std::u16string& path);
};

// Binds the snapshot commands to their rows of the command table.
void BindSnapshotMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
