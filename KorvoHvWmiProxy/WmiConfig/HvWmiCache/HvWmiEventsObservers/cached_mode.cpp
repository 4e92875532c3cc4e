#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/cached_mode.h"

#include <objbase.h>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_list_vms_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_settings_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy {

namespace {

std::vector<methods::SVmListRecord> ReadVmList() { return CHvWmiObjectCache::GetVMsList(nullptr); }

}  // namespace

std::unique_ptr<CCachedMode> CCachedMode::Prepare() {
    std::unique_ptr<CCachedMode> mode(new CCachedMode());
    SHvWmiConfigBuilder::StaticConstructor();
    mode->fill_ = std::thread([stop = &mode->stop_] { InitialFill(*stop); });
    return mode;
}

void CCachedMode::InitialFill(const std::atomic<bool>& stop) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        hwp_section().error(exc::com_exc_t(hr, "Cannot initialize COM runtime"));
        return;
    }
    try {
        const auto wmi = impl::wmi::CWmiInvoker::Connect(u"root\\virtualization\\v2", hwp_section());
        CHvWmiObjectCache::UpdateVMsList(wmi);
        const auto cache = SHvWmiConfigBuilder::ptrWmiCache;
        for (const std::u16string& id : SHvWmiCacheHelper::GetVmIdList(wmi)) {
            if (stop.load()) break;
            if (auto vm = SHvWmiCacheHelper::FindVmObject(id, wmi)) cache->UpdateVmObject(vm, wmi, {});
        }
    } catch (const std::exception& e) {
        hwp_section().error("[WmiCache] The initial fill of the cache failed.", e);
    }
    CoUninitialize();
}

void CCachedMode::Listen(const SCachedModeSettings& settings) {
    listener_ = CHvWmiEventsListener::Create(settings.listener);
    listener_->SetResubscribedHook([this] { InitialFill(stop_); });
    const auto config = boost::make_shared<CWmiConfigObserver>(settings.updater);
    const auto list = boost::make_shared<CWmiListVmsObserver>();
    listener_->AddObserver(config);
    listener_->AddObserver(list);
    listener_->AddObserver(boost::make_shared<CWmiSettingsObserver>());
    // Only a list that events keep current is answered from.
    methods::SetVmListReader(&ReadVmList);
}

CCachedMode::~CCachedMode() {
    methods::SetVmListReader(nullptr);
    stop_.store(true);
    listener_.reset();
    if (fill_.joinable()) fill_.join();
}

}  // namespace wmiproxy
