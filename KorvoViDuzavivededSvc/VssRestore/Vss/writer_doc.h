#pragma once
// Two read-only questions about the host's VSS set-up: the metadata document
// of the Hyper-V writer, and whether each named provider can shadow-copy each
// named volume (the compatibility matrix).
//
//   std::u16string doc = impl::vss::CollectHyperVWriterDocument(cancel);
//
//   auto request = CKorvoVssIsVolumesSupportedRequest::Create(requestsElement);
//   CKorvoVssIsVolumesSupportedResponse response;
//   response.AddResult(item.providerId, item.mountPoint, true);
//   response.Serialize(matrixElement);  // one "Volume2ProviderRec" per record
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"

namespace impl::vss {

// {66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}
inline constexpr GUID kHyperVWriterId = {0x66841cd4, 0x6ded, 0x4f4b, {0x8f, 0x17, 0xfd, 0x23, 0xf8, 0xdd, 0xc3, 0xde}};

// The Hyper-V writer's metadata document, in a COM entry of its own.
std::u16string CollectHyperVWriterDocument(VSSUtils::ITestCancelCallback& cancel);
// Every writer's metadata visited; the cache keeps the Hyper-V writer's.
std::shared_ptr<VSSUtils::CVssMetaCache> CollectVssMetadata(VSSUtils::BackupComponents components,
                                                            VSSUtils::ITestCancelCallback& cancel);
// The record's metadata document.
std::u16string SerializeWriterDocument(const VSSUtils::SWriterMetaInfo& record);

}  // namespace impl::vss

// The pairs of a compatibility request, in document order.
class CKorvoVssIsVolumesSupportedRequest {
public:
    struct SItem {
        std::u16string mountPoint;
        GUID providerId{};
    };

    // Reads every child of the "Requests" element (comments and text are
    // skipped); a missing attribute or a bad id fails the whole request.
    static std::shared_ptr<CKorvoVssIsVolumesSupportedRequest> Create(const xml::xml_holder_t& requests);

    std::vector<SItem> items;
};

class CKorvoVssIsVolumesSupportedResponse {
public:
    class CVol2ProviderCompatInfo {
    public:
        std::int32_t checkResult = 0;  // 1 supported, 0 not, -1 the check failed
        std::u16string volume;
        std::string errorMessage;  // ANSI; only for -1
        GUID providerId{};
    };

    void AddResult(const GUID& providerId, const std::u16string& mountPoint, bool supported);
    void AddError(const GUID& providerId, const std::u16string& mountPoint, const std::exception& e);
    // Appends one "Volume2ProviderRec" per record to the element.
    void Serialize(const xml::xml_holder_t& element) const;

    std::vector<std::shared_ptr<CVol2ProviderCompatInfo>> records;
};
