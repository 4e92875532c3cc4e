#include "Basekit/io/devices/close_device.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"

namespace {

class NoCloseDev : public io::io_dev_t {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t n) override { return n; }
};

// Counts its close calls; the first `failures` of them throw.
class CloseableDev : public NoCloseDev, public io::closeable_dev_t {
public:
    explicit CloseableDev(int failures = 0) : failures_(failures) {}
    void close() override {
        ++closes;
        if (closes <= failures_) throw exc::runtime_exc_t("close failed %1", closes);
    }
    int closes = 0;

private:
    int failures_;
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const char kNoClose[] = "IO device does not support close method. Type: [class (anonymous namespace)::NoCloseDev]";

}  // namespace

TEST(CloseDevice, ClosesAndEmptiesOnlyADeviceThatOffersClose) {
    logging::scoped_log_capture_t capture;
    auto closeable = boost::make_shared<CloseableDev>();
    io::io_dev_ptr ptr = closeable;
    io::CloseDevice(ptr);
    EXPECT_FALSE(ptr);
    EXPECT_EQ(closeable->closes, 1);
    EXPECT_EQ(Count(capture.text(), "does not support close"), 0u);

    io::io_dev_ptr plain = boost::make_shared<NoCloseDev>();
    io::CloseDevice(plain);
    EXPECT_TRUE(plain);
    EXPECT_EQ(Count(capture.text(), kNoClose), 1u) << capture.text();

    io::io_dev_ptr empty;
    io::CloseDevice(empty);
    io::CloseAndReleaseDevice(plain);
    EXPECT_FALSE(plain);
    EXPECT_EQ(Count(capture.text(), kNoClose), 2u) << capture.text();
}

TEST(CloseDevice, NoThrowFormClosesOnceRetriesAFailureAndNeverThrows) {
    struct Case {
        const char* name;
        int failures;
        int closes;
        std::size_t errorLines;
    };
    const Case cases[] = {
        {"close succeeds: closed once", 0, 1, 0},
        {"first close fails: asked again, the failure logged", 1, 2, 1},
        {"both closes fail: both logged, nothing escapes", 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::scoped_log_capture_t capture;
        auto dev = boost::make_shared<CloseableDev>(c.failures);
        io::CloseDeviceNoThrow(dev);
        EXPECT_EQ(dev->closes, c.closes);
        EXPECT_EQ(Count(capture.text(), "Failed to close I/O device"), c.errorLines) << capture.text();
        EXPECT_EQ(Count(capture.text(), "close failed"), c.errorLines) << capture.text();
    }

    logging::scoped_log_capture_t capture;
    io::CloseDeviceNoThrow(boost::make_shared<NoCloseDev>());
    EXPECT_EQ(Count(capture.text(), kNoClose), 2u) << capture.text();
}
