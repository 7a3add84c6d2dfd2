// Shell lines as the RPC shell-command request runs them (capture mode):
// input = lines, each run by libsh_exec_cmd: statements, quotes, comments,
// aliases, variables and their expansion, and the built-in commands. The
// commands that reach outside the process ("run", "pipe_run", "source" and
// "call", whose items end the process) are replaced by a stand-in that only
// prints its arguments; no exit hook is set. The shell's state (aliases,
// variables, registries) starts afresh for every input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libsh/libsh.h"

namespace {

constexpr int kMaxLines = 32;

int stand_in(libsh_ctx* ctx, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) ctx->printf_fn(ctx->io, "[%s]", argv[i]);
    return 0;
}

constexpr libsh_cmd kStandIns[] = {
    {.name = "run", .func = stand_in},  {.name = "pipe_run", .func = stand_in},
    {.name = "source", .func = stand_in}, {.name = "call", .func = stand_in},
    {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > 1 << 16) return 0;
    libsh_exit();
    libsh_init(nullptr);
    libsh_set_app_cmds(kStandIns);
    libsh_set_exit_proc(nullptr);
    const std::string input(reinterpret_cast<const char*>(data), size);
    char out[8192];
    int lines = 0;
    for (size_t at = 0; at <= input.size() && lines < kMaxLines; ++lines) {
        size_t nl = input.find('\n', at);
        if (nl == std::string::npos) nl = input.size();
        const std::string line = input.substr(at, nl - at);
        libsh_exec_cmd(line.c_str(), out, sizeof out);
        if (strnlen(out, sizeof out) == sizeof out) abort();
        at = nl + 1;
    }
    return 0;
}
