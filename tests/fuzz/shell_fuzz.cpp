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

#include "fuzz/fuzz_shell.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kMaxLines = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > 1 << 16) return 0;
    fuzz_shell_reset();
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
