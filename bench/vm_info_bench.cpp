// One machine report ("HviGetVmInfo") through its handler, with the
// processor's WMI context against a HostSim process: the report's own cost is
// its WMI round trips. Beside BM_WmiQuery/hostsim (one simulated round trip),
// the ratio tells how many it takes.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "KorvoHvWmiProxy/Server/server_context.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "bench/hostsim_process.h"

namespace {

void BM_HviGetVmInfo_korvo(benchmark::State& state) {
    bench::HostSimProcess host(true);
    if (!host.Running()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    // The report's disk list reads Alpha's image.
    std::filesystem::create_directories(host.Root() + "/C/VMs/Alpha/Virtual Hard Disks");
    std::ofstream(host.Root() + "/C/VMs/Alpha/Virtual Hard Disks/Alpha.vhdx") << "fixed 1048576\n";
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    {
        auto context = std::make_shared<wmiproxy::CWmiProxyServerContext>();
        wrap::CInvokeInputArgs in;
        in.AddWString("VmId", u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
        try {
            for (auto _ : state) {
                wrap::CInvokeOutputArgsBuilder out;
                wmiproxy::methods::CHvWmiVmMethods::HviGetVmInfo(in, out, context);
                benchmark::DoNotOptimize(out.root.node);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HviGetVmInfo_korvo)->Name("BM_HviGetVmInfo/korvo");

}  // namespace
