/*
 * Tests the service wrapper against a simulated service control manager and registry. The fixture
 * imports a registry sample, puts a driver image in place and replaces the sleep between polls
 * with CountWait, so the timeouts are measured in counted waits and no real time passes. Calls
 * under pal::services set how many queries a service spends in a pending state. The tests then
 * compare the waits, error codes and messages with what start and stop should produce.
 */
#include "Basekit/win/services/scm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"
#include "Pal/registry/registry_store.h"
#include "Pal/services/service_control.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Waits since the last reset. The hook is a plain function pointer without context, so the count
// has to be global.
int g_waits = 0;
void CountWait(DWORD ms) {
    EXPECT_EQ(ms, 1000u);
    ++g_waits;
}

constexpr char16_t kImage[] = u"\\SystemRoot\\System32\\drivers\\KorvoFCT.sys";

class Service : public ::testing::Test {
protected:
    // root_ is a member and so already exists when this body runs. The services and the image are
    // put in place before the manager is opened.
    Service() {
        std::string err;
        const auto fixture = fs::path(__FILE__).parent_path() /
                             "../../../HostSim/fixtures/sample-host/registry-services.reg";
        EXPECT_EQ(pal::registry::ImportRegFile(fixture.string(), &err), 0) << err;
        const fs::path drivers = fs::path(root_.Path()) / "C" / "Windows" / "System32" / "drivers";
        fs::create_directories(drivers);
        // The image has to exist, or start would fail as in AMissingImageFailsTheStart. Its
        // content is a mere placeholder.
        std::ofstream(drivers / "KorvoFCT.sys") << "image";
        win::win_svc_t::SetSleepForTest(&CountWait);
        g_waits = 0;
        scm_ = boost::make_shared<win::win_scm_t>();
    }
    // The hook belongs to the whole process and would otherwise go on counting after this fixture
    // is gone.
    ~Service() override { win::win_svc_t::SetSleepForTest(nullptr); }

    // Returns the message of an exception of type Ex. Another type is not caught and fails the
    // test, so the choice of Ex also checks the kind of failure.
    template <class Ex, class Fn>
    static std::string Failure(Fn fn) {
        try {
            fn();
        } catch (const Ex& e) {
            return e.what();
        }
        return "<no failure>";
    }

    korvo::test::ScopedHostRoot root_;
    boost::shared_ptr<win::win_scm_t> scm_;
};

TEST_F(Service, TheTrackingDriverIsCreatedStartedChangedStoppedAndDeleted) {
    EXPECT_EQ(scm_->host_text(), u"");
    win::win_svc_t driver(scm_);
    driver.create_tracking_driver(kImage, SERVICE_DEMAND_START);
    EXPECT_EQ(driver.name(), u"KorvoFCT");
    EXPECT_EQ(driver.query_state(), static_cast<std::uint32_t>(SERVICE_STOPPED));

    const win::win_svc_config_t config = driver.query_config();
    EXPECT_EQ(config.service_type, SERVICE_FILE_SYSTEM_DRIVER);
    EXPECT_EQ(config.start_type, SERVICE_DEMAND_START);
    EXPECT_EQ(config.error_control, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.binary_path_name, kImage);
    EXPECT_EQ(config.load_order_group, u"FSFilter Top");
    EXPECT_EQ(config.tag_id, 0u);
    EXPECT_EQ(config.dependencies, std::vector<std::u16string>{u"FltMgr"});
    EXPECT_EQ(config.service_start_name, u"");
    EXPECT_EQ(config.display_name, u"Korvo CT Mini-Filter Driver");

    driver.start();
    EXPECT_EQ(g_waits, 0) << "a driver runs at once";
    EXPECT_EQ(driver.query_state(), static_cast<std::uint32_t>(SERVICE_RUNNING));
    driver.set_start_type(SERVICE_SYSTEM_START);
    EXPECT_EQ(driver.query_config().start_type, SERVICE_SYSTEM_START);

    // The last number makes the stop take three queries. After the request stop sees a pending
    // state three times, waits after each, and finds the service stopped on the fourth query: 3
    // waits.
    ASSERT_TRUE(pal::services::SetPendingQueries(u"KorvoFCT", 0, 3));
    driver.stop();
    EXPECT_EQ(g_waits, 3);
    EXPECT_EQ(driver.query_state(), static_cast<std::uint32_t>(SERVICE_STOPPED));
    // Cleared so that the second stop is measured alone. It returns after its first query, without
    // a request or a wait.
    g_waits = 0;
    driver.stop();
    EXPECT_EQ(g_waits, 0) << "a stopped service is left as it is";

    ASSERT_TRUE(DeleteService(driver.handle()));
    SC_HANDLE gone = OpenServiceW(scm_->handle(), u"KorvoFCT", GENERIC_ALL);
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(Service, FailuresCarryTheServiceAndTheCode) {
    win::win_svc_t first(scm_);
    first.create_tracking_driver(kImage, SERVICE_DEMAND_START);
    win::win_svc_t second(scm_);
    try {
        second.create_tracking_driver(kImage, SERVICE_DEMAND_START);
        ADD_FAILURE() << "created twice";
    } catch (const exc::win_sys_exc_t& e) {
        // 1073 is the Win32 code for a service that already exists.
        EXPECT_EQ(e.code(), 1073);
        EXPECT_NE(std::string(e.what()).find("Failed to create service 'KorvoFCT'. "), std::string::npos) << e.what();
    }
    // The name is still taken, so getting this message and not code 1073 shows that the null path
    // is rejected before the system is asked.
    EXPECT_EQ(Failure<std::exception>([&] { second.create_tracking_driver(nullptr, SERVICE_DEMAND_START); }),
              "Bad argument: pszBinaryPathName");

    first.start();
    try {
        first.start();
        ADD_FAILURE() << "started twice";
    } catch (const exc::win_sys_exc_t& e) {
        // 1056 is the Win32 code for a service that is already running. start does not treat that
        // as success.
        EXPECT_EQ(e.code(), 1056);
        EXPECT_NE(std::string(e.what()).find("Failed to start service 'KorvoFCT'. "), std::string::npos);
    }
    EXPECT_EQ(g_waits, 0) << "a failed start does not poll";
}

TEST_F(Service, AServiceObjectWithoutAServiceRefuses) {
    // Has a manager but no service handle. The name is empty too, which is why the first message
    // shows a pair of quotes with nothing between them.
    win::win_svc_t none(scm_);
    const std::string start = Failure<exc::runtime_exc_t>([&] { none.start(); });
    EXPECT_NE(start.find("Bad state: service ''  is not opened or created. "), std::string::npos) << start;
    EXPECT_EQ(Failure<std::exception>([&] { none.query_state(); }), "Bad state: service not opened or created");
    EXPECT_EQ(Failure<std::exception>([&] { none.query_config(); }), "Bad state: service not opened or created");
    EXPECT_EQ(Failure<std::exception>([&] { none.set_start_type(SERVICE_AUTO_START); }),
              "Bad state: service not opened or created");
    // stop has no check of its own; the message comes from the query it begins with.
    EXPECT_EQ(Failure<std::exception>([&] { none.stop(); }), "Bad state: service not opened or created");
}

TEST_F(Service, AMissingImageFailsTheStart) {
    win::win_svc_t driver(scm_);
    // Creation succeeds because the path is only recorded; the missing file shows when the driver
    // is started.
    driver.create_tracking_driver(u"system32\\drivers\\absent.sys", SERVICE_DEMAND_START);
    try {
        driver.start();
        ADD_FAILURE() << "started without an image";
    } catch (const exc::win_sys_exc_t& e) {
        // 2 is the Win32 code for a file that was not found.
        EXPECT_EQ(e.code(), 2);
    }
}

TEST_F(Service, AStartThatNeverRunsTimesOutAfterThirtyPolls) {
    win::win_svc_t driver(scm_);
    driver.create_tracking_driver(kImage, SERVICE_DEMAND_START);
    // -1 keeps the service start-pending for good, so all 30 polls miss and each is followed by a
    // wait.
    ASSERT_TRUE(pal::services::SetPendingQueries(u"KorvoFCT", -1, 0));
    const std::string text = Failure<exc::runtime_exc_t>([&] { driver.start(); });
    EXPECT_NE(text.find("Timed out to start service 'KorvoFCT'. "), std::string::npos) << text;
    EXPECT_EQ(g_waits, 30);
}

TEST_F(Service, StopSharesOneBudgetOfThirtyWaits) {
    // With 10 waits spent on the pending start, 20 remain for the stop. A stop that needs 25 runs
    // out at 30 in total, while one that needs 19 ends after 10 + 19 = 29. The stop-pending
    // service that settles after 5 is then already stopped, so no request is sent.
    struct Case {
        const char* what;
        DWORD state;
        int pendingQueries;
        int stopQueries;
        const char* failure;  // null: stops
        int waits;
    } cases[] = {
        {"stays stop-pending", SERVICE_STOP_PENDING, -1, 0,
         "Timed out to stop service 'KorvoFCT' (service is in PENDING state).", 30},
        {"start-pending for 10 polls, then 25 to stop", SERVICE_START_PENDING, 10, 25,
         "Timed out to stop service 'KorvoFCT'.", 30},
        {"start-pending for 10 polls, then 19 to stop", SERVICE_START_PENDING, 10, 19, nullptr, 29},
        {"stop-pending for 5 polls", SERVICE_STOP_PENDING, 5, 0, nullptr, 5},
    };
    for (const Case& c : cases) {
        win::win_svc_t driver(scm_);
        driver.create_tracking_driver(kImage, SERVICE_DEMAND_START);
        ASSERT_TRUE(pal::services::SetRunState(u"KorvoFCT", c.state, c.pendingQueries));
        ASSERT_TRUE(pal::services::SetPendingQueries(u"KorvoFCT", 0, c.stopQueries));
        // Set to 0 in each pass, so that a case is charged only with its own waits.
        g_waits = 0;
        const std::string text = Failure<exc::runtime_exc_t>([&] { driver.stop(); });
        if (c.failure)
            EXPECT_NE(text.find(c.failure), std::string::npos) << c.what << ": " << text;
        else
            EXPECT_EQ(text, "<no failure>") << c.what;
        EXPECT_EQ(g_waits, c.waits) << c.what;
        // A case that timed out leaves its service pending. It is forced to stopped and deleted so
        // that the next pass can create the same name again.
        ASSERT_TRUE(pal::services::SetRunState(u"KorvoFCT", SERVICE_STOPPED));
        ASSERT_TRUE(DeleteService(driver.handle()));
    }
}

TEST_F(Service, ARefusedStopIsAWin32Failure) {
    win::win_svc_t driver(scm_);
    driver.create_tracking_driver(kImage, SERVICE_DEMAND_START);
    // "Upper" names the tracking driver as its dependency; as in the driver's own list, the
    // written null and the literal's terminator together end it.
    SC_HANDLE raw = CreateServiceW(scm_->handle(), u"Upper", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, u"KorvoFCT\0",
                                   nullptr, nullptr);
    ASSERT_NE(raw, nullptr);
    win::win_svc_t upper(scm_);
    // From here upper closes the handle, so the test must not do so itself.
    upper.attach(raw, u"Upper");
    upper.start();
    // Nobody started the driver directly: starting "Upper" brought up what it depends on.
    EXPECT_EQ(driver.query_state(), static_cast<std::uint32_t>(SERVICE_RUNNING));
    try {
        driver.stop();
        ADD_FAILURE() << "stopped under a running dependent";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_DEPENDENT_SERVICES_RUNNING));
        EXPECT_NE(std::string(e.what()).find("Failed to stop service 'KorvoFCT'. "), std::string::npos);
    }
    EXPECT_TRUE(upper.query_config().dependencies == std::vector<std::u16string>{u"KorvoFCT"});
    // The order counts: the driver can be stopped only once the service that depends on it is
    // down.
    upper.stop();
    driver.stop();
}

TEST_F(Service, AServiceWithoutDependenciesHasAnEmptyList) {
    // The service is created with a null dependency list, and query_config must give an empty
    // vector for it, not one with an empty name.
    SC_HANDLE raw = CreateServiceW(scm_->handle(), u"Lone", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(raw, nullptr);
    win::win_svc_t lone(scm_);
    lone.attach(raw, u"Lone");
    EXPECT_TRUE(lone.query_config().dependencies.empty());
}

}  // namespace
