#pragma once
// What the commands take from the process besides WMI: the builders of a
// machine's configuration snapshot (live and cached) and the cached list of
// machines. The program fills it once at its start and hands it to the
// server, whose processors give it to each command through their context:
//
//   auto sources = std::make_shared<wmiproxy::SCommandSources>();
//   sources->liveConfig = &wmiproxy::BuildLiveConfig;
//   serverSettings.sources = sources;
//   ...
//   context->Sources().liveConfig(context->GetWmiVirtualizationV2(), vmId, {});
//
// A member left empty makes its commands fail: "The configuration builder is
// not available." and "The VM list is not available.".
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/hyperv/vm_list_record.h"

namespace wmiproxy {

struct SCommandSources {
    // The machine's objects as the UTF-8 XML text of the object cache's
    // format, leaving out the related objects whose class (lower case) is in
    // the exclusions.
    using config_builder_t = std::function<std::string(
        const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId, const std::set<std::u16string>& exclusions)>;
    using vm_list_reader_t = std::function<std::vector<methods::SVmListRecord>()>;

    config_builder_t liveConfig;
    config_builder_t cachedConfig;
    vm_list_reader_t vmList;
};

}  // namespace wmiproxy
