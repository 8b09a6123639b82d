// Time conversions between the wire and seconds since 1970.
#pragma once

#include <cstdint>
#include <ctime>

// 100 ns units since 1601-01-01 UTC to whole seconds since 1970 UTC, the
// fraction dropped, clamped to the int32 range; 0 gives 0, all ones -1.
time_t nt_time_to_unix(uint64_t nt);
// Whole seconds since 1970 UTC to an NT time; 0 and -1 give 0.
uint64_t unix_to_nt_time(time_t t);
// 8 bytes little-endian NT time at p.
time_t interpret_long_date(const uint8_t* p);
void put_long_date(uint8_t* p, time_t t);

// The own zone offset of t: the UTC calendar reading of t minus its local
// reading, in seconds west of UTC; 0 when either reading fails.
int get_time_zone(time_t t);

// A DOS date and time (the date word at p, the time word at p+2, the
// server's clock reading) as seconds: the reading taken as UTC plus
// zone_offset. A field of 0 gives 0, an invalid reading zone_offset alone.
time_t make_unix_date2(const uint8_t* p, int zone_offset);
// As make_unix_date2 with the time word first (p) and the date word second
// (p+2), the order of the older replies.
time_t make_unix_date(const uint8_t* p, int zone_offset);
// Seconds UTC (unix) to the DOS date/time of that reading in zone
// `zone_offset`, stored date word first at p.
void put_dos_date2(uint8_t* p, time_t unixdate, int zone_offset);
// Seconds-since-1970 in UTC as sent by the older SMBs ("UTIME"), with the
// server's offset applied: 0 and 0xFFFFFFFF give 0.
time_t make_unix_utime(uint32_t v, int zone_offset);
