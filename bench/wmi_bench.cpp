// The query of BM_WmiQuery/hostsim, "SELECT * FROM Msvm_ComputerSystem WHERE
// Name='...'" answered by a HostSim process in another process, read through
// the common library's WMI client (invoker, enumerator, the platform layer's
// COM objects and VARIANTs): one object first, then the batch read that finds
// the end. Against BM_WmiQuery/hostsim, the difference is the client's own cost.
// The invoker's traces are quiet, as a connection with its log flag off runs.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Basekit/logging/log_section.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "HostSim/client/client.h"
#include "HostSim/host/host.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/server/server.h"

namespace {

constexpr char16_t kNamespace[] = u"root\\virtualization\\v2";
constexpr char16_t kQuery[] = u"SELECT * FROM Msvm_ComputerSystem WHERE Name='6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D'";

// A HostSim process with the sample host on a private root, which becomes the
// host root of this process for the length of one benchmark.
class HostSimProcess {
public:
    HostSimProcess() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-wmi-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        pid_ = fork();
        if (pid_ == 0) {
            hostsim::Host host;
            std::string error;
            if (!host.LoadFixtureDir(hostsim::SampleHostFixtureDir(), error)) _exit(2);
            hostsim::Server server(host, hostsim::wire::SocketPath(root_));
            if (!server.Start(error)) _exit(1);
            server.WaitForStopRequest();
            server.Stop();
            _exit(0);
        }
        for (int i = 0; i < 2000 && !control_; ++i) {
            if (hostsim::client::Connection::Open(root_, control_) != hostsim::wbem::kOk) {
                control_.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (const char* previous = std::getenv("KORVO_HOST_ROOT")) previous_ = previous, hadPrevious_ = true;
        setenv("KORVO_HOST_ROOT", root_.c_str(), 1);
    }

    ~HostSimProcess() {
        if (hadPrevious_)
            setenv("KORVO_HOST_ROOT", previous_.c_str(), 1);
        else
            unsetenv("KORVO_HOST_ROOT");
        if (control_) control_->Stop();
        control_.reset();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    bool Running() const { return control_ != nullptr; }

private:
    std::string root_;
    pid_t pid_ = -1;
    std::shared_ptr<hostsim::client::Connection> control_;
    std::string previous_;
    bool hadPrevious_ = false;
};

void BM_WmiQuery_korvo(benchmark::State& state) {
    HostSimProcess host;
    if (!host.Running()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    {
        boost::shared_ptr<impl::wmi::CWmiInvoker> wmi;
        try {
            wmi = impl::wmi::CWmiInvoker::Connect(kNamespace, logging::hvl_section());
            wmi->SetLogFlag(false);
            for (auto _ : state) {
                auto e = wmi->ExecQuery(kQuery);
                auto first = e->Next();
                if (!first || e->Next()) {
                    state.SkipWithError("the query failed");
                    break;
                }
                benchmark::DoNotOptimize(first);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WmiQuery_korvo)->Name("BM_WmiQuery/korvo");

}  // namespace
