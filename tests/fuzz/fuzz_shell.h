// The shell for targets that run its lines: the commands that reach outside
// the process ("run", "pipe_run", "source" and "call", whose items end the
// process) are replaced by a stand-in that only prints its arguments in
// brackets and counts its calls; no exit hook is set.
#pragma once

#include <atomic>

#include "libsh/libsh.h"

// Calls of the stand-in so far (from any thread).
inline std::atomic<unsigned> g_fuzz_shell_stand_in_calls{0};

inline int fuzz_shell_stand_in(libsh_ctx* ctx, int argc, char** argv) {
    g_fuzz_shell_stand_in_calls++;
    for (int i = 0; i < argc; ++i) ctx->printf_fn(ctx->io, "[%s]", argv[i]);
    return 0;
}

// The shell's state afresh (aliases, variables, registries), with the stand-ins.
inline void fuzz_shell_reset() {
    static constexpr libsh_cmd kStandIns[] = {
        {.name = "run", .func = fuzz_shell_stand_in},    {.name = "pipe_run", .func = fuzz_shell_stand_in},
        {.name = "source", .func = fuzz_shell_stand_in}, {.name = "call", .func = fuzz_shell_stand_in},
        {},
    };
    libsh_exit();
    libsh_init(nullptr);
    libsh_set_app_cmds(kStandIns);
    libsh_set_exit_proc(nullptr);
}
