// The cluster API module of the simulated host ("clusapi.dll"). The host is no
// cluster node yet: opening the cluster fails as it does where the cluster
// service does not run, and every other function answers for an invalid handle.
#include "Pal/base/winerror.h"
#include "Pal/cluster/clusapi.h"

namespace {

void (*g_setLastError)(DWORD) = nullptr;

void Fail(DWORD error) {
    if (g_setLastError) g_setLastError(error);
}

}  // namespace

#define KORVO_CLUSAPI_EXPORT extern "C" __attribute__((visibility("default")))

KORVO_CLUSAPI_EXPORT void KorvoModuleAttach(void (*setLastError)(DWORD), DWORD (*)()) { g_setLastError = setLastError; }

KORVO_CLUSAPI_EXPORT HCLUSTER OpenCluster(LPCWSTR) {
    Fail(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    return nullptr;
}

KORVO_CLUSAPI_EXPORT BOOL CloseCluster(HCLUSTER) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
}

KORVO_CLUSAPI_EXPORT HCLUSENUM ClusterOpenEnum(HCLUSTER, DWORD) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
}

KORVO_CLUSAPI_EXPORT DWORD ClusterGetEnumCount(HCLUSENUM) { return 0; }

KORVO_CLUSAPI_EXPORT DWORD ClusterEnum(HCLUSENUM, DWORD, LPDWORD, LPWSTR, LPDWORD) { return ERROR_INVALID_HANDLE; }

KORVO_CLUSAPI_EXPORT DWORD ClusterCloseEnum(HCLUSENUM) { return ERROR_INVALID_HANDLE; }

KORVO_CLUSAPI_EXPORT LONG ClusterRegOpenKey(HKEY, LPCWSTR, REGSAM, PHKEY) { return ERROR_INVALID_HANDLE; }

KORVO_CLUSAPI_EXPORT LONG ClusterRegCloseKey(HKEY) { return ERROR_INVALID_HANDLE; }

#ifndef KORVO_CLUSAPI_WITHOUT_REG_QUERY_VALUE
KORVO_CLUSAPI_EXPORT LONG ClusterRegQueryValue(HKEY, LPCWSTR, LPDWORD, LPBYTE, LPDWORD) { return ERROR_INVALID_HANDLE; }
#endif

KORVO_CLUSAPI_EXPORT HKEY GetClusterKey(HCLUSTER, REGSAM) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
}

KORVO_CLUSAPI_EXPORT HKEY GetClusterResourceKey(HRESOURCE, REGSAM) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
}

KORVO_CLUSAPI_EXPORT CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE, LPWSTR, LPDWORD, LPWSTR, LPDWORD) {
    Fail(ERROR_INVALID_HANDLE);
    return ClusterResourceStateUnknown;
}

KORVO_CLUSAPI_EXPORT HRESOURCE OpenClusterResource(HCLUSTER, LPCWSTR) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
}

KORVO_CLUSAPI_EXPORT BOOL CloseClusterResource(HRESOURCE) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
}
