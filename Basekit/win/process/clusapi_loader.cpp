#include "Basekit/win/process/clusapi_loader.h"

#include <atomic>
#include <memory>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/locks.h"

namespace win::cluster {
namespace {

SClusApi g_api;
std::atomic<bool> g_loaded{false};

// Created at program start, as the loader's one-time initialisation needs it
// before any thread can call a forwarder.
const std::shared_ptr<synch::CCriticalSection> g_lock = synch::CCriticalSection::Create();

template <class Fn>
void Resolve(HMODULE module, const char* name, Fn& entry) {
    entry = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

template <class Fn>
void Check(const Fn& entry, const char* text) {
    if (!entry) throw exc::win_sys_exc_t(text, GetLastError());
}

}  // namespace

void LoadClusApi() {
    if (g_loaded.load(std::memory_order_acquire)) return;
    synch::CScopedLock guard(g_lock);
    if (g_loaded.load(std::memory_order_relaxed)) return;
    logging::cli_section().info("Loading clusapi.dll ...");

    HMODULE module = LoadLibraryW(u"clusapi.dll");
    if (!module) throw exc::win_sys_exc_t("Failed to load module clusapi.dll", GetLastError());
    g_api.module = module;
    Resolve(module, "OpenCluster", g_api.OpenCluster);
    Resolve(module, "CloseCluster", g_api.CloseCluster);
    Resolve(module, "ClusterOpenEnum", g_api.ClusterOpenEnum);
    Resolve(module, "ClusterGetEnumCount", g_api.ClusterGetEnumCount);
    Resolve(module, "ClusterEnum", g_api.ClusterEnum);
    Resolve(module, "ClusterCloseEnum", g_api.ClusterCloseEnum);
    Resolve(module, "ClusterRegOpenKey", g_api.ClusterRegOpenKey);
    Resolve(module, "ClusterRegCloseKey", g_api.ClusterRegCloseKey);
    Resolve(module, "ClusterRegQueryValue", g_api.ClusterRegQueryValue);
    Resolve(module, "GetClusterKey", g_api.GetClusterKey);
    Resolve(module, "GetClusterResourceKey", g_api.GetClusterResourceKey);
    Resolve(module, "GetClusterResourceState", g_api.GetClusterResourceState);
    Resolve(module, "OpenClusterResource", g_api.OpenClusterResource);
    Resolve(module, "CloseClusterResource", g_api.CloseClusterResource);

    Check(g_api.OpenCluster, "Failed to load method 'OpenCluster' from clusapi.dll");
    Check(g_api.CloseCluster, "Failed to load method 'CloseCluster' from clusapi.dll");
    Check(g_api.ClusterOpenEnum, "Failed to load method 'ClusterOpenEnum' from clusapi.dll");
    Check(g_api.ClusterGetEnumCount, "Failed to load method 'ClusterGetEnumCount' from clusapi.dll");
    Check(g_api.ClusterEnum, "Failed to load method 'ClusterEnum' from clusapi.dll");
    Check(g_api.ClusterCloseEnum, "Failed to load method 'ClusterCloseEnum' from clusapi.dll");
    Check(g_api.ClusterRegOpenKey, "Failed to load method 'ClusterRegOpenKey' from clusapi.dll");
    Check(g_api.ClusterRegCloseKey, "Failed to load method 'ClusterRegCloseKey' from clusapi.dll");
    Check(g_api.ClusterRegQueryValue, "Failed to load method 'ClusterRegQueryValue' from clusapi.dll");
    Check(g_api.GetClusterKey, "Failed to load method 'GetClusterKey' from clusapi.dll");
    Check(g_api.GetClusterResourceKey, "Failed to load method 'GetClusterResourceKey' from clusapi.dll");
    Check(g_api.GetClusterResourceState, "Failed to load method 'GetClusterResourceState' from clusapi.dll");
    Check(g_api.OpenClusterResource, "Failed to load method 'OpenClusterResource' from clusapi.dll");
    Check(g_api.CloseClusterResource, "Failed to load method 'CloseClusterResource' from clusapi.dll");

    g_loaded.store(true, std::memory_order_release);
}

const SClusApi& ClusApi() { return g_api; }

BOOL DynCloseCluster(HCLUSTER cluster) {
    LoadClusApi();
    return g_api.CloseCluster(cluster);
}

DWORD DynClusterCloseEnum(HCLUSENUM clusterEnum) {
    LoadClusApi();
    return g_api.ClusterCloseEnum(clusterEnum);
}

LONG DynClusterRegCloseKey(HKEY key) {
    LoadClusApi();
    return g_api.ClusterRegCloseKey(key);
}

BOOL DynCloseClusterResource(HRESOURCE resource) {
    LoadClusApi();
    return g_api.CloseClusterResource(resource);
}

}  // namespace win::cluster
