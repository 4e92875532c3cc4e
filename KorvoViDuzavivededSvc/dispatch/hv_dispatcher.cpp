#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_text.h"
#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"

namespace {

struct SGroup {
    EProcedureGroup group;
    // Null for the group every role offers.
    bool SServiceRoleFlags::*flag;
    const char* line;
};

const SGroup kGroups[] = {
    {EProcedureGroup::Common, nullptr, "[Dispatcher] Adding common methods"},
    {EProcedureGroup::LatencyCollector, &SServiceRoleFlags::latencyCollector,
     "[Dispatcher] Adding latency collector methods"},
    {EProcedureGroup::LocalVolumeManager, &SServiceRoleFlags::localVolumeManager,
     "[Dispatcher] Adding local volume manager methods"},
    {EProcedureGroup::ClusterVolumeManager, &SServiceRoleFlags::clusterVolumeManager,
     "[Dispatcher] Adding cluster volume manager methods"},
    {EProcedureGroup::SnapshotCreator, &SServiceRoleFlags::snapshotCreator,
     "[Dispatcher] Adding snapshot creator methods"},
    {EProcedureGroup::ChangeTracking, &SServiceRoleFlags::changeTracking,
     "[Dispatcher] Adding change tracking methods"},
    {EProcedureGroup::RestoreSession, &SServiceRoleFlags::restoreSession,
     "[Dispatcher] Adding Hyper-V restore session methods"},
    {EProcedureGroup::WmiProxy, &SServiceRoleFlags::wmiProxy, "[Dispatcher] Adding Hyper-V WMI proxy methods"},
};

// Procedures whose entry line names them without their input.
const char16_t* const kNameOnlyEntries[] = {u"HvIsSmbV3CompatibleShare", u"HvVssGetNormalizedRootPath",
                                            u"BeginSnapshotCreation", u"BeginSnapshotCreationEx"};

bool IsNameOnlyEntry(const std::u16string& name) {
    for (const char16_t* n : kNameOnlyEntries)
        if (name == n) return true;
    return false;
}

}  // namespace

bool CHvInvokeDispatcher::SNoCaseLess::operator()(const std::u16string& a, const std::u16string& b) const {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

CHvInvokeDispatcher::CHvInvokeDispatcher()
    : CHvInvokeDispatcher(LocalProcedures(), ServiceRoleFlags(), WriterDocumentHandler()) {}

CHvInvokeDispatcher::CHvInvokeDispatcher(std::span<const SLocalProcedure> procedures, const SServiceRoleFlags& flags,
                                         HvBinaryHandler writerDocument)
    : writerDocument_(writerDocument) {
    for (const SGroup& group : kGroups) {
        if (group.flag && !(flags.*group.flag)) continue;
        logging::hvl_section().info(group.line);
        for (const SLocalProcedure& procedure : procedures) {
            if (procedure.group != group.group) continue;
            if (!procedure.handler)
                throw exc::runtime_exc_t("Fatal logic error: Method '%1' has no handler",
                                         util::WideToUtf8NoThrow(procedure.name));
            if (!procedures_.emplace(procedure.name, procedure.handler).second)
                throw exc::runtime_exc_t("Fatal logic error: Failed to add method '%1': Method already exists",
                                         util::WideToUtf8NoThrow(procedure.name));
        }
    }
}

void CHvInvokeDispatcher::Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                                 wrap::CInvokeOutputArgsBuilder& output) {
    const bool log = !input.FindArgument("NoLog").node || !input.GetBool("NoLog");
    logCall_.store(log);
    if (log) SoapEnter(name, input);

    const wrap::CInvokeInputArgs translated = wmiproxy::CWmiProxyRequestIdMap::Instance().TranslateRequest(name, input);
    wrap::CInvokeOutputArgsBuilder answer;
    const auto found = procedures_.find(name);
    if (found == procedures_.end())
        throw exc::runtime_exc_t("(CHvInvokeDispatcher::Invoke) Unknown command: '%1'.", util::WideToUtf8(name));
    found->second(translated, answer);
    // The answer is this call's own: a forwarded one is the document the receiver parsed, handed over whole.
    wmiproxy::RestoreCallerRequestIdInPlace(answer);
    output = std::move(answer);
}

void CHvInvokeDispatcher::SoapEnter(const std::u16string& name, const wrap::CInvokeInputArgs& input) const {
    logging::log_section_t& log = logging::rpc_section();
    log.trace(std::string());
    std::string line = "[SoapEnter] " + util::WideToAnsiNoThrow(name);
    if (!IsNameOnlyEntry(name)) {
        // The printed document is UTF-8, the ANSI code page of the system.
        line += ':';
        line += xml::MaskSecrets(xml::PrintDocument(input.document.get()));
    }
    log.trace(line);
}

void CHvInvokeDispatcher::InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs&,
                                   wrap::byte_array_ptr inputData, wrap::CInvokeOutputArgsBuilder&,
                                   wrap::byte_array_ptr outputData) {
    if (name != kWriterDocumentProcedure || !writerDocument_)
        throw exc::runtime_exc_t("(CHvInvokeDispatcher::InvokeEx) Unknown command: '%1'.",
                                 util::WideToAnsiNoThrow(name));
    writerDocument_(inputData, outputData);
}

void CHvInvokeDispatcher::Enter(const std::u16string&, const std::u16string&) noexcept {}

void CHvInvokeDispatcher::Exit(const std::u16string& name, const std::u16string& outputText) noexcept {
    if (logCall_.load()) wrap::IInvokeDispatcher::Exit(name, outputText);
}
