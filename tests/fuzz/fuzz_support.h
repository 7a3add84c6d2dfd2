// Shared by the fuzz targets: the process-wide logger formats every message
// (so a bad format argument still shows) but writes none, which keeps a run
// quiet and fast.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "liblog/liblog.h"
#include "libpal/vfile/kxfile.h"

inline void fuzz_log_hook(uint32_t, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
}

// Call at the start of every input; the set-up runs once.
inline void fuzz_quiet_log() {
    static const bool done = [] {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        const int entered = log2_ctl_enter(ctx);
        ctx->hook = fuzz_log_hook;
        ctx->console_on = 0;
        log2_ctl_leave(ctx, entered);
        return true;
    }();
    (void)done;
}

// Streams made from now on get 4 KiB buffers instead of 256 KiB: a text
// parsed through a stream then crosses buffer refills, and a run is not
// spent clearing large buffers.
inline void fuzz_small_streams() {
    static const bool done = [] {
        fuzz_quiet_log();
        kxfile_set_rw_bsize(4096);
        return true;
    }();
    (void)done;
}
