#pragma once
// The change-tracking operations on the store and the VMs: the store path,
// VM notes and folders, the driver version, the tracked VMs, the preparation
// of the driver for a job, the driver's install modes and the clean-up of the
// store. Each takes the lock it is given (CtpLock()) for its whole run.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <windows.h>

#include "KorvoViDuzavivededSvc/ChangeTracking/Records/ctp_records.h"

namespace impl::ctp {

struct CtpCleanupState {
    bool Completed = true;
    bool Success = true;
    std::u16string ErrorDescription;
};

std::u16string CtpGetStorePath(boost::recursive_mutex& lock);
void CtpSetStorePath(boost::recursive_mutex& lock, const std::u16string& path);
// "notes.txt" of the VM's folder: FF FE, then the notes with each line feed as CR LF, UTF-16LE.
// The file is written as "notes.txt.new" and renamed over the notes, which are
// thus always the previous or the new ones, whole.
void CtpSetVmNotes(boost::recursive_mutex& lock, const GUID& vmId, const std::u16string& notes);
void CtpClearVmNotes(boost::recursive_mutex& lock, const GUID& vmId);
void CtpRemoveVmFolder(boost::recursive_mutex& lock, const GUID& vmId);
// The compatible version in the low 16 bits, the current one in the high 16 bits.
std::uint32_t CtpGetDriverVersion(boost::recursive_mutex& lock);
// The tracked files by owner VM: those of the driver, then those of the registry list.
boost::shared_ptr<CCollectorCtpVm> CtpEnumTrackedVms(boost::recursive_mutex& lock);
// Reconnects to a registered and running driver and makes sure its store exists.
void CtpPrepareForJob(boost::recursive_mutex& lock);
// Wipes the registry list and removes the driver (with `update`, only an outdated one).
void InstallDriver(boost::recursive_mutex& lock, bool update);
// Registers the packaged driver when none is, without starting it.
void MakeSureDriverIsFunctional(boost::recursive_mutex& lock);
// The install modes of the service program: "-installfct" and "-uninstallfct".
void RunInstallMode(bool uninstall);
void CtpStartCleanup(boost::recursive_mutex& lock);
CtpCleanupState CtpGetCleanupState(boost::recursive_mutex& lock);

// The folder of a VM in the store: "{8-4-4-16 hex digits}".
std::u16string VmFolderName(const GUID& vmId);

}  // namespace impl::ctp
