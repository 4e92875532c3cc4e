#pragma once
// Request identifiers of the callers of the service.
//
// Every process of the backup server numbers its own requests in
// "Hvi_RequestId" and is named by "Hvi_Host" and "Hvi_Process". Their requests
// meet in the proxy instances and request maps, which know requests by
// identifier alone, so every call's identifier is rewritten into one that is
// unique across callers, and the caller gets its own back in the answer:
//
//   forwarded = (caller identifier & 0xFFFFFFFFFF) | (caller index << 40)
//
// written as 16 lower-case hexadecimal digits, and read back unsigned: an
// index from 2^23 on sets the top bit.
//
// A caller keeps its index until its numbering starts again. The concurrent
// calls of one caller arrive in any order (5, 3, 6), so a smaller identifier
// alone says nothing. The table remembers, per caller, the highest identifier
// and which of the kReorderWindow identifiers up to it have come. A smaller
// identifier is a new numbering when it has come already under the current
// index (a numbering counts up, so only a new one repeats an identifier below
// the highest) or when it lies kReorderWindow or more below the highest (no
// call waits that long behind its successors); any other smaller identifier
// is a reordered call of the same numbering and keeps the index. The highest
// identifier itself again keeps the index too.
//
// A new numbering, and a new caller, get the next index that no known caller
// holds: indexes are handed out in turn from 0 to 2^24 - 1 and then from 0
// again, skipping those held, so that an index is never shared by two callers
// and one given up is reused as late as can be. When every index is held the
// call is refused.
//
//   wrap::CInvokeInputArgs forwarded = CWmiProxyRequestIdMap::Instance().TranslateRequest(name, input);
//   handler(forwarded, answer);
//   wmiproxy::RestoreCallerRequestIdInPlace(answer);   // the dispatcher's own answer
//   output = std::move(answer);
#include <cstdint>
#include <bitset>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Basekit/invoke/invoke_args.h"

namespace wmiproxy {

// The low 40 bits of an identifier: the caller's own part.
constexpr std::uint64_t kCallerIdMask = 0xFFFFFFFFFFull;
// The caller indexes that fit above it.
constexpr std::uint64_t kCallerIndexCount = 1ull << 24;
// How far below the highest identifier of a caller a reordered call may come.
constexpr std::uint64_t kReorderWindow = 1024;

class CWmiProxyRequestIdMap {
public:
    // The table of the process, created on first use.
    static CWmiProxyRequestIdMap& Instance();

    // An empty table whose first index is `firstIndex` of `indexCount`
    // (tests start near the top or with few indexes).
    explicit CWmiProxyRequestIdMap(std::uint64_t firstIndex = 0, std::uint64_t indexCount = kCallerIndexCount);
    CWmiProxyRequestIdMap(const CWmiProxyRequestIdMap&) = delete;
    CWmiProxyRequestIdMap& operator=(const CWmiProxyRequestIdMap&) = delete;

    // The input of procedure `name` with "Hvi_RequestId" and the items of
    // "Hvi_CommitedRequestId__ARRAY" forwarded, in a document of its own; the
    // input itself is not changed. Without "Hvi_RequestId" the input itself
    // (sharing its document), nothing else read.
    //
    // The call's identifier takes the caller's index, after a restarted
    // numbering the new one; the committed items take the index the caller
    // had before this call, since they name answers of earlier calls. A
    // search for an earlier request ("HviSearchRequestResult", in any case)
    // brings no work: it takes the caller's current index and changes nothing.
    //
    // Fails with the argument reader's error without "Hvi_Host" or
    // "Hvi_Process", with the hex parser's for an identifier that is no
    // hexadecimal number of at most 16 significant digits, and with "No caller
    // index is free for '<key>': all <n> are held by known callers." when a
    // new caller or numbering finds none; the table is not changed then.
    wrap::CInvokeInputArgs TranslateRequest(const std::u16string& name, const wrap::CInvokeInputArgs& input);

    // Drops the caller key ("host:process", UTF-8) and logs
    // "RequestId erase: key [index]" on "cli" ("RequestId erase: key" when absent).
    void Erase(const std::string& key);

private:
    struct SEntry {
        std::uint64_t index = 0;
        std::uint64_t highest = 0;
        // Bit k: identifier `highest - k` has come under this index.
        std::bitset<kReorderWindow> seen;
    };
    static SEntry Fresh(std::uint64_t index, std::uint64_t callerId);
    // Notes the identifier; true when it starts a new numbering (and then notes nothing).
    static bool NoteOrRestart(SEntry& entry, std::uint64_t callerId);
    // The next index from the cursor that no caller holds; throws when all are held.
    std::uint64_t FreeIndex(const std::string& key) const;

    std::mutex lock_;
    const std::uint64_t indexCount_;
    std::uint64_t nextIndex_;  // the cursor, below indexCount_
    std::map<std::string, SEntry> callers_;
    std::set<std::uint64_t> held_;  // the indexes of callers_
};

// The answer with "Hvi_RequestId", when it has one, cut back to the caller's
// own 40 bits, in a document of its own; without it the answer itself.
wrap::CInvokeOutputArgsBuilder RestoreCallerRequestId(const wrap::CInvokeOutputArgsBuilder& answer);
// The same cut made in the answer's own document, which nothing else may
// share: a forwarded answer of many MiB is not copied for one attribute.
void RestoreCallerRequestIdInPlace(wrap::CInvokeOutputArgsBuilder& answer);

}  // namespace wmiproxy
