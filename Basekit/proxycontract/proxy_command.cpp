#include "Basekit/proxycontract/proxy_command.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"

namespace wmiproxy {

namespace {

void RequireCompletion(const std::shared_ptr<synch::CWinUnnamedSemaphore>& completion) {
    if (!completion) throw exc::runtime_exc_t("Fatal logic error: Object has been created without synchronizator");
}

std::u16string SemaphoreName(const std::u16string& instanceId, const char16_t* role) {
    return u"WmiProxy-" + instanceId + u"-" + role + u"-Semaphore";
}

// Logs the creation first: the line comes before the semaphores' own lines.
const std::u16string& Announced(const std::u16string& instanceId, EProxySide side) {
    logging::cli_section().info("[WmiProxy] Initializing synchronization context for service instance '" +
                                util::WideToUtf8NoThrow(instanceId) +
                                (side == EProxySide::Service ? "' (client side)" : "' (server side)"));
    return instanceId;
}

}  // namespace

CWmiProxyCommand::CWmiProxyCommand(const std::u16string& name, const std::u16string& input, EProxySide side)
    : name(name), input(util::TrimW(input, u"\r\n")) {
    ReadEnvelope(wrap::CInvokeInputArgs(this->input), side);
}

CWmiProxyCommand::CWmiProxyCommand(const std::u16string& name, const std::u16string& input,
                                   const wrap::CInvokeInputArgs& parsed, EProxySide side)
    : name(name), input(util::TrimW(input, u"\r\n")) {
    // A document without its root fails as the parse of the text does.
    if (parsed.root.node) {
        ReadEnvelope(parsed, side);
        inputDocument = parsed.document;
    } else {
        ReadEnvelope(wrap::CInvokeInputArgs(this->input), side);
    }
}

void CWmiProxyCommand::ReadEnvelope(const wrap::CInvokeInputArgs& args, EProxySide side) {
    if (args.FindArgument(kHviHost).node) host = args.GetWString(kHviHost);
    if (args.FindArgument(kHviTimeoutMs).node) timeoutMs = args.GetInt(kHviTimeoutMs);
    if (args.FindArgument(kHviRequestId).node)
        requestId = util::HexToUInt64(util::WideToUtf8(args.GetWString(kHviRequestId)));
    if (args.FindArgument(kHviNoLog).node) logging = !args.GetBool(kHviNoLog);
    if (args.FindArgument(kHviDevelopMode).node) developMode = args.GetBool(kHviDevelopMode);
    if (side == EProxySide::Service) completion = synch::CWinUnnamedSemaphore::Create(0);
}

bool CWmiProxyCommand::Wait(std::int32_t milliseconds) {
    RequireCompletion(completion);
    if (!completion->TryLock(milliseconds)) return false;
    completion->Unlock();
    return true;
}

void CWmiProxyCommand::Complete(const wrap::CInvokeOutputArgsBuilder& reply) {
    if (reply.IsPrinted()) {
        CompletePrinted(reply);
        return;
    }
    RequireCompletion(completion);
    response = util::Utf8ToWide(xml::PrintDocument(reply.document.get()));
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        responseDocument_ = reply.document;
    }
    completion->Unlock();
}

void CWmiProxyCommand::Complete(std::u16string replyText) {
    RequireCompletion(completion);
    response = std::move(replyText);
    completion->Unlock();
}

void CWmiProxyCommand::Complete(std::string replyUtf8, xml::document_ptr replyDocument) {
    RequireCompletion(completion);
    responseUtf8 = std::move(replyUtf8);
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        responseDocument_ = std::move(replyDocument);
    }
    completion->Unlock();
}

void CWmiProxyCommand::CompletePrinted(wrap::CInvokeOutputArgsBuilder reply) {
    RequireCompletion(completion);
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        responsePrinted_ = std::move(reply);
    }
    completion->Unlock();
}

wrap::CInvokeOutputArgsBuilder CWmiProxyCommand::TakeResponse() {
    xml::document_ptr taken;
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        if (responsePrinted_) return *responsePrinted_;
        taken.swap(responseDocument_);
    }
    if (taken) return wrap::CInvokeOutputArgsBuilder(std::move(taken));
    if (!responseUtf8.empty()) return wrap::CInvokeOutputArgsBuilder(xml::ParseDocument(responseUtf8));
    return wrap::CInvokeOutputArgsBuilder(response);
}

std::size_t CWmiProxyCommand::ResponseBytes() {
    std::size_t kept = 0;
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        if (responsePrinted_) kept = responsePrinted_->KeptBytes();
    }
    return response.size() * sizeof(char16_t) + responseUtf8.size() + kept;
}

std::shared_ptr<CWmiProxySynchronizationContext> CWmiProxySynchronizationContext::Create(
    const std::u16string& instanceId, EProxySide side) {
    return std::make_shared<CWmiProxySynchronizationContext>(Announced(instanceId, side), side);
}

CWmiProxySynchronizationContext::CWmiProxySynchronizationContext(const std::u16string& instanceId, EProxySide side)
    : instanceId(instanceId),
      answerCountName(SemaphoreName(instanceId, u"AnswerCount")),
      terminateConditionName(SemaphoreName(instanceId, u"TerminateCondition")),
      answerCount(synch::CNamedSemaphore::Create(answerCountName)),
      terminateCondition(synch::CNamedSemaphore::Create(terminateConditionName)),
      requestLock(side == EProxySide::Service ? synch::CCriticalSection::Create() : nullptr) {}

}  // namespace wmiproxy
