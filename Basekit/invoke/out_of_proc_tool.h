#pragma once
// Procedures that run in a child program: the runner starts the program with a
// command line that names a private named pipe, connects to that pipe as its
// client and performs calls on it, one request frame out and one reply frame
// back (pipe_message.h), calls on one tool strictly one after another.
//
//   auto tool = wrap::COutOfProcTool::Create(u"{9a...}", u"KorvoHvWmiProxy", programPath, logPath);
//   std::u16string output = tool->Invoke(u"GetVmList", input);
//   // bounded: a call that passes its deadline breaks the tool
//   tool->Invoke(u"ProxyProcess_IsAlive", input, std::chrono::steady_clock::now() + std::chrono::seconds(5));
//
// Request "cmd:<name> xml:<input>"; reply "xml:<output>" or "err:<message>".
// Wherever a text of the runner quotes an input document, the values of
// credentials are shown as "****" (xml::MaskSecrets).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/synch/timed_mutex.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/win/pipes/pipe_handler.h"
#include "Basekit/win/process/win_process_info.h"

namespace wrap {

// The options of the child's command line. Values are UTF-8.
class CToolCmdLineOptions {
public:
    std::string pipeName;  // without the "\\.\pipe\" prefix
    std::string logName;   // full path of the child's log file
    bool cachedMode = false;
    bool stdioMode = false;

    // " --pipemode  --pipename "<pipe>" --logname "<log>" -log "<log>"" and, when
    // cached, " --cachedmode " (" --stdiomode " in place of the pipe options).
    // A value holding a double quote or a control character, or ending in a
    // backslash (which would escape its closing quote), would add options of
    // its own: it fails with the cause and the trace entry "Failed to build
    // external tool arguments.".
    std::string ToString() const;

    // The child's side: its arguments read back. "--pipemode" ("-p") wins over
    // "--stdiomode" ("-s"), one of them is required ("Tool was not started in
    // pipe or stdio mode."); "--pipename" ("-n") in pipe mode and "--logname"
    // ("-o") always are required too, and reading an absent one fails with
    // the value store's cast error; "--cachedmode" ("-c") is a switch. "-log"
    // reads as the short option "l" with "og" attached, so the path after it
    // is a positional value, which is dropped. Unknown options ("-verbose"),
    // repeated values and missing values fail with the parser's own text.
    static boost::shared_ptr<CToolCmdLineOptions> Parse(int argc, const char* const* argv);
};

// The client end of a tool's pipe. Not locked: used under the tool's lock.
class CPipeInvokeCli {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // Connects to "\\.\pipe\<pipeName>", waiting `openTimeoutMs` for the child to create it;
    // with the child's process handle, no longer than the child lives.
    explicit CPipeInvokeCli(const std::u16string& pipeName,
                            std::uint64_t openTimeoutMs = win::pipes::kToolPipeOpenTimeoutMs, HANDLE child = nullptr);
    CPipeInvokeCli(const CPipeInvokeCli&) = delete;
    CPipeInvokeCli& operator=(const CPipeInvokeCli&) = delete;

    // One exchange; the output document text, or throws. With a deadline, an
    // exchange that passes it fails with "Timeout has been reached".
    std::u16string Perform(const std::u16string& name, const std::u16string& input,
                           std::optional<time_point> deadline = std::nullopt);
    // The same with the output document text as the reply carries it, UTF-8.
    std::string PerformUtf8(const std::u16string& name, const std::u16string& input,
                            std::optional<time_point> deadline = std::nullopt);

    const std::u16string& PipePath() const { return path_; }

private:
    std::u16string path_;
    std::shared_ptr<win::pipes::CPipeHandler> pipe_;
};

class COutOfProcTool {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // How long the runner waits for a started child to create its pipe.
    static std::uint64_t& PipeOpenTimeoutMs();

    // Starts the program (full path, UTF-8 end to end) with default options and
    // connects to its pipe "korvo_<toolName>_<instanceId>". A child that was
    // started before a later step failed keeps running; its handles are closed.
    // Failures carry "Failed to create instance of external tool.".
    static boost::shared_ptr<COutOfProcTool> Create(const std::u16string& instanceId, const std::u16string& toolName,
                                                    const std::u16string& programPath, const std::u16string& logPath);
    // The same with the caller's options; their pipe and log names are overwritten.
    static boost::shared_ptr<COutOfProcTool> CreateWithOptions(const std::u16string& instanceId,
                                                               const std::u16string& toolName,
                                                               const std::u16string& programPath,
                                                               const std::u16string& logPath,
                                                               const boost::shared_ptr<CToolCmdLineOptions>& options);

    COutOfProcTool(std::u16string instanceId, std::u16string toolName, boost::shared_ptr<CPipeInvokeCli> client,
                   boost::shared_ptr<win::CWinProcessInfo> process);
    // Logs "Destroying instance of external tool '%1'. Id: '%2'." and closes the
    // pipe, which tells the child to stop; the child is not ended here.
    ~COutOfProcTool();
    COutOfProcTool(const COutOfProcTool&) = delete;
    COutOfProcTool& operator=(const COutOfProcTool&) = delete;

    // One call under the tool's recursive lock. Without a deadline the call
    // waits for the lock and the reply without limit. With one, the wait for
    // the lock and the exchange end there: the call fails with "The external
    // tool did not answer before the deadline of the call." and the tool is
    // broken, so that later calls fail at once (a late reply would otherwise
    // be taken as the answer to the next request).
    std::u16string Invoke(const std::u16string& name, const std::u16string& input,
                          std::optional<time_point> deadline = std::nullopt);
    // The same with the output document text in UTF-8, as the reply carries it.
    std::string InvokeUtf8(const std::u16string& name, const std::u16string& input,
                           std::optional<time_point> deadline = std::nullopt);

    bool IsBroken() const;
    // Ends the child at once: a child that no longer reads its pipe would keep
    // an exchange of another thread waiting for ever. Failures are logged.
    void EndProcess() noexcept;
    std::uint32_t ProcessId() const { return process_ ? process_->dwProcessId : 0; }
    // The child's process record; a holder that keeps it outlives the tool.
    const boost::shared_ptr<win::CWinProcessInfo>& Process() const { return process_; }
    const std::u16string& InstanceId() const { return instanceId_; }
    const std::u16string& ToolName() const { return toolName_; }

private:
    std::u16string instanceId_;
    std::u16string toolName_;
    synch::recursive_timed_mutex_t lock_;
    boost::shared_ptr<CPipeInvokeCli> client_;
    boost::shared_ptr<win::CWinProcessInfo> process_;
    std::atomic<bool> broken_{false};
};

}  // namespace wrap
