#pragma once
// The cluster API loader: "clusapi.dll" is loaded on first use and its entry
// points resolved once for the process, so that the service also runs on hosts
// without the failover clustering feature (where every use fails).
#include <windows.h>
#include <clusapi.h>

namespace win::cluster {

// The process-wide table, filled once by LoadClusApi.
struct SClusApi {
    HMODULE module = nullptr;
    PCLUSAPI_OPEN_CLUSTER OpenCluster = nullptr;
    PCLUSAPI_CLOSE_CLUSTER CloseCluster = nullptr;
    PCLUSAPI_CLUSTER_OPEN_ENUM ClusterOpenEnum = nullptr;
    PCLUSAPI_CLUSTER_GET_ENUM_COUNT ClusterGetEnumCount = nullptr;
    PCLUSAPI_CLUSTER_ENUM ClusterEnum = nullptr;
    PCLUSAPI_CLUSTER_CLOSE_ENUM ClusterCloseEnum = nullptr;
    PCLUSAPI_CLUSTER_REG_OPEN_KEY ClusterRegOpenKey = nullptr;
    PCLUSAPI_CLUSTER_REG_CLOSE_KEY ClusterRegCloseKey = nullptr;
    PCLUSAPI_CLUSTER_REG_QUERY_VALUE ClusterRegQueryValue = nullptr;
    PCLUSAPI_GET_CLUSTER_KEY GetClusterKey = nullptr;
    PCLUSAPI_GET_CLUSTER_RESOURCE_KEY GetClusterResourceKey = nullptr;
    PCLUSAPI_GET_CLUSTER_RESOURCE_STATE GetClusterResourceState = nullptr;
    PCLUSAPI_OPEN_CLUSTER_RESOURCE OpenClusterResource = nullptr;
    PCLUSAPI_CLOSE_CLUSTER_RESOURCE CloseClusterResource = nullptr;
};

// Loads the module and resolves the 14 entry points unless that was done.
// Logs "Loading clusapi.dll ..." on the "cli" section for each attempt. Throws
// exc::win_sys_exc_t "Failed to load module clusapi.dll" or "Failed to load
// method '<name>' from clusapi.dll"; a failed load is tried again next time.
void LoadClusApi();

// The table; its entries are valid after LoadClusApi returned.
const SClusApi& ClusApi();

// LoadClusApi, then the entry of that name with the handle.
BOOL DynCloseCluster(HCLUSTER cluster);
DWORD DynClusterCloseEnum(HCLUSENUM clusterEnum);
LONG DynClusterRegCloseKey(HKEY key);
BOOL DynCloseClusterResource(HRESOURCE resource);

}  // namespace win::cluster
