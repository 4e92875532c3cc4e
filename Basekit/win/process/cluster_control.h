#pragma once
// Control of a resource of the local failover cluster: its identifier, and
// the reload of a virtual machine resource's configuration. The cluster API
// is bound on the first call (clusapi_loader.h), so a host without the
// cluster library fails that call with the loader's text.
//
//   const std::u16string id = win::cluster::GetResourceId(u"Virtual Machine Alpha");
//   win::cluster::RefreshVmConfiguration(u"Virtual Machine Alpha");
//
// Every road closes the handles it opened: the resource, then the cluster.
#include <windows.h>
#include <clusapi.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace win::cluster {

// The control code by which a virtual machine resource reloads the
// configuration of its machine (a code of the resource's own type: resource
// object, modify and user bits, operation 4).
constexpr DWORD kControlRefreshVmConfiguration = 0x01600004;

// One handle of the local cluster, open for the object's life.
class win_cluster_t {
public:
    // Throws exc::win_sys_exc_t "Failed to open cluster []" with the error.
    win_cluster_t();
    ~win_cluster_t();
    win_cluster_t(const win_cluster_t&) = delete;
    win_cluster_t& operator=(const win_cluster_t&) = delete;

    HCLUSTER handle() const { return handle_; }

private:
    HCLUSTER handle_ = nullptr;
};

// Closes a resource the caller holds, if any, then opens the one of that name:
// exc::win_sys_exc_t "Failed to open cluster resource [<name>]" with the error.
void OpenResource(const win_cluster_t& cluster, const std::u16string& name, HRESOURCE& resource);
// CloseClusterResource when the handle is set; the handle is then cleared.
void CloseResource(HRESOURCE& resource) noexcept;
// The output of a control code, asked with 256 bytes first and again with the
// size the resource reports as needed. ERROR_SUCCESS and
// ERROR_RESOURCE_PROPERTIES_STORED are success; anything else throws
// exc::win_sys_exc_t "Failed to control cluster resource" with the code.
std::vector<BYTE> ControlResource(HRESOURCE resource, DWORD code);

// The identifier of the named resource (CLUSCTL_RESOURCE_GET_ID): the wide text
// at the start of the output, up to its NUL. Failures gain the trace entry
// "Failed to obtain cluster resource ID by name (<name>).".
std::u16string GetResourceId(const std::u16string& name);
// Makes the named virtual machine resource reload its configuration.
// Failures gain the trace entry "Failed to reload configuration of the VM
// cluster resource (<name>).".
void RefreshVmConfiguration(const std::u16string& name);

// Test seam: the cluster module's ClusterResourceControl, once resolved (null
// until the first control).
PCLUSAPI_CLUSTER_RESOURCE_CONTROL ResolvedResourceControl() noexcept;

}  // namespace win::cluster
