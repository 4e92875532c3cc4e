#pragma once
// The service's client of one snapshot-creator helper process: the helper is
// started per snapshot operation, asked over its private pipe and ended when
// the client goes.
//
//   auto client = impl::snapshots::CSnapshotCreator::BeginSnapshotCreation(input, output);
//   boost::shared_ptr<hv::COperationInfo> status = client->GetAsyncOpStatus();
//   client.reset();   // pipe closed; the helper is waited for, and killed when it stays
//
// Requests to one helper run one after another under its tool's lock, so one
// client may be used from several threads. Its fields never change.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/invoke/locker_job.h"
#include "Basekit/invoke/out_of_proc_tool.h"

namespace hv {

// The status a helper reports for its operation; both times are FILETIME
// units of the local clock.
struct COperationInfo {
    bool IsCompleted = false;
    bool IsSucceeded = false;
    std::u16string ErrDescription;
    GUID SnapshotId{};
    std::uint64_t CreationTime = 0;
    std::uint64_t CompletedTime = 0;
};

}  // namespace hv

namespace impl::snapshots {

// The helper's program name, without its folder.
extern const char16_t kSnapshotCreatorProgram[];
// The tool name of the helper (its pipe is "korvo_<tool name>_<operation id>").
extern const char16_t kSnapshotCreatorTool[];

// The folder the helper program is taken from: empty (the default) for the
// folder of the running program; tests point it elsewhere.
std::u16string& SnapshotCreatorFolder();
// How long the end of a client waits for its helper before killing it (300000).
std::uint32_t& HelperExitWaitMs();
// How long one exchange with a helper may take, the wait for its tool's lock
// included (300000). A helper that does not answer in time is killed and the
// request fails; so do the later requests to it.
std::uint32_t& HelperReplyTimeoutMs();

// Refuses a log name that is no bare file name (a folder separator, "..", a
// quote, a control character, a drive colon): "Invalid log file name '%1'.".
void CheckLogName(const std::u16string& logName);

// The status reply read: "SnapshotId", "IsSucceeded", "IsCompleted",
// "ErrDescription", "CreationTime", "CompletedTime", in that order.
boost::shared_ptr<hv::COperationInfo> ReadOperationInfo(const wrap::CInvokeOutputArgsBuilder& reply);
// The lock-owner reply read: the attributes of its element "Locks".
boost::shared_ptr<wrap::locks::CLockerJobInfo> ReadLockerJobInfo(const wrap::CInvokeOutputArgsBuilder& reply);

// One request to the helper: the document printed compactly, one exchange
// within HelperReplyTimeoutMs(), the reply parsed (its root "OutputArguments"
// required).
boost::shared_ptr<wrap::CInvokeOutputArgsBuilder> InvokeSnapshotCreator(
    const boost::shared_ptr<wrap::COutOfProcTool>& tool, const std::u16string& request,
    const wrap::CInvokeArgsTree& input);

// The service's stop: every exchange with a helper under way ends with its
// helper's process, and every later one fails at once ("The service is
// stopping: ..."), until AllowHelperExchanges (the service's start).
void EndHelperExchanges() noexcept;
void AllowHelperExchanges() noexcept;

class CSnapshotCreator {
public:
    // Start a helper and its operation; "Response" and "OperationId" are
    // written to the output. A failure after the helper started ends it.
    static boost::shared_ptr<CSnapshotCreator> BeginSnapshotCreation(const wrap::CInvokeInputArgs& input,
                                                                     wrap::CInvokeOutputArgsBuilder& output);
    static boost::shared_ptr<CSnapshotCreator> BeginSnapshotImport(const wrap::CInvokeInputArgs& input,
                                                                   wrap::CInvokeOutputArgsBuilder& output);

    CSnapshotCreator(std::int32_t lifeTimeHours, const GUID& operationId, const GUID& snapshotId,
                     boost::shared_ptr<wrap::COutOfProcTool> tool);
    // Closes the pipe, waits up to HelperExitWaitMs() for the helper and kills it when it stays.
    ~CSnapshotCreator();
    CSnapshotCreator(const CSnapshotCreator&) = delete;
    CSnapshotCreator& operator=(const CSnapshotCreator&) = delete;

    void StartCloseSnapshot();
    boost::shared_ptr<hv::COperationInfo> GetAsyncOpStatus();
    boost::shared_ptr<wrap::locks::CLockerJobInfo> GetLockerJobInfo();
    // True with "Process was finished" without a request once the helper has ended.
    bool IsSnapshotClosed(std::u16string& error);
    // Kills a helper that still runs; the client stays usable as an object.
    void Terminate();
    // Whether the helper process has ended.
    bool HelperEnded() const;

    std::int32_t LifeTimeHours() const { return lifeTimeHours_; }
    const GUID& OperationId() const { return operationId_; }
    const GUID& SnapshotId() const { return snapshotId_; }
    const boost::shared_ptr<wrap::COutOfProcTool>& Tool() const { return tool_; }

private:
    std::int32_t lifeTimeHours_;
    GUID operationId_;
    GUID snapshotId_;
    boost::shared_ptr<wrap::COutOfProcTool> tool_;
};

}  // namespace impl::snapshots
