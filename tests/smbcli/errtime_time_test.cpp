/*
 * Checks the conversions between time_t and three protocol forms: 64-bit NT time, packed DOS date
 * and time words, and a 32-bit count of seconds, along with the lookup of the local zone offset.
 * Offsets are seconds west of UTC, so decoding adds them and encoding subtracts them. Tables drive
 * the NT and DOS decoders, and round trips tie the encoders to them. The zone tests change TZ,
 * which belongs to the whole process, so they go through a fixture that puts it back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "smbcli/time.h"

namespace {

// NT time counts units of 100 ns from 1601, and 1970 lies 11644473600 seconds later; times
// 10000000 that gives this value.
constexpr uint64_t kEpoch1970 = 116444736000000000ULL;  // 1970-01-01 in NT time
constexpr uint64_t kSec = 10000000ULL;

struct nt_case {
    const char* what;
    uint64_t nt;
    time_t expected;
};

// The fraction is rounded down and not towards zero: one unit before 1970 gives -1, and 1 s and a
// unit before gives -2. Results are held within the int32 range. The values 0 and all ones stand
// outside this arithmetic as marks for no time, so 0 gives 0 while its neighbour 1 is clamped to
// INT32_MIN.
const nt_case nt_cases[] = {
    {"zero", 0, 0},
    {"all ones", UINT64_MAX, -1},
    {"all ones but one", UINT64_MAX - 1, INT32_MAX},
    {"1601 epoch + 1 unit", 1, INT32_MIN},
    {"1970 epoch exactly", kEpoch1970, 0},
    {"one unit after 1970", kEpoch1970 + 1, 0},
    {"1.9 s after 1970", kEpoch1970 + 19000000, 1},
    {"just below 2 s", kEpoch1970 + 2 * kSec - 1, 1},
    {"2 s", kEpoch1970 + 2 * kSec, 2},
    {"one unit before 1970", kEpoch1970 - 1, -1},
    {"exactly 1 s before 1970", kEpoch1970 - kSec, -1},
    {"1 s and a unit before 1970", kEpoch1970 - kSec - 1, -2},
    {"2024-03-15 13:45:30.9999999", kEpoch1970 + 1710510330ULL * kSec + 9999999, 1710510330},
    {"int32 max", kEpoch1970 + uint64_t(INT32_MAX) * kSec, INT32_MAX},
    {"int32 max + 0.9999999", kEpoch1970 + uint64_t(INT32_MAX) * kSec + kSec - 1, INT32_MAX},
    {"int32 max + 1 clamped", kEpoch1970 + (uint64_t(INT32_MAX) + 1) * kSec, INT32_MAX},
    {"year 30000 clamped", 0x7FFFFFFFFFFFFFFFULL, INT32_MAX},
    {"int32 min", kEpoch1970 - (uint64_t(1) << 31) * kSec, INT32_MIN},
    {"below int32 min clamped", kEpoch1970 - (uint64_t(1) << 31) * kSec - 1, INT32_MIN},
};

TEST(ErrtimeNtTime, ToUnixTable) {
    for (const nt_case& c : nt_cases)
        EXPECT_EQ(nt_time_to_unix(c.nt), c.expected) << c.what << " nt=" << c.nt;
}

TEST(ErrtimeNtTime, FromUnixAndLongDateRoundTrip) {
    EXPECT_EQ(unix_to_nt_time(0), 0u);
    // Both 0 and -1 are encoded as the zero mark, so -1 would come back as 0. That is why the
    // round trip below leaves it out.
    EXPECT_EQ(unix_to_nt_time(-1), 0u);
    EXPECT_EQ(unix_to_nt_time(1), kEpoch1970 + kSec);
    EXPECT_EQ(unix_to_nt_time(-2), kEpoch1970 - 2 * kSec);
    EXPECT_EQ(unix_to_nt_time(-11644473600LL), 0u);  // 1601 itself: no NT time there

    for (time_t t : {time_t(1), time_t(1710510330), time_t(INT32_MAX), time_t(-86400),
                     time_t(INT32_MIN)}) {
        std::array<uint8_t, 10> buf{};
        // The field takes bytes 1 to 8, and the filled bytes 0 and 9 show a write outside it.
        buf.fill(0xEE);
        put_long_date(buf.data() + 1, t);
        EXPECT_EQ(buf[0], 0xEE);
        EXPECT_EQ(buf[9], 0xEE);  // exactly 8 bytes written
        uint64_t nt = 0;
        // Rebuilds the value from the highest byte down, so the check does not depend on the byte
        // order of the host.
        for (int i = 7; i >= 0; --i) nt = (nt << 8) | buf[1 + i];
        EXPECT_EQ(nt, unix_to_nt_time(t)) << "little-endian layout for " << t;
        EXPECT_EQ(interpret_long_date(buf.data() + 1), t);
    }
    std::array<uint8_t, 8> ones;
    ones.fill(0xFF);
    EXPECT_EQ(interpret_long_date(ones.data()), -1);
}

// DOS date and time words of a reading.
constexpr uint16_t dos_date(int y, int m, int d) {
    // The year since 1980 starts at bit 9, the month at bit 5 and the day at bit 0. 2024-03-15
    // gives 44, 3 and 15, which pack to 0x586F. Nothing is range-checked, so the table can build
    // month 0 or 14.
    return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
// s2 counts steps of two seconds, so 13:45:30 is passed as 13, 45, 15 and packs to 0x6DAF. Hour 25
// and minute 61 still fit their fields and do not spill into the next one.
constexpr uint16_t dos_time(int h, int mi, int s2) {
    return static_cast<uint16_t>((h << 11) | (mi << 5) | s2);
}

// The byte layout for make_unix_date2: date word, then time word, each low byte first. time_first
// swaps the words for make_unix_date.
std::array<uint8_t, 4> date_first(uint16_t date, uint16_t time) {
    return {uint8_t(date), uint8_t(date >> 8), uint8_t(time), uint8_t(time >> 8)};
}
std::array<uint8_t, 4> time_first(uint16_t date, uint16_t time) {
    return {uint8_t(time), uint8_t(time >> 8), uint8_t(date), uint8_t(date >> 8)};
}

constexpr time_t kKnown = 1710510330;  // 2024-03-15 13:45:30 UTC
constexpr time_t kKnownMidnight = kKnown - (13 * 3600 + 45 * 60 + 30);

struct dos_case {
    const char* what;
    uint16_t date, time;
    int zone;
    time_t expected;
};

// A rejected reading counts as zero seconds and still gets the zone added, so month 14 with zone
// 3600 gives 3600. An all-zero field gives a plain 0 whatever the zone.
const dos_case dos_cases[] = {
    {"zero field", 0, 0, 3600, 0},
    {"zero field, west zone", 0, 0, -3600, 0},
    {"known date, UTC", dos_date(2024, 3, 15), dos_time(13, 45, 15), 0, kKnown},
    {"known date, +3600", dos_date(2024, 3, 15), dos_time(13, 45, 15), 3600, kKnown + 3600},
    {"known date, -3600", dos_date(2024, 3, 15), dos_time(13, 45, 15), -3600, kKnown - 3600},
    {"time zero only", dos_date(2024, 3, 15), 0, 0, kKnownMidnight},
    {"1980-01-01", dos_date(1980, 1, 1), 0, 0, 315532800},
    {"2099-12-31 23:59:58", dos_date(2099, 12, 31), dos_time(23, 59, 29), 0, 4102444798},
    {"date zero, time set", 0, dos_time(13, 45, 15), 3600, 3600},
    {"month 0", dos_date(2024, 0, 15), dos_time(1, 0, 0), -7200, -7200},
    {"month 14", dos_date(2024, 14, 1), 0, 3600, 3600},
    {"month 15", dos_date(2024, 15, 1), 0, 3600, 3600},
    {"hour 25", dos_date(2024, 3, 15), dos_time(25, 0, 0), 3600, 3600},
    {"minute 61", dos_date(2024, 3, 15), dos_time(1, 61, 0), 3600, 3600},
    {"seconds 62", dos_date(2024, 3, 15), dos_time(1, 0, 31), 3600, 3600},
    // Within the accepted limits, a reading past the end of a unit runs over.
    {"month 13 is January", dos_date(2024, 13, 1), 0, 0, 1735689600},
    {"day 0 is the last day before", dos_date(2025, 1, 0), 0, 0, 1735603200},
    {"hour 24 is the next midnight", dos_date(2024, 3, 15), dos_time(24, 0, 0), 0,
     kKnownMidnight + 86400},
    {"minute 60", dos_date(2024, 3, 15), dos_time(0, 60, 0), 0, kKnownMidnight + 3600},
    {"seconds 60", dos_date(2024, 3, 15), dos_time(0, 0, 30), 100, kKnownMidnight + 60 + 100},
};

TEST(ErrtimeDosDate, DateFirstAndTimeFirstTable) {
    for (const dos_case& c : dos_cases) {
        auto d2 = date_first(c.date, c.time);
        EXPECT_EQ(make_unix_date2(d2.data(), c.zone), c.expected) << "date2: " << c.what;
        auto d1 = time_first(c.date, c.time);
        EXPECT_EQ(make_unix_date(d1.data(), c.zone), c.expected) << "date: " << c.what;
    }
}

TEST(ErrtimeDosDate, PutDosDateRoundTripsAndClamps) {
    // 19800 is five and a half hours, so an offset that is not a whole number of hours is covered
    // too.
    for (int zone : {0, 3600, -3600, 19800}) {
        std::array<uint8_t, 4> b{};
        put_dos_date2(b.data(), kKnown, zone);
        EXPECT_EQ(make_unix_date2(b.data(), zone), kKnown) << zone;
        put_dos_date(b.data(), kKnown + 1, zone);  // odd second goes down
        EXPECT_EQ(make_unix_date(b.data(), zone), kKnown) << zone;
    }
    // The reading is the UTC time minus the zone offset (west positive).
    std::array<uint8_t, 4> b{};
    put_dos_date2(b.data(), kKnown, 3600);
    EXPECT_EQ(b, date_first(dos_date(2024, 3, 15), dos_time(12, 45, 15)));
    put_dos_date(b.data(), kKnown, -3600);
    EXPECT_EQ(b, time_first(dos_date(2024, 3, 15), dos_time(14, 45, 15)));

    // The fill makes sure that the zeros expected next were really written.
    b.fill(0xAA);
    put_dos_date2(b.data(), 0, 3600);
    EXPECT_EQ(b, (std::array<uint8_t, 4>{0, 0, 0, 0}));
    put_dos_date2(b.data(), 1000, 0);  // 1970: before the DOS range
    EXPECT_EQ(b, date_first(dos_date(1980, 1, 1), 0));
    // The year field has seven bits, so the last year it can hold is 1980 + 127 = 2107.
    put_dos_date2(b.data(), time_t(5000000000LL), 0);  // 2128: after it
    EXPECT_EQ(b, date_first(dos_date(2107, 12, 31), dos_time(23, 59, 29)));
}

TEST(ErrtimeUtime, OffsetAppliedExceptToNoTime) {
    EXPECT_EQ(make_unix_utime(0, 3600), 0);
    // 0 and 0xFFFFFFFF mean no time and must pass without the offset; otherwise an unset field
    // would turn into a real date.
    EXPECT_EQ(make_unix_utime(0xFFFFFFFFu, 3600), -1);
    EXPECT_EQ(make_unix_utime(1000, 3600), 4600);
    EXPECT_EQ(make_unix_utime(1000, -3600), -2600);
    EXPECT_EQ(make_unix_utime(0x80000000u, 0), time_t(0x80000000LL));  // unsigned field
    EXPECT_EQ(make_utime(0, 3600), 0u);
    EXPECT_EQ(make_utime(-1, 3600), 0xFFFFFFFFu);
    EXPECT_EQ(make_utime(4600, 3600), 1000u);
    EXPECT_EQ(make_unix_utime(make_utime(kKnown, -7200), -7200), kKnown);
}

// Sets TZ for one test and restores the zone afterwards.
class ErrtimeZone : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char* tz = std::getenv("TZ")) saved_ = std::string(tz);
    }
    void TearDown() override {
        // An empty optional means TZ was not set at all, which is not the same as set to an empty
        // string, so it is removed again.
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        // The C library may keep using the old zone until tzset reads TZ again.
        tzset();
    }
    // With a missing zone file the C library can fall back to UTC, and the test would then fail on
    // a puzzling offset; checking first names the real cause.
    static bool have_zoneinfo(const char* name) {
        return access((std::string("/usr/share/zoneinfo/") + name).c_str(), R_OK) == 0;
    }
    std::optional<std::string> saved_;
};

constexpr time_t kSummer2024 = 1719835200;  // 2024-07-01 12:00 UTC
constexpr time_t kWinter2024 = 1705320000;  // 2024-01-15 12:00 UTC

TEST_F(ErrtimeZone, UtcIsZero) {
    use_zone("UTC0");
    EXPECT_EQ(get_time_zone(kSummer2024), 0);
    EXPECT_EQ(get_time_zone(kWinter2024), 0);
    EXPECT_EQ(get_time_zone(0), 0);
}

TEST_F(ErrtimeZone, PosixRuleWestIsPositive) {
    // A POSIX TZ string counts hours west as positive, the same sign as get_time_zone, so EST5
    // gives 18000.
    use_zone("EST5");  // no tzdata needed
    EXPECT_EQ(get_time_zone(kWinter2024), 5 * 3600);
    use_zone("IST-5:30");
    EXPECT_EQ(get_time_zone(kWinter2024), -(5 * 3600 + 1800));
}

TEST_F(ErrtimeZone, BerlinSummerAndWinter) {
    ASSERT_TRUE(have_zoneinfo("Europe/Berlin")) << "the tzdata package is not installed";
    use_zone("Europe/Berlin");
    EXPECT_EQ(get_time_zone(kSummer2024), -7200);
    EXPECT_EQ(get_time_zone(kWinter2024), -3600);
    // The offset belongs to the time given, not to now: the last second
    // before the switch to summer time and the first one after it.
    constexpr time_t switch_2024 = 1711846800;  // 2024-03-31 01:00 UTC
    EXPECT_EQ(get_time_zone(switch_2024 - 1), -3600);
    EXPECT_EQ(get_time_zone(switch_2024), -7200);
}

TEST_F(ErrtimeZone, NewYorkIsWest) {
    ASSERT_TRUE(have_zoneinfo("America/New_York")) << "the tzdata package is not installed";
    use_zone("America/New_York");
    // Summer time lowers the value by 3600 on either side of Greenwich: 18000 to 14400 here, -3600
    // to -7200 in Berlin.
    EXPECT_EQ(get_time_zone(kWinter2024), 5 * 3600);
    EXPECT_EQ(get_time_zone(kSummer2024), 4 * 3600);
}

}  // namespace
