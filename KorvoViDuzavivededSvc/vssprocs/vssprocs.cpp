#include "KorvoViDuzavivededSvc/vssprocs/vssprocs.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/base64.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/security/account_rights.h"
#include "KorvoViDuzavivededSvc/Cluster/common_resources.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"
#include "Pal/textcodec/textcodec.h"

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

constexpr char16_t kVirtualMachinesAccount[] = u"NT Virtual Machine\\Virtual Machines";
constexpr char16_t kServiceLogonRight[] = u"SeServiceLogonRight";

// Aborts the backup of the components and lets go of them however the scope ends.
class CAbortOnExit {
public:
    explicit CAbortOnExit(VSSUtils::BackupComponents& components) : components_(components) {}
    ~CAbortOnExit() { VSSUtils::AbortBackupAndRelease(components_); }
    CAbortOnExit(const CAbortOnExit&) = delete;
    CAbortOnExit& operator=(const CAbortOnExit&) = delete;

private:
    VSSUtils::BackupComponents& components_;
};

std::atomic<hvprocs::WriterDocumentSource> g_writerDocumentSource{&impl::vss::CollectHyperVWriterDocument};

// The document as it goes out. The backup server reads it as the writer wrote
// it, so a text that does not convert exactly is refused, not repaired.
std::string DocumentInUtf8(const std::u16string& document) {
    pal::textcodec::Converted<std::string> utf8 = pal::textcodec::Utf16ToUtf8(document,
                                                                              pal::textcodec::BadInput::Refuse);
    if (!utf8)
        throw exc::runtime_exc_t(
            "The writer document is no valid UTF-16 text: it holds an unpaired surrogate at unit %1 of %2.",
            utf8.firstBad, document.size());
    return std::move(utf8.text);
}

}  // namespace

std::shared_ptr<CKorvoVssIsVolumesSupportedResponse> CalculateCompatibilityMatrix(
    const CKorvoVssIsVolumesSupportedRequest& request) {
    auto response = std::make_shared<CKorvoVssIsVolumesSupportedResponse>();
    VSSUtils::BackupComponents components = VSSUtils::InitializeSnapshotSet();
    CAbortOnExit abort(components);
    for (const CKorvoVssIsVolumesSupportedRequest::SItem& item : request.items) {
        try {
            const bool supported = VSSUtils::IsVolumeSupportedByProvider(components, item.mountPoint, item.providerId);
            response->AddResult(item.providerId, item.mountPoint, supported);
        } catch (const std::exception& e) {
            Log().error(util::Format("Failed to check whether volume '%1' is supported by provider '%2'.",
                                     util::WideToAnsiNoThrow(item.mountPoint), util::GuidToString(item.providerId)),
                        e);
            response->AddError(item.providerId, item.mountPoint, e);
        }
    }
    return response;
}

namespace hvprocs {

void HvCollectHvWriterDoc(const wrap::byte_array_ptr&, const wrap::byte_array_ptr& output) {
    try {
        logging::trace_t trace(Log(), "Collecting Hv Writer Document.");
        VSSUtils::CDefaultTestCancelCallback never;
        const std::string document = DocumentInUtf8(g_writerDocumentSource.load()(never));
        output->resize(document.size() + 2);
        std::fill(output->begin(), output->end(), BYTE{0});
        std::copy(document.begin(), document.end(), output->begin());
        trace.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to collect Writer Document.", e);
    }
}

void SetWriterDocumentSource(WriterDocumentSource source) {
    g_writerDocumentSource.store(source ? source : &impl::vss::CollectHyperVWriterDocument);
}

void HvEnumSupportedVolumeProviders(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t trace(Log(), "Calculating compatibility matrix.");
    const xml::xml_holder_t requests = input.GetArgument("Requests");
    try {
        const auto request = CKorvoVssIsVolumesSupportedRequest::Create(requests);
        const auto response = CalculateCompatibilityMatrix(*request);
        response->Serialize(output.AddElement("CompatibilityMatrix"));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to calculate compatibility matrix.", e);
    }
    trace.ok();
}

void HvCheckPolicySrvLogon(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    try {
        const auto checker = win::CWinPolicyChecker::Create(kVirtualMachinesAccount);
        output.AddBool("isServiceLogonRight", checker->HasAccountRight(kServiceLogonRight));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to check user rights.", e);
    }
}

void HvGetClusterCommonResources(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    impl::cluster::blob_ptr blob;
    try {
        blob = impl::cluster::ReadClusterCommonResources();
        if (!blob || blob->empty())
            throw exc::runtime_exc_t("Cluster common resources region is empty [Internal logic error].");
    } catch (const std::exception& e) {
        // The host without these texts is an answer, not a failed call.
        output.AddBool("HasData", false);
        output.AddWString("Error", util::Utf8ToWideLossy(e.what()));
        return;
    }
    try {
        const std::int32_t blockSize = input.GetInt("BlockSize");
        // Blocks of no bytes would never get through the texts.
        if (blockSize < 1) throw exc::runtime_exc_t("Block size must be at least 1 byte; %1 was asked for.", blockSize);
        output.AddWString("HasData", u"true");
        output.AddWString("Size", util::Utf8ToWide(util::ToString(static_cast<std::int32_t>(blob->size()))));
        const std::size_t step = static_cast<std::size_t>(blockSize);
        std::string text;
        for (std::size_t offset = 0, number = 0; offset < blob->size(); offset += step, ++number) {
            util::Base64Encode(blob->data() + offset, std::min(step, blob->size() - offset), text);
            output.AddWString("Block_" + util::ToString(number), util::Utf8ToWide(text));
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to retrieve cluster common resources.", e);
    }
}

std::span<const SLocalProcedure> VssProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"HvCheckPolicySrvLogon", G::Common, &HvCheckPolicySrvLogon},
        {u"HvGetClusterCommonResources", G::Common, &HvGetClusterCommonResources},
        {u"HvEnumSupportedVolumeProviders", G::SnapshotCreator, &HvEnumSupportedVolumeProviders},
    };
    return kRows;
}

}  // namespace hvprocs
