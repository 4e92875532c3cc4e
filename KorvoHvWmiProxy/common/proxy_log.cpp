#include "KorvoHvWmiProxy/common/proxy_log.h"

namespace wmiproxy {

namespace {

// Released at exit like the common library's sections: disabled from then on.
logging::log_section_t* g_hwpSection = nullptr;

struct section_release_t {
    ~section_release_t() {
        if (g_hwpSection) g_hwpSection->release();
    }
} g_sectionRelease;

}  // namespace

logging::log_section_t& hwp_section() noexcept {
    static logging::log_section_t* section = g_hwpSection = new logging::log_section_t("hwp");
    return *section;
}

}  // namespace wmiproxy
