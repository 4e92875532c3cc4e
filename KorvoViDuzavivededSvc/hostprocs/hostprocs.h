#pragma once
// The host procedures of the service host's common group: the event-log query,
// the service locks, the log folder, the host's clock, the version check of
// the calling console and the storage settings. Each is a wrap::InvokeHandler
// that the dispatcher's table names.
//
//   wrap::CInvokeOutputArgsBuilder out;
//   hvprocs::TestCompatible(wrap::CInvokeInputArgs(u"<InputArguments>"
//                               u"<backupConsoleVersion value='13.0.1.180'/></InputArguments>"), out);
//   // out: isCompatible "true", moduleVersion "1.0.0.0"
//
// Handlers keep no state between calls and may run on several connection
// threads at once. Their steps are logged through scope traces on "hvl".
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/invoke/locker_job.h"
#include "Basekit/win/evtx/evtx.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

// ---- event log ----

// "Query" (a structured query wrapped in "<![CDATA[" and "]]>", either in any
// case), "Provider" (may be empty) and "MaxSize" in; "NoMoreItems" and
// "Events" (one "item" per event with "EventXml" and "EventMessage") out.
void HvEvtSyncQuery(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
// The query without its wrapper; a query without one fails with "Failed to
// unpack CDATA xml. [%1]".
std::u16string UnpackCData(const std::u16string& query);
// Appends at most `maximum` events of the query to `events`, with their
// messages when a provider is named. True when the fetch returned events,
// false when the result had no more: the procedure's "NoMoreItems".
bool RunEventQuery(const std::u16string& provider, const std::u16string& query,
                   std::vector<impl::evtx::SEventEntry>& events, DWORD maximum);
// One "item" under `events` per entry, in order.
void WriteEventItems(const xml::xml_holder_t& events, const std::vector<impl::evtx::SEventEntry>& entries);

// ---- locks and log folder ----

// "locks" out: one "item" per job that holds an active snapshot operation.
// When the helper of an operation fails to answer, the others' jobs are still
// listed and "errors" follows, one "item" per such operation ("OperationId",
// "SnapshotId", "Error").
void EnumLocks(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
// "LogFolder" out: the folder of the process log's file.
void GetLogFolder(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// ---- clock and version ----

// "TimeUtc" out: the UTC date and time as "yyyy.MM.ddThh:mm:ss", the hour on
// the 12-hour clock without a marker, as the backup server reads it.
void HvGetCurrentTimeUtc(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
// "backupConsoleVersion" and the optional "NoLog" (its presence makes the call
// quiet) in; "isCompatible" and "moduleVersion" out.
void TestCompatible(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// ---- storage settings ----

// "AutoMount" out: whether MountMgr's "NoAutoMount" is absent or 0.
void HvIsAutoMountEnabled(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
// "AutoMount" in: runs the system folder's mountvol.exe with "/E" (true) or
// "/N" (false) and waits for it; a start that fails, a non-zero exit code and
// a run longer than MountVolTimeoutMs() fail with "Failed to execute command
// 'mountvol.exe %1'.".
void HvEnableAutoMount(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
// "Result" out: StorVsp's "IOBalance_Enabled" (absent: on); "false" without
// the key, "true" when it cannot be read. Never fails.
void HvIsVSPBalanceIOEnabled(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// How long HvEnableAutoMount waits for mountvol, in milliseconds (60000).
std::uint32_t& MountVolTimeoutMs();

// The family's rows: the common group's host procedures and, in the restore
// session group, HvIsVSPBalanceIOEnabled.
std::span<const SLocalProcedure> HostProcedures();

}  // namespace hvprocs

// Adds the jobs of the active snapshot operations to the set, and the
// operations whose helper failed to `failed`, each logged as an error.
void CollectSnapshotLocks(wrap::locks::CLockerJobSet& jobs, std::vector<impl::snapshots::OperationLockFailure>& failed);

// A version a.b.c.d packed as (a << 16 | b, c << 16 | d). Exactly four
// components, each read like strtol ("180b" is 180) and each from 0 to 65535;
// anything else fails with "Failed to parse version string '%1'." or the
// number parser's text.
std::pair<std::uint32_t, std::uint32_t> ParseVersionString(const std::string& text);
// Whether a console of the version may call this service (13.0.1.180 or
// later); `moduleVersion` gets this program's file version. The result line
// "Backup console is '%1' with module version: '%2'." is logged unless the
// call is quiet and the console compatible.
bool CheckConsoleCompatibility(const std::u16string& consoleVersion, bool quiet, std::u16string& moduleVersion);
