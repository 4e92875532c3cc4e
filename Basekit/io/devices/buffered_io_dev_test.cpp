#include "Basekit/io/devices/buffered_io_dev.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"

namespace {

// An inner device that records what reaches it: every Write call's size and
// the bytes in order, and the order of reads and writes. It takes at most
// `takeLimit` bytes of a write (all of them by default).
class RecordingDev : public io::io_dev_t, public io::closeable_dev_t {
public:
    std::size_t Read(void*, std::size_t) override {
        events.push_back("read");
        return 0;
    }
    std::size_t Write(const void* data, std::size_t n) override {
        if (failWrites) throw exc::runtime_exc_t("device gone");
        const std::size_t taken = std::min(n, takeLimit);
        writes.push_back(n);
        events.push_back("write " + std::to_string(n));
        bytes.append(static_cast<const char*>(data), taken);
        return taken;
    }
    void close() override { ++closes; }

    std::vector<std::size_t> writes;
    std::vector<std::string> events;
    std::string bytes;
    std::size_t takeLimit = static_cast<std::size_t>(-1);
    bool failWrites = false;
    int closes = 0;
};

class CacheAwareDev : public RecordingDev, public io::cache_aware_dev_t {
public:
    explicit CacheAwareDev(std::size_t preferred) : preferred_(preferred) {}
    std::size_t get_cache_size(std::size_t defaultSize) override {
        offered = defaultSize;
        return preferred_;
    }
    std::size_t offered = 0;

private:
    std::size_t preferred_;
};

// A clock that moves only when told, in seconds, from an arbitrary start.
struct ManualClock {
    std::uint64_t now = 133000000000000000ull;
    void advance_seconds(std::uint64_t s) { now += s * 10000000ull; }
    io::buffered_io_dev_t::clock_t fn() {
        return [this] {
            FILETIME ft;
            ft.dwLowDateTime = static_cast<DWORD>(now);
            ft.dwHighDateTime = static_cast<DWORD>(now >> 32);
            return ft;
        };
    }
};

// Distinct bytes, so that order and loss show in the inner device's bytes.
std::string Pattern(std::size_t n, std::size_t start) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (start + i) % 26);
    return s;
}

}  // namespace

TEST(BufferedIoDev, CacheSizeIsTheInnerDevicePreferenceOrOneMebibyte) {
    auto aware = boost::make_shared<CacheAwareDev>(4096);
    io::buffered_io_dev_t preferred(aware);
    EXPECT_EQ(preferred.capacity(), 4096u);
    EXPECT_EQ(aware->offered, 0x100000u);

    io::buffered_io_dev_t plain(boost::make_shared<RecordingDev>());
    EXPECT_EQ(plain.capacity(), 0x100000u);
    EXPECT_EQ(plain.cached(), 0u);
}

TEST(BufferedIoDev, WritesReachTheInnerDeviceAsTheCacheRulesSay) {
    struct Step {
        std::size_t size;
        std::uint64_t secondsBefore;
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Step> steps;
        std::vector<std::size_t> innerWrites;
        std::size_t cachedAfter;
    };
    const Case cases[] = {
        {"small write stays cached", 0x100000, {{10, 0}}, {}, 10},
        {"exactly the capacity is one write-out", 16, {{16, 0}}, {16}, 0},
        {"capacity + 1 into an empty cache goes straight through", 16, {{17, 0}}, {17}, 0},
        {"10 cached and 20 more: one write of 16, 14 left", 16, {{10, 0}, {20, 0}}, {16}, 14},
        {"10 cached and 40 more: the filled cache, then the rest directly", 16, {{10, 0}, {40, 0}}, {16, 34}, 0},
        {"a small write 120 s after the last write-out empties the cache", 16, {{4, 0}, {2, 120}}, {6}, 0},
        {"a small write 119 s after the last write-out stays cached", 16, {{4, 0}, {2, 119}}, {}, 6},
        {"the age counts from the last write-out, not the last write", 16, {{16, 0}, {4, 100}, {2, 30}}, {16, 6}, 0},
        {"a zero-byte write does nothing", 16, {{0, 500}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto inner = boost::make_shared<CacheAwareDev>(c.capacity);
        std::string sent;
        {
            io::buffered_io_dev_t dev(inner, clock.fn());
            for (const Step& step : c.steps) {
                clock.advance_seconds(step.secondsBefore);
                const std::string data = Pattern(step.size, sent.size());
                EXPECT_EQ(dev.Write(data.data(), data.size()), step.size);
                sent += data;
            }
            EXPECT_EQ(inner->writes, c.innerWrites);
            EXPECT_EQ(dev.cached(), c.cachedAfter);
            EXPECT_EQ(inner->bytes, sent.substr(0, sent.size() - c.cachedAfter));
        }
        // The destructor hands over whatever was left.
        EXPECT_EQ(inner->bytes, sent);
    }
}

TEST(BufferedIoDev, ReadFirstHandsOverTheCachedBytes) {
    auto inner = boost::make_shared<RecordingDev>();
    io::buffered_io_dev_t dev(inner);
    dev.Write("0123456789", 10);
    EXPECT_TRUE(inner->events.empty());
    char buf[4];
    dev.Read(buf, sizeof buf);
    EXPECT_EQ(inner->events, (std::vector<std::string>{"write 10", "read"}));
    dev.Read(buf, sizeof buf);
    EXPECT_EQ(inner->events, (std::vector<std::string>{"write 10", "read", "read"}));
}

TEST(BufferedIoDev, DestructorLogsAndStillDeliversTheCachedBytes) {
    auto inner = boost::make_shared<RecordingDev>();
    logging::scoped_log_capture_t capture;
    {
        io::buffered_io_dev_t dev(inner);
        dev.Write("abc", 3);
    }
    EXPECT_EQ(inner->bytes, "abc");
    const std::string log = capture.text();
    EXPECT_NE(log.find("cli"), std::string::npos) << log;
    EXPECT_NE(log.find("TCP/IP send cache is not empty and will be cleared in destructor."), std::string::npos) << log;
}

TEST(BufferedIoDev, DestructorFailureIsLoggedNotThrown) {
    auto inner = boost::make_shared<RecordingDev>();
    logging::scoped_log_capture_t capture;
    {
        io::buffered_io_dev_t dev(inner);
        dev.Write("abc", 3);
        inner->failWrites = true;
    }
    EXPECT_NE(capture.text().find("device gone"), std::string::npos) << capture.text();
}

TEST(BufferedIoDev, ShortInnerWriteFailsAndKeepsWhatWasNotTaken) {
    auto inner = boost::make_shared<CacheAwareDev>(16);
    inner->takeLimit = 5;
    io::buffered_io_dev_t dev(inner);
    const std::string data = Pattern(16, 0);
    try {
        dev.Write(data.data(), data.size());
        FAIL() << "a short write-out must fail";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to write value to the binary stream: written less bytes (5) than expected (16).");
    }
    EXPECT_EQ(inner->bytes, data.substr(0, 5));
    EXPECT_EQ(dev.cached(), 11u);

    // The rest goes out, in order, once the device takes it.
    inner->takeLimit = static_cast<std::size_t>(-1);
    dev.flush();
    EXPECT_EQ(inner->bytes, data);
    EXPECT_EQ(dev.cached(), 0u);

    // A direct write larger than the cache is checked too.
    inner->takeLimit = 7;
    const std::string big = Pattern(40, 0);
    try {
        dev.Write(big.data(), big.size());
        FAIL() << "a short direct write must fail";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to write value to the binary stream: written less bytes (7) than expected (40).");
    }
}

TEST(BufferedIoDev, BurstsBeyondTheKeptPartLoseNoByte) {
    auto inner = boost::make_shared<RecordingDev>();
    io::buffered_io_dev_t dev(inner);
    const auto burst = [](std::size_t bytes, char seed) {
        std::string out(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(seed + i % 251);
        return out;
    };
    const std::string first = burst(3 * io::buffered_io_dev_t::kKeptCacheBytes + 5, 'a');
    const std::string second = burst(2 * io::buffered_io_dev_t::kKeptCacheBytes, 'b');
    const std::string third = burst(io::buffered_io_dev_t::kKeptCacheBytes + 7, 'c');
    for (std::size_t at = 0; at < first.size(); at += 4096)
        dev.Write(first.data() + at, std::min<std::size_t>(4096, first.size() - at));
    dev.flush();
    // A write-out that the device takes only in part keeps the rest, however far the cache was written.
    dev.Write(second.data(), second.size());
    inner->takeLimit = 1000;
    EXPECT_THROW(dev.flush(), std::exception);
    inner->takeLimit = static_cast<std::size_t>(-1);
    dev.flush();
    dev.Write(third.data(), third.size());
    dev.flush();
    EXPECT_EQ(inner->bytes, first + second + third);
}

TEST(BufferedIoDev, CloseClosesTheInnerDeviceAndLeavesTheCache) {
    auto inner = boost::make_shared<RecordingDev>();
    io::buffered_io_dev_t dev(inner);
    dev.Write("abc", 3);
    dev.close();
    EXPECT_EQ(inner->closes, 1);
    EXPECT_TRUE(inner->writes.empty());
    EXPECT_EQ(dev.cached(), 3u);
}

namespace {

class CountingSubscriber : public io::flush_subscriber_t {
public:
    CountingSubscriber(std::vector<int>& calls, int id, bool fail) : calls_(calls), id_(id), fail_(fail) {}
    void on_flush() override {
        calls_.push_back(id_);
        if (fail_) throw exc::runtime_exc_t("subscriber failed");
    }

private:
    std::vector<int>& calls_;
    int id_;
    bool fail_;
};

}  // namespace

TEST(BufferedIoDev, SubscribersHearOfEachWriteOutInOrderAndFailuresGainTheTraceEntry) {
    std::vector<int> calls;
    auto first = boost::make_shared<CountingSubscriber>(calls, 1, false);
    auto gone = boost::make_shared<CountingSubscriber>(calls, 2, false);
    auto third = boost::make_shared<CountingSubscriber>(calls, 3, false);
    io::buffered_io_dev_t dev(boost::make_shared<CacheAwareDev>(4));
    dev.add_flush_subscriber(first);
    dev.add_flush_subscriber(gone);
    dev.add_flush_subscriber(third);
    gone.reset();

    dev.Write("abcd", 4);  // fills the cache: one write-out
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    dev.Write("abcdefgh", 8);  // empty cache, larger than it: straight through, no notice
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    dev.flush();  // nothing cached: the subscribers still hear of it
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 1, 3}));

    auto failing = boost::make_shared<CountingSubscriber>(calls, 4, true);
    dev.add_flush_subscriber(failing);
    try {
        dev.NotifyFlush();
        FAIL() << "the subscriber's failure must reach the caller";
    } catch (const std::exception& e) {
        const std::string text = exc::full_text(e);
        EXPECT_NE(text.find("subscriber failed"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to notify subscribers about flush of buffered io device cache."), std::string::npos)
            << text;
    }
}
