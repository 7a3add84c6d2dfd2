// Shared by the fuzz targets: the process-wide logger formats every message
// (so a bad format argument still shows) but writes none, which keeps a run
// quiet and fast; and where the targets keep their scratch files.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// The directory of scratch files: /dev/shm when writable, else $TMPDIR or /tmp.
inline const std::string& fuzz_temp_dir() {
    static const std::string dir =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    return dir;
}

// One file of the process there, "<stem>_<pid><ext>", rewritten by each input.
inline std::string fuzz_temp_path(const char* stem, const char* ext) {
    return fuzz_temp_dir() + "/" + stem + "_" + std::to_string(getpid()) + ext;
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
