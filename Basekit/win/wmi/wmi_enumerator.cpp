/*
 * Reads a query's result forward through WMI and hands out each object wrapped as a
 * CManagmentObject with the enumerator's log section and flag. Next takes one object on the first
 * read and after that serves from batch_, refilling it once served_ has caught up with batchSize_.
 * Reads run under a call deadline, and so does the release in the destructor. NextOrThrow is Next
 * with the end of the result turned into an exception.
 */
#include "Basekit/win/wmi/wmi_enumerator.h"

#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/win/wmi/wmi_call_deadline.h"
#include "Basekit/win/wmi/wmi_wait.h"

namespace impl::wmi {

boost::shared_ptr<CEnumeratorObject> CEnumeratorObject::Create(ATL::CComPtr<IEnumWbemClassObject> enumerator,
                                                               logging::ILogSection& section, std::int32_t timeoutMs) {
    return boost::shared_ptr<CEnumeratorObject>(new CEnumeratorObject(std::move(enumerator), section, timeoutMs));
}

CEnumeratorObject::~CEnumeratorObject() {
    if (!enumerator_) return;
    try {
        CWmiCallDeadline deadline("the release of the query's results", WaitLimitMs(timeoutMs_),
                                  CWmiCallDeadline::SEvenWhenStopped{});
        // Released here by hand, because the member's own destructor would run only after the
        // deadline has gone out of scope.
        enumerator_.Release();
        const std::string ended = deadline.EndText();
        if (!ended.empty()) section_->warning(ended + " The results are left to WMI.");
    } catch (const std::exception&) {
        // Without a deadline (no memory for it), the release below is a plain one.
    }
    // CComPtr::Release nulls the pointer, so this does nothing if the release above was reached.
    enumerator_.Release();
}

boost::shared_ptr<CManagmentObject> CEnumeratorObject::Wrap(ATL::CComPtr<IWbemClassObject> object) const {
    auto wrapped = CManagmentObject::Create(std::move(object), *section_);
    wrapped->SetLogFlag(logFlag_);
    return wrapped;
}

boost::shared_ptr<CManagmentObject> CEnumeratorObject::Next() {
    try {
        if (firstCall_) {
            ATL::CComPtr<IWbemClassObject> object = WithCallDeadline(
                "a read of the query's results", ReadLimitMs(timeoutMs_),
                [&] { return WbemNextObject(enumerator_, timeoutMs_); });
            firstCall_ = false;  // a failed read leaves it set
            if (!object) return {};
            return Wrap(std::move(object));
        }
        // Equal counts mean the batch is used up, which also holds at the start, when both are 0.
        if (served_ == batchSize_) {
            batch_.reset(new wbem_object_list_t);
            served_ = 0;
            try {
                batchSize_ = WithCallDeadline("a read of the query's results", ReadLimitMs(timeoutMs_),
                                              [&] { return WbemNextObjects(enumerator_, timeoutMs_, *batch_); });
            } catch (...) {
                // Objects that came with a failed read are served by the next calls.
                batchSize_ = static_cast<std::uint32_t>(batch_->size());
                // If 3 objects came with the failure, batchSize_ is 3 and served_ is 0: three
                // calls serve them and the fourth reads again. With none, the very next call
                // reads.
                throw;
            }
            if (batchSize_ == 0) return {};
        }
        ATL::CComPtr<IWbemClassObject> object = std::move(batch_->front());
        batch_->pop_front();
        ++served_;
        return Wrap(std::move(object));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("[WMI] Failed get next object in collection.", e);
    }
}

boost::shared_ptr<CManagmentObject> CEnumeratorObject::NextOrThrow() {
    auto object = Next();
    if (!object) throw exc::runtime_exc_t("[WMI] Empty result.");
    return object;
}

}  // namespace impl::wmi
