#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/wmi_event_sink.h"

#include <atlbase.h>

#include "Basekit/runtime/number_hex.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

HRESULT CWmiEventSink::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWbemObjectSink) {
        *object = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CWmiEventSink::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CWmiEventSink::Release() {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CWmiEventSink::Indicate(LONG objectCount, IWbemClassObject** objects) {
    if (objectCount > 0 && !objects) {
        hwp_section().error("[WMIEvent] A batch of " + std::to_string(objectCount) +
                            " events came without its objects");
        return WBEM_E_INVALID_PARAMETER;
    }
    std::vector<SWmiEventData> batch;
    batch.reserve(objectCount > 0 ? static_cast<std::size_t>(objectCount) : 0);
    for (LONG i = 0; i < objectCount; ++i) {
        try {
            batch.push_back(Queue(objects[i]));
        } catch (const std::exception& e) {
            hwp_section().error("[WMIEvent] Event skipped.", e);
        } catch (...) {
            hwp_section().error("[WMIEvent] Event skipped: unknown exception.");
        }
    }
    try {
        queue_->PushAll(batch);
    } catch (const std::exception& e) {
        hwp_section().error("[WMIEvent] Batch of events lost.", e);
        return WBEM_S_NO_ERROR;
    }
    for (const SWmiEventData& event : batch)
        hwp_section().info("[WMIEvent] Event registered: '" + EventTypeToStr(event.type) + "'");
    return WBEM_S_NO_ERROR;
}

HRESULT CWmiEventSink::SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) {
    try {
        LogStatus(flags, result);
    } catch (const std::exception& e) {
        hwp_section().error(e);
    } catch (...) {
        hwp_section().error("[WMIEvent] Status not logged: unknown exception.");
    }
    if (flags == WBEM_STATUS_COMPLETE && onEnd_) {
        try {
            onEnd_(result);
        } catch (const std::exception& e) {
            hwp_section().error(e);
        } catch (...) {
            hwp_section().error("[WMIEvent] The end of the call was not handed on: unknown exception.");
        }
    }
    return WBEM_S_NO_ERROR;
}

SWmiEventData CWmiEventSink::Queue(IWbemClassObject* object) {
    try {
        const impl::wmi::managment_object_ptr event = impl::wmi::CManagmentObject::Create(
            ATL::CComPtr<IWbemClassObject>(object), hwp_section());
        return SWmiEventData(GetEventType(event->GetString(u"__CLASS")), event);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiEventSink::LogStatus(LONG flags, HRESULT result) {
    try {
        if (flags == WBEM_STATUS_COMPLETE)
            hwp_section().info("[WMIEvent] Call complete. hResult=0x" + util::UInt32ToHex(static_cast<DWORD>(result)) +
                               " : " + tarn::exception::wmi_error(result));
        else if (flags == WBEM_STATUS_PROGRESS)
            hwp_section().info("[WMIEvent] Call in progress");
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
