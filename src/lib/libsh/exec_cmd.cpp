// Pipelines: "run" runs a "|"-separated command line through the system
// shell, its "show" and "call" pieces here (their output captured); "pipe_run"
// runs shell commands one after another with the process's standard streams
// redirected into memory, each piece's output feeding the next. Both answer
// the shell session that ran them: what the pipeline printed goes out
// through the caller's context.
//
// The redirection is process-wide, so one recursive mutex is held from the
// redirection to its restoration, and by "run" while it prints inside a
// pipe_run pipeline; whatever else writes to the standard streams meanwhile
// would land in the pipeline.
#define LOG_TAG "mish"
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/kxfile.h"
#include "libsh/libsh_imp.h"

namespace {

const char* const kRunUsage =
    "run \"cmd|cmd2|cmd3\"\n%s\n"
    "  The arguments, joined with blanks, are one command line (run ls /srv runs \"ls /srv\").\n"
    "  Its pieces between \"|\" that begin with show or call run here, in this program, the\n"
    "  others through /bin/sh; each piece reads what the one before it printed.\n"
    "  This shell takes its quotes first (either kind opens and closes): a quote for /bin/sh\n"
    "  is written \\\" or \\' (run ls \\\"a b\\\" | wc -l). The output and errors come back to\n"
    "  this session; the result is the exit status of the last piece.\n"
    "-h: Display this help\n";
const char* const kPipeRunUsage = "pipe_run \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n";

// After the SIGKILL of libsh_run_stop_all, the wait for the commands'
// ends.
constexpr int kRunKillWaitMs = 2000;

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

// The output and the errors of a pipeline.
struct pipe_texts {
    std::string out;
    std::string err;
};

void take(std::string* dst, char* text) {
    const std::unique_ptr<char, decltype(&os_free)> held(text, os_free);
    if (text) dst->assign(text);
    else dst->clear();
}

// A piece of "run" that runs here, as one statement on a context of its
// own: what it printed (its end mark left out) and its result.
int run_here(const std::string& piece, std::string* out) {
    libsh_ctx cap;
    out->clear();
    if (libsh_capture_ctx_init(&cap) != 0) {
        str_buf_free(static_cast<str_buf_t*>(cap.io));
        return -1;
    }
    auto* buf = static_cast<str_buf_t*>(cap.io);
    const int ret = exec_command2(&cap, piece.c_str());
    out->assign(buf->data ? buf->data : "", buf->len);
    std::erase(*out, '\0');
    str_buf_free(buf);
    return ret;
}

// The process groups of the system commands that run now (each command
// leads a session of its own, its children in its group), so that the
// program's stop ends them with it rather than leave them to init.
struct run_groups_t {
    std::mutex mu;
    std::condition_variable gone;
    std::set<pid_t> groups;
    std::set<pid_t> stopped;  // groups that libsh_run_stop_all signalled
    bool closed = false;      // no new command starts
};
run_groups_t g_runs;

// Starts argv in a session of its own and registers its group, in one step
// for libsh_run_stop_all; nothing starts once the program is stopping
// (*refused then). The run, or NULL.
popen2_t* run_group_start(const char* const* argv, os_exec_opt_t* opt, bool* refused, pl_err_t* perr) {
    std::lock_guard<std::mutex> g(g_runs.mu);
    *refused = g_runs.closed;
    if (g_runs.closed) return nullptr;
    opt->new_session = 1;
    popen2_t* p = popen2_argv_opt(argv, nullptr, opt, 0, perr);
    if (p) g_runs.groups.insert(p->run->pid);
    return p;
}

// Forgets the group of a command that ended: whether the stop ended it.
bool run_group_del(pid_t pgid) {
    std::lock_guard<std::mutex> g(g_runs.mu);
    g_runs.groups.erase(pgid);
    const bool stopped = g_runs.stopped.erase(pgid) != 0;
    g_runs.gone.notify_all();
    return stopped;
}

// System commands ("a | b") run by /bin/sh with input as their standard
// input (never the daemon's own), in a session of their own: their exit
// code, or -1 when they cannot be started (errors then tells why).
int run_system(const std::string& line, const std::string& input, pipe_texts* t) {
    t->out.clear();
    t->err.clear();
    const int fd = memfd_create("kxsd-run", MFD_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < input.size()) {
        const ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (fd < 0 || done < input.size() || lseek(fd, 0, SEEK_SET) != 0) {
        t->err = std::string("run: cannot hand the input to the command: ") + strerror(errno) + "\n";
        if (fd >= 0) close(fd);
        return -1;
    }
    // The input arrives as descriptor 3, which the script makes its own.
    const std::string script = "exec 0<&3 3<&-\n" + line;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    os_exec_opt_t opt;
    opt.pass_fds = &fd;
    opt.npass_fds = 1;
    pl_err_t perr{};
    bool refused = false;
    popen2_t* p = run_group_start(argv, &opt, &refused, &perr);
    close(fd);
    if (!p) {
        t->err = refused ? std::string("run: not started: the program is stopping\n")
                         : std::string("run: cannot start /bin/sh: ") + pl_err_msg(&perr) + "\n";
        return -1;
    }
    const int code = popen2_wait(p, -1);
    const bool stopped = run_group_del(p->run->pid);
    char* out = nullptr;
    char* err = nullptr;
    int eno = 0;
    popen2_close3(p, &out, &err, &eno);
    const std::unique_ptr<char, decltype(&os_free)> held_out(out, os_free), held_err(err, os_free);
    t->out.assign(out ? out : "");
    t->err.assign(err ? err : "");
    if (stopped) t->err += "run: ended by the stop of the program\n";
    if (eno) {
        t->err += "run: out of memory: what the command printed was cut\n";
        return eno;
    }
    return code;
}

// A piece of "run" that runs here: one that reads the daemon's state
// ("show", "call"). Every other word, those this shell shares with the
// system shell (echo, set, exit, ...) included, is the system shell's.
bool is_shell_piece(const std::string& piece) {
    char word[256];
    str_get_first_arg_buf(piece.c_str(), word, sizeof word);
    return strcmp(word, "show") == 0 || strcmp(word, "call") == 0;
}

// "run": "show" and "call" pieces run here, the others through the system
// shell, consecutive ones as one pipeline; each stage reads what the one
// before it printed. The result of the last stage.
int run_text(libsh_ctx*, const char* text, pipe_texts* t) {
    str_vector_t pieces;
    if (split_pipe(text, &pieces) != 0) {
        t->err = "run: unbalanced quotes in [" + std::string(text) + "]\n";
        return -1;
    }
    std::string carried;  // what the last stage printed
    int ret = 0;
    for (uint32_t i = 0; i < pieces.count;) {
        std::string piece = str_trim(pieces.items[i++]);
        if (is_shell_piece(piece)) {
            ret = run_here(piece, &carried);
            continue;
        }
        while (i < pieces.count && !is_shell_piece(str_trim(pieces.items[i])))
            piece += std::string(" | ") + str_trim(pieces.items[i++]);
        pipe_texts stage;
        ret = run_system(piece, carried, &stage);
        carried = std::move(stage.out);
        t->err += stage.err;
    }
    str_vector_destroy(&pieces);
    t->out = std::move(carried);
    return ret;
}

int pipe_text(libsh_ctx* ctx, const char* text, pipe_texts* t) {
    char* out = nullptr;
    char* err = nullptr;
    const int ret = libsh_pipe_run(ctx, text, nullptr, &out, &err);
    take(&t->out, out);
    take(&t->err, err);
    return ret;
}

// The texts of a pipeline go to its caller: through the context, or,
// inside a pipe_run pipeline, to the process's standard streams, from
// where they feed the next piece.
void answer(libsh_ctx* ctx, const pipe_texts& t) {
    if (t_in_pipe) {
        print_std(t.out.c_str(), t.err.c_str());
        return;
    }
    for (const std::string* text : {&t.out, &t.err})
        if (!text->empty()) ctx->write_fn(ctx->io, text->data(), static_cast<int>(text->size()));
}

typedef int (*pipeline_fn)(libsh_ctx* ctx, const char* text, pipe_texts* t);

// Usage, then the pipeline of the arguments, joined with blanks as one
// command line; its output and errors go to the caller. With hold, the
// pipeline mutex is held from the run to the end of the printing.
int pipeline_cmd(libsh_ctx* ctx, int argc, char** argv, const char* usage, pipeline_fn run, bool hold) {
    // Options end at the command: "run ls -l" is no option of run's.
    const bool help = libsh_opts(ctx, argc, argv, "+h");
    if (help || ctx->opt_state.optind >= argc) {
        libsh_usage(ctx, usage, argv[0]);
        return help ? 0 : 1;
    }
    std::string line = argv[ctx->opt_state.optind];
    for (int i = ctx->opt_state.optind + 1; i < argc; ++i) line += std::string(" ") + argv[i];
    std::unique_lock<std::recursive_mutex> guard(g_pipe_lock, std::defer_lock);
    if (hold) guard.lock();
    pipe_texts t;
    const int ret = run(ctx, line.c_str(), &t);
    answer(ctx, t);
    return ret;
}

}  // namespace

int libsh_run_stop_all(int grace_ms, int refuse_new) {
    std::unique_lock<std::mutex> g(g_runs.mu);
    if (refuse_new) g_runs.closed = true;
    const int count = static_cast<int>(g_runs.groups.size());
    for (const pid_t pgid : g_runs.groups) {
        g_runs.stopped.insert(pgid);
        kill(-pgid, SIGTERM);
    }
    const auto none = [] { return g_runs.groups.empty(); };
    if (!g_runs.gone.wait_for(g, std::chrono::milliseconds(grace_ms > 0 ? grace_ms : 0), none)) {
        for (const pid_t pgid : g_runs.groups) {
            log_warn("run: process group %d did not end on SIGTERM: SIGKILL\n", static_cast<int>(pgid));
            kill(-pgid, SIGKILL);
        }
        g_runs.gone.wait_for(g, std::chrono::milliseconds(kRunKillWaitMs), none);
    }
    if (count) log_info("run: ended %d command%s that still ran\n", count, count == 1 ? "" : "s");
    return count;
}

int libsh_run_cmd(libsh_ctx* ctx, int argc, char** argv) {
    return pipeline_cmd(ctx, argc, argv, kRunUsage, run_text, false);
}

int libsh_pipe_run_cmd(libsh_ctx* ctx, int argc, char** argv) {
    return pipeline_cmd(ctx, argc, argv, kPipeRunUsage, pipe_text, true);
}
