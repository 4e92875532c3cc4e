#pragma once
// The WMI context of one command processor: a connection per namespace,
// opened when a handler first asks for it and kept for the processor's life,
// all running with the WMI time-out of the current command.
//
//   void Handler(const wrap::CInvokeInputArgs& in, wrap::CInvokeOutputArgsBuilder& out,
//                std::shared_ptr<wmiproxy::CWmiProxyServerContext> context) {
//       auto v2 = context->GetWmiVirtualizationV2();   // opened once per processor
//       auto systems = v2->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem");
//   }
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/synch/locks.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "KorvoHvWmiProxy/Server/command_sources.h"

namespace wmiproxy {

// The namespaces, in the order their locks are taken.
enum class EWmiNamespace : std::size_t {
    Virtualization,    // "root\virtualization" (the legacy namespace)
    VirtualizationV2,  // "root\virtualization\v2"
    CimV2,             // "root\cimv2"
    MsCluster,         // "root\mscluster"
    HyperVClusterV2,   // "root\hypervcluster\v2"
    Storage,           // "Root\Microsoft\Windows\Storage"
    Smb,               // "Root\Microsoft\Windows\smb"
};
inline constexpr std::size_t kWmiNamespaceCount = 7;

// The namespace's path as it is connected.
const char16_t* WmiNamespacePath(EWmiNamespace nameSpace);

class CWmiProxyServerContext {
public:
    // Nothing opened, no time-out set (-1); the commands take what is not
    // WMI from the sources (none: every source empty).
    explicit CWmiProxyServerContext(std::shared_ptr<const SCommandSources> sources = nullptr);
    CWmiProxyServerContext(const CWmiProxyServerContext&) = delete;
    CWmiProxyServerContext& operator=(const CWmiProxyServerContext&) = delete;

    // The namespace's connection, opened on first use with the time-out set
    // so far. A failed connect leaves the namespace unopened and the next
    // call tries again. A call on it that finds the connection gone (WMI
    // restarted) connects again and is made once more (SetReconnectOnLoss).
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetConnection(EWmiNamespace nameSpace);
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetWmiVirtualization();
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetWmiVirtualizationV2();
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetWmiCimV2();
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetWmiMsCluster();
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetWmiHyperVClusterV2();
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetWmiStorage();
    boost::shared_ptr<impl::wmi::CWmiInvoker> GetWmiSmb();

    // Records the time-out (negative: -1, no limit) and gives it to every open
    // connection. Logs "[WmiProxy] Wmi timeout has been set to <n> ms" (or
    // "... to INFINITE") on "hwp" unless the same value was set before; the
    // value is compared as given, so -5 is logged every time and -1 once.
    void SetWmiTimeout(std::int32_t milliseconds);

    // The process's builders and cached machine list.
    const SCommandSources& Sources() const noexcept;

private:
    std::array<std::shared_ptr<synch::CCriticalSection>, kWmiNamespaceCount> locks_;
    std::array<boost::shared_ptr<impl::wmi::CWmiInvoker>, kWmiNamespaceCount> connections_;
    std::shared_ptr<const SCommandSources> sources_;
    std::int32_t timeoutMs_ = -1;
    bool timeoutSet_ = false;
};

}  // namespace wmiproxy
