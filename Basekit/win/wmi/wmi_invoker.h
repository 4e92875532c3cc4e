#pragma once
// A connection to one WMI namespace of the local machine: queries, objects by
// path and method calls, each announced by a scope trace on the connection's
// log section. A connection made with Connect can be told to connect again
// when WMI went away (SetReconnectOnLoss): a call that fails with a status of
// IsConnectionLost is then made once more on a new connection.
#include <atlbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/win/wmi/wmi_enumerator.h"
#include "Basekit/win/wmi/wmi_object.h"

namespace impl::wmi {

class CWmiInvoker {
public:
    // Connects to the namespace (the service passes its "hvl" section). The
    // section must outlive the invoker and what it makes. timeoutMs: the
    // invoker's time-out (SetTimeOut), which also bounds the connection.
    static boost::shared_ptr<CWmiInvoker> Connect(const std::u16string& nameSpace, logging::ILogSection& section,
                                                  std::int32_t timeoutMs = 0);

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

    // The interfaces of the current connection (new ones after a reconnection).
    ATL::CComPtr<IWbemLocator> Locator() const;
    ATL::CComPtr<IWbemServices> Services() const;
    // The namespace given to Connect; empty for an invoker made from interfaces.
    const std::u16string& NameSpace() const { return nameSpace_; }

    // When true, ExecQuery, GetObject, ExecMethod and PutInstance (and what is
    // built on them) whose WMI call fails with a connection-lost status
    // connect to the namespace again and make the call once more on the new
    // connection, logging a warning first; a second failure, or a failed
    // reconnection, is the call's failure. Reads of an enumerator are not
    // repeated: their results came from the old connection. Off by default,
    // and without effect on an invoker that has no namespace.
    bool ReconnectOnLoss() const { return reconnectOnLoss_; }
    void SetReconnectOnLoss(bool on) { reconnectOnLoss_ = on; }
    // Connects to the namespace again now and uses the new connection from
    // here on; a failure leaves the current one.
    void Reconnect();
    logging::ILogSection& LogSection() const { return *section_; }
    // When false, the scope traces of the operations are quiet; handed on to
    // every enumerator and object made here.
    bool LogFlag() const { return logFlag_; }
    void SetLogFlag(bool flag) { logFlag_ = flag; }
    // Milliseconds per enumerator read, handed to every enumerator made here;
    // 0 or less waits without limit. Each WMI call made here (a query, an
    // object, a method, a store, a connection again) ends by it too, or by the
    // default limit when it is 0 or less (WaitLimitMs, wmi_call_deadline.h):
    // it fails with RPC_E_CALL_CANCELED and a text naming the call.
    std::int32_t TimeOut() const { return timeoutMs_; }
    void SetTimeOut(std::int32_t timeoutMs) { timeoutMs_ = timeoutMs; }

private:
    // The call on the current services, once more on a new connection when
    // it failed because the connection is gone (see SetReconnectOnLoss).
    template <class F>
    auto WithReconnect(const std::string& what, F&& call) -> decltype(call(ATL::CComPtr<IWbemServices>()));

    // Released in reverse: the section, the services, the locator.
    mutable std::mutex lock_;  // guards locator_ and services_ against a reconnection
    ATL::CComPtr<IWbemLocator> locator_;
    ATL::CComPtr<IWbemServices> services_;
    logging::ILogSection* section_;
    std::u16string nameSpace_;
    bool logFlag_ = true;
    bool reconnectOnLoss_ = false;
    std::int32_t timeoutMs_ = 0;
};

using wmi_invoker_ptr = boost::shared_ptr<CWmiInvoker>;

}  // namespace impl::wmi
