// Time conversions between the wire and seconds since 1970.
#pragma once

#include <cstdint>
#include <ctime>

// 100 ns units since 1601-01-01 UTC to whole seconds since 1970 UTC, the
// fraction dropped (rounded toward the earlier second, also before 1970),
// clamped to the int32 range; 0 gives 0, all ones -1.
time_t nt_time_to_unix(uint64_t nt);
// Whole seconds since 1970 UTC to an NT time; 0 and -1 give 0 (no time), a
// time before 1601 gives 0 as well.
uint64_t unix_to_nt_time(time_t t);
// 8 bytes little-endian NT time at p.
time_t interpret_long_date(const uint8_t* p);
void put_long_date(uint8_t* p, time_t t);

// The own zone offset of t: the UTC calendar reading of t minus its local
// reading, in seconds west of UTC; 0 when either reading fails. Follows the
// zone rules of the last tzset() (the C library loads them once).
int get_time_zone(time_t t);

// A DOS date and time (the date word at p, the time word at p+2, the
// server's clock reading) as seconds: the reading taken as UTC plus
// zone_offset. A field of 0 (all 32 bits) gives 0, an invalid reading
// zone_offset alone. Invalid: month 0, 14 or 15, hours above 24, minutes
// above 60, seconds above 60; within those limits a reading past the end of
// a unit (month 13, day 0, hour 24, minute 60) runs over into the next or
// previous one as timegm does.
time_t make_unix_date2(const uint8_t* p, int zone_offset);
// As make_unix_date2 with the time word first (p) and the date word second
// (p+2), the order of the older replies.
time_t make_unix_date(const uint8_t* p, int zone_offset);
// Seconds UTC (unix) to the DOS date/time of that reading in zone
// `zone_offset`, stored date word first at p. 0 and -1 store a zero field
// (no time); readings before 1980 store 1980-01-01 00:00:00, after 2107 the
// last DOS time; odd seconds go down to the even second.
void put_dos_date2(uint8_t* p, time_t unixdate, int zone_offset);
// As put_dos_date2 with the time word first (p) and the date word at p+2.
void put_dos_date(uint8_t* p, time_t unixdate, int zone_offset);
// A 32-bit seconds field of the older SMBs ("UTIME", the server's clock
// reading) as seconds: v plus zone_offset; 0 gives 0 and 0xFFFFFFFF gives -1,
// both unchanged by the offset.
time_t make_unix_utime(uint32_t v, int zone_offset);
// The reverse, for a time sent to the server: t minus zone_offset as the
// 32-bit field; 0 gives 0 and -1 gives 0xFFFFFFFF.
uint32_t make_utime(time_t t, int zone_offset);
