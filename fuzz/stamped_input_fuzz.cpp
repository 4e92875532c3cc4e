// The input document of a Transport call stamped with the session's
// fingerprint, beside the same document made the long way (through UTF-16,
// parsed, stamped, printed, through UTF-16 again and parsed again): the first
// byte gives the fingerprint's length, the fingerprint follows, the rest is
// "rpcArgs" (UTF-8). Both give the same document, or both fail with the same
// text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n = std::min<std::size_t>(data[0], size - 1);
    const std::string fingerprint(reinterpret_cast<const char*>(data) + 1, n);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
    // Text that is not UTF-8 is refused before it is parsed, the same way on both.
    if (!util::IsUtf8(text)) return 0;

    std::string expected, failure;
    try {
        expected = qcp::test::StampedTheLongWay(text, fingerprint);
    } catch (const std::exception& e) {
        failure = e.what();
    }

    const auto recorder = boost::make_shared<qcp::test::DocumentRecorder>();
    const auto sets = qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(recorder, false)}, fingerprint);
    auto args = std::make_shared<qcp::CQCPCommandArgs>();
    args->SetString("rpcMethod", std::string("Echo"));
    args->SetString("rpcArgs", text);
    try {
        sets[0]->Execute(std::make_shared<qcp::CQCPCommand>("Transport", "DoRpc", args));
    } catch (const std::exception& e) {
        // A text that quotes a NUL ends there, on both sides.
        const std::string what = e.what();
        if (failure.empty() || (what != failure + "\nFailed to invoke rpc command" && what != failure)) std::abort();
        return 0;
    }
    if (!failure.empty() || recorder->documents.size() != 1 || recorder->documents[0] != expected) std::abort();
    return 0;
}
