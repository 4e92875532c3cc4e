// Replies of the snapshot-creator helper: any bytes, as the output document
// and as the text of an "xml:" reply frame, through the readers of the
// operation status and of the lock owner. Only the exceptions of the system
// may come out.
#include <cstdint>
#include <string>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_creator.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Expecting;

void ReadReply(const std::u16string& output) {
    Expecting([&] {
        const wrap::CInvokeOutputArgsBuilder reply(output);
        Expecting([&] { impl::snapshots::ReadOperationInfo(reply); });
        Expecting([&] { impl::snapshots::ReadLockerJobInfo(reply); });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string text = util::Utf8ToWideLossy(bytes);
    ReadReply(text);
    // A reply frame's output, as the tool runner hands it over.
    if (text.rfind(u"xml:", 0) == 0) ReadReply(text.substr(4));
    return 0;
}
