/*
 * Serves invoke requests over a named pipe. RunPipeInvokeServer creates one CPipeInvokeSrv, waits
 * once for its client and then calls ProcessCommand until that returns false. Each pass reads a
 * frame, lets HandleRequest split its text and call the dispatcher, and writes one reply frame. A
 * request that fails is answered with an "err:" reply, whereas a failure of the pipe or of a
 * frame's decoding leaves as an exception and ends the server.
 */
#include "Basekit/invoke/pipe_invoke_srv.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/invoke/com_scope.h"
#include "Basekit/invoke/pipe_message.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"

namespace wrap {

// Hands out a reference, so a caller can change the limit; WaitForConnection reads it at each
// call, and a change counts from the next wait.
std::int32_t& PipeInvokeClientWaitMs() {
    static std::int32_t ms = 120000;
    return ms;
}

// From "cmd:Ping xml:<a/>" the first cut leaves "Ping xml:<a/>", the blank at 4 gives the name
// "Ping", and the tail "xml:<a/>" gives the input "<a/>". Two blanks in a row fail, because the
// tail then starts with a blank.
bool ParseInvokeRequest(const std::u16string& text, std::u16string& name, std::u16string& input) {
    if (!util::StartsOrEndsWithNoCaseW(text, u"cmd:", false)) return false;
    const std::u16string rest = text.substr(4);
    const auto blank = rest.find(u' ');
    if (blank == std::u16string::npos) return false;
    // Set before the second prefix is checked, so a request refused below can still be reported
    // under its name.
    name = rest.substr(0, blank);
    const std::u16string tail = rest.substr(blank + 1);
    if (!util::StartsOrEndsWithNoCaseW(tail, u"xml:", false)) return false;
    input = tail.substr(4);
    return true;
}

CPipeInvokeSrv::CPipeInvokeSrv(const std::u16string& pipeName, std::shared_ptr<IInvokeDispatcher> dispatcher)
    : dispatcher_(std::move(dispatcher)) {
    try {
        stop_ = std::make_shared<win::win_manual_reset_event_t>(false);
        if (!stop_->get()) throw exc::win_sys_exc_t("Cannot create an event object.", GetLastError());
        logging::trace_t trace(
            logging::prx_section(),
            util::Format("Creating instance of invoke server. Pipe name: '%1'.", util::WideToAnsi(pipeName)));
        pipe_ = win::pipes::CPipeHandler::Create(util::FormatW(u"\\\\.\\pipe\\%1", pipeName),
                                                 win::pipes::CPipeHandler::Flavour::Proxy);
        trace.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to create instance of invoke server. Pipe name: '%1'.",
                                util::WideToAnsiNoThrow(pipeName), e);
    }
}

// The line is logged before the members are destroyed, so the pipe is released only after it.
CPipeInvokeSrv::~CPipeInvokeSrv() { logging::prx_section().info("Closing pipe invoke server."); }

void CPipeInvokeSrv::WaitForConnection() {
    logging::trace_t trace(logging::prx_section(), "Waiting input connection.");
    try {
        pipe_->WaitForClient(stop_, PipeInvokeClientWaitMs());
        trace.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to create client connection.", e);
    }
}

// False comes from two places: no further request could be read, or the reply could not be
// written. Both count as a normal end, so the trace is marked ok.
bool CPipeInvokeSrv::ProcessCommand() {
    logging::trace_fail_t trace(logging::prx_section(), "Processing command.");
    try {
        std::u16string request;
        auto requestData = boost::make_shared<cnt::array_t<BYTE>>();
        if (!ReadRequest(request, requestData)) {
            trace.ok();
            return false;
        }
        auto replyData = boost::make_shared<cnt::array_t<BYTE>>();
        std::string printed;
        const std::u16string reply = HandleRequest(request, requestData, replyData, printed);
        // A printed answer goes out as it was printed, after "xml:", framed in its own buffer.
        pipe_bytes_ptr frame;
        if (printed.empty())
            frame = WritePipeMessage(reply, replyData);
        else
            FramePipeMessageUtf8("xml:", printed);
        // A null frame means that `printed` now holds the complete message, header included.
        const bool sent = frame ? pipe_->WriteMessage(frame->data(), frame->size())
                                : pipe_->WriteMessage(printed.data(), printed.size());
        if (!sent) {
            // In the printed case the 20 header bytes are skipped, so the log shows the text from
            // "xml:" on.
            logging::prx_section().warning(
                util::Format("Response '%1' was not sent.",
                             frame ? util::WideToAnsiNoThrow(reply) : printed.substr(kPipeMessageHeaderSize)));
            trace.ok();
            return false;
        }
        trace.ok();
        return true;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to execute client command.", e);
    }
}

// Only a failed read gives false; a message that arrives but is no valid frame throws out of
// ReadPipeMessage.
bool CPipeInvokeSrv::ReadRequest(std::u16string& text, const byte_array_ptr& data) {
    std::vector<char> message;
    if (!pipe_->ReadMessage(message, stop_)) return false;
    text = ReadPipeMessage(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), data);
    return true;
}

std::u16string CPipeInvokeSrv::HandleRequest(const std::u16string& text, const byte_array_ptr& requestData,
                                             const byte_array_ptr& replyData) {
    std::string printed;
    const std::u16string reply = HandleRequest(text, requestData, replyData, printed);
    return printed.empty() ? reply : u"xml:" + util::Utf8ToWide(printed);
}

// Enter comes before the input is parsed as XML, so a malformed document is seen by the dispatcher
// as an entry followed by a failure. InvokePrinted is asked first, and only when it declines does
// InvokeEx run, which alone gets the two data blocks.
std::u16string CPipeInvokeSrv::HandleRequest(const std::u16string& text, const byte_array_ptr& requestData,
                                             const byte_array_ptr& replyData, std::string& printed) {
    // Declared outside the try block because the handler passes on whatever was parsed before the
    // failure.
    std::u16string name;
    std::u16string input;
    try {
        if (!ParseInvokeRequest(text, name, input))
            throw exc::runtime_exc_t("Unknown type of request: '%1'.", util::WideToAnsiNoThrow(text));
        // Lives as long as the try block, so it is already destroyed when OnInvokeFailed runs.
        const CComScope com;
        dispatcher_->Enter(name, input);
        const CInvokeInputArgs in(xml::ParseDocument(util::WideToUtf8(input)));
        if (dispatcher_->InvokePrinted(name, in, printed)) {
            if (printed.ends_with("\r\n")) printed.resize(printed.size() - 2);
            // An empty document still needs its prefix alone.
            return printed.empty() ? u"xml:" : std::u16string();
        }
        CInvokeOutputArgsBuilder out;
        dispatcher_->InvokeEx(name, in, requestData, out, replyData);
        std::u16string output = util::Utf8ToWide(out.Print());
        // Exit gets the output before a trailing line break is cut off for the reply.
        dispatcher_->Exit(name, output);
        if (output.ends_with(u"\r\n")) output.resize(output.size() - 2);
        return u"xml:" + output;
    } catch (const std::exception& e) {
        dispatcher_->OnInvokeFailed(name, input, e);
        const char* what = e.what();
        return u"err:" + (what ? util::Utf8ToWideLossy(what) : std::u16string(u"n/a"));
    }
}

void RunPipeInvokeServer(const std::u16string& pipeName, const std::shared_ptr<IInvokeDispatcher>& dispatcher) {
    logging::trace_t run(logging::prx_section(),
                         util::Format("Start pipe invoker server. PipeName: '%1'.", util::WideToAnsiNoThrow(pipeName)));
    auto server = std::make_shared<CPipeInvokeSrv>(pipeName, dispatcher);
    server->WaitForConnection();
    {
        logging::trace_t loop(logging::prx_section(), "Entering into a dispatch loop.");
        while (server->ProcessCommand()) {
        }
        // Closed without ok(), so the loop's trace line does not end in "ok."; a test checks this.
        loop.close();
        logging::prx_section().trace("Leaving dispatch loop.");
    }
    run.ok();
    server.reset();
}

}  // namespace wrap
