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
// written as 16 lower-case hexadecimal digits. A caller keeps its index while
// its numbering grows; a smaller identifier that brings new work means the
// caller started numbering again, and it gets an index never handed out before.
//
//   wrap::CInvokeInputArgs forwarded = CWmiProxyRequestIdMap::Instance().TranslateRequest(name, input);
//   handler(forwarded, answer);
//   output = wmiproxy::RestoreCallerRequestId(answer);
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Basekit/invoke/invoke_args.h"

namespace wmiproxy {

// The low 40 bits of an identifier: the caller's own part.
constexpr std::uint64_t kCallerIdMask = 0xFFFFFFFFFFull;

class CWmiProxyRequestIdMap {
public:
    // The table of the process, created on first use.
    static CWmiProxyRequestIdMap& Instance();

    // An empty table whose first index is 0.
    CWmiProxyRequestIdMap() = default;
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
    // "Hvi_Process", and with the hex parser's for an identifier that is no
    // hexadecimal number of at most 16 significant digits.
    wrap::CInvokeInputArgs TranslateRequest(const std::u16string& name, const wrap::CInvokeInputArgs& input);

    // Drops the caller key ("host:process", UTF-8) and logs
    // "RequestId erase: key [index]" on "cli" ("RequestId erase: key" when absent).
    void Erase(const std::string& key);

private:
    struct SEntry {
        std::uint64_t index = 0;
        std::uint64_t lastId = 0;
    };

    std::mutex lock_;
    std::uint64_t nextIndex_ = 0;
    std::map<std::string, SEntry> callers_;
};

// The answer with "Hvi_RequestId", when it has one, cut back to the caller's
// own 40 bits, in a document of its own; without it the answer itself.
wrap::CInvokeOutputArgsBuilder RestoreCallerRequestId(const wrap::CInvokeOutputArgsBuilder& answer);

}  // namespace wmiproxy
