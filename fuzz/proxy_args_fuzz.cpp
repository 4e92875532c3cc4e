// Forwarded requests from outside: any bytes, as UTF-8 text, become a request
// record in both programs' forms, the log rendering of the input document, the
// bus type of disk commands and the tilde escape. Only the exceptions of the
// system may come out, and no rendering may fail on a parsed document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/proxycontract/proxy_command.h"
#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/common/bus_type.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "fuzz/fuzz_support.h"

namespace {

// The bus type parser reports in the proxy's own error type.
template <class F>
void ExpectingTarn(F&& f) {
    try {
        f();
    } catch (const tarn::exception& e) {
        if (e.Message().empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string escaped = util::TildeEscape(bytes);
    if (escaped.size() > 4 * bytes.size() || escaped.size() < bytes.size()) std::abort();

    const std::u16string text = util::Utf8ToWideLossy(bytes);
    for (const auto side : {wmiproxy::EProxySide::Proxy, wmiproxy::EProxySide::Service})
        fuzz::Expecting([&] {
            const wmiproxy::CWmiProxyCommand command(u"HviListVms", text, side);
            if (!command.input.empty() && (command.input.front() == u'\n' || command.input.back() == u'\r'))
                std::abort();
        });
    fuzz::Expecting([&] {
        const wrap::CInvokeInputArgs in(text);
        (void)in.GetNameValueMap();  // a parsed document always renders
        ExpectingTarn([&] { wmiproxy::EHvBusType::Parse(in, "%arg%"); });
        ExpectingTarn([&] { wmiproxy::EHvBusType::Parse(in, bytes.substr(0, 16)); });
        (void)in.GetUIntOrDefault("Count", 7);
    });
    return 0;
}
