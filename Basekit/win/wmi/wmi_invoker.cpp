#include "Basekit/win/wmi/wmi_invoker.h"

#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_com.h"

namespace impl::wmi {

boost::shared_ptr<CWmiInvoker> CWmiInvoker::Connect(const std::u16string& nameSpace, logging::ILogSection& section) {
    const std::string name = util::WideToUtf8(nameSpace);
    logging::trace_t trace(section, util::FormatKeepError("Connecting to Wmi namespace '%1'.", name));
    try {
        ATL::CComPtr<IWbemLocator> locator = CreateWbemLocator();
        ATL::CComPtr<IWbemServices> services = ConnectWbemServer(locator, nameSpace);
        boost::shared_ptr<CWmiInvoker> invoker(new CWmiInvoker(locator, services, section));
        trace.close();
        return invoker;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to create connection to wmi namespace '%1'.", name, e);
    }
}

CWmiInvoker::CWmiInvoker(ATL::CComPtr<IWbemLocator> locator, ATL::CComPtr<IWbemServices> services,
                         logging::ILogSection& section)
    : locator_(std::move(locator)), services_(std::move(services)), section_(&section) {}

boost::shared_ptr<CEnumeratorObject> CWmiInvoker::ExecQuery(const std::u16string& query) {
    const std::string text = util::WideToUtf8(query);
    logging::trace_t trace(*section_, util::FormatKeepError("Executing wmi query '%1'.", text), !logFlag_);
    try {
        auto enumerator = CEnumeratorObject::Create(WbemExecQuery(services_, query), *section_, timeoutMs_);
        enumerator->SetLogFlag(logFlag_);
        trace.close();
        return enumerator;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to execute wmi query '%1'.", text, e);
    }
}

boost::shared_ptr<CManagmentObject> CWmiInvoker::GetObject(const std::u16string& path) {
    const std::string text = util::WideToUtf8(path);
    logging::trace_t trace(*section_, util::FormatKeepError("Getting wmi object by path '%1'.", text), !logFlag_);
    try {
        auto object = CManagmentObject::Create(WbemGetObject(services_, path), *section_);
        object->SetLogFlag(logFlag_);
        trace.close();
        return object;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get wmi object by path: '%1'.", text, e);
    }
}

boost::shared_ptr<CManagmentObject> CWmiInvoker::ExecMethod(const boost::shared_ptr<CManagmentObject>& object,
                                                            const std::u16string& method,
                                                            const boost::shared_ptr<CManagmentObject>& inParams) {
    const std::string text = util::WideToUtf8(method);
    logging::trace_t trace(*section_, util::FormatKeepError("Executing Wmi method '%1'.", text), !logFlag_);
    try {
        const std::u16string relPath = object->GetString(u"__RELPATH");
        ATL::CComPtr<IWbemClassObject> in = inParams ? inParams->Object() : ATL::CComPtr<IWbemClassObject>();
        auto out = CManagmentObject::Create(WbemExecMethod(services_, relPath, method, in), *section_);
        out->SetLogFlag(logFlag_);
        trace.close();
        return out;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to execute wmi method '%1'.", text, e);
    }
}

}  // namespace impl::wmi
