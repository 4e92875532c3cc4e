#include "Basekit/io/devices/cout_multiplexor.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"

namespace {

// A multiplexor with entries, as the console output layer makes them.
class FilledMultiplexor : public io::CCoutMultiplexor {
public:
    void Add() { multiplexors_.insert(boost::make_shared<int>(0)); }
    std::size_t Size() const { return multiplexors_.size(); }
};

}  // namespace

TEST(CoutMultiplexor, ClearLogsOnlyWhenThereIsSomethingToClear) {
    FilledMultiplexor m;
    {
        logging::scoped_log_capture_t capture;
        m.Clear();
        EXPECT_EQ(capture.text(), "");
    }
    m.Add();
    m.Add();
    logging::scoped_log_capture_t capture;
    m.Clear();
    EXPECT_EQ(m.Size(), 0u);
    auto lines = capture.receiver().lines();
    ASSERT_EQ(lines.size(), 1u) << capture.text();
    EXPECT_NE(lines[0].find("cli"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Clearing collection of cout multiplexors."), std::string::npos) << lines[0];
    m.Clear();
    EXPECT_EQ(capture.receiver().lines().size(), 1u);
}
