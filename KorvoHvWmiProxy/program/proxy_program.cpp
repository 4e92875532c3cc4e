#include "KorvoHvWmiProxy/program/proxy_program.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <objbase.h>
#include <windows.h>

#include "Basekit/crash/crash_context.h"
#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/invoke/pipe_invoke_srv.h"
#include "Basekit/invoke/pipe_message.h"
#include "Basekit/logging/log.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/log_failure.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/startup/setup.h"
#include "Basekit/threads/thread.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/registry/reg_key.h"
#include "Basekit/win/wmi/wmi_wait.h"
#include "KorvoDumpRecorder/image/recorder_image.h"
#include "KorvoHvWmiProxy/Server/command_sources.h"
#include "KorvoHvWmiProxy/Server/proxy_server.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/cached_mode.h"
#include "KorvoHvWmiProxy/common/console_lines.h"
#include "KorvoHvWmiProxy/common/failure_simulator.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/impl/host_methods.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/methods2015.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy {

namespace {

struct SProgramSettings {
    std::int32_t clientWaitMs = 120000;
    std::uint64_t pipeOpenTimeoutMs = 120000;
    // Cached mode: the period of the object cache's clean-up.
    std::uint32_t cacheCleanupMs = 60000;
    // Cached mode: how long after WMI ended an event subscription it is made again.
    std::uint32_t eventRetryMs = 15000;
    // How long the stop waits in all for the running commands to end.
    std::uint32_t stopLimitMs = 5000;
    // The limit of a wait for a job or a machine's status whose command gave
    // no time-out of its own.
    std::uint32_t wmiWaitLimitMs = 7'200'000;
    // Cached mode: the longest wait between two attempts when they keep failing.
    std::uint32_t eventRetryLongestMs = 240000;
};

SProgramSettings ReadProgramSettings() {
    SProgramSettings settings;
    try {
        const auto key = win::win_reg_key_t::try_open_hklm(kServiceRegistryKey, KEY_READ);
        DWORD value = 0;
        if (key && key->try_get_dword("ProxyClientWaitMs", value) && value <= 0x7FFFFFFF)
            settings.clientWaitMs = static_cast<std::int32_t>(value);
        if (key && key->try_get_dword("ProxyPipeOpenTimeoutMs", value)) settings.pipeOpenTimeoutMs = value;
        if (key && key->try_get_dword("ProxyCacheCleanupMs", value)) settings.cacheCleanupMs = value;
        if (key && key->try_get_dword("ProxyEventRetryMs", value)) settings.eventRetryMs = value;
        if (key && key->try_get_dword("ProxyStopLimitMs", value) && value <= 0x7FFFFFFF) settings.stopLimitMs = value;
        if (key && key->try_get_dword("ProxyWmiWaitLimitMs", value) && value > 0) settings.wmiWaitLimitMs = value;
        if (key && key->try_get_dword("ProxyEventRetryLongestMs", value)) settings.eventRetryLongestMs = value;
    } catch (const std::exception& e) {
        hwp_section().warning("Cannot read the proxy's settings from registry.", e);
    }
    return settings;
}

std::u16string NewPipeName() {
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot create a GUID");
    return util::GuidToWideString(guid);
}

// The stop of a proxy whose commands did not all end within the stop limit:
// they still use the program's objects, so none is destroyed under them. The
// log is complete (no other line is half written while the lock is held) and
// the process ends at once.
[[noreturn]] void EndLeavingRunningCommands() {
    hwp_section().warning(
        "[WmiProxy] Commands still run after the stop limit; the process ends without waiting for them.");
    {
        std::lock_guard<std::mutex> console(ConsoleLock());
        std::cout << std::flush;
    }
    std::lock_guard<logging::log_lock_t> log(logging::log_t::instance()->mutex());
    TerminateProcess(GetCurrentProcess(), 0);
    std::abort();  // not reached: the process ends above
}

void WriteReply(const std::string& reply) {
    std::lock_guard<std::mutex> guard(ConsoleLock());
    std::cout << StdioReplyLine(reply) << '\n' << std::flush;
    std::cout << ">\n" << std::flush;
}

}  // namespace

std::string StdioReplyLine(const std::string& reply) {
    const bool document = reply.compare(0, 4, "xml:") == 0;
    std::string line;
    line.reserve(reply.size());
    for (const char c : reply) {
        if (document && (c == '\n' || c == '\r'))
            line += c == '\n' ? "&#10;" : "&#13;";
        else if (!document && (c == '\n' || c == '\r' || c == '\\'))
            line += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\\\";
        else
            line += c;
    }
    return line;
}

void StdioRedirector(SRedirector& record) {
    // Closing our end tells the server that its client has gone.
    struct SClose {
        SRedirector& record;
        ~SClose() { record.pipe.reset(); }
    } close{record};
    record.pipe = win::pipes::CPipeHandler::Open(record.pipePath, record.openTimeoutMs,
                                                 win::pipes::CPipeHandler::Flavour::Proxy);
    const auto stop = std::make_shared<win::win_manual_reset_event_t>(false);
    std::string line;
    std::vector<char> reply;
    while (std::getline(std::cin, line)) {
        std::u16string request;
        try {
            request = util::Utf8ToWideStrict(line, "the standard input line");
        } catch (const std::exception& e) {
            // Answered here as the server answers a request it cannot take; the next line is read.
            WriteReply(std::string("err:") + e.what());
            continue;
        }
        const wrap::pipe_bytes_ptr frame = wrap::WritePipeMessage(request, {});
        if (!record.pipe->WriteMessage(frame->data(), frame->size())) return;
        if (!record.pipe->ReadMessage(reply, stop)) return;
        const std::u16string text = wrap::ReadPipeMessage(reinterpret_cast<const std::uint8_t*>(reply.data()),
                                                          reply.size(), {});
        WriteReply(util::WideToUtf8(text));
    }
}

int ProxyMain(int argc, const char* const* argv) {
    try {
        const setup::args_t args = setup::GetCommandLineArgs();
        logging::receiver::install_receivers();
        logging::receiver::set_event_source(u"KorvoHvWmiProxy");
        const std::string logPath = setup::GetLogInitializer(u"HvWmiProxy.log").Init(args, win::GetCurrentModule());
        LoadFailureSimulatorOptions();
        const SProgramSettings settings = ReadProgramSettings();

        crash::CCrashContext& crashContext = crash::GetCrashContext();
        crash::InstallCrashFilter(crashContext, recorder::Image());
        const std::u16string dumpFolder = win::fs::SplitPathW(util::AnsiToWide(logPath)).first;
        if (!dumpFolder.empty()) crashContext.SetDumpFolder(dumpFolder);
        crashContext.SetDumpNamePrefix(u"HVI");

        const auto options = wrap::CToolCmdLineOptions::Parse(argc, argv);
        const auto commands = std::make_shared<CWmiProxyCommandTable>();
        methods::BindVmMethods(*commands);
        methods::BindDiskMethods(*commands);
        methods::BindSnapshotMethods(*commands);
        methods::BindNetworkMethods(*commands);
        methods::BindPlannedVmMethods(*commands);
        methods::BindV1Methods(*commands);
        methods::BindClusterMethods(*commands);
        methods::BindHvWmiMethods(*commands);
        methods::BindMethods2015(*commands);
        methods::BindHostWmiMethods(*commands);
        impl::wmi::SetDefaultWaitLimitMs(settings.wmiWaitLimitMs);
        SWmiProxyServerSettings serverSettings;
        serverSettings.commands = commands;
        // Cached mode: its cache and list, their initial fill, then the event
        // listener and its observers once the cached server exists. Released
        // last. In full mode the cached build keeps a cache of its own.
        std::unique_ptr<CCachedMode> cached = options->cachedMode ? CCachedMode::Prepare() : nullptr;
        const std::shared_ptr<CCachedConfigBuilder> cachedBuilder = cached ? cached->Builder()
                                                                           : std::make_shared<CCachedConfigBuilder>();
        auto sources = std::make_shared<SCommandSources>();
        sources->liveConfig = &BuildLiveConfig;
        sources->cachedConfig = [cachedBuilder](const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                                const std::set<std::u16string>& exclusions) {
            return cachedBuilder->Build(wmi, vmId, exclusions);
        };
        if (cached) sources->vmList = cached->VmListReader();
        serverSettings.sources = sources;
        serverSettings.joinWaitMs = static_cast<std::int32_t>(settings.stopLimitMs);
        std::shared_ptr<CWmiProxyServer> server = options->cachedMode ? CWmiProxyServer::CreateCached(serverSettings)
                                                                      : CWmiProxyServer::Create(serverSettings);
        if (cached) {
            SCachedModeSettings cachedSettings;
            cachedSettings.updater.cleanupPeriod = std::chrono::milliseconds(settings.cacheCleanupMs);
            cachedSettings.listener.retryInterval = std::chrono::milliseconds(settings.eventRetryMs);
            cachedSettings.longestRetry = std::chrono::milliseconds(settings.eventRetryLongestMs);
            // Until WMI's events are received the server still runs; the cached
            // answers then fail instead of answering from a cache nobody keeps.
            cached->Listen(cachedSettings);
        }

        wrap::PipeInvokeClientWaitMs() = settings.clientWaitMs;
        if (options->stdioMode) {
            const std::u16string pipeName = NewPipeName();
            SRedirector record;
            record.pipePath = util::FormatW(u"\\\\.\\pipe\\%1", pipeName);
            record.openTimeoutMs = settings.pipeOpenTimeoutMs;
            auto redirector = std::make_unique<synch::thread_t>(
                [](void* argument) { StdioRedirector(*static_cast<SRedirector*>(argument)); }, &record,
                "StdI/O redirector");
            wrap::RunPipeInvokeServer(pipeName, server);
            redirector.reset();
            record.pipe.reset();
        } else {
            wrap::RunPipeInvokeServer(util::AnsiToWideNoThrow(options->pipeName), server);
        }
        // The stop: whatever ended the serving (the input closed, the service
        // gone after "ProxyProcess_Terminate"), the commands get the stop limit.
        if (!server->TerminateProxyProcess()) EndLeavingRunningCommands();
        hwp_section().info("Process finished normally.");
        server.reset();
        cached.reset();
        return 0;
    } catch (const std::exception& e) {
        hwp_section().error(e);
        return -1;
    }
}

}  // namespace wmiproxy
