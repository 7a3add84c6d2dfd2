// Repeated lines summed up: the lines of one kind that a peer or a user
// can make the daemon write as fast as it asks (a refused login, a refused
// request) go through a summer, so that no one fills the log with them and
// the cap cuts away the lines before them.
//
// Each line has a key (the peer, the user). The first line of a key is
// written in full; further lines of that key within the period (1 s) are
// counted instead, and once the period has ended one line says how many
// there were (log_sum_line_t, through the summer's output). While they go
// on, each period ends in one such line; a period without any lets the key
// go, and its next line is written in full again. At most LOG_SUM_FULL_MAX
// keys a period get a line in full: the lines of further keys, and of keys
// beyond LOG_SUM_KEYS_MAX, are counted together under the key "" (the
// others). So a key writes at most one line a second, and a summer at most
// 2 x LOG_SUM_FULL_MAX + 1 lines a second, whatever comes in.
//
// The summary lines are written by the summer's output, never under a
// lock of the summer: when a line of another key comes, or when
// log_sum_tick (the server's periodic pass, log_sum_tick_all) finds a
// period that has ended. log_sum_free writes what is still counted.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_sum_t;

enum : uint32_t {
    LOG_SUM_PERIOD_MS = 1000,
    LOG_SUM_FULL_MAX = 16,     // keys whose line is written in full within one period
    LOG_SUM_KEYS_MAX = 4096,   // keys followed at once
    LOG_SUM_NOTE_MAX = 1024,   // bytes of a line's note that are kept
};

// A summary: the key ("" for the others), the lines counted and the ms
// since the first of them, with the note of the last one (what the caller
// keeps of its line: a user name, a peer, or the line itself, which an
// output may write as it is when it is the only one counted); keys: for
// the others, how many keys' lines were counted (1 for any other key).
struct log_sum_line_t {
    const char* key;
    uint32_t count;
    uint32_t span_ms;
    const char* note;
    uint32_t keys;
};

typedef void (*log_sum_out_t)(void* arg, const log_sum_line_t* line);
typedef uint64_t (*log_sum_clock_t)(void* arg);

// A new summer whose summaries go to out(arg, line); its clock in ms is
// clock(arg), or os_time_ms when clock is NULL (a table's own clock, which
// tests set). It takes part in log_sum_tick_all until
// it is freed. NULL when memory is short.
log_sum_t* log_sum_new(log_sum_out_t out, void* arg, log_sum_clock_t clock = nullptr);
// Writes what is still counted and frees the summer (NULL: nothing).
void log_sum_free(log_sum_t* sum);
// Whether the line of key is to be written now (1), or was counted into a
// later summary (0). note: what a summary names of the last line counted.
// A summer that cannot keep the key (memory short) answers 1. NULL
// summer: 1.
int log_sum_take(log_sum_t* sum, const char* key, const char* note);
// Writes the summaries of the periods that have ended; with force every
// count, ended or not.
void log_sum_tick(log_sum_t* sum, int force);
// log_sum_tick on every summer that exists.
void log_sum_tick_all(int force);
