#include "KorvoHvWmiProxy/wmi/wmi_is_vm_removed.h"

#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace wmiproxy {

std::shared_ptr<CWmiIsVmRemoved> CWmiIsVmRemoved::Create(const boost::shared_ptr<impl::wmi::CWmiInvoker>& invoker,
                                                         const std::u16string& vmId) {
    try {
        if (!invoker) TARN_THROW("Incorrect parameter <ptrWmiInvoker: {null}>.");
        return std::shared_ptr<CWmiIsVmRemoved>(new CWmiIsVmRemoved(invoker, vmId));
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CWmiIsVmRemoved::JobFinished() {
    try {
        return !invoker_->ExecQuery(Query(vmId_))->Next();
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string CWmiIsVmRemoved::Query(const std::u16string& vmId) {
    try {
        return u"SELECT * FROM Msvm_ComputerSystem WHERE Name = '" + methods::EscapeWqlSingleQuoted(vmId) + u"'";
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
