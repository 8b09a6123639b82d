#include "smbcli/time.h"

#include <climits>
#include <cstdint>

#include "smbcli/smb_packet.h"

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t nt_epoch_shift = 116444736000000000ULL;
constexpr uint64_t units_per_sec = 10000000ULL;

// A DOS date and time word as seconds of that reading taken as UTC, plus the
// zone offset. The limits are those the original conversion accepted:
// month 1 to 13, hours up to 24, minutes and seconds up to 60; what lies
// past the end of a unit (month 13, hour 24, day 0, ...) runs over into the
// next or previous one.
time_t dos_to_unix(uint16_t date, uint16_t time, int zone_offset) {
    if (date == 0 && time == 0) return 0;
    int sec = (time & 0x1F) * 2;
    int min = (time >> 5) & 0x3F;
    int hour = (time >> 11) & 0x1F;
    int day = date & 0x1F;
    int mon = (date >> 5) & 0x0F;
    int year = 1980 + ((date >> 9) & 0x7F);
    if (mon == 0 || mon > 13 || hour > 24 || min > 60 || sec > 60) return zone_offset;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = 0;
    time_t r = timegm(&t);
    return r + zone_offset;
}

// The DOS date and time words of the UTC reading of (unixdate - zone_offset);
// 0 for no time, the ends of the DOS range for readings outside it.
void unix_to_dos(time_t unixdate, int zone_offset, uint16_t* date, uint16_t* time) {
    *date = 0;
    *time = 0;
    if (unixdate == 0 || unixdate == static_cast<time_t>(-1)) return;
    time_t reading = unixdate - zone_offset;
    struct tm t {};
    if (!gmtime_r(&reading, &t)) return;
    int year = t.tm_year + 1900;
    if (year < 1980) {
        *date = static_cast<uint16_t>((1 << 5) | 1);  // 1980-01-01 00:00:00
        return;
    }
    if (year > 2107) {
        *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    *date = static_cast<uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    *time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

}  // namespace

time_t nt_time_to_unix(uint64_t nt) {
    if (nt == 0) return 0;
    if (nt == UINT64_MAX) return -1;
    int64_t secs;
    if (nt >= nt_epoch_shift) {
        uint64_t s = (nt - nt_epoch_shift) / units_per_sec;
        if (s > static_cast<uint64_t>(INT32_MAX)) return INT32_MAX;
        secs = static_cast<int64_t>(s);
    } else {
        // Before 1970: round toward the earlier second, so that a fraction
        // never moves the time forward.
        uint64_t before = nt_epoch_shift - nt;
        uint64_t s = (before + units_per_sec - 1) / units_per_sec;
        if (s > static_cast<uint64_t>(INT32_MAX) + 1) return INT32_MIN;
        secs = -static_cast<int64_t>(s);
    }
    return static_cast<time_t>(secs);
}

uint64_t unix_to_nt_time(time_t t) {
    if (t == 0 || t == static_cast<time_t>(-1)) return 0;
    constexpr int64_t min_secs = -static_cast<int64_t>(nt_epoch_shift / units_per_sec);
    constexpr int64_t max_secs =
        static_cast<int64_t>((INT64_MAX - nt_epoch_shift) / units_per_sec);
    int64_t s = static_cast<int64_t>(t);
    if (s <= min_secs) return 0;  // no NT time before 1601
    if (s > max_secs) return static_cast<uint64_t>(INT64_MAX);
    return static_cast<uint64_t>(s * static_cast<int64_t>(units_per_sec) +
                                 static_cast<int64_t>(nt_epoch_shift));
}

time_t interpret_long_date(const uint8_t* p) {
    return nt_time_to_unix(get_le64(p));
}

void put_long_date(uint8_t* p, time_t t) {
    uint64_t v = unix_to_nt_time(t);
    set_le32(p, static_cast<uint32_t>(v));
    set_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

int get_time_zone(time_t t) {
    struct tm utc {}, local {};
    if (!gmtime_r(&t, &utc) || !localtime_r(&t, &local)) return 0;
    time_t u = timegm(&utc);
    time_t l = timegm(&local);
    if (u == static_cast<time_t>(-1) || l == static_cast<time_t>(-1)) return 0;
    return static_cast<int>(u - l);
}

time_t make_unix_date2(const uint8_t* p, int zone_offset) {
    return dos_to_unix(get_le16(p), get_le16(p + 2), zone_offset);
}

time_t make_unix_date(const uint8_t* p, int zone_offset) {
    return dos_to_unix(get_le16(p + 2), get_le16(p), zone_offset);
}

void put_dos_date2(uint8_t* p, time_t unixdate, int zone_offset) {
    uint16_t date, time;
    unix_to_dos(unixdate, zone_offset, &date, &time);
    set_le16(p, date);
    set_le16(p + 2, time);
}

void put_dos_date(uint8_t* p, time_t unixdate, int zone_offset) {
    uint16_t date, time;
    unix_to_dos(unixdate, zone_offset, &date, &time);
    set_le16(p, time);
    set_le16(p + 2, date);
}

time_t make_unix_utime(uint32_t v, int zone_offset) {
    if (v == 0) return 0;
    if (v == UINT32_MAX) return -1;
    return static_cast<time_t>(v) + zone_offset;
}

uint32_t make_utime(time_t t, int zone_offset) {
    if (t == 0) return 0;
    if (t == static_cast<time_t>(-1)) return UINT32_MAX;
    return static_cast<uint32_t>(t - zone_offset);
}
