// Texts from the backup server through the host procedures' own readers: a
// console version through the version parser and the compatibility check, and
// an event query through the procedure's unwrapping and query run on a host
// with an empty event log. Every input ends in an answer or in the system's
// own error with a text.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"
#include "fuzz/fuzz_support.h"

namespace {

// A private host root without an event log, made once per run.
const bool g_hostRoot = [] {
    fuzz::PrivateHostRoot("host-procs-fuzz");
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = util::Utf8ToWideLossy(text);

    fuzz::Expecting([&] {
        const auto packed = ParseVersionString(text);
        // Accepted components fit their 16 bits: the text of the packed form parses back to it.
        const std::string again = std::to_string(packed.first >> 16) + "." + std::to_string(packed.first & 0xFFFF) +
                                  "." + std::to_string(packed.second >> 16) + "." +
                                  std::to_string(packed.second & 0xFFFF);
        if (ParseVersionString(again) != packed) std::abort();
    });
    fuzz::Expecting([&] {
        std::u16string moduleVersion;
        (void)CheckConsoleCompatibility(wide, true, moduleVersion);
    });
    fuzz::Expecting([&] {
        wrap::CInvokeInputArgs in;
        in.AddWString("Query", wide);
        in.AddWString("Provider", u"");
        in.AddWString("MaxSize", u"10");
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::HvEvtSyncQuery(in, out);
    });
    return 0;
}
