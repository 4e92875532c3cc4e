#include "Basekit/win/process/cluster_control.h"

#include <atomic>
#include <exception>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/process/clusapi_loader.h"

namespace win::cluster {
namespace {

constexpr DWORD kFirstOutputSize = 256;

std::atomic<PCLUSAPI_CLUSTER_RESOURCE_CONTROL> g_control{nullptr};

// The cluster API with ClusterResourceControl, bound on first use.
PCLUSAPI_CLUSTER_RESOURCE_CONTROL ResourceControl() {
    LoadClusApi();
    if (auto control = g_control.load(std::memory_order_acquire)) return control;
    auto control = reinterpret_cast<PCLUSAPI_CLUSTER_RESOURCE_CONTROL>(
        reinterpret_cast<void*>(GetProcAddress(ClusApi().module, "ClusterResourceControl")));
    if (!control)
        throw exc::win_sys_exc_t("Failed to load method 'ClusterResourceControl' from clusapi.dll", GetLastError());
    g_control.store(control, std::memory_order_release);
    return control;
}

// A resource handle closed when the scope ends.
struct SScopedResource {
    HRESOURCE handle = nullptr;
    SScopedResource() = default;
    SScopedResource(const SScopedResource&) = delete;
    SScopedResource& operator=(const SScopedResource&) = delete;
    ~SScopedResource() { CloseResource(handle); }
};

}  // namespace

PCLUSAPI_CLUSTER_RESOURCE_CONTROL ResolvedResourceControl() noexcept { return g_control.load(); }

win_cluster_t::win_cluster_t() {
    LoadClusApi();
    handle_ = ClusApi().OpenCluster(nullptr);
    if (!handle_) throw exc::win_sys_exc_t("Failed to open cluster [%1]", std::string(), GetLastError());
}

win_cluster_t::~win_cluster_t() {
    if (handle_) ClusApi().CloseCluster(handle_);
    handle_ = nullptr;
}

void OpenResource(const win_cluster_t& cluster, const std::u16string& name, HRESOURCE& resource) {
    CloseResource(resource);
    LoadClusApi();
    resource = ClusApi().OpenClusterResource(cluster.handle(), name.c_str());
    if (!resource)
        throw exc::win_sys_exc_t("Failed to open cluster resource [%1]", util::WideToAnsi(name), GetLastError());
}

void CloseResource(HRESOURCE& resource) noexcept {
    if (resource) DynCloseClusterResource(resource);
    resource = nullptr;
}

std::vector<BYTE> ControlResource(HRESOURCE resource, DWORD code) {
    const auto control = ResourceControl();
    DWORD size = kFirstOutputSize;
    for (;;) {
        std::vector<BYTE> output(size, 0);
        const DWORD asked = size;
        const DWORD result = control(resource, nullptr, code, nullptr, 0, output.data(), asked, &size);
        if (result == ERROR_SUCCESS || result == ERROR_RESOURCE_PROPERTIES_STORED) return output;
        // A size that is no larger than the one asked with would ask again for ever.
        if (result != ERROR_MORE_DATA || size <= asked)
            throw exc::win_sys_exc_t("Failed to control cluster resource", result);
    }
}

std::u16string GetResourceId(const std::u16string& name) {
    auto& log = logging::hvl_section();
    log.info("");
    try {
        logging::trace_t trace(log, "Getting cluster resource id by resource name ('" + util::WideToAnsi(name) + "')");
        const auto cluster = boost::make_shared<win_cluster_t>();
        SScopedResource resource;
        OpenResource(*cluster, name, resource.handle);
        const std::vector<BYTE> output = ControlResource(resource.handle, CLUSCTL_RESOURCE_GET_ID);
        std::u16string id;
        for (std::size_t i = 0; i + 1 < output.size(); i += 2) {
            const auto c = static_cast<char16_t>(output[i] | (output[i + 1] << 8));
            if (c == 0) break;
            id.push_back(c);
        }
        trace.close();
        return id;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to obtain cluster resource ID by name (%1).", util::WideToUtf8NoThrow(name), e);
    }
}

void RefreshVmConfiguration(const std::u16string& name) {
    auto& log = logging::hvl_section();
    log.info("");
    try {
        logging::trace_t trace(log, "Refreshing VM configuration. ResName: [" + util::WideToAnsi(name) + "]");
        const auto cluster = boost::make_shared<win_cluster_t>();
        SScopedResource resource;
        OpenResource(*cluster, name, resource.handle);
        ControlResource(resource.handle, kControlRefreshVmConfiguration);
        trace.ok("VM cluster configuration was successfully refreshed.");
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to reload configuration of the VM cluster resource (%1).",
                                util::WideToUtf8NoThrow(name), e);
    }
}

}  // namespace win::cluster
