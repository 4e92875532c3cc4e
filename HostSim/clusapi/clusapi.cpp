// The cluster API module of the simulated host ("clusapi.dll"). It answers
// from the cluster that the HostSim process of the host root holds
// (HostSim/cluster/cluster.h), asked over the HostSim protocol, so every
// process of the host sees the one cluster and what tests change in it. A host
// without a cluster, or without a HostSim process, is no cluster node:
// opening the cluster fails with RPC_S_SERVER_UNAVAILABLE, as where the
// cluster service does not run.
//
// The handles are this module's own objects, each holding its connection to
// the HostSim process; a handle that is not one of them, or is closed, is
// ERROR_INVALID_HANDLE. An enumeration lists what the cluster had when it was
// opened; resources and keys are asked afresh at every call.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "HostSim/client/client.h"
#include "Pal/base/winerror.h"
#include "Pal/cluster/clusapi.h"

namespace {

using hostsim::client::Connection;
using hostsim::wire::ClusterOp;
using hostsim::wire::ClusterReply;
using hostsim::wire::ClusterRequest;

void (*g_setLastError)(DWORD) = nullptr;

void Fail(DWORD error) {
    if (g_setLastError) g_setLastError(error);
}

enum class Kind { Cluster, Enum, Resource, Key };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Kind kind;
};

struct ClusterHandle : Handle {
    explicit ClusterHandle(std::shared_ptr<Connection> c) : Handle(Kind::Cluster), connection(std::move(c)) {}
    std::shared_ptr<Connection> connection;
};

struct EnumHandle : Handle {
    EnumHandle() : Handle(Kind::Enum) {}
    ClusterReply items;  // names, types and errors
};

struct ResourceHandle : Handle {
    ResourceHandle(std::shared_ptr<Connection> c, std::u16string i)
        : Handle(Kind::Resource), connection(std::move(c)), id(std::move(i)) {}
    std::shared_ptr<Connection> connection;
    std::u16string id;
};

struct KeyHandle : Handle {
    KeyHandle(std::shared_ptr<Connection> c, std::u16string p)
        : Handle(Kind::Key), connection(std::move(c)), path(std::move(p)) {}
    std::shared_ptr<Connection> connection;
    std::u16string path;  // below the database's root
};

// The live handles of the process.
class Handles {
public:
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return live_.size();
    }

    template <class T>
    T* Add(std::shared_ptr<T> handle) {
        std::lock_guard<std::mutex> lock(mu_);
        T* raw = handle.get();
        live_[raw] = std::move(handle);
        return raw;
    }

    template <class T>
    std::shared_ptr<T> Find(const void* raw, Kind kind) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = live_.find(raw);
        if (it == live_.end() || it->second->kind != kind) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    bool Remove(const void* raw, Kind kind) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = live_.find(raw);
        if (it == live_.end() || it->second->kind != kind) return false;
        live_.erase(it);
        return true;
    }

private:
    std::mutex mu_;
    std::unordered_map<const void*, std::shared_ptr<Handle>> live_;
};

Handles& Live() {
    static auto* handles = new Handles;  // outlives the static destructors of callers
    return *handles;
}

// One question to the host's cluster: the reply's Win32 code, or
// RPC_S_SERVER_UNAVAILABLE when the HostSim process cannot be reached.
DWORD Ask(Connection& connection, const ClusterRequest& request, ClusterReply& reply) {
    if (connection.Cluster(request, reply) != 0) return static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE);
    return reply.error;
}

std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

bool SameAscii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Copies a name into a caller's buffer of `*chars` characters, as the cluster
// API does: ERROR_MORE_DATA with the length needed (without its NUL) when the
// buffer is missing or too small.
DWORD CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD chars) {
    if (!chars) return ERROR_INVALID_PARAMETER;
    const DWORD needed = static_cast<DWORD>(name.size());
    if (!buffer || *chars <= needed) {
        *chars = needed;
        return buffer ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    *chars = needed;
    return ERROR_SUCCESS;
}

// A key path below another, without separators at its ends.
std::u16string Join(const std::u16string& path, LPCWSTR subKey) {
    std::u16string sub = Text(subKey);
    while (!sub.empty() && sub.front() == u'\\') sub.erase(0, 1);
    while (!sub.empty() && sub.back() == u'\\') sub.pop_back();
    if (sub.empty()) return path;
    return path.empty() ? sub : path + u"\\" + sub;
}

template <class H>
H ToHandle(void* raw) {
    return reinterpret_cast<H>(raw);
}

}  // namespace

#define KORVO_CLUSAPI_EXPORT extern "C" __attribute__((visibility("default")))

// For tests: how many handles of the module are open in the process (a
// function of this module only, looked up by name).
KORVO_CLUSAPI_EXPORT DWORD KorvoClusApiOpenHandles() { return static_cast<DWORD>(Live().Count()); }

KORVO_CLUSAPI_EXPORT void KorvoModuleAttach(void (*setLastError)(DWORD), DWORD (*)()) { g_setLastError = setLastError; }

KORVO_CLUSAPI_EXPORT HCLUSTER OpenCluster(LPCWSTR clusterName) {
    std::shared_ptr<Connection> connection;
    if (Connection::OpenDefault(connection) != 0) {
        Fail(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
        return nullptr;
    }
    ClusterRequest q;
    q.op = ClusterOp::Open;
    ClusterReply r;
    if (DWORD e = Ask(*connection, q, r)) {
        Fail(e);
        return nullptr;
    }
    // Only this node's cluster is reached, by no name or by its own.
    if (clusterName && *clusterName && !SameAscii(clusterName, r.name)) {
        Fail(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
        return nullptr;
    }
    return ToHandle<HCLUSTER>(Live().Add(std::make_shared<ClusterHandle>(std::move(connection))));
}

KORVO_CLUSAPI_EXPORT BOOL CloseCluster(HCLUSTER cluster) {
    if (!Live().Remove(cluster, Kind::Cluster)) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

KORVO_CLUSAPI_EXPORT HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
    const auto c = Live().Find<ClusterHandle>(cluster, Kind::Cluster);
    if (!c) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ClusterRequest q;
    q.op = ClusterOp::Enumerate;
    q.number = type;
    auto e = std::make_shared<EnumHandle>();
    if (DWORD error = Ask(*c->connection, q, e->items)) {
        Fail(error);
        return nullptr;
    }
    return ToHandle<HCLUSENUM>(Live().Add(std::move(e)));
}

KORVO_CLUSAPI_EXPORT DWORD ClusterGetEnumCount(HCLUSENUM clusterEnum) {
    const auto e = Live().Find<EnumHandle>(clusterEnum, Kind::Enum);
    return e ? static_cast<DWORD>(e->items.names.size()) : 0;
}

KORVO_CLUSAPI_EXPORT DWORD ClusterEnum(HCLUSENUM clusterEnum, DWORD index, LPDWORD type, LPWSTR name,
                                       LPDWORD nameChars) {
    const auto e = Live().Find<EnumHandle>(clusterEnum, Kind::Enum);
    if (!e) return ERROR_INVALID_HANDLE;
    const ClusterReply& items = e->items;
    if (index >= items.names.size()) return ERROR_NO_MORE_ITEMS;
    if (items.errors[index]) return items.errors[index];
    if (type) *type = items.types[index];
    return CopyName(items.names[index], name, nameChars);
}

KORVO_CLUSAPI_EXPORT DWORD ClusterCloseEnum(HCLUSENUM clusterEnum) {
    return Live().Remove(clusterEnum, Kind::Enum) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

KORVO_CLUSAPI_EXPORT HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR resourceName) {
    const auto c = Live().Find<ClusterHandle>(cluster, Kind::Cluster);
    if (!c || !resourceName) {
        Fail(c ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ClusterRequest q;
    q.op = ClusterOp::OpenResource;
    q.name = resourceName;
    ClusterReply r;
    if (DWORD e = Ask(*c->connection, q, r)) {
        Fail(e);
        return nullptr;
    }
    return ToHandle<HRESOURCE>(Live().Add(std::make_shared<ResourceHandle>(c->connection, r.id)));
}

KORVO_CLUSAPI_EXPORT BOOL CloseClusterResource(HRESOURCE resource) {
    if (!Live().Remove(resource, Kind::Resource)) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

KORVO_CLUSAPI_EXPORT CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, LPWSTR nodeName,
                                                                    LPDWORD nodeNameChars, LPWSTR groupName,
                                                                    LPDWORD groupNameChars) {
    const auto h = Live().Find<ResourceHandle>(resource, Kind::Resource);
    if (!h) {
        Fail(ERROR_INVALID_HANDLE);
        return ClusterResourceStateUnknown;
    }
    ClusterRequest q;
    q.op = ClusterOp::ResourceState;
    q.name = h->id;
    ClusterReply r;
    DWORD e = Ask(*h->connection, q, r);
    if (!e && nodeName) e = CopyName(r.node, nodeName, nodeNameChars);
    if (!e && groupName) e = CopyName(r.group, groupName, groupNameChars);
    if (e) {
        Fail(e);
        return ClusterResourceStateUnknown;
    }
    return static_cast<CLUSTER_RESOURCE_STATE>(r.state);
}

// The resource answers the control; its output is copied when it fits.
KORVO_CLUSAPI_EXPORT DWORD ClusterResourceControl(HRESOURCE resource, HNODE, DWORD controlCode, LPVOID, DWORD,
                                                  LPVOID out, DWORD outSize, LPDWORD bytesReturned) {
    const auto h = Live().Find<ResourceHandle>(resource, Kind::Resource);
    if (!h) return ERROR_INVALID_HANDLE;
    ClusterRequest q;
    q.op = ClusterOp::ControlResource;
    q.name = h->id;
    q.number = controlCode;
    ClusterReply r;
    const DWORD e = Ask(*h->connection, q, r);
    if (e && e != ERROR_RESOURCE_PROPERTIES_STORED) return e;
    const DWORD size = static_cast<DWORD>(r.data.size());
    if (bytesReturned) *bytesReturned = size;
    if (size > outSize || (size && !out)) return ERROR_MORE_DATA;
    if (size) std::memcpy(out, r.data.data(), size);
    return e;
}

KORVO_CLUSAPI_EXPORT HKEY GetClusterKey(HCLUSTER cluster, REGSAM) {
    const auto c = Live().Find<ClusterHandle>(cluster, Kind::Cluster);
    if (!c) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return ToHandle<HKEY>(Live().Add(std::make_shared<KeyHandle>(c->connection, std::u16string())));
}

KORVO_CLUSAPI_EXPORT HKEY GetClusterResourceKey(HRESOURCE resource, REGSAM) {
    const auto h = Live().Find<ResourceHandle>(resource, Kind::Resource);
    if (!h) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ClusterRequest q;
    q.op = ClusterOp::OpenKey;
    q.path = u"Resources\\" + h->id;
    ClusterReply r;
    if (DWORD e = Ask(*h->connection, q, r)) {
        Fail(e);
        return nullptr;
    }
    return ToHandle<HKEY>(Live().Add(std::make_shared<KeyHandle>(h->connection, q.path)));
}

KORVO_CLUSAPI_EXPORT LONG ClusterRegOpenKey(HKEY key, LPCWSTR subKey, REGSAM, PHKEY result) {
    const auto k = Live().Find<KeyHandle>(key, Kind::Key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (!result) return ERROR_INVALID_PARAMETER;
    ClusterRequest q;
    q.op = ClusterOp::OpenKey;
    q.path = Join(k->path, subKey);
    ClusterReply r;
    if (DWORD e = Ask(*k->connection, q, r)) return static_cast<LONG>(e);
    *result = ToHandle<HKEY>(Live().Add(std::make_shared<KeyHandle>(k->connection, q.path)));
    return ERROR_SUCCESS;
}

KORVO_CLUSAPI_EXPORT LONG ClusterRegCloseKey(HKEY key) {
    return Live().Remove(key, Kind::Key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

#ifndef KORVO_CLUSAPI_WITHOUT_REG_QUERY_VALUE
// The value's bytes; ERROR_MORE_DATA with the size needed when they do not fit,
// the size alone for no buffer.
KORVO_CLUSAPI_EXPORT LONG ClusterRegQueryValue(HKEY key, LPCWSTR valueName, LPDWORD valueType, LPBYTE data,
                                               LPDWORD dataBytes) {
    const auto k = Live().Find<KeyHandle>(key, Kind::Key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (data && !dataBytes) return ERROR_INVALID_PARAMETER;
    ClusterRequest q;
    q.op = ClusterOp::QueryValue;
    q.path = k->path;
    q.value = Text(valueName);
    ClusterReply r;
    if (DWORD e = Ask(*k->connection, q, r)) return static_cast<LONG>(e);
    if (valueType) *valueType = r.type;
    const DWORD size = static_cast<DWORD>(r.data.size());
    if (!dataBytes) return ERROR_SUCCESS;
    if (!data) {
        *dataBytes = size;
        return ERROR_SUCCESS;
    }
    if (*dataBytes < size) {
        *dataBytes = size;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, r.data.data(), size);
    *dataBytes = size;
    return ERROR_SUCCESS;
}
#endif
