#include "KorvoHvWmiProxy/Server/command_processor.h"

#include <objbase.h>

#include <map>
#include <string>

#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "Basekit/xml/xml_text.h"
#include "KorvoHvWmiProxy/Server/proxy_server.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

const std::string kSeparator(75, '-');

// "- - - ... -", 75 characters, made once.
const std::string& DottedSeparator() {
    static const std::string line = [] {
        std::string text(75, ' ');
        for (std::size_t i = 0; i < text.size(); i += 2) text[i] = '-';
        return text;
    }();
    return line;
}

void LogEntries(const std::map<std::u16string, std::u16string>& entries) {
    for (const auto& [name, value] : entries)
        hwp_section().info("  " + util::WideToUtf8NoThrow(name) + " = " + util::WideToUtf8NoThrow(value));
}

// The message of a tarn::exception, the what() text of any other.
std::u16string MessageOf(const std::exception& e) {
    if (const auto* t = dynamic_cast<const tarn::exception*>(&e)) return util::Utf8ToWideLossy(t->Message());
    return util::Utf8ToWideLossy(e.what());
}

}  // namespace

std::shared_ptr<CWmiProxyCommandProcessor> CWmiProxyCommandProcessor::Create(
    std::shared_ptr<synch::CTrigger> stop, std::weak_ptr<CWmiProxyServer> server,
    std::shared_ptr<CWmiProxySynchronizationContext> synchronization, std::shared_ptr<CWmiProxyCommandQueue> requests,
    std::shared_ptr<CWmiProxyCommandQueue> responses, std::shared_ptr<const CWmiProxyCommandTable> table, bool cached,
    std::shared_ptr<const SWmiProxyServerSettings> settings) {
    return std::make_shared<CWmiProxyCommandProcessor>(std::move(stop), std::move(server), std::move(synchronization),
                                                       std::move(requests), std::move(responses), std::move(table),
                                                       cached, std::move(settings));
}

CWmiProxyCommandProcessor::CWmiProxyCommandProcessor(std::shared_ptr<synch::CTrigger> stop,
                                                     std::weak_ptr<CWmiProxyServer> server,
                                                     std::shared_ptr<CWmiProxySynchronizationContext> synchronization,
                                                     std::shared_ptr<CWmiProxyCommandQueue> requests,
                                                     std::shared_ptr<CWmiProxyCommandQueue> responses,
                                                     std::shared_ptr<const CWmiProxyCommandTable> table, bool cached,
                                                     std::shared_ptr<const SWmiProxyServerSettings> settings)
    : IThread(std::move(stop)),
      server_(std::move(server)),
      synchronization_(std::move(synchronization)),
      requests_(std::move(requests)),
      responses_(std::move(responses)),
      table_(std::move(table)),
      cached_(cached),
      settings_(std::move(settings)),
      lastActivityNs_(settings_->Now()),
      context_(std::make_shared<CWmiProxyServerContext>(settings_->sources)) {}

void CWmiProxyCommandProcessor::Run() {
    bool com = false;
    try {
        // After processors that could not enter COM, a pause: their replacements would fail as fast.
        if (const std::shared_ptr<CWmiProxyServer> server = server_.lock()) {
            if (const std::int32_t pause = server->CommandProcessorStartPause(); pause > 0)
                settings_->Pause(pause, *StopTrigger());
        }
        if (StopTrigger()->IsSet()) {
            context_.reset();
            return;
        }
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (const std::shared_ptr<CWmiProxyServer> server = server_.lock())
            server->CommandProcessorEnteredCom(SUCCEEDED(hr));
        if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
        com = true;
        hwp_section().info("[WmiProxy] Command processor started");
        while (!StopTrigger()->IsSet()) {
            {
                const std::shared_ptr<CWmiProxyServer> server = server_.lock();
                if (!server) break;
                // Unsigned, so a clock set back counts as idle time as well.
                const std::uint64_t now = settings_->Now();
                const std::uint64_t idle = now > lastActivityNs_ ? now - lastActivityNs_ : lastActivityNs_ - now;
                if (idle >= settings_->idleLimitNs && server->AllowStopCommandProcessor()) break;
            }
            const std::shared_ptr<CWmiProxyCommand> command = requests_->Pop(settings_->requestWaitMs);
            if (!command) continue;
            ProcessCommandSafe(command);
            lastActivityNs_ = settings_->Now();
            // The response first, so that the service never wakes to an empty queue.
            responses_->Push(command);
            synchronization_->answerCount->Unlock();
        }
    } catch (const std::exception& e) {
        hwp_section().error("[WmiProxy] Command processor unexpectedly terminated");
        hwp_section().error(e.what());
        context_.reset();
        try {
            if (const std::shared_ptr<CWmiProxyServer> server = server_.lock())
                server->AbnormalTerminationOfCommandProcessor();
        } catch (const std::exception& replacement) {
            hwp_section().error(replacement.what());
        }
        if (com) CoUninitialize();
        return;
    }
    hwp_section().info("[WmiProxy] Command processor stopped");
    context_.reset();
    if (com) CoUninitialize();
}

void CWmiProxyCommandProcessor::ProcessCommandSafe(const std::shared_ptr<CWmiProxyCommand>& command) {
    const std::shared_ptr<CWmiProxyServer> server = server_.lock();
    bool busy = false;
    std::u16string requestId;
    try {
        if (server) {
            server->CommandProcessorSetBusy();
            busy = true;
        }
        if (command->logging) LogInputArgs(command);
        const std::uint64_t start = settings_->Now();
        context_->SetWmiTimeout(command->timeoutMs);
        // The document the pipe server parsed, when the command was made of one.
        const wrap::CInvokeInputArgs input = command->inputDocument ? wrap::CInvokeInputArgs(command->inputDocument)
                                                                    : wrap::CInvokeInputArgs(command->input);
        wrap::CInvokeOutputArgsBuilder output;
        if (input.FindArgument(kHviRequestId).node) requestId = input.GetWString(kHviRequestId);
        output.AddWString(kHviRequestId, requestId);
        table_->Invoke(cached_, command->name, input, output, context_);
        output.SetWString(kHviState, kStateSucceeded);
        command->responseUtf8 = std::move(output).Print();
        if (command->logging) {
            LogOutputArgs(command);
            const double seconds = static_cast<double>(settings_->Now() - start) / 1e9;
            hwp_section().info("Duration: " + util::ToString(seconds, 6) + " sec");
        }
        if (busy) {
            busy = false;
            server->CommandProcessorSetIdle();
        }
    } catch (const std::exception& e) {
        if (command->logging) hwp_section().error(e.what());
        wrap::CInvokeOutputArgsBuilder failure;
        failure.AddWString(kHviRequestId, requestId);
        failure.AddWString(kHviState, kStateProcessingFailed);
        failure.AddWString(kHviException, MessageOf(e));
        command->responseUtf8 = xml::PrintDocument(failure.document.get());
        if (busy) server->CommandProcessorSetIdle();
    }
}

// The arguments are listed in the develop mode only; otherwise their texts are not read at all.
void CWmiProxyCommandProcessor::LogInputArgs(const std::shared_ptr<CWmiProxyCommand>& command) const {
    std::map<std::u16string, std::u16string> entries;
    if (command->developMode) {
        // Parsed from the masked text: a "Password" shows as "****".
        entries = wrap::CInvokeInputArgs(xml::MaskSecretsW(command->input)).GetNameValueMap();
        static const std::u16string hidden[] = {util::Utf8ToWide(kNoLog), util::Utf8ToWide(kHviAuthDomain),
                                                util::Utf8ToWide(kHviAuthUser), util::Utf8ToWide(kHviAuthPassword)};
        for (const std::u16string& name : hidden) entries.erase(name);
    }
    hwp_section().info(kSeparator);
    hwp_section().info(util::WideToUtf8NoThrow(command->name));
    if (!entries.empty()) LogEntries(entries);
    hwp_section().info(DottedSeparator());
}

void CWmiProxyCommandProcessor::LogOutputArgs(const std::shared_ptr<CWmiProxyCommand>& command) const {
    std::map<std::u16string, std::u16string> entries;
    if (command->developMode)
        entries = wrap::CInvokeOutputArgsBuilder(xml::ParseDocument(command->responseUtf8)).GetNameValueMap();
    hwp_section().info(DottedSeparator());
    if (!entries.empty()) {
        hwp_section().info("Result");
        LogEntries(entries);
        hwp_section().info(DottedSeparator());
    }
}

}  // namespace wmiproxy
