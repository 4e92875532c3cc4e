#pragma once
// Inside the reference point and collection commands: the namespace of a
// command (host or cluster) and the call of a service's method.
#include <memory>
#include <string>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/Server/server_context.h"

namespace wmiproxy::methods::methods2015 {

struct SScope {
    impl::wmi::wmi_invoker_ptr wmi;
    std::string word;  // "host" or "cluster"
};

// "root\hypervcluster\v2" for the cluster, else "root\virtualization\v2".
inline SScope Open(const std::shared_ptr<CWmiProxyServerContext>& context, bool cluster) {
    if (cluster) return {context->GetWmiHyperVClusterV2(), "cluster"};
    return {context->GetWmiVirtualizationV2(), "host"};
}

// A method of a service: its in-parameters from the service's class object,
// filled by fill, run on the first instance of the class ("[WMI] Empty
// result." without one, looked up before the filling when instanceFirst), its
// outcome checked and its job waited for. The out-parameters.
template <class Fill>
impl::wmi::managment_object_ptr CallService(const impl::wmi::wmi_invoker_ptr& wmi,
                                            const impl::wmi::managment_object_ptr& serviceClass,
                                            const std::u16string& className, const std::u16string& method, Fill&& fill,
                                            bool instanceFirst = false) {
    auto instance = [&] { return wmi->ExecQuery(u"SELECT * FROM " + className)->NextOrThrow(); };
    impl::wmi::managment_object_ptr service = instanceFirst ? instance() : nullptr;
    impl::wmi::managment_object_ptr in = serviceClass->GetMethodInParameters(method);
    fill(*in);
    if (!service) service = instance();
    impl::wmi::managment_object_ptr out = wmi->ExecMethod(service, method, in);
    impl::wmi::CheckReturnValue(wmi, out, method);
    return out;
}

}  // namespace wmiproxy::methods::methods2015
