// Arbitrary frames and request texts through the pipe invoke server's request
// handling with a dispatcher that records what it gets: every input ends in
// an "xml:" or "err:" reply, never in a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/invoke/pipe_invoke_srv.h"
#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace {

class RecordingDispatcher : public wrap::IInvokeDispatcher {
public:
    void Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output) override {
        last = name;
        if (name == u"Fail") throw exc::runtime_exc_t("failed");
        if (input.FindArgument("Name").node) output.AddWString("Name", input.GetWString("Name"));
    }
    void InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::byte_array_ptr,
                  wrap::CInvokeOutputArgsBuilder& output, wrap::byte_array_ptr) override {
        Invoke(name, input, output);
    }
    std::u16string last;
};

wrap::CPipeInvokeSrv& Server(const std::shared_ptr<RecordingDispatcher>& dispatcher) {
    static wrap::CPipeInvokeSrv server(u"korvo_invoke_request_fuzz_" + util::Utf8ToWide(std::to_string(::getpid())),
                                       dispatcher);
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto dispatcher = std::make_shared<RecordingDispatcher>();
    if (size == 0) return 0;
    auto requestData = boost::make_shared<cnt::array_t<BYTE>>();
    std::u16string text;
    if (data[0] & 1) {
        // A whole frame, as the server reads it from its pipe.
        try {
            text = wrap::ReadPipeMessage(data + 1, size - 1, requestData);
        } catch (const exc::exc_base_t&) {
            return 0;
        }
    } else {
        text = util::Utf8ToWideLossy(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    std::u16string name, input;
    const bool parsed = wrap::ParseInvokeRequest(text, name, input);
    auto replyData = boost::make_shared<cnt::array_t<BYTE>>();
    dispatcher->last.clear();
    const std::u16string reply = Server(dispatcher).HandleRequest(text, requestData, replyData);
    const std::u16string kind = reply.substr(0, 4);
    if (kind != u"xml:" && kind != u"err:") std::abort();
    // Only a request of the right form reaches the dispatcher, and by its own name.
    if (!parsed && (kind == u"xml:" || !dispatcher->last.empty())) std::abort();
    if (kind == u"xml:" && dispatcher->last != name) std::abort();
    return 0;
}
