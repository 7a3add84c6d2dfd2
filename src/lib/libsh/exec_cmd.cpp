// Pipelines: "run" hands a "|"-separated text to the system shell, with the
// shell's own commands run by the executable itself; "pipe_run" runs shell
// commands one after another with the process's standard streams redirected
// into memory, each piece's output feeding the next.
//
// The redirection is process-wide, so one recursive mutex is held from the
// redirection to its restoration, and by "run" while it prints; whatever else
// writes to the standard streams meanwhile would land in the pipeline.
#define LOG_TAG "mish"
#include <cstdio>
#include <cstring>
#include <mutex>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/app.h"
#include "libpal/vfile/kxfile.h"
#include "libsh/libsh_imp.h"

namespace {

constexpr size_t kCmdSize = 8192;

std::recursive_mutex g_pipe_lock;
// Set while this thread runs a pipeline: the redirection does not nest.
thread_local bool t_in_pipe = false;

int64_t reader_read(os_fh_t h, void* buf, size_t len) {
    return static_cast<int64_t>(mem_reader_read(static_cast<mem_reader_t*>(h), buf, len));
}

int64_t writer_write(os_fh_t h, const void* buf, size_t len) {
    return mem_writer_write(static_cast<mem_writer_t*>(h), buf, len);
}

void flush_std() {
    if (kx_stdout) kxfile_flush(kx_stdout);
    if (kx_stderr) kxfile_flush(kx_stderr);
}

// Prints a text on one of the process's standard streams.
void std_print(kxfile_t* stream, FILE* fallback, const char* text) {
    if (!text || !text[0]) return;
    if (stream) {
        kxfile_write(text, 1, strlen(text), stream);
        kxfile_flush(stream);
    } else {
        fputs(text, fallback);
        fflush(fallback);
    }
}

void print_std(const char* out, const char* err) {
    std::lock_guard<std::recursive_mutex> guard(g_pipe_lock);
    std_print(kx_stdout, stdout, out);
    std_print(kx_stderr, stderr, err);
}

// Splits at "|" outside quotes; -1 after "synatx error".
int split_pipe(const char* text, str_vector_t* pieces) {
    str_vector_init(pieces, 0);
    if (str_split_escape(text, "|", "\"'", pieces) == 0) return 0;
    str_vector_destroy(pieces);
    log_error("synatx error");
    return -1;
}

bool is_shell_cmd(const char* piece, char* word) {
    str_get_first_arg_buf(piece, word, 256);
    return libsh_cmd_find(word) != nullptr;
}

int exe_path(char* out, size_t size) {
    if (g_app.app_path[0]) return str_safecopy(out, size, g_app.app_path) == 0 ? 0 : -1;
    return os_get_exe_path(out, size);
}

int pipe_run_imp(libsh_ctx* ctx, str_vector_t* pieces, mem_reader_t* in, mem_writer_t* out, mem_writer_t* err) {
    int ret = 0;
    bool redirected = false;
    for (uint32_t i = 0; i < pieces->count && ret == 0; ++i) {
        const char* piece = str_trim(pieces->items[i]);
        if (piece[0] == '#') continue;
        char word[256];
        if (!is_shell_cmd(piece, word)) {
            log_error("func=[%s] not imp!", word);
            ret = -1;
            break;
        }
        if (!redirected) {
            pl_file_std_redirect(in, reader_read, out, writer_write, err, writer_write);
            redirected = true;
        } else {
            flush_std();
            mem_reader_take(in, out);
            mem_writer_clear(err);
        }
        kxfile_init_std_env();
        ret = exec_command2(ctx, piece);
    }
    flush_std();
    if (redirected) {
        pl_file_std_restore();
        kxfile_init_std_env();
    }
    return ret;
}

}  // namespace

int libsh_build_cmd(const char* text, char* out) {
    out[0] = '\0';
    str_vector_t pieces;
    if (split_pipe(text, &pieces) != 0) return -1;
    char exe[4096];
    char quoted[kCmdSize];
    char piece_q[kCmdSize];
    int ret = exe_path(exe, sizeof exe) == 0 && str_shell_quote(exe, quoted, sizeof quoted) ? 0 : -1;
    for (uint32_t i = 0; ret == 0 && i < pieces.count; ++i) {
        const char* piece = str_trim(pieces.items[i]);
        char word[256];
        if (is_shell_cmd(piece, word)) {
            if (!str_shell_quote(piece, piece_q, sizeof piece_q) ||
                strcat_printf(out, kCmdSize, "%s -q -x %s |", quoted, piece_q) < 0)
                ret = -1;
        } else if (strcat_printf(out, kCmdSize, "%s |", piece) < 0) {
            ret = -1;
        }
    }
    str_vector_destroy(&pieces);
    if (ret != 0) {
        out[0] = '\0';
        return -1;
    }
    if (const size_t n = strlen(out)) out[n - 1] = '\0';
    return 0;
}

int libsh_pipe_run(libsh_ctx* ctx, const char* text, const char* input, char** out, char** err) {
    *out = nullptr;
    *err = nullptr;
    str_vector_t pieces;
    if (split_pipe(text, &pieces) != 0) return -1;
    std::lock_guard<std::recursive_mutex> guard(g_pipe_lock);
    if (t_in_pipe) {
        str_vector_destroy(&pieces);
        log_error("pipe_run inside pipe_run is not supported\n");
        ctx->printf_fn(ctx->io, "error: pipe_run inside pipe_run is not supported\n");
        return -1;
    }
    mem_reader_t* in = mem_reader_new(input ? input : "", input ? strlen(input) : 0);
    mem_writer_t* wout = mem_writer_new();
    mem_writer_t* werr = mem_writer_new();
    int ret = -1;
    if (in && wout && werr) {
        t_in_pipe = true;
        ret = pipe_run_imp(ctx, &pieces, in, wout, werr);
        t_in_pipe = false;
        mem_writer_detach(wout, out);
        mem_writer_detach(werr, err);
    }
    mem_reader_free(in);
    mem_writer_free(wout);
    mem_writer_free(werr);
    str_vector_destroy(&pieces);
    return ret;
}

namespace {

typedef int (*pipeline_fn)(libsh_ctx* ctx, const char* text, char** out, char** err);

int run_text(libsh_ctx*, const char* text, char** out, char** err) {
    char cmd[kCmdSize];
    if (libsh_build_cmd(text, cmd) != 0) return -1;
    return os_system(cmd, -1, out, err);
}

int pipe_text(libsh_ctx* ctx, const char* text, char** out, char** err) {
    return libsh_pipe_run(ctx, text, nullptr, out, err);
}

// Usage, then the pipeline of the first argument; its output and errors go
// to the process's standard streams. With hold, the pipeline mutex is held
// from the run to the end of the printing.
int pipeline_cmd(libsh_ctx* ctx, int argc, char** argv, const char* usage, pipeline_fn run, bool hold) {
    const bool help = libsh_opts(ctx, argc, argv, "h");
    if (help || ctx->opt_state.optind >= argc) {
        libsh_usage(ctx, usage, argv[0]);
        return help ? 0 : 1;
    }
    std::unique_lock<std::recursive_mutex> guard(g_pipe_lock, std::defer_lock);
    if (hold) guard.lock();
    char* out = nullptr;
    char* err = nullptr;
    const int ret = run(ctx, argv[ctx->opt_state.optind], &out, &err);
    print_std(out, err);
    os_free(out);
    os_free(err);
    return ret;
}

}  // namespace

int libsh_run_cmd(libsh_ctx* ctx, int argc, char** argv) {
    return pipeline_cmd(ctx, argc, argv, "run \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n", run_text, false);
}

int libsh_pipe_run_cmd(libsh_ctx* ctx, int argc, char** argv) {
    return pipeline_cmd(ctx, argc, argv, "pipe_run \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n", pipe_text, true);
}
