/*
 * Starts a child program, connects to the named pipe it creates and exchanges request and reply
 * frames with it. CreateWithOptions puts the pipe and log names into the options, launches the
 * process with them and then opens the pipe under the same name. A call passes through InvokeUtf8,
 * which takes the tool's lock and judges the deadline, to PerformUtf8, which writes one frame and
 * reads one back. Calls share the broken flag: once it is set, a call that has not yet begun its
 * exchange is refused.
 */
#include "Basekit/invoke/out_of_proc_tool.h"

#include <vector>

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/invoke/pipe_message.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_text.h"

namespace wrap {

namespace {

constexpr char kPassedDeadline[] = "The external tool did not answer before the deadline of the call.";
constexpr char kBrokenTool[] = "The external tool is unusable: an earlier call passed its deadline.";

// A value that goes between double quotes on the child's command line.
void CheckQuotedValue(const char* what, const std::string& value) {
    // Read as unsigned so that the bytes of UTF-8 letters pass: 0xC3 would be negative as a signed
    // char and would count as below 0x20.
    for (unsigned char c : value) {
        if (c == '"' || c < 0x20 || c == 0x7F)
            throw exc::runtime_exc_t("The %1 holds a double quote or a control character.", what);
    }
    // A backslash before the closing quote would make that quote part of the value.
    if (!value.empty() && value.back() == '\\') throw exc::runtime_exc_t("The %1 ends in a backslash.", what);
}

// The input document as the runner's texts quote it: credentials masked,
// carriage returns and line feeds removed from both ends.
std::string QuotedInput(const std::u16string& input) {
    std::string text = xml::MaskSecrets(util::WideToUtf8NoThrow(input));
    const auto first = text.find_first_not_of("\r\n");
    // Empty input, or input of nothing but line breaks, has no first character to keep. Otherwise
    // "\r\n<a/>\r\n" gives first 2 and last 5, so the four characters "<a/>" are returned.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of("\r\n");
    return text.substr(first, last - first + 1);
}

// Milliseconds left until the deadline, 0 once passed, below INFINITE.
std::uint32_t MsUntil(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left becomes 1 and not 0. A wait rounded down could end just
    // before the deadline, and InvokeUtf8, which compares the clock, would then not count it as
    // passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    // INFINITE is 4294967295 and means no limit at all. A deadline 50 days ahead is about
    // 4320000000 ms, which would not fit either, so it is cut to 4294967294.
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<std::uint32_t>(left);
}

// Launches the child and returns the record that holds its process handle and id. The arguments
// are built before the trace opens because the trace text quotes them, which is why two try blocks
// add the same failure entry.
boost::shared_ptr<win::CWinProcessInfo> StartTool(const std::u16string& programPath,
                                                  const CToolCmdLineOptions& options) {
    std::string args;
    try {
        args = options.ToString();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to start external tool process. Module path: '%1'.",
                                util::WideToUtf8NoThrow(programPath), e);
    }
    logging::trace_t trace(logging::prx_section(),
                           util::Format("Starting tool process '%1'. Args: '%2'. ", programPath, args));
    try {
        const std::string program = util::WideToAnsi(programPath);
        std::vector<char> commandLine;
        try {
            CheckQuotedValue("program path", program);
            // The quotes keep a path such as "C:\Program Files\x.exe" together as the child's
            // first argument; without them it would split at the blank.
            const std::string text = "\"" + program + "\" " + args;
            commandLine.assign(text.begin(), text.end());
            // CreateProcessA takes the command line as a non-const, zero-terminated buffer. The
            // assignment above copies the characters alone, so the terminator has to be added
            // here.
            commandLine.push_back('\0');
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to build process arguments.", e);
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        auto process = boost::make_shared<win::CWinProcessInfo>();
        // The path is also given as the application name, so Windows does not have to work out
        // from the command line which program to run. CREATE_NO_WINDOW keeps a console child from
        // showing a window.
        if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, process->get()))
            throw exc::win_sys_exc_t(GetLastError());
        trace.close();
        logging::prx_section().trace(util::Format("PID of the started process is '%1'", process->dwProcessId));
        return process;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to start external tool process. Module path: '%1'.",
                                util::WideToUtf8NoThrow(programPath), e);
    }
}

}  // namespace

// ---- the options ----

std::string CToolCmdLineOptions::ToString() const {
    try {
        // Each piece brings its own leading blank and the switches a trailing one too, hence the
        // double blanks in the result. They do no harm when the line is split into arguments.
        std::string text;
        if (stdioMode) {
            text += " --stdiomode ";
        } else {
            // Checked only in pipe mode, since the name does not reach the command line in stdio
            // mode. The check has to come before the value is put between quotes.
            CheckQuotedValue("pipe name", pipeName);
            text += " --pipemode  --pipename \"" + pipeName + "\"";
        }
        CheckQuotedValue("log path", logName);
        text += " --logname \"" + logName + "\"";
        text += " -log \"" + logName + "\"";
        if (cachedMode) text += " --cachedmode ";
        return text;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to build external tool arguments.", e);
    }
}

// ---- the pipe client ----

CPipeInvokeCli::CPipeInvokeCli(const std::u16string& pipeName, std::uint64_t openTimeoutMs, HANDLE child) {
    logging::trace_t trace(logging::prx_section(), util::Format("Initialize client pipe connection '%1'.", pipeName));
    try {
        // Kept in full because the trace text of each later exchange quotes it.
        path_ = u"\\\\.\\pipe\\" + pipeName;
        pipe_ = win::pipes::CPipeHandler::Open(path_, openTimeoutMs, win::pipes::CPipeHandler::Flavour::Service, child);
        trace.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to initialize client pipe connection '%1'.", util::WideToUtf8NoThrow(pipeName),
                                e);
    }
}

std::u16string CPipeInvokeCli::Perform(const std::u16string& name, const std::u16string& input,
                                       std::optional<time_point> deadline) {
    return util::Utf8ToWide(PerformUtf8(name, input, deadline));
}

std::string CPipeInvokeCli::PerformUtf8(const std::u16string& name, const std::u16string& input,
                                        std::optional<time_point> deadline) {
    // Masked and trimmed once, before the try block, because both the trace and the failure entry
    // quote it. The frame itself carries the input unchanged.
    const std::string quoted = QuotedInput(input);
    logging::trace_fail_t trace(
        logging::prx_section(),
        util::Format("Performing pipe command '%1'. Input xml: '%2'. Pipe name: '%3'.", name, quoted, path_));
    try {
        // For the command GetVmList and the input "<a/>" the message text is "cmd:GetVmList
        // xml:<a/>".
        auto frame = WritePipeMessage(u"cmd:" + name + u" xml:" + input, {});
        // No stop event: the exchange ends with its reply, its limit or the child's end of the pipe,
        // and the reply is awaited by the read itself.
        const bool written = deadline ? pipe_->WriteMessageWithin(frame->data(), frame->size(), MsUntil(*deadline))
                                      : pipe_->WriteMessage(frame->data(), frame->size());
        if (!written) throw exc::runtime_exc_t("Failed to write data to pipe, because connection was closed.");
        std::string reply;
        // The time left is computed again after the write, so that both halves share one deadline:
        // with 5 s allowed and 2 s spent writing, the read gets 3 s.
        const bool read = pipe_->ReadMessageWithin(reply, deadline ? MsUntil(*deadline) : INFINITE);
        if (!read) throw exc::runtime_exc_t("Failed to read data from pipe, because connection was closed.");
        // The result is a view and not a copy, and its offset is taken from the start of the
        // reply's buffer. The reply must therefore stay unchanged until that offset is known.
        const std::string_view text = ParsePipeReplyUtf8(
            ReadPipeMessageUtf8(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), {}));
        // The answer ends the message: it moves to the front of the message's own buffer.
        const std::size_t at = static_cast<std::size_t>(text.data() - reply.data());
        std::string output;
        // A 100-byte reply with 80 bytes of text at offset 20 passes this test, and dropping the
        // first 20 bytes leaves just the text. The view is invalid after the erase. When something
        // follows the text, it is copied out instead.
        if (at + text.size() == reply.size()) {
            reply.erase(0, at);
            output = std::move(reply);
        } else {
            output.assign(text);
        }
        trace.ok();
        return output;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to perform pipe command '%1'. Xml: '%2'.", util::WideToUtf8NoThrow(name),
                                quoted, e);
    }
}

// ---- the tool ----

std::uint64_t& COutOfProcTool::PipeOpenTimeoutMs() {
    // One value for the whole process, handed out by reference: assigning to it changes the wait
    // of tools created afterwards, as CreateWithOptions reads it for each new connection.
    static std::uint64_t timeoutMs = win::pipes::kToolPipeOpenTimeoutMs;
    return timeoutMs;
}

boost::shared_ptr<COutOfProcTool> COutOfProcTool::Create(const std::u16string& instanceId,
                                                         const std::u16string& toolName,
                                                         const std::u16string& programPath,
                                                         const std::u16string& logPath) {
    return CreateWithOptions(instanceId, toolName, programPath, logPath, boost::make_shared<CToolCmdLineOptions>());
}

boost::shared_ptr<COutOfProcTool> COutOfProcTool::CreateWithOptions(
    const std::u16string& instanceId, const std::u16string& toolName, const std::u16string& programPath,
    const std::u16string& logPath, const boost::shared_ptr<CToolCmdLineOptions>& options) {
    logging::trace_t trace(logging::prx_section(), "Creating instance of external tool.");
    try {
        // The child learns this name from its command line and the client below opens it, so both
        // must come from this one string. Tool "T" with instance "{1}" gives "korvo_T_{1}".
        const std::u16string pipeName = u"korvo_" + toolName + u"_" + instanceId;
        // Null options stand for the defaults. Options that are passed in are changed in place, so
        // an object used for two tools ends up with the names of the second.
        auto used = options ? options : boost::make_shared<CToolCmdLineOptions>();
        used->pipeName = util::WideToUtf8(pipeName);
        used->logName = util::WideToUtf8(logPath);
        // The process comes first because the child creates the pipe that the client waits for,
        // and the client needs its handle. The record is moved into the tool only after that
        // handle has been read.
        auto process = StartTool(programPath, *used);
        auto client = boost::make_shared<CPipeInvokeCli>(pipeName, PipeOpenTimeoutMs(), process->hProcess);
        auto tool = boost::make_shared<COutOfProcTool>(instanceId, toolName, std::move(client), std::move(process));
        trace.ok();
        return tool;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to create instance of external tool.", e);
    }
}

COutOfProcTool::COutOfProcTool(std::u16string instanceId, std::u16string toolName,
                               boost::shared_ptr<CPipeInvokeCli> client,
                               boost::shared_ptr<win::CWinProcessInfo> process)
    : instanceId_(std::move(instanceId)),
      toolName_(std::move(toolName)),
      client_(std::move(client)),
      process_(std::move(process)) {}

COutOfProcTool::~COutOfProcTool() {
    // Building the log text can throw, and an exception that leaves a destructor ends the program,
    // so it is swallowed here.
    try {
        logging::prx_section().info(
            util::Format("Destroying instance of external tool '%1'. Id: '%2'.", toolName_, instanceId_));
    } catch (...) {
    }
    // Drops only this tool's reference; whoever copied the pointer from Process() keeps the record
    // and its handle.
    process_.reset();
    client_.reset();
}

bool COutOfProcTool::IsBroken() const { return broken_.load(); }

// Takes no lock on purpose: the thread stuck in an exchange holds it, and waiting for it here
// would defeat the call. Without a process or handle nothing happens.
void COutOfProcTool::EndProcess() noexcept {
    try {
        if (process_ && process_->hProcess && !TerminateProcess(process_->hProcess, 1))
            throw exc::win_sys_exc_t("Failed to end the process of external tool.", GetLastError());
    } catch (const std::exception& e) {
        logging::prx_section().warning(e);
    }
}

std::u16string COutOfProcTool::Invoke(const std::u16string& name, const std::u16string& input,
                                      std::optional<time_point> deadline) {
    return util::Utf8ToWide(InvokeUtf8(name, input, deadline));
}

std::string COutOfProcTool::InvokeUtf8(const std::u16string& name, const std::u16string& input,
                                       std::optional<time_point> deadline) {
    try {
        // Tested before the lock so that a call on a broken tool fails at once, even while another
        // thread is still inside an exchange.
        if (broken_) throw exc::runtime_exc_t(kBrokenTool);
        std::unique_lock<synch::recursive_timed_mutex_t> guard(lock_, std::defer_lock);
        if (!deadline) {
            guard.lock();
        } else if (!guard.try_lock_until(*deadline)) {
            // Giving up on the lock breaks the tool too. If call A holds the lock without a
            // deadline and call B runs out of time here, A may still return its reply, but a later
            // call C is refused.
            broken_ = true;
            throw exc::runtime_exc_t(kPassedDeadline);
        }
        // Tested again because another call may have broken the tool while this one waited for the
        // lock.
        if (broken_) throw exc::runtime_exc_t(kBrokenTool);
        try {
            return client_->PerformUtf8(name, input, deadline);
        } catch (const std::exception& e) {
            // The clock decides, not the kind of error. A failure before the deadline, or in a
            // call without one, goes on unchanged and leaves the tool usable; any failure after it
            // counts as a passed deadline.
            if (!deadline || std::chrono::steady_clock::now() < *deadline) throw;
            // The reply may still come, and would answer the next request.
            broken_ = true;
            exc::rethrow_with_message(kPassedDeadline, e);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace(
            "Failed to execute external tool command '%1'. Input xml: '%2'. Tool name: '%3'. "
            "Instance id: '%4'.",
            util::WideToUtf8NoThrow(name), QuotedInput(input), util::WideToUtf8NoThrow(toolName_),
            util::WideToUtf8NoThrow(instanceId_), e);
    }
}

}  // namespace wrap
