#include "KorvoHvWmiProxy/Server/server_context.h"

#include "Basekit/runtime/numbers.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"

namespace wmiproxy {

namespace {

constexpr const char16_t* kNamespacePaths[kWmiNamespaceCount] = {
    u"root\\virtualization",
    u"root\\virtualization\\v2",
    u"root\\cimv2",
    u"root\\mscluster",
    u"root\\hypervcluster\\v2",
    u"Root\\Microsoft\\Windows\\Storage",
    u"Root\\Microsoft\\Windows\\smb",
};

std::size_t Index(EWmiNamespace nameSpace) { return static_cast<std::size_t>(nameSpace); }

}  // namespace

const char16_t* WmiNamespacePath(EWmiNamespace nameSpace) { return kNamespacePaths[Index(nameSpace)]; }

CWmiProxyServerContext::CWmiProxyServerContext(std::shared_ptr<const SCommandSources> sources)
    : sources_(std::move(sources)) {
    for (auto& lock : locks_) lock = synch::CCriticalSection::Create();
}

const SCommandSources& CWmiProxyServerContext::Sources() const noexcept {
    static const SCommandSources kNone;
    return sources_ ? *sources_ : kNone;
}

boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetConnection(EWmiNamespace nameSpace) {
    const std::size_t i = Index(nameSpace);
    synch::CScopedLock guard(locks_[i]);
    if (!connections_[i]) {
        // The connection is bounded by the command's time-out as its calls are.
        auto connection = impl::wmi::CWmiInvoker::Connect(kNamespacePaths[i], hwp_section(),
                                                          timeoutSet_ ? timeoutMs_ : 0);
        // WMI restarts under a long-lived processor: a call that finds the
        // connection gone connects again and is made once more.
        connection->SetReconnectOnLoss(true);
        if (timeoutSet_) connection->SetTimeOut(timeoutMs_);
        connections_[i] = connection;
    }
    return connections_[i];
}

boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetWmiVirtualization() {
    return GetConnection(EWmiNamespace::Virtualization);
}
boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetWmiVirtualizationV2() {
    return GetConnection(EWmiNamespace::VirtualizationV2);
}
boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetWmiCimV2() {
    return GetConnection(EWmiNamespace::CimV2);
}
boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetWmiMsCluster() {
    return GetConnection(EWmiNamespace::MsCluster);
}
boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetWmiHyperVClusterV2() {
    return GetConnection(EWmiNamespace::HyperVClusterV2);
}
boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetWmiStorage() {
    return GetConnection(EWmiNamespace::Storage);
}
boost::shared_ptr<impl::wmi::CWmiInvoker> CWmiProxyServerContext::GetWmiSmb() {
    return GetConnection(EWmiNamespace::Smb);
}

void CWmiProxyServerContext::SetWmiTimeout(std::int32_t milliseconds) {
    {
        synch::CScopedLock guard(locks_[0]);
        if (timeoutSet_ && milliseconds == timeoutMs_) return;
    }
    const std::int32_t value = milliseconds < 0 ? -1 : milliseconds;
    if (value < 0)
        hwp_section().info("[WmiProxy] Wmi timeout has been set to INFINITE");
    else
        hwp_section().info("[WmiProxy] Wmi timeout has been set to " + util::ToString(value) + " ms");
    // Every lock in namespace order; the getters hold only their own.
    for (auto& lock : locks_) lock->Lock();
    for (auto& connection : connections_)
        if (connection) connection->SetTimeOut(value);
    timeoutMs_ = value;
    timeoutSet_ = true;
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) (*it)->Unlock();
}

}  // namespace wmiproxy
