#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"

#include <vector>

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/proxycontract/envelope.h"
#include "Basekit/proxycontract/forwarded_commands.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"

namespace wmiproxy {

namespace {

std::uint64_t ParseId(const std::u16string& text) { return util::HexToUInt64(util::WideToUtf8(text)); }

std::uint64_t Forwarded(std::uint64_t callerId, std::uint64_t index) {
    return (callerId & kCallerIdMask) | (index << 40);
}

std::u16string HexText(std::uint64_t value) { return util::Utf8ToWide(util::UInt64ToHex(value)); }

// A copy of the document that shares nothing with it.
xml::document_ptr Copy(const xml::document_ptr& document) { return boost::make_shared<TiXmlDocument>(*document); }

}  // namespace

CWmiProxyRequestIdMap::CWmiProxyRequestIdMap(std::uint64_t firstIndex, std::uint64_t indexCount)
    : indexCount_(indexCount == 0 || indexCount > kCallerIndexCount ? kCallerIndexCount : indexCount),
      nextIndex_(firstIndex % indexCount_) {}

CWmiProxyRequestIdMap::SEntry CWmiProxyRequestIdMap::Fresh(std::uint64_t index, std::uint64_t callerId) {
    SEntry entry;
    entry.index = index;
    entry.highest = callerId;
    entry.seen.set(0);
    return entry;
}

bool CWmiProxyRequestIdMap::NoteOrRestart(SEntry& entry, std::uint64_t callerId) {
    if (callerId > entry.highest) {
        const std::uint64_t step = callerId - entry.highest;
        if (step >= kReorderWindow)
            entry.seen.reset();
        else
            entry.seen <<= static_cast<std::size_t>(step);
        entry.seen.set(0);
        entry.highest = callerId;
        return false;
    }
    const std::uint64_t below = entry.highest - callerId;
    if (below == 0) return false;
    if (below >= kReorderWindow || entry.seen.test(static_cast<std::size_t>(below))) return true;
    entry.seen.set(static_cast<std::size_t>(below));
    return false;
}

std::uint64_t CWmiProxyRequestIdMap::FreeIndex(const std::string& key) const {
    std::uint64_t index = nextIndex_;
    for (std::uint64_t tried = 0; tried < indexCount_; ++tried) {
        if (held_.count(index) == 0) return index;
        index = (index + 1) % indexCount_;
    }
    throw exc::runtime_exc_t("No caller index is free for '%1': all %2 are held by known callers.", key,
                             std::to_string(indexCount_));
}

CWmiProxyRequestIdMap& CWmiProxyRequestIdMap::Instance() {
    static CWmiProxyRequestIdMap* map = new CWmiProxyRequestIdMap();  // kept until the process ends
    return *map;
}

wrap::CInvokeInputArgs CWmiProxyRequestIdMap::TranslateRequest(const std::u16string& name,
                                                               const wrap::CInvokeInputArgs& input) {
    if (!input.FindArgument(kHviRequestId).node) return input;

    std::string key = util::WideToUtf8(input.GetWString(kHviHost));
    key += ':';
    key += util::WideToUtf8(input.GetWString(kHviProcess));
    const std::uint64_t callerId = ParseId(input.GetWString(kHviRequestId));
    // Every item is read before the table is touched: a refused call leaves no trace there.
    const bool hasCommitted = input.FindArgument(kHviCommittedRequestIds).node != nullptr;
    std::vector<std::uint64_t> committed;
    if (hasCommitted)
        for (const std::u16string& item : input.GetWStringList(kHviCommittedRequestIds))
            committed.push_back(ParseId(item));

    std::uint64_t index = 0;
    std::uint64_t indexBefore = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = callers_.find(key);
        const auto take = [&] {
            const std::uint64_t free = FreeIndex(key);
            nextIndex_ = (free + 1) % indexCount_;
            held_.insert(free);
            return free;
        };
        if (_wcsicmp(name.c_str(), kHviSearchRequestResult) == 0) {
            // A caller the table does not know gets an index nobody holds: nothing of it is found.
            if (found != callers_.end()) {
                index = indexBefore = found->second.index;
            } else {
                try {
                    index = indexBefore = FreeIndex(key);
                } catch (const std::exception&) {
                    index = indexBefore = nextIndex_;  // every one held: the search finds what it finds
                }
            }
        } else if (found == callers_.end()) {
            index = indexBefore = take();
            callers_.emplace(key, Fresh(index, callerId));
        } else {
            SEntry& entry = found->second;
            indexBefore = entry.index;
            SEntry noted = entry;
            if (NoteOrRestart(noted, callerId)) {
                // The new index is taken while the old one is still held, so that it differs.
                noted = Fresh(take(), callerId);
                held_.erase(entry.index);
            }
            entry = noted;
            index = entry.index;
        }
    }

    wrap::CInvokeInputArgs translated(Copy(input.document));
    translated.SetWString(kHviRequestId, HexText(Forwarded(callerId, index)));
    if (hasCommitted) {
        std::vector<std::u16string> items;
        items.reserve(committed.size());
        for (const std::uint64_t id : committed) items.push_back(HexText(Forwarded(id, indexBefore)));
        translated.SetWStringList(kHviCommittedRequestIds, items);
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
    held_.erase(found->second.index);
    callers_.erase(found);
}

wrap::CInvokeOutputArgsBuilder RestoreCallerRequestId(const wrap::CInvokeOutputArgsBuilder& answer) {
    if (answer.IsPrinted()) {
        // A copy of a kept text shares the text and changes values of its own.
        wrap::CInvokeOutputArgsBuilder restored = answer;
        RestoreCallerRequestIdInPlace(restored);
        return restored;
    }
    const xml::xml_holder_t root = xml::FindChildElement(xml::DocumentToNode(answer.document), "OutputArguments");
    if (!xml::FindChildElement(root, kHviRequestId).node) return answer;

    wrap::CInvokeOutputArgsBuilder restored(Copy(answer.document));
    RestoreCallerRequestIdInPlace(restored);
    return restored;
}

void RestoreCallerRequestIdInPlace(wrap::CInvokeOutputArgsBuilder& answer) {
    if (answer.IsPrinted()) {
        // Rewritten in the kept text; an argument without its value fails as below.
        if (!answer.HasArgument(kHviRequestId)) return;
        const std::uint64_t callerId = util::HexToUInt64(util::WideToUtf8(answer.GetWString(kHviRequestId))) &
                                       kCallerIdMask;
        answer.SetWString(kHviRequestId, util::Utf8ToWide(util::UInt64ToHex(callerId)));
        return;
    }
    const xml::xml_holder_t root = xml::FindChildElement(xml::DocumentToNode(answer.document), "OutputArguments");
    if (!xml::FindChildElement(root, kHviRequestId).node) return;
    const xml::xml_holder_t id = answer.GetArgument(kHviRequestId);
    const std::uint64_t callerId = util::HexToUInt64(xml::GetAttribute(id, "value")) & kCallerIdMask;
    xml::SetAttribute(id, "value", util::UInt64ToHex(callerId));
}

}  // namespace wmiproxy
