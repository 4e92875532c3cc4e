#pragma once
// A connection to one WMI namespace of the local machine: queries, objects by
// path and method calls, each announced by a scope trace on the connection's
// log section.
#include <atlbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/win/wmi/wmi_enumerator.h"
#include "Basekit/win/wmi/wmi_object.h"

namespace impl::wmi {

class CWmiInvoker {
public:
    // Connects to the namespace (the service passes its "hvl" section). The
    // section must outlive the invoker and what it makes.
    static boost::shared_ptr<CWmiInvoker> Connect(const std::u16string& nameSpace, logging::ILogSection& section);

    // Takes references to both interfaces; log flag true, time-out 0.
    CWmiInvoker(ATL::CComPtr<IWbemLocator> locator, ATL::CComPtr<IWbemServices> services,
                logging::ILogSection& section);

    boost::shared_ptr<CEnumeratorObject> ExecQuery(const std::u16string& query);
    // An instance by path, or a class object by class name.
    boost::shared_ptr<CManagmentObject> GetObject(const std::u16string& path);
    // Runs the method on the object (by its relative path) with the
    // in-parameters (null or object-less for none); the out-parameters, whose
    // object is null when the method has none.
    boost::shared_ptr<CManagmentObject> ExecMethod(const boost::shared_ptr<CManagmentObject>& object,
                                                   const std::u16string& method,
                                                   const boost::shared_ptr<CManagmentObject>& inParams);

    // Fetches the object again through a query on its key: GetObject of the
    // path, then "SELECT * FROM <class> WHERE <key>='<value>'" built from its
    // relative path. The value keeps the path's escaping, so backslashes stay
    // doubled, and a single quote in it is escaped as well. Objects of classes
    // with more than one key, or with a key that is not text, are refused. No
    // result fails with "[WMI] Empty result.".
    boost::shared_ptr<CManagmentObject> SelectObjectByPath(const std::u16string& path);
    // Stores the changed instance (update only; an instance that does not
    // exist fails with WMI's code and "Failed to put instance.").
    void PutInstance(const boost::shared_ptr<CManagmentObject>& object);
    // "associators of {<relpath>}", the same "where resultClass = <class>",
    // and "REFERENCES OF {<relpath>} where resultClass = <class>".
    boost::shared_ptr<CEnumeratorObject> GetAssociators(const boost::shared_ptr<CManagmentObject>& object);
    boost::shared_ptr<CEnumeratorObject> GetAssociatorsByClass(const boost::shared_ptr<CManagmentObject>& object,
                                                               const std::u16string& resultClass);
    boost::shared_ptr<CEnumeratorObject> GetReferencesByClass(const boost::shared_ptr<CManagmentObject>& object,
                                                              const std::u16string& resultClass);
    // A Hyper-V instance id ("Microsoft:" and the identifier, which may go on
    // with further parts) without its prefix: "Invalid instanceId" without the
    // prefix, "Invalid instanceId. ID is too short." when fewer than 36
    // characters follow it.
    std::u16string InstanceIdToGuid(const std::u16string& instanceId);

    const ATL::CComPtr<IWbemLocator>& Locator() const { return locator_; }
    const ATL::CComPtr<IWbemServices>& Services() const { return services_; }
    logging::ILogSection& LogSection() const { return *section_; }
    // When false, the scope traces of the operations are quiet; handed on to
    // every enumerator and object made here.
    bool LogFlag() const { return logFlag_; }
    void SetLogFlag(bool flag) { logFlag_ = flag; }
    // Milliseconds per enumerator read, handed to every enumerator made here;
    // 0 or less waits without limit.
    std::int32_t TimeOut() const { return timeoutMs_; }
    void SetTimeOut(std::int32_t timeoutMs) { timeoutMs_ = timeoutMs; }

private:
    // Released in reverse: the section, the services, the locator.
    ATL::CComPtr<IWbemLocator> locator_;
    ATL::CComPtr<IWbemServices> services_;
    logging::ILogSection* section_;
    bool logFlag_ = true;
    std::int32_t timeoutMs_ = 0;
};

using wmi_invoker_ptr = boost::shared_ptr<CWmiInvoker>;

}  // namespace impl::wmi
