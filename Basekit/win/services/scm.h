#pragma once
// The service control manager of the local machine and one service in it.
// The system controls one service, its change-tracking file-system driver,
// whose fixed parameters the creation below holds.
//
//   auto scm = boost::make_shared<win::win_scm_t>();
//   win::win_svc_t driver(scm);
//   driver.create_tracking_driver(imagePath, SERVICE_DEMAND_START);
//   driver.start();
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>

namespace win {

class win_scm_t {
public:
    // Connects to the local manager with all access.
    win_scm_t();
    ~win_scm_t();
    win_scm_t(const win_scm_t&) = delete;
    win_scm_t& operator=(const win_scm_t&) = delete;

    // The host part of service messages: empty for the local manager.
    std::u16string host_text() const;
    SC_HANDLE handle() const { return handle_; }

private:
    SC_HANDLE handle_ = nullptr;
    std::u16string host_ = u"localhost";
    bool local_ = true;
};

// The configuration of a service, its texts in UTF-16.
struct win_svc_config_t {
    std::uint32_t service_type = 0;
    std::uint32_t start_type = 0;
    std::uint32_t error_control = 0;
    std::u16string binary_path_name;
    std::u16string load_order_group;
    std::uint32_t tag_id = 0;
    std::vector<std::u16string> dependencies;
    std::u16string service_start_name;
    std::u16string display_name;
};

class win_svc_t {
public:
    // The service's name and the driver's fixed parameters.
    static constexpr char16_t kTrackingDriverName[] = u"KorvoFCT";
    static constexpr char16_t kTrackingDriverDisplayName[] = u"Korvo CT Mini-Filter Driver";
    static constexpr char16_t kTrackingDriverGroup[] = u"FSFilter Top";

    // No service yet: create or attach one.
    explicit win_svc_t(boost::shared_ptr<win_scm_t> manager);
    ~win_svc_t();
    win_svc_t(const win_svc_t&) = delete;
    win_svc_t& operator=(const win_svc_t&) = delete;

    // Creates the change-tracking driver's service (a file-system driver with
    // normal error control in the "FSFilter Top" group, depending on "FltMgr").
    void create_tracking_driver(LPCWSTR imagePath, DWORD startType);
    // Takes over a service handle opened by the caller, with the service's name.
    void attach(SC_HANDLE handle, const std::u16string& name);

    // Starts the service and waits up to 30 polls of a second for it to run.
    void start();
    // Stops the service; one budget of 30 one-second waits covers waiting
    // for a pending state to end and waiting for the stop.
    void stop();
    // SERVICE_STOPPED, SERVICE_START_PENDING ...
    std::uint32_t query_state();
    win_svc_config_t query_config();
    void set_start_type(DWORD startType);

    SC_HANDLE handle() const { return handle_; }
    const std::u16string& name() const { return name_; }
    const boost::shared_ptr<win_scm_t>& manager() const { return manager_; }

    // Test seam: replaces the one-second sleep between polls; null restores it.
    using sleep_fn_t = void (*)(DWORD milliseconds);
    static void SetSleepForTest(sleep_fn_t fn);

private:
    void release() noexcept;

    SC_HANDLE handle_ = nullptr;
    boost::shared_ptr<win_scm_t> manager_;
    std::u16string name_;
};

}  // namespace win
