#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"

#include <cstring>
#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"

namespace impl::snapshots {

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

SnapshotOperationRegistry& Registry() { return SnapshotOperationRegistry::Instance(); }

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The client under the key, or null when the key has gone meanwhile.
boost::shared_ptr<CSnapshotCreator> FindIfThere(const GUID& key) {
    try {
        return Registry().Find(key);
    } catch (const std::exception&) {
        if (Registry().Contains(key)) throw;
        return nullptr;
    }
}

// The registered client with the snapshot id, or null.
boost::shared_ptr<CSnapshotCreator> ClientOfSnapshot(const GUID& snapshotId) {
    std::vector<GUID> keys;
    Registry().ListKeys(keys);
    for (const GUID& key : keys) {
        boost::shared_ptr<CSnapshotCreator> client = FindIfThere(key);
        if (client && SameGuid(client->SnapshotId(), snapshotId)) return client;
    }
    return nullptr;
}

boost::shared_ptr<CSnapshotCreator> RequireClientOfSnapshot(const GUID& snapshotId) {
    boost::shared_ptr<CSnapshotCreator> client = ClientOfSnapshot(snapshotId);
    if (!client) throw exc::runtime_exc_t("Snapshot with id '%1' was not found.", util::GuidToString(snapshotId));
    return client;
}

// What a procedure about one snapshot writes to the log.
struct ForwardTexts {
    const char16_t* request;
    const char* scope;
    const char* closing;  // null: the scope closes with " ok."; empty: silently
    const char* failure;
};

void Forward(const ForwardTexts& texts, const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const GUID snapshotId = input.GetGuid("SnapshotId");
    const std::string id = util::GuidToString(snapshotId);
    logging::trace_t trace(Log(), util::Format(texts.scope, id));
    try {
        const boost::shared_ptr<CSnapshotCreator> client = RequireClientOfSnapshot(snapshotId);
        output.AddResponse(InvokeSnapshotCreator(client->Tool(), texts.request, input));
        if (!texts.closing) {
            trace.ok();
        } else {
            trace.close();
            if (*texts.closing) Log().trace(texts.closing);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace(texts.failure, id, e);
    }
}

void BeginAndRegister(decltype(&CSnapshotCreator::BeginSnapshotCreation) begin, const wrap::CInvokeInputArgs& input,
                      wrap::CInvokeOutputArgsBuilder& output) {
    SnapshotOperationRegistry& registry = Registry();
    boost::shared_ptr<CSnapshotCreator> client = begin(input, output);
    registry.Insert(client->OperationId(), client);
}

}  // namespace

GUID FindOperationIdBySnapshotId(const GUID& snapshotId) { return RequireClientOfSnapshot(snapshotId)->OperationId(); }

bool IsKnownSnapshot(const GUID& snapshotId) { return ClientOfSnapshot(snapshotId) != nullptr; }

void CollectOperationLocks(wrap::locks::CLockerJobSet& jobs, std::vector<OperationLockFailure>& failed) {
    std::vector<GUID> keys;
    Registry().ListKeys(keys);
    for (const GUID& key : keys) {
        const boost::shared_ptr<CSnapshotCreator> client = FindIfThere(key);
        // An ended helper holds no lock; the collector removes its operation.
        if (!client || client->HelperEnded()) continue;
        try {
            if (client->GetAsyncOpStatus()->IsCompleted) continue;
            if (const auto job = client->GetLockerJobInfo()) jobs.insert(*job);
        } catch (const std::exception& e) {
            failed.push_back(OperationLockFailure{key, client->SnapshotId(), e.what()});
        }
    }
}

// ---- begin ----

void BeginSnapshotCreationEx(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    BeginAndRegister(&CSnapshotCreator::BeginSnapshotCreation, input, output);
}

void BeginSnapshotImportEx(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    BeginAndRegister(&CSnapshotCreator::BeginSnapshotImport, input, output);
}

// ---- by operation id ----

void HvGetAsyncOpStatus(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const GUID operationId = input.GetGuid("OperationId");
    const std::string id = util::GuidToString(operationId);
    logging::trace_fail_t trace(Log(), util::Format("Getting status of the task '%1'.", id));
    try {
        const boost::shared_ptr<CSnapshotCreator> client = Registry().Find(operationId);
        output.AddResponse(InvokeSnapshotCreator(client->Tool(), u"GetAsyncOpStatus", input));
        trace.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to retrieve status of the task '%1'.", id, e);
    }
}

void HvGetSnapshotIDByOperationID(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const GUID operationId = input.GetGuid("OperationId");
    const std::string id = util::GuidToString(operationId);
    logging::trace_t trace(Log(), util::Format("Getting snapshot ID by operation ID ('%1')", id));
    try {
        if (!Registry().Contains(operationId)) throw exc::runtime_exc_t("Operation id '%1' was not found.", id);
        const boost::shared_ptr<CSnapshotCreator> client = Registry().Find(operationId);
        const std::u16string snapshotId = util::GuidToWideString(client->SnapshotId());
        output.AddWString("SnapshotId", snapshotId);
        trace.close();
        Log().trace(util::Format("Snapshot ID: '%1'.", snapshotId));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to retrieve snapshot ID by snapshot task ID ('%1').", id, e);
    }
}

// ---- by snapshot id ----

void HvBeginCloseSnapshot(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    const GUID snapshotId = input.GetGuid("SnapshotId");
    const std::string id = util::GuidToString(snapshotId);
    logging::trace_t trace(Log(), util::Format("Start closing VSS snapshot. ID: '%1'", id));
    try {
        RequireClientOfSnapshot(snapshotId)->StartCloseSnapshot();
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to close VSS snapshot '%1'.", id, e);
    }
}

void HvSnapshotImported(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    static const ForwardTexts texts{u"HvSnapshotImported", "Marking VSS snapshot as imported. ID: '%1'", "",
                                    "Failed to close VSS snapshot '%1'."};
    Forward(texts, input, output);
}

void HvGetSnapshotInfo(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    static const ForwardTexts texts{u"GetSnapshotInfo", "Getting snapshot info. Snapshot ID: [%1]", nullptr,
                                    "Failed to retrieve VSS snapshot properties. Snapshot ID: '%1'."};
    Forward(texts, input, output);
}

void HvGetVMFilesList(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    static const ForwardTexts texts{u"GetVMFilesList", "Getting VM files list. Snapshot ID: '%1'.",
                                    "VM files list is retrieved.", "Failed to list VM files. Snapshot ID: '%1'."};
    Forward(texts, input, output);
}

void HvSetVmBackupStatus(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    static const ForwardTexts texts{u"SetVmBackupStatus", "Completing VM backup. Snapshot ID: '%1'.",
                                    "VM backup is completed.", "Failed to complete VM backup. Snapshot id: '%1'."};
    Forward(texts, input, output);
}

void HvConvertOffhostPaths(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    static const ForwardTexts texts{u"ConvertOffhostPaths",
                                    "Converting source paths to the off-host paths. Snapshot ID: [%1]",
                                    "Paths were successfully converted.",
                                    "Failed to convert source paths to off-host shadow paths. Snapshot id: '%1'."};
    Forward(texts, input, output);
}

void HvIsSnapshotClosed(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const GUID snapshotId = input.GetGuid("SnapshotId");
    const std::string id = util::GuidToString(snapshotId);
    logging::trace_t trace(Log(), util::Format("Checking that VSS snapshot was closed. ID: '%1'", id));
    try {
        bool closed = true;
        std::u16string error;
        // Held here, so that the helper is ended on this thread after the removal.
        if (const boost::shared_ptr<CSnapshotCreator> client = ClientOfSnapshot(snapshotId)) {
            closed = client->IsSnapshotClosed(error);
            if (closed) Registry().Remove(client->OperationId());
        }
        output.AddBool("IsClosed", closed);
        output.AddWString("CloseErr", error);
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to check VSS snapshot '%1'.", id, e);
    }
}

void HvTerminateSnapshot(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    const GUID snapshotId = input.GetGuid("SnapshotId");
    const std::string id = util::GuidToString(snapshotId);
    logging::trace_t trace(Log(), util::Format("Terminating VSS snapshot. ID: '%1'", id));
    try {
        if (const boost::shared_ptr<CSnapshotCreator> client = ClientOfSnapshot(snapshotId)) {
            client->Terminate();
            Registry().Remove(client->OperationId());
        }
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to terminate VSS snapshot '%1'.", id, e);
    }
}

}  // namespace impl::snapshots

namespace hvprocs {

std::span<const SLocalProcedure> SnapshotProcedures() {
    using namespace impl::snapshots;
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"BeginSnapshotCreationEx", G::SnapshotCreator, &BeginSnapshotCreationEx},
        {u"HvGetAsyncOpStatus", G::SnapshotCreator, &HvGetAsyncOpStatus},
        {u"BeginSnapshotImportEx", G::SnapshotCreator, &BeginSnapshotImportEx},
        {u"HvSnapshotImported", G::SnapshotCreator, &HvSnapshotImported},
        {u"HvBeginCloseSnapshot", G::SnapshotCreator, &HvBeginCloseSnapshot},
        {u"HvIsSnapshotClosed", G::SnapshotCreator, &HvIsSnapshotClosed},
        {u"HvTerminateSnapshot", G::SnapshotCreator, &HvTerminateSnapshot},
        {u"HvGetSnapshotIDByOperationID", G::SnapshotCreator, &HvGetSnapshotIDByOperationID},
        {u"HvGetSnapshotInfo", G::SnapshotCreator, &HvGetSnapshotInfo},
        {u"HvGetVMFilesList", G::SnapshotCreator, &HvGetVMFilesList},
        {u"HvSetVmBackupStatus", G::SnapshotCreator, &HvSetVmBackupStatus},
        {u"HvConvertOffhostPaths", G::SnapshotCreator, &HvConvertOffhostPaths},
    };
    return kRows;
}

}  // namespace hvprocs
