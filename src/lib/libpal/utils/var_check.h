// Range check of a configured integer.
#pragma once

// value when min <= value and (max == 0 or value <= max), else fix; with a
// name the correction is logged at warn ("[%s]=%d < min=%d fix=%d" or
// "[%s]=%d > max=%d fix=%d"). max 0 means no upper bound.
int var_int_check(int value, const char* name, int min, int max, int fix);
