/*
 * Serves one command session over a stream by reading a command, executing it and writing its
 * result until the dispatching completes. Execution sends protocol commands to the dispatcher's
 * own handlers and the others to the set registered for their class. A command that fails is
 * answered with a failed result and the loop goes on, while a failed read or write leaves Run as
 * an exception. The active feature set carries over from one exchange to the next, and the
 * completion object links FinishSession and the application's shutdown to the loop.
 */
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_dispatcher.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/duration.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/synch/stop_event.h"

namespace qcp {
namespace {

std::chrono::nanoseconds SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

logging::log_section_t& Cli() { return logging::cli_section(); }

}  // namespace

// The default set is in force from the start, because the handshake itself has to be read before
// anything is negotiated. An empty clock falls back to the steady clock.
CQCPDispatcher::CQCPDispatcher(std::shared_ptr<exc::exc_filter_t> filter, clock_t clock)
    : active_(CQcpFeature::Default()), filter_(std::move(filter)), clock_(clock ? std::move(clock) : SteadyNow) {}

CQCPDispatcher::~CQCPDispatcher() {
    // Run leaves the completion in place when it returns or throws. It is done after a finished
    // session, but still open when an exchange failed first. Nothing may escape the destructor,
    // since that would terminate the process.
    if (completion_ && !completion_->IsDone()) {
        try {
            completion_->FailWithText("QcpDispatcher destructor called with active session.");
        } catch (const std::exception& e) {
            Cli().error(e);
        }
    }
}

void CQCPDispatcher::RegisterCommandSet(const command_set_ptr& set) { sets_[set->GetClassName()] = set; }

void CQCPDispatcher::Run(const stream_ptr& stream) {
    // A new completion for each Run, so one finished earlier cannot stop this loop.
    const auto completion = std::make_shared<synch::completion_port_t>();
    const auto shutdown = synch::GetAppShutdownEvent();
    shutdown->Subscribe(completion);
    completion_ = completion;
    // Unsubscribes on return and on an exception alike. The guard holds references, so it must
    // stay declared after both locals: it is then destroyed before them.
    struct Unsubscribe {
        ~Unsubscribe() { shutdown->Unsubscribe(completion.get()); }
        const std::shared_ptr<synch::CStopEvt>& shutdown;
        const std::shared_ptr<synch::completion_port_t>& completion;
    } unsubscribe{shutdown, completion};

    Cli().info("Session dispatching has started.");
    // The completion is checked only between exchanges, so the reply to FinishSession is still
    // written before the loop ends.
    try {
        while (!completion->IsDone()) Exchange(*stream);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Error during session dispatching", e);
    }
    Cli().info("Session dispatching has ended.");
}

void CQCPDispatcher::Exchange(CQCPStream& stream) {
    // The set of this exchange reads the command and writes its result, even
    // when the command changes the active set.
    const feature_set_ptr features = active_;
    command_ptr command;
    try {
        command = ReadCommand(*features, stream);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to read QCP command from the stream", e);
    }
    // Execute turns command failures into results itself; this handler covers what is thrown
    // before its try block or inside its own handler. The write stays outside, so its failure ends
    // the session.
    result_ptr result;
    try {
        result = Execute(command);
    } catch (const std::exception& e) {
        Cli().error(std::string("Failed to process {Invoke} command\nDetails:\n") + e.what());
        result = ErrorResult(e);
    }
    result->Write(*features, stream);
}

result_ptr CQCPDispatcher::Execute(const command_ptr& command) {
    const std::chrono::nanoseconds start = clock_();
    const bool log = !command->IsNoLog();
    try {
        if (log) Cli().info(command->ToLogString());
        args_ptr outputs;
        // Checked before the registered sets, so a set registered under the protocol class name
        // would not be reached.
        if (command->GetClassName() == kProtocolClass) {
            outputs = ExecuteProtocol(*command);
        } else {
            const auto it = sets_.find(command->GetClassName());
            if (it == sets_.end())
                throw exc::runtime_exc_t("Agent: Failed to find command set for class {" + command->GetClassName() +
                                         "}.");
            outputs = it->second->Execute(command);
        }
        result_ptr result = CQCPCommandResult::FromArgs(std::move(outputs));
        if (log) {
            Cli().info(util::Format("Method [{}.{}] completed. Elapsed time: [{}]", command->GetClassName(),
                                    command->GetMethodName(), util::DurationToText(clock_() - start)));
            Cli().info(result->ToLogString());
        }
        return result;
    } catch (const std::exception& e) {
        // Logged for no-log commands too, unlike the command and its result.
        Cli().error("Failed to process {Invoke} command\nDuration: [" + util::DurationToText(clock_() - start) +
                    "]\nDetails:\n" + e.what());
        return ErrorResult(e);
    }
}

args_ptr CQCPDispatcher::ExecuteProtocol(const CQCPCommand& command) {
    if (command.GetMethodName() == "Handshake") return Handshake(command);
    if (command.GetMethodName() == "FinishSession") return FinishSession();
    throw exc::runtime_exc_t("Protocol command '" + command.GetMethodName() + "' not supported.");
}

args_ptr CQCPDispatcher::Handshake(const CQCPCommand& command) {
    const feature_set_ptr peer = CQcpFeature::Create(command.GetArgs()->GetStringList("SupportedFeatures"));
    const feature_set_ptr supported = CQcpFeature::Supported();
    // Reading the peer's list comes first: if it is missing, the exception leaves the active set
    // as it was.
    active_ = supported->Negotiate(*peer);
    auto outputs = std::make_shared<CQCPCommandArgs>();
    // The reply names everything this side supports, not the negotiated set.
    outputs->SetStringList("SupportedFeatures", supported->GetNames());
    if (logging::verbose) {
        Cli().info("[QcpHandshake] Handshake successfully done (Active features: " + active_->ToString() + ").");
        Cli().info("[QcpHandshake]   Local side features : " + supported->ToString());
        Cli().info("[QcpHandshake]   Remote side features: " + peer->ToString());
    }
    return outputs;
}

args_ptr CQCPDispatcher::FinishSession() {
    Cli().info("Received QCP FinishSession command.");
    // Exchange still holds the previous set, so this command's reply keeps the session's coding.
    active_ = CQcpFeature::Default();
    if (completion_)
        completion_->Complete();
    else
        logging::default_section().warning(
            "[QcpFinishSession] Received FinishSession command without active session dispatching.");
    return std::make_shared<CQCPCommandArgs>();
}

result_ptr CQCPDispatcher::ErrorResult(const std::exception& e) const {
    const boost::shared_ptr<exc::exc_base_t> shared = exc::to_shared_exc(e);
    // The filter changes the exception in place, so it has to run before the text is taken.
    if (filter_) filter_->apply(*shared);
    return CQCPCommandResult::FromError(exc::full_text(*shared));
}

}  // namespace qcp
