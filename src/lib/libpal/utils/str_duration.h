// Durations printed for people: nanoseconds and milliseconds with their
// unit, seconds in words or as a clock, hours in years, months and days.
// Each writes into out with the strict bounded print (a text that does not
// fit is logged and left out) and returns out.
#pragma once

#include <cstddef>
#include <cstdint>

// All bits set: "N/A"; else "999 ns", "1.500 us", "2.500 ms" or "3.000 s".
char* str_ns_cstr(uint64_t ns, char* out, size_t size);
// All bits set: "N/A"; up to 999 "999 ms", else "1.000 s".
char* str_ms_cstr(uint64_t ms, char* out, size_t size);
// "1 day 2 hours 5 minutes": days and hours when present, then minutes
// (the seconds are then left out) or the seconds with three decimals
// ("1 hour 0.000 second"). A negative value prints as "-" and the words of
// its magnitude; a value that is not finite or beyond 2^63 seconds as "N/A".
char* str_secs_words(double secs, char* out, size_t size);
// "1_02:03:04.500", "02:03:04.500" or "03:04.500" (days_hh:mm:ss.fff with
// the leading fields only when present). A negative value gives "00:00"; a
// value that is not finite or beyond 2^63 seconds "N/A".
char* str_secs_clock(double secs, char* out, size_t size);
// "1 year 1 month 1 day 1 hour " (years of 8760 hours, months of 720, days
// of 24; each part only when its count is not 0, the hours always), every
// part followed by a blank.
char* str_hours_words(uint64_t hours, char* out, size_t size);
