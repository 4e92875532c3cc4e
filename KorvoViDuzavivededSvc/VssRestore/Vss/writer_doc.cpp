#include "KorvoViDuzavivededSvc/VssRestore/Vss/writer_doc.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"

namespace impl::vss {
namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

// One entry into the multithreaded apartment for the life of the object.
class ComEntry {
public:
    ComEntry() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
    }
    ~ComEntry() { CoUninitialize(); }
    ComEntry(const ComEntry&) = delete;
    ComEntry& operator=(const ComEntry&) = delete;
};

}  // namespace

std::u16string CollectHyperVWriterDocument(VSSUtils::ITestCancelCallback& cancel) {
    try {
        Log().info("");
        logging::trace_t trace(Log(), "Collecting Hyper-V writer document.");
        ComEntry com;
        std::u16string document;
        {
            VSSUtils::BackupComponents components = VSSUtils::CreateBackupComponents(std::u16string());
            VSSUtils::EnableWriter(components, kHyperVWriterId, "Hyper-V");
            std::shared_ptr<VSSUtils::CVssMetaCache> cache = CollectVssMetadata(components, cancel);
            document = SerializeWriterDocument(*cache->GetWriterMetaInfo(kHyperVWriterId));
        }
        Log().trace("Hyper-V writer document was collected.");
        trace.close();
        return document;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to collect Hyper-V writer document.", e);
    }
}

std::shared_ptr<VSSUtils::CVssMetaCache> CollectVssMetadata(VSSUtils::BackupComponents components,
                                                            VSSUtils::ITestCancelCallback& cancel) {
    try {
        logging::trace_t trace(Log(), "Collecting VSS metadata.");
        auto cache = std::make_shared<VSSUtils::CVssMetaCache>(
            true, std::set<GUID, VSSUtils::GuidBytesLess>{kHyperVWriterId});
        VSSUtils::IterateWritersMetadata(std::move(components), *cache, &cancel);
        trace.close();
        return cache;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to collect VSS metadata.", e);
    }
}

std::u16string SerializeWriterDocument(const VSSUtils::SWriterMetaInfo& record) {
    try {
        logging::trace_t trace(Log(), "Serializing writer document.");
        ATL::CComBSTR xml;
        const HRESULT hr = record.metadata->SaveAsXML(&xml);
        if (hr != S_OK) throw vss_exc_t(hr, "Failed to serialize writer document");
        std::u16string document = xml.m_str ? std::u16string(xml.m_str, SysStringLen(xml.m_str)) : std::u16string();
        trace.close();
        return document;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to serialize writer metadata.", e);
    }
}

}  // namespace impl::vss

// ---- compatibility matrix ----

std::shared_ptr<CKorvoVssIsVolumesSupportedRequest> CKorvoVssIsVolumesSupportedRequest::Create(
    const xml::xml_holder_t& requests) {
    auto request = std::make_shared<CKorvoVssIsVolumesSupportedRequest>();
    std::vector<xml::xml_holder_t> children;
    xml::GetChildNodes(requests, children);
    for (const xml::xml_holder_t& child : children) {
        // Comments and text between the items carry no request.
        if (!child.element()) continue;
        SItem item;
        item.mountPoint = util::Utf8ToWide(xml::GetAttribute(child, "MountPoint"));
        util::StringToGuid(util::Utf8ToWide(xml::GetAttribute(child, "ProviderId")), item.providerId);
        request->items.push_back(std::move(item));
    }
    return request;
}

void CKorvoVssIsVolumesSupportedResponse::AddResult(const GUID& providerId, const std::u16string& mountPoint,
                                                    bool supported) {
    auto record = std::make_shared<CVol2ProviderCompatInfo>();
    record->checkResult = supported ? 1 : 0;
    record->volume = mountPoint;
    record->providerId = providerId;
    records.push_back(std::move(record));
}

void CKorvoVssIsVolumesSupportedResponse::AddError(const GUID& providerId, const std::u16string& mountPoint,
                                                   const std::exception& e) {
    auto record = std::make_shared<CVol2ProviderCompatInfo>();
    record->checkResult = -1;
    record->volume = mountPoint;
    record->errorMessage = e.what() ? e.what() : "";
    record->providerId = providerId;
    records.push_back(std::move(record));
}

void CKorvoVssIsVolumesSupportedResponse::Serialize(const xml::xml_holder_t& element) const {
    try {
        for (const auto& record : records) {
            try {
                xml::xml_holder_t rec = xml::AddChildElement(element, "Volume2ProviderRec");
                xml::SetAttribute(rec, "Volume", util::WideToUtf8(record->volume));
                xml::SetAttribute(rec, "ProviderID", util::GuidToString(record->providerId));
                xml::SetIntAttribute(rec, "CheckResult", record->checkResult);
                if (record->checkResult == -1)
                    xml::SetAttribute(rec, "ErrorMsg", util::WideToUtf8(util::AnsiToWide(record->errorMessage)));
            } catch (const std::exception& e) {
                exc::rethrow_with_message("Failed to process compatibility record. Volume: '%1'. Provider: '%2'.",
                                          util::WideToAnsiNoThrow(record->volume),
                                          util::GuidToString(record->providerId), e);
            }
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Compatibility matrix of volumes and VSS providers cannot be serialized.", e);
    }
}
