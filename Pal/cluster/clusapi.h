#pragma once
// The failover cluster API of "clusapi.dll", which only cluster nodes have.
// Callers load the module at run time (LoadLibraryW, GetProcAddress) and call
// the functions through pointers of the PCLUSAPI_ types below.
#include "Pal/base/wintypes.h"

using HCLUSTER = struct _HCLUSTER*;
using HCLUSENUM = struct _HCLUSENUM*;
using HRESOURCE = struct _HRESOURCE*;
using HNODE = struct _HNODE*;

enum CLUSTER_RESOURCE_STATE {
    ClusterResourceStateUnknown = -1,
    ClusterResourceInherited = 0,
    ClusterResourceInitializing = 1,
    ClusterResourceOnline = 2,
    ClusterResourceOffline = 3,
    ClusterResourceFailed = 4,
    ClusterResourcePending = 128,
    ClusterResourceOnlinePending = 129,
    ClusterResourceOfflinePending = 130,
};

// Object types of ClusterOpenEnum.
constexpr DWORD CLUSTER_ENUM_NODE = 0x00000001;
constexpr DWORD CLUSTER_ENUM_RESTYPE = 0x00000002;
constexpr DWORD CLUSTER_ENUM_RESOURCE = 0x00000004;
constexpr DWORD CLUSTER_ENUM_GROUP = 0x00000008;
constexpr DWORD CLUSTER_ENUM_NETWORK = 0x00000010;
constexpr DWORD CLUSTER_ENUM_NETINTERFACE = 0x00000020;
constexpr DWORD CLUSTER_ENUM_SHARED_VOLUME_RESOURCE = 0x40000000;
constexpr DWORD CLUSTER_ENUM_INTERNAL_NETWORK = 0x80000000;

// Control codes of ClusterResourceControl: the resource's identifier, a
// NUL-terminated wide text.
constexpr DWORD CLUSCTL_RESOURCE_GET_ID = 0x01000039;

using PCLUSAPI_OPEN_CLUSTER = HCLUSTER (*)(LPCWSTR clusterName);
using PCLUSAPI_CLOSE_CLUSTER = BOOL (*)(HCLUSTER cluster);
using PCLUSAPI_CLUSTER_OPEN_ENUM = HCLUSENUM (*)(HCLUSTER cluster, DWORD type);
using PCLUSAPI_CLUSTER_GET_ENUM_COUNT = DWORD (*)(HCLUSENUM clusterEnum);
using PCLUSAPI_CLUSTER_ENUM = DWORD (*)(HCLUSENUM clusterEnum, DWORD index, LPDWORD type, LPWSTR name,
                                        LPDWORD nameChars);
using PCLUSAPI_CLUSTER_CLOSE_ENUM = DWORD (*)(HCLUSENUM clusterEnum);
using PCLUSAPI_CLUSTER_REG_OPEN_KEY = LONG (*)(HKEY key, LPCWSTR subKey, REGSAM desired, PHKEY result);
using PCLUSAPI_CLUSTER_REG_CLOSE_KEY = LONG (*)(HKEY key);
using PCLUSAPI_CLUSTER_REG_QUERY_VALUE = LONG (*)(HKEY key, LPCWSTR valueName, LPDWORD valueType, LPBYTE data,
                                                  LPDWORD dataBytes);
using PCLUSAPI_GET_CLUSTER_KEY = HKEY (*)(HCLUSTER cluster, REGSAM desired);
using PCLUSAPI_GET_CLUSTER_RESOURCE_KEY = HKEY (*)(HRESOURCE resource, REGSAM desired);
using PCLUSAPI_GET_CLUSTER_RESOURCE_STATE = CLUSTER_RESOURCE_STATE (*)(HRESOURCE resource, LPWSTR nodeName,
                                                                       LPDWORD nodeNameChars, LPWSTR groupName,
                                                                       LPDWORD groupNameChars);
using PCLUSAPI_OPEN_CLUSTER_RESOURCE = HRESOURCE (*)(HCLUSTER cluster, LPCWSTR resourceName);
using PCLUSAPI_CLOSE_CLUSTER_RESOURCE = BOOL (*)(HRESOURCE resource);
// Runs a control code on a resource: ERROR_SUCCESS (or a code that the control
// defines as success, ERROR_RESOURCE_PROPERTIES_STORED ...) with the count of
// output bytes in *bytesReturned; ERROR_MORE_DATA with the size needed when
// they do not fit in outSize; ERROR_INVALID_FUNCTION for a code that the
// resource does not take.
using PCLUSAPI_CLUSTER_RESOURCE_CONTROL = DWORD (*)(HRESOURCE resource, HNODE node, DWORD controlCode, LPVOID in,
                                                    DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytesReturned);
