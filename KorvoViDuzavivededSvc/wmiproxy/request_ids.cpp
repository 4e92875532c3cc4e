#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"

#include <vector>

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"

namespace wmiproxy {

namespace {

const char kRequestId[] = "Hvi_RequestId";
const char kCommittedIds[] = "Hvi_CommitedRequestId__ARRAY";
const char16_t kSearchRequest[] = u"HviSearchRequestResult";

std::uint64_t ParseId(const std::u16string& text) { return util::HexToUInt64(util::WideToUtf8(text)); }

std::uint64_t Forwarded(std::uint64_t callerId, std::uint64_t index) {
    return (callerId & kCallerIdMask) | (index << 40);
}

std::u16string HexText(std::uint64_t value) { return util::Utf8ToWide(util::UInt64ToHex(value)); }

// A copy of the document that shares nothing with it.
xml::document_ptr Copy(const xml::document_ptr& document) { return boost::make_shared<TiXmlDocument>(*document); }

}  // namespace

CWmiProxyRequestIdMap& CWmiProxyRequestIdMap::Instance() {
    static CWmiProxyRequestIdMap* map = new CWmiProxyRequestIdMap();  // kept until the process ends
    return *map;
}

wrap::CInvokeInputArgs CWmiProxyRequestIdMap::TranslateRequest(const std::u16string& name,
                                                               const wrap::CInvokeInputArgs& input) {
    if (!input.FindArgument(kRequestId).node) return input;

    std::string key = util::WideToUtf8(input.GetWString("Hvi_Host"));
    key += ':';
    key += util::WideToUtf8(input.GetWString("Hvi_Process"));
    const std::uint64_t callerId = ParseId(input.GetWString(kRequestId));
    // Every item is read before the table is touched: a refused call leaves no trace there.
    const bool hasCommitted = input.FindArgument(kCommittedIds).node != nullptr;
    std::vector<std::uint64_t> committed;
    if (hasCommitted)
        for (const std::u16string& item : input.GetWStringList(kCommittedIds)) committed.push_back(ParseId(item));

    std::uint64_t index = 0;
    std::uint64_t indexBefore = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = callers_.find(key);
        if (_wcsicmp(name.c_str(), kSearchRequest) == 0) {
            // A caller the table does not know gets an index nobody holds: nothing of it is found.
            index = indexBefore = found != callers_.end() ? found->second.index : nextIndex_;
        } else if (found == callers_.end()) {
            index = indexBefore = nextIndex_++;
            callers_.emplace(key, SEntry{index, callerId});
        } else {
            SEntry& entry = found->second;
            indexBefore = entry.index;
            if (entry.lastId > callerId) entry.index = nextIndex_++;
            entry.lastId = callerId;
            index = entry.index;
        }
    }

    wrap::CInvokeInputArgs translated(Copy(input.document));
    translated.SetWString(kRequestId, HexText(Forwarded(callerId, index)));
    if (hasCommitted) {
        std::vector<std::u16string> items;
        items.reserve(committed.size());
        for (const std::uint64_t id : committed) items.push_back(HexText(Forwarded(id, indexBefore)));
        translated.SetWStringList(kCommittedIds, items);
    }
    return translated;
}

void CWmiProxyRequestIdMap::Erase(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = callers_.find(key);
    if (found == callers_.end()) {
        logging::cli_section().info("RequestId erase: " + key);
        return;
    }
    logging::cli_section().info("RequestId erase: " + key + " [" + util::UInt64ToHex(found->second.index) + "]");
    callers_.erase(found);
}

wrap::CInvokeOutputArgsBuilder RestoreCallerRequestId(const wrap::CInvokeOutputArgsBuilder& answer) {
    const xml::xml_holder_t root = xml::FindChildElement(xml::DocumentToNode(answer.document), "OutputArguments");
    if (!xml::FindChildElement(root, kRequestId).node) return answer;

    wrap::CInvokeOutputArgsBuilder restored(Copy(answer.document));
    const xml::xml_holder_t id = restored.GetArgument(kRequestId);
    const std::uint64_t callerId = util::HexToUInt64(xml::GetAttribute(id, "value")) & kCallerIdMask;
    xml::SetAttribute(id, "value", util::UInt64ToHex(callerId));
    return restored;
}

}  // namespace wmiproxy
