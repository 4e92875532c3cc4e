#pragma once
// A job's completion test that watches a virtual machine disappear: the
// removal of a machine counts as done once no Msvm_ComputerSystem has its id,
// whatever its job still reports.
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_invoker.h"
#include "KorvoHvWmiProxy/wmi/wmi_helper.h"

namespace wmiproxy {

class CWmiIsVmRemoved : public IWmiJobCheckAction {
public:
    // The connection of the machine's namespace ("root\virtualization\v2");
    // a null one fails with "Incorrect parameter <ptrWmiInvoker: {null}>.".
    static std::shared_ptr<CWmiIsVmRemoved> Create(const boost::shared_ptr<impl::wmi::CWmiInvoker>& invoker,
                                                   const std::u16string& vmId);

    // True when the machine's query finds nothing.
    bool JobFinished() override;

    // The query for the machine, the id in it as one single-quoted literal.
    static std::u16string Query(const std::u16string& vmId);

private:
    CWmiIsVmRemoved(boost::shared_ptr<impl::wmi::CWmiInvoker> invoker, std::u16string vmId)
        : invoker_(std::move(invoker)), vmId_(std::move(vmId)) {}

    boost::shared_ptr<impl::wmi::CWmiInvoker> invoker_;
    std::u16string vmId_;
};

}  // namespace wmiproxy
