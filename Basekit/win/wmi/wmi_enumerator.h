#pragma once
// The result of a WQL query, read forward one object at a time: the first
// object is fetched alone, the rest in batches of 25, each WMI read bounded by
// the enumerator's time-out.
#include <atlbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/win/wmi/wmi_com.h"
#include "Basekit/win/wmi/wmi_object.h"

namespace impl::wmi {

class CEnumeratorObject {
public:
    // First-call flag set, counts 0, log flag true. A time-out of 0 or less
    // waits without limit for WMI's reads; a host that does not answer at all
    // fails a read at the time-out and a margin, or at the default limit
    // (ReadLimitMs), with RPC_E_CALL_CANCELED. The log section must outlive the enumerator.
    static boost::shared_ptr<CEnumeratorObject> Create(ATL::CComPtr<IEnumWbemClassObject> enumerator,
                                                       logging::ILogSection& section, std::int32_t timeoutMs);
    // Releasing the results closes them in WMI: a call under the time-out (or
    // the default limit) and the stop of the WMI work, as the others. One that
    // outlasts it is given up with a warning; WMI frees what it held.
    ~CEnumeratorObject();
    CEnumeratorObject(const CEnumeratorObject&) = delete;
    CEnumeratorObject& operator=(const CEnumeratorObject&) = delete;

    // The next object, or an empty pointer at the end of the result (and on
    // every call after it, each of which asks WMI again). A failed read (an
    // expired time-out: exc::com_exc_t WBEM_S_TIMEDOUT) leaves the enumerator
    // where it was: objects returned before stay valid, and objects that came
    // with the failed read are returned by the following calls.
    boost::shared_ptr<CManagmentObject> Next();
    // Next; the end of the result fails with "[WMI] Empty result.".
    boost::shared_ptr<CManagmentObject> NextOrThrow();

    const ATL::CComPtr<IEnumWbemClassObject>& Enumerator() const { return enumerator_; }
    logging::ILogSection& LogSection() const { return *section_; }
    std::int32_t TimeOut() const { return timeoutMs_; }
    bool LogFlag() const { return logFlag_; }
    void SetLogFlag(bool flag) { logFlag_ = flag; }

private:
    CEnumeratorObject(ATL::CComPtr<IEnumWbemClassObject> enumerator, logging::ILogSection& section,
                      std::int32_t timeoutMs)
        : enumerator_(std::move(enumerator)), timeoutMs_(timeoutMs), section_(&section) {}

    boost::shared_ptr<CManagmentObject> Wrap(ATL::CComPtr<IWbemClassObject> object) const;

    ATL::CComPtr<IEnumWbemClassObject> enumerator_;
    std::uint32_t served_ = 0;     // objects handed out from the current batch
    std::uint32_t batchSize_ = 0;  // objects in the current batch
    bool firstCall_ = true;
    std::int32_t timeoutMs_;
    logging::ILogSection* section_;
    bool logFlag_ = true;
    wbem_object_list_ptr batch_;
};

using enumerator_object_ptr = boost::shared_ptr<CEnumeratorObject>;

}  // namespace impl::wmi
