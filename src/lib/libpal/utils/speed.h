// Transfer speed meter: counts units (bytes or items) fed to it, samples the
// speed at most once a second and prints one refreshed progress line on
// standard output. Every operation but speed_new takes the meter's mutex, so
// one meter may be fed from several threads.
#pragma once

#include <cstdint>

#include "libpal/basic/os_lock.h"

enum {
    SPEED_MODE_BYTES = 1,  // byte counts, speed texts
    SPEED_MODE_COUNT = 2,  // item counts, count texts
    SPEED_MODE_POS = 3,    // item counts fed as absolute positions
    SPEED_MODE_BAR = 4,    // progress bar of a byte transfer
};

struct speed_opt_t {
    int mode;            // SPEED_MODE_*, 0 taken as SPEED_MODE_BYTES
    uint64_t total;      // units expected, 0 = unknown
    const char* suffix;  // appended to every line; not owned, may be NULL
};

struct speed_t {
    int mode;
    const char* suffix;
    uint64_t total;
    uint64_t all;       // counted so far (mode 3: the latest position)
    uint64_t since;     // counted since the last sample (mode 3: position at the last sample)
    uint64_t start_ms;
    uint64_t last_ms;   // time of the last sample, 0 = none yet
    double speed_max;   // units per second
    double speed_min;
    double speed_now;
    double speed_avg;
    char max_str[32];
    char now_str[32];
    char avg_str[32];
    char summary_str[128];
    int last_len;       // length of the last printed line, 0 = nothing printed
    os_mutex_t* mutex;
};

// NULL when memory runs out.
speed_t* speed_new(const speed_opt_t* opt);
void speed_reset(speed_t* m);
// Adds count (mode 3: the new position) and prints the line when a second
// has passed since the last sample (always on the first call).
void speed_show(speed_t* m, uint64_t count);
// Adds count without printing.
void speed_add(speed_t* m, uint64_t count);
// Samples and prints whatever time has passed.
void speed_show_end(speed_t* m);
// When a line was printed: the final line and a newline. Then frees the
// meter. NULL is accepted.
void speed_free(speed_t* m);

// The update behind the calls above: final samples however little time has
// passed, print prints the line after a sample. The caller holds the mutex.
void speed_show_imp2(speed_t* m, uint64_t count, int final, int print);

// Texts kept in the meter (valid until its next call).
// Current speed, "0" when the last sample is more than 2 seconds old.
const char* speed_now_str(speed_t* m);
const char* speed_max_str(speed_t* m);
const char* speed_avg_str(speed_t* m);
// Modes 1 and 4: "all=%llubytes (%s) avg=%s min=%s max=%s"; else empty.
const char* speed_summary_str(speed_t* m);
