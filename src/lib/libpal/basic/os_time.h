// Clocks, sleeps, thread and process ids.
#pragma once

#include <cstdint>

// The seconds are 64 bits wide whatever the system's time_t is; os_clock_gettime copies the
// system's value in field by field.
struct os_timespec_t {
    int64_t sec;
    int32_t nsec;  // 0 .. 999,999,999
};

struct os_timeval_t {
    int64_t sec;
    uint32_t usec;
};

// These are the layer's own numbers, which os_clock_gettime maps to system clocks; do not hand
// them to clock_gettime directly.
enum { OS_CLOCK_REALTIME = 0, OS_CLOCK_MONOTONIC = 1 };

uint64_t os_time_ns();
uint64_t os_time_ms();
uint64_t os_time_us();
uint64_t os_uptime_ms();
int os_clock_gettime(int clock, os_timespec_t* out);
int os_time_realtime(os_timespec_t* out);
int64_t os_time_sec();
int os_gettimeofday(os_timeval_t* out);
void os_timespec_add_ms(os_timespec_t* t, int64_t ms);
void os_timespec_deadline_ms(os_timespec_t* out, int64_t ms);

void os_msleep(int32_t ms);
void os_sleep(int32_t s);
void os_usleep(uint32_t us);
void os_sleep_secs(double x);
void os_sched_yield();
uint32_t os_gettid();
int pl_getpid();
uint32_t pl_ilog2(uint32_t x);
uint32_t pl_ilog2_u64(uint64_t x);

// Called before every open of an operating-system file.
void os_file_open_prepare();
