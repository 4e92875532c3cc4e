#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_creator.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/process/win_process_info.h"
#include "Basekit/xml/xml_holder.h"

namespace impl::snapshots {

const char16_t kSnapshotCreatorProgram[] = u"KorvoHvSnapshotCreator.exe";
const char16_t kSnapshotCreatorTool[] = u"KorvoHvSnapshotCreator";

namespace {

constexpr DWORD kKilledExitCode = 0xFFFFFFFE;
constexpr char kValue[] = "value";
constexpr char kEmptyInput[] = "<InputArguments />";

logging::log_section_t& Log() { return logging::hvl_section(); }

// An output of the reply, required.
xml::xml_holder_t Output(const wrap::CInvokeOutputArgsBuilder& reply, const std::string& name) {
    const xml::xml_holder_t element = xml::FindChildElement(reply.root, name);
    if (!element.node) throw exc::runtime_exc_t("Value of the argument '%1' is not defined.", name);
    return element;
}

std::string OutputText(const wrap::CInvokeOutputArgsBuilder& reply, const std::string& name) {
    return xml::GetAttribute(Output(reply, name), kValue);
}

GUID OutputGuid(const wrap::CInvokeOutputArgsBuilder& reply, const std::string& name) {
    GUID guid{};
    util::StringToGuid(util::Utf8ToWide(OutputText(reply, name)), guid);
    return guid;
}

void KillHelper(const win::CWinProcessInfo& process) {
    Log().error("Snapshot creator process will be terminated.");
    const boost::shared_ptr<win::win_handle_t> handle = process.DuplicateProcessHandle();
    if (!TerminateProcess(handle->get(), kKilledExitCode))
        throw exc::win_sys_exc_t("Failed to terminate snapshot creator process.", GetLastError());
}

// Kills the helper of a tool that is broken (a request passed its deadline):
// it may be stuck, and no request can reach it any more. Its end is waited
// for, so that the operation is seen as ended at once. Never throws.
void EndStuckHelper(const wrap::COutOfProcTool& tool) noexcept {
    try {
        const boost::shared_ptr<win::CWinProcessInfo> process = tool.Process();
        if (!tool.IsBroken() || !process || !process->hProcess || process->WaitForExit(0)) return;
        KillHelper(*process);
        (void)process->WaitForExit(static_cast<std::int32_t>(HelperExitWaitMs()));
    } catch (const std::exception& e) {
        Log().error("Failed to end snapshot creator process.", e);
    }
}

// Closes the helper's pipe and gives it the configured time to end; one that
// stays is killed. Never throws.
void EndHelper(boost::shared_ptr<wrap::COutOfProcTool>& tool) noexcept {
    try {
        const boost::shared_ptr<win::CWinProcessInfo> process = tool ? tool->Process() : nullptr;
        tool.reset();
        if (!process || !process->hProcess) return;
        if (process->WaitForExit(0)) return;
        if (process->WaitForExit(static_cast<std::int32_t>(HelperExitWaitMs()))) return;
        KillHelper(*process);
    } catch (const std::exception& e) {
        Log().error("Failed to end snapshot creator process.", e);
    }
}

// The helpers' exchanges under way, which the service's stop ends.
struct SExchanges {
    std::mutex lock;
    bool closed = false;
    std::vector<boost::shared_ptr<wrap::COutOfProcTool>> running;
};
SExchanges& Exchanges() {
    // Reached by the stop from a control handler's thread to the end of the process.
    static SExchanges* exchanges = new SExchanges;
    return *exchanges;
}

// One exchange with a helper, known to the stop while it runs.
class CRunningExchange {
public:
    explicit CRunningExchange(const boost::shared_ptr<wrap::COutOfProcTool>& tool) : tool_(tool) {
        SExchanges& exchanges = Exchanges();
        std::lock_guard<std::mutex> guard(exchanges.lock);
        if (exchanges.closed)
            throw exc::runtime_exc_t("The service is stopping: no request is sent to the snapshot creator");
        exchanges.running.push_back(tool_);
    }
    ~CRunningExchange() {
        SExchanges& exchanges = Exchanges();
        std::lock_guard<std::mutex> guard(exchanges.lock);
        const auto it = std::find(exchanges.running.begin(), exchanges.running.end(), tool_);
        if (it != exchanges.running.end()) exchanges.running.erase(it);
    }
    CRunningExchange(const CRunningExchange&) = delete;
    CRunningExchange& operator=(const CRunningExchange&) = delete;

private:
    boost::shared_ptr<wrap::COutOfProcTool> tool_;
};

std::u16string HelperProgramPath() {
    std::u16string folder = SnapshotCreatorFolder();
    if (folder.empty()) folder = win::fs::GetParentFolder(win::GetExecutablePath());
    return win::fs::CombinePathW(folder, kSnapshotCreatorProgram);
}

struct BeginTexts {
    const char* trace;
    const char16_t* request;
    const char* started;  // snapshot id, operation id
    const char* failure;
};

boost::shared_ptr<CSnapshotCreator> Begin(const BeginTexts& texts, const wrap::CInvokeInputArgs& input,
                                          wrap::CInvokeOutputArgsBuilder& output) {
    try {
        logging::trace_t trace(Log(), texts.trace);
        GUID operationId{};
        const HRESULT made = CoCreateGuid(&operationId);
        if (FAILED(made)) throw exc::win_sys_exc_t("Failed to create operation id.", static_cast<DWORD>(made));
        const std::u16string logName = input.GetWString("LogName");
        const std::int32_t lifeTimeHours = input.GetInt("LifeTimeHour");
        CheckLogName(logName);
        const std::u16string operationText = util::GuidToWideString(operationId);
        boost::shared_ptr<wrap::COutOfProcTool> tool = wrap::COutOfProcTool::Create(
            operationText, kSnapshotCreatorTool, HelperProgramPath(), logging::make_log_file_path(logName));
        try {
            const auto reply = InvokeSnapshotCreator(tool, texts.request, input);
            // Read before anything is written, so that a failed begin leaves no outputs.
            const GUID snapshotId = OutputGuid(*reply, "SnapshotId");
            output.AddResponse(reply);
            output.AddWString("OperationId", operationText);
            trace.close();
            Log().trace(util::Format(texts.started, util::GuidToString(snapshotId), util::GuidToString(operationId)));
            return boost::make_shared<CSnapshotCreator>(lifeTimeHours, operationId, snapshotId, std::move(tool));
        } catch (...) {
            // No client will own this helper: it is ended now, as a client's end would.
            EndHelper(tool);
            throw;
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace(texts.failure, e);
    }
}

}  // namespace

std::u16string& SnapshotCreatorFolder() {
    static std::u16string folder;
    return folder;
}

std::uint32_t& HelperExitWaitMs() {
    static std::uint32_t ms = 300000;
    return ms;
}

std::uint32_t& HelperReplyTimeoutMs() {
    static std::uint32_t ms = 300000;
    return ms;
}

void CheckLogName(const std::u16string& logName) {
    bool bad = logName.empty() || logName == u"." || logName.find(u"..") != std::u16string::npos;
    for (const char16_t c : logName)
        bad = bad || c == u'\\' || c == u'/' || c == u':' || c == u'"' || c == u'\'' || c < 0x20 || c == 0x7F;
    if (bad) throw exc::runtime_exc_t("Invalid log file name '%1'.", util::WideToUtf8NoThrow(logName));
}

boost::shared_ptr<hv::COperationInfo> ReadOperationInfo(const wrap::CInvokeOutputArgsBuilder& reply) {
    auto info = boost::make_shared<hv::COperationInfo>();
    info->SnapshotId = OutputGuid(reply, "SnapshotId");
    info->IsSucceeded = util::ParseBool(OutputText(reply, "IsSucceeded"));
    info->IsCompleted = util::ParseBool(OutputText(reply, "IsCompleted"));
    info->ErrDescription = util::Utf8ToWide(OutputText(reply, "ErrDescription"));
    info->CreationTime = util::ParseUInt64(OutputText(reply, "CreationTime"));
    info->CompletedTime = util::ParseUInt64(OutputText(reply, "CompletedTime"));
    return info;
}

boost::shared_ptr<wrap::locks::CLockerJobInfo> ReadLockerJobInfo(const wrap::CInvokeOutputArgsBuilder& reply) {
    return wrap::locks::ReadLockerJob(Output(reply, "Locks"));
}

boost::shared_ptr<wrap::CInvokeOutputArgsBuilder> InvokeSnapshotCreator(
    const boost::shared_ptr<wrap::COutOfProcTool>& tool, const std::u16string& request,
    const wrap::CInvokeArgsTree& input) {
    std::u16string text = util::Utf8ToWide(xml::PrintDocument(input.document.get()));
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, u"\r\n") == 0) text.resize(text.size() - 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HelperReplyTimeoutMs());
    std::u16string reply;
    const CRunningExchange running(tool);
    try {
        reply = tool->Invoke(request, text, deadline);
    } catch (const std::exception&) {
        EndStuckHelper(*tool);
        throw;
    }
    return boost::make_shared<wrap::CInvokeOutputArgsBuilder>(reply);
}

void EndHelperExchanges() noexcept {
    SExchanges& exchanges = Exchanges();
    std::lock_guard<std::mutex> guard(exchanges.lock);
    exchanges.closed = true;
    for (const auto& tool : exchanges.running) {
        Log().warning("The service is stopping: the snapshot creator's request under way is ended with its process.");
        tool->EndProcess();
    }
}

void AllowHelperExchanges() noexcept {
    SExchanges& exchanges = Exchanges();
    std::lock_guard<std::mutex> guard(exchanges.lock);
    exchanges.closed = false;
}

// ---- the client ----

boost::shared_ptr<CSnapshotCreator> CSnapshotCreator::BeginSnapshotCreation(const wrap::CInvokeInputArgs& input,
                                                                            wrap::CInvokeOutputArgsBuilder& output) {
    static const BeginTexts texts{"Starting VSS backup.", u"BeginSnapshotCreation",
                                  "VSS backup is started. Snapshot ID: [%1], Operation ID: [%2]",
                                  "Failed to create snapshot task."};
    return Begin(texts, input, output);
}

boost::shared_ptr<CSnapshotCreator> CSnapshotCreator::BeginSnapshotImport(const wrap::CInvokeInputArgs& input,
                                                                          wrap::CInvokeOutputArgsBuilder& output) {
    static const BeginTexts texts{
        "[RPC] Starting import of the off-host snapshot.", u"BeginSnapshotImport",
        "[RPC] Snapshot import task was successfully created. Snapshot ID: '%1', Operation ID: '%2'.",
        "Failed to import off-host snapshot."};
    return Begin(texts, input, output);
}

CSnapshotCreator::CSnapshotCreator(std::int32_t lifeTimeHours, const GUID& operationId, const GUID& snapshotId,
                                   boost::shared_ptr<wrap::COutOfProcTool> tool)
    : lifeTimeHours_(lifeTimeHours), operationId_(operationId), snapshotId_(snapshotId), tool_(std::move(tool)) {}

CSnapshotCreator::~CSnapshotCreator() { EndHelper(tool_); }

void CSnapshotCreator::StartCloseSnapshot() {
    InvokeSnapshotCreator(tool_, u"StartCloseSnapshot", wrap::CInvokeInputArgs(util::Utf8ToWide(kEmptyInput)));
}

boost::shared_ptr<hv::COperationInfo> CSnapshotCreator::GetAsyncOpStatus() {
    return ReadOperationInfo(
        *InvokeSnapshotCreator(tool_, u"GetAsyncOpStatus", wrap::CInvokeInputArgs(util::Utf8ToWide(kEmptyInput))));
}

boost::shared_ptr<wrap::locks::CLockerJobInfo> CSnapshotCreator::GetLockerJobInfo() {
    return ReadLockerJobInfo(
        *InvokeSnapshotCreator(tool_, u"GetLockerJobInfo", wrap::CInvokeInputArgs(util::Utf8ToWide(kEmptyInput))));
}

bool CSnapshotCreator::HelperEnded() const {
    const boost::shared_ptr<win::CWinProcessInfo> process = tool_ ? tool_->Process() : nullptr;
    return !process || !process->hProcess || process->WaitForExit(0);
}

bool CSnapshotCreator::IsSnapshotClosed(std::u16string& error) {
    if (HelperEnded()) {
        error = u"Process was finished";
        return true;
    }
    const auto reply = InvokeSnapshotCreator(tool_, u"HvIsSnapshotClosed",
                                             wrap::CInvokeInputArgs(util::Utf8ToWide(kEmptyInput)));
    error = util::Utf8ToWide(OutputText(*reply, "CloseErr"));
    return util::ParseBool(OutputText(*reply, "IsClosed"));
}

void CSnapshotCreator::Terminate() {
    if (HelperEnded()) return;
    KillHelper(*tool_->Process());
}

}  // namespace impl::snapshots
