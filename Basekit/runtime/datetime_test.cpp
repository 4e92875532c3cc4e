/*
 * Checks the conversion of ticks to seconds, the text forms with their error messages, and the
 * dependence on the time zone. Tests that need a certain zone use the TimeZone fixture, which
 * changes TZ for the whole process and puts the former value back afterwards. Expected failures
 * run through FailureText, which turns the exception into a string that can be compared.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "Basekit/runtime/datetime.h"
#include "Basekit/runtime/exceptions.h"

namespace {

// This is 11,644,473,600 seconds, the span from 1601 to 1970, times 10,000,000 ticks.
constexpr std::uint64_t kEpochTicks = 116444736000000000ull;  // 1970-01-01 00:00:00 UTC

// The first cast keeps the low 32 bits; FILETIME stores the low half first.
FILETIME FromTicks(std::uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

// Runs f and returns the message of the runtime_exc_t it throws. Other exception types are not
// caught and fail the test, and a call that does not throw gives a marker text that matches no
// expected message.
template <class F>
std::string FailureText(F&& f) {
    try {
        f();
    } catch (const exc::runtime_exc_t& e) {
        // These errors are built from a message alone, so their code must still be 0.
        EXPECT_EQ(e.code(), 0);
        return e.what();
    }
    return "<no exception>";
}

// Puts the process in one time zone for a test.
class TimeZone : public testing::Test {
protected:
    void SetUp() override {
        const char* old = ::getenv("TZ");
        // An unset TZ and an empty one are different settings, so the flag records which of them
        // to restore.
        had_ = old != nullptr;
        if (had_) saved_ = old;
    }
    // The variable is restored first and tzset called last, because the C library takes up the new
    // value only then.
    void TearDown() override {
        if (had_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // In TZ strings the sign is reversed: "<+0530>-5:30" is a zone 5:30 ahead of UTC.
    static void Use(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace

TEST(DateTime, FromFileTimeSplitsTicksIntoSecondsAndNanoseconds) {
    struct Case {
        std::uint64_t ticks;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        bool valid;
    };
    // In the fourth row 17096222491234567 ticks split into 1709622249 seconds and 1234567 ticks,
    // which are 123456700 nanoseconds. The rows around -43200 sit on the lower bound and one
    // second below it, and the last row is the largest tick count there is.
    const Case cases[] = {
        {kEpochTicks, 0, 0, false},
        {kEpochTicks + 1, 0, 100, false},
        {kEpochTicks + 10000000, 1, 0, true},
        {kEpochTicks + 17096222491234567ull, 1709622249, 123456700, true},
        {0, -11644473600, 0, false},
        {kEpochTicks - 432000000000ull, -43200, 0, true},
        {kEpochTicks - 432010000000ull, -43201, 0, false},
        {0xFFFFFFFFFFFFFFFFull, 1833029933770, 955161500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        const CDateTime t = CDateTime::FromFileTime(FromTicks(c.ticks));
        EXPECT_EQ(t.Seconds(), c.seconds);
        EXPECT_EQ(t.Nanoseconds(), c.nanoseconds);
        EXPECT_EQ(t.IsValid(), c.valid);
    }
}

TEST(DateTime, TextOfTheCalendarRange) {
    const std::pair<std::int64_t, const char*> valid[] = {
        {1, "1970-01-01 00:00:01"},
        {-43200, "1969-12-31 12:00:00"},
        {1709622249, "2024-03-05 07:04:09"},
        {32535291599, "3001-01-01 20:59:59"},
    };
    for (const auto& [s, text] : valid) {
        EXPECT_TRUE(CDateTime(s).IsValid()) << s;
        EXPECT_EQ(CDateTime(s).ToString(), text);
    }
    // The first two values lie one second outside each end of the range; there the validity check
    // and the C runtime's conversion must agree.
    for (std::int64_t s : {std::int64_t{-43201}, std::int64_t{32535291600}, std::int64_t{-99999999999}}) {
        EXPECT_FALSE(CDateTime(s).IsValid()) << s;
        EXPECT_EQ(FailureText([&] { CDateTime(s).ToString(); }),
                  "Failed to convert DateTime to calendar time. Time: " + std::to_string(s));
    }
    // Seconds 0 are not valid, yet they have a text.
    EXPECT_FALSE(CDateTime(0).IsValid());
    EXPECT_EQ(CDateTime(0).ToString(), "1970-01-01 00:00:00");
}

TEST(DateTime, FormatsAndTheirFailures) {
    const CDateTime t(1709622249, 999999999);
    EXPECT_EQ(t.ToString("%d.%m.%Y %H-%M-%S"), "05.03.2024 07-04-09");
    EXPECT_EQ(t.ToString("%%"), "%");

    // 255 characters and the terminator fill the 256-byte buffer exactly; one more character must
    // fail.
    const std::string exactly255(255, 'x');
    EXPECT_EQ(t.ToString(exactly255), exactly255);
    const std::string tooLong(256, 'x');
    EXPECT_EQ(FailureText([&] { t.ToString(tooLong); }),
              "Can't convert DateTime to string with format [" + tooLong + "].");
    EXPECT_EQ(FailureText([&] { t.ToString(""); }), "Can't convert DateTime to string with format [].");
    // A format that grows past the buffer only when expanded.
    const std::string growing(100, 'Y');
    // The pattern is "%Y" a hundred times: 200 characters that expand to 400.
    std::string pattern;
    for (char c : growing) pattern += std::string("%") + c;
    EXPECT_EQ(FailureText([&] { t.ToString(pattern); }),
              "Can't convert DateTime to string with format [" + pattern + "].");
}

TEST(DateTime, NanosecondLimitAndErrorsKeepTheLastError) {
    EXPECT_EQ(CDateTime(5, 999999999).Nanoseconds(), 999999999u);
    // The value is set before the errors are built and compared at the end, so building them must
    // leave the thread's last error alone.
    SetLastError(1234);
    EXPECT_EQ(FailureText([] { CDateTime(5, 1000000000); }),
              "Unable to create CDateTime object: nanoseconds limit exceeded. UtcTime: [5], nanoseconds: [1000000000]");
    EXPECT_EQ(std::string(CDateTime::MakeLocalTimeError(-1, 22).what()),
              "Failed to convert DateTime to local time. Time: -1, error code: 22");
    EXPECT_EQ(std::string(CDateTime::MakeCalendarTimeError(-43201).what()),
              "Failed to convert DateTime to calendar time. Time: -43201");
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(TimeZone, UtcOffsetOfWholeFractionalAndDaylightZones) {
    // In the last row the standard offset is -5 and the daylight hour brings it to -4. The
    // fractional zones would show an offset cut to whole hours.
    const std::pair<const char*, double> cases[] = {
        {"UTC0", 0.0},
        {"<+0530>-5:30", 5.5},
        {"<-0345>3:45", -3.75},
        {"<+1245>-12:45", 12.75},
        // Daylight saving all year: the standard offset plus one hour.
        {"EST5EDT4,0/0,J365/25", -4.0},
    };
    for (const auto& [tz, hours] : cases) {
        Use(tz);
        EXPECT_DOUBLE_EQ(CDateTime::GetUtcOffsetHours(), hours) << tz;
    }
}

TEST_F(TimeZone, LocalTimesMoveByTheOffset) {
    Use("<+0530>-5:30");
    // Five ticks past the second are 500 nanoseconds, which the shift by 19800 seconds (5.5 hours)
    // must not touch.
    const CDateTime local = CDateTime::FromFileTimeToLocal(FromTicks(kEpochTicks + 10000000ull * 1000 + 5));
    EXPECT_EQ(local.Seconds(), 1000 + 19800);
    EXPECT_EQ(local.Nanoseconds(), 500u);
    // An invalid time gives the offset alone.
    EXPECT_EQ(CDateTime::FromFileTimeToLocal(FromTicks(kEpochTicks)).Seconds(), 19800);
    // Tick 0 lies in 1601, far below the valid range, so its negative seconds must not enter the
    // sum.
    EXPECT_EQ(CDateTime::FromFileTimeToLocal(FromTicks(0)).Seconds(), 19800);

    EXPECT_EQ(CDateTime(1).ToLocalString("%z"), "+0530");
    EXPECT_EQ(CDateTime(1709622249).ToLocalString("%Y-%m-%d %H:%M:%S"), "2024-03-05 12:34:09");
    // ToString accepts seconds down to -43200, but the local conversion is expected to refuse -1
    // already.
    EXPECT_EQ(FailureText([] { CDateTime(-1).ToLocalString("%H"); }),
              "Failed to convert DateTime to local time. Time: -1, error code: 22");

    Use("<-0345>3:45");
    // An offset of -3.75 hours is -13500 seconds, so the result itself is negative.
    EXPECT_EQ(CDateTime::FromFileTimeToLocal(FromTicks(kEpochTicks + 10000000ull * 1000)).Seconds(), 1000 - 13500);
}

TEST(FileTimeText, FieldsAsStoredWithoutLeadingZerosOnTheDate) {
    // The first row is second 1709622249 again. The last has the top bit set, which
    // FileTimeToSystemTime rejects, so it shows the all-zero text.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {133540958490000000ull, "5/3/2024 07:04:09"},
        {0, "1/1/1601 00:00:00"},
        {125963423999990000ull, "29/2/2000 23:59:59"},
        {0x8000000000000000ull, "0/0/0 00:00:00"},
    };
    for (const auto& [ticks, text] : cases) EXPECT_EQ(util::FileTimeToText(FromTicks(ticks)), text) << ticks;
}

TEST(FileTimeText, NowIsTheSystemTime) {
    // The two readings enclose the call. Both sides count whole seconds, so equality has to be
    // allowed.
    const time_t before = ::time(nullptr);
    const FILETIME now = util::NowAsFileTime();
    const time_t after = ::time(nullptr);
    const std::int64_t s = CDateTime::FromFileTime(now).Seconds();
    EXPECT_GE(s, before);
    EXPECT_LE(s, after);
}
