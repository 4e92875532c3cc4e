#pragma once
// The record of one forwarded request, which the service host and its WMI
// proxy build by the same rules from the request's name and input document
// (its envelope: envelope.h), and the synchronisation context of one service
// instance.
//
// A service instance and its proxy process share two named semaphores, made
// by whichever side comes first and opened by the other: the proxy releases
// "WmiProxy-<id>-AnswerCount-Semaphore" once per finished command, the service
// fetches one reply per acquisition; the service releases
// "WmiProxy-<id>-TerminateCondition-Semaphore" once after it has sent the
// terminate command.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/proxycontract/envelope.h"
#include "Basekit/synch/locks.h"

namespace wmiproxy {

// Which program builds the object: the service waits on its commands and owns
// the request lock of an instance; the proxy does neither.
enum class EProxySide { Service, Proxy };

// One request. Only one thread writes the response, before the release that
// tells the readers that it is there.
class CWmiProxyCommand {
public:
    // Reads the envelope of the input document. Fails as the XML parser, the
    // getters and the hexadecimal parse of the request id do; then no command
    // exists.
    CWmiProxyCommand(const std::u16string& name, const std::u16string& input, EProxySide side);
    // The same for an input text printed from `parsed`: the envelope is read
    // from that document instead of a parse of the text.
    CWmiProxyCommand(const std::u16string& name, const std::u16string& input, const wrap::CInvokeInputArgs& parsed,
                     EProxySide side);
    CWmiProxyCommand(const CWmiProxyCommand&) = delete;
    CWmiProxyCommand& operator=(const CWmiProxyCommand&) = delete;

    // Service side: true when completed within `milliseconds` (negative: no
    // limit); a completed command stays completed.
    bool Wait(std::int32_t milliseconds);
    // Service side: stores the reply's text, then signals completion.
    void Complete(const wrap::CInvokeOutputArgsBuilder& reply);
    // The same with the reply's document already printed.
    void Complete(std::u16string replyText);
    // The same with the reply's text in UTF-8 (kept in `responseUtf8`, and
    // `response` stays empty) and the document parsed from it, which the
    // first reader takes without a parse of its own.
    void Complete(std::string replyUtf8, xml::document_ptr replyDocument);
    // The same with the reply kept as the text the other side printed (an
    // output that IsPrinted): every reader takes it as that text, none parses it.
    void CompletePrinted(wrap::CInvokeOutputArgsBuilder reply);
    // After completion: the reply as an output document. The first call takes
    // the document the reply was completed with; every other call, and every
    // call after a completion by text alone, parses the text. Fails as that
    // parse does. A reply kept as printed text is the text for every call.
    wrap::CInvokeOutputArgsBuilder TakeResponse();
    // The bytes of the reply's text, in whichever form it is kept.
    std::size_t ResponseBytes();

    std::int32_t timeoutMs = -1;
    std::uint64_t requestId = 0;
    std::u16string name;
    std::u16string host;
    std::u16string input;     // the text without CR and LF at its ends
    std::u16string response;  // empty until answered
    // The reply as the pipe carries it, UTF-8, where it was kept so (the
    // proxy's printed answer; the service's received one): then `response`
    // stays empty.
    std::string responseUtf8;
    // The parsed input document, when the command was made from one (its
    // readers use it instead of a parse of `input`); null otherwise.
    xml::document_ptr inputDocument;
    bool logging = true;
    bool developMode = false;
    std::shared_ptr<synch::CWinUnnamedSemaphore> completion;  // service side only

private:
    void ReadEnvelope(const wrap::CInvokeInputArgs& args, EProxySide side);

    std::mutex responseLock_;
    xml::document_ptr responseDocument_;  // until the first reader takes it
    std::optional<wrap::CInvokeOutputArgsBuilder> responsePrinted_;
};

// The semaphores of one service instance, and on the service side the lock
// that serialises the instance's pipe exchanges.
class CWmiProxySynchronizationContext {
public:
    // Logs "[WmiProxy] Initializing synchronization context for service
    // instance '<id>' (client side)" (the service) or "(server side)" (the
    // proxy) on "cli", then creates or opens the answer-count and the
    // terminate-condition semaphores.
    static std::shared_ptr<CWmiProxySynchronizationContext> Create(const std::u16string& instanceId, EProxySide side);
    CWmiProxySynchronizationContext(const std::u16string& instanceId, EProxySide side);

    const std::u16string instanceId;
    const std::u16string answerCountName;
    const std::u16string terminateConditionName;
    const std::shared_ptr<synch::CNamedSemaphore> answerCount;
    const std::shared_ptr<synch::CNamedSemaphore> terminateCondition;
    const std::shared_ptr<synch::CCriticalSection> requestLock;  // service side only
};

}  // namespace wmiproxy
