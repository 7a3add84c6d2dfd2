// Child processes connected by pipes.
//
// A run (popen_t) starts a command with one pipe to its standard output
// (type "r") or standard input (type "w") and always a second pipe from its
// standard error. Everything the child needs (argument vector with its
// wildcard expansion, the program paths to try, the environment) is built
// before the fork; the child then only redirects its standard streams,
// closes every other inherited descriptor, restores the default action of
// SIGPIPE, unblocks all signals and executes. Descriptors of the parent are
// opened close-on-exec.
//
// popen2 runs a command with its standard output and standard error each
// drained into a text by a thread of its own ("popen_stdout",
// "popen_stderr"). Captured output is bounded (OS_POPEN_READ_MAX per
// stream): what a child prints beyond it is read and dropped, so that a
// long-lived child never blocks on a full pipe. A reader whose buffer cannot
// grow (memory refused) keeps what it read, reads and drops the rest, and
// the run reports -8 (popen2_run and its kin, popen2_close3); nothing a
// reader does throws.
//
// A popen_t or popen2_t belongs to one caller thread at a time (popen2's own
// readers aside); closing it is the last use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct pl_err_t;
struct os_thread_t;

// Bytes of one stream that a reading function keeps.
inline constexpr size_t OS_POPEN_READ_MAX = 16u << 20;

// Mode bits of os_popen_ex: run the command through a shell ("sh -c");
// let the child run on when this process ends (os_exec_opt_t's
// outlive_parent).
inline constexpr int OS_POPEN_SHELL = 0x1;
inline constexpr int OS_POPEN_OUTLIVE = 0x2;

// ---- starting children ---------------------------------------------------------

// One way of executing the child's program: execve(path, argv, envp).
struct os_exec_try_t {
    const char* path;
    char* const* argv;
};

// Forks a child that makes fds[i] (when >= 0; must be above 2) its
// descriptor i, closes every descriptor above 2, restores SIGPIPE, unblocks
// all signals and tries each way in order with envp. When every way fails
// the child ends with fail_status, or with the error number of the last
// failure (EACCES when any way was refused that way) when fail_status is
// negative. The child's pid, or -1 with errno when the fork fails. Only
// async-signal-safe calls run in the child.
//
// A child ends with this process: it gets the parent-death signal
// (SIGKILL) as its last step before it executes (after its change of ids,
// which clears it), and ends at once when this process has already ended
// by then. The kernel sends that signal when the thread that forked ends,
// so every child is forked by one thread that lives as long as the
// process (the spawner, started at the first fork; the caller waits for
// it): a child outlives the session thread that started it, never the
// process. It starts in its caller's working directory with its caller's
// file-mode mask (a session thread has its own), as a fork of the caller
// would. A child asked to outlive the process (os_exec_opt_t) gets no such
// signal.
pid_t os_fork_exec(const os_exec_try_t* tries, int ntries, char* const* envp, const int fds[3], int fail_status);

// What a child of os_fork_exec2 sets up besides its descriptors, all made
// by the caller before the fork. Every step that is asked for is checked:
// a failure ends the child as a failed execution does (fail_status),
// except the change of directory, which leaves the inherited one.
struct os_exec_opt_t {
    int new_session = 0;          // setsid(): a session and process group of its own
    int ctty = 0;                 // descriptor 0 becomes the controlling terminal (with new_session)
    int signals_default = 0;      // every signal's action back to the default, not only SIGPIPE's
    const char* wdir = nullptr;   // the working directory, NULL: the inherited one
    int set_ids = 0;              // setgroups(groups), setgid(gid), setuid(uid), in this order
    uint32_t uid = 0;
    uint32_t gid = 0;
    const uint32_t* groups = nullptr;
    int ngroups = 0;
    const int* pass_fds = nullptr;  // descriptors (above 2) that become the child's 3, 4, ... in this order
    int npass_fds = 0;              // at most OS_EXEC_PASS_FDS_MAX
    int landlock_fd = -1;           // a Landlock rule set (above 2) the child puts itself under (os_landlock.h)
    int drop_caps = 0;              // no capability left: the bounding set emptied before the ids change
                                    // (which takes the super-user's CAP_SETPCAP), every other set after it
    uint64_t keep_caps = 0;         // with drop_caps: these capabilities (bit n: capability n) stay, in the
                                    // bounding set and in every other set, the ambient one included, so that
                                    // the program keeps them under the new ids (the uid's own powers and
                                    // these, nothing else)
    int no_new_privs = 0;           // no new privileges (PR_SET_NO_NEW_PRIVS): no set-id program and no
                                    // file capability gives the program more than it was started with
    int no_setid_files = 0;         // with no_new_privs: under the seccomp filter of os_seccomp.h, so that
                                    // neither the program nor what it starts makes a set-user-id or
                                    // set-group-id file (a child whose architecture has no filter does
                                    // not start)
    int exec_fd = -1;               // the program, opened by the caller (O_PATH will do): executed through
                                    // this descriptor (execveat), with the first way's argument vector, so
                                    // that no directory on its path is walked again once the ids changed;
                                    // a script (its interpreter opens it by name) goes by the ways' paths
    char* pid_text = nullptr;       // where the child writes its own pid in decimal, NUL-ended (at least
                                    // 12 bytes, made by the caller): the tail of an entry of envp, as
                                    // "LISTEN_PID=" of a socket handed over as systemd's activation does
    int outlive_parent = 0;         // no parent-death signal: the child runs on when this process ends (a
                                    // run that ends or restarts the process itself)
    int group_fd = -1;              // the "cgroup.procs" of a control group (v1 or v2), opened by the caller:
                                    // the child enters it (writes "0") first, before it runs anything that
                                    // allocates, so that all its memory is the group's (os_child_group.h)
    int set_oom_score_adj = 0;      // its oom_score_adj (-1000 to 1000) becomes oom_score_adj, written by
    int oom_score_adj = 0;          // itself before its change of ids: 1000 makes it the one the kernel
                                    // ends first when memory runs out
    int limit_resource = -1;        // a resource limit (RLIMIT_DATA, RLIMIT_AS) set, soft and hard, to
    uint64_t limit_bytes = 0;       // limit_bytes (-1: none)
};
inline constexpr int OS_EXEC_PASS_FDS_MAX = 64;
// os_fork_exec with opt (NULL: as os_fork_exec). In the child, in this
// order: signal actions and mask, its control group, its oom_score_adj,
// its resource limit, new session, descriptors 0-2,
// controlling terminal, the Landlock rule set, the passed descriptors,
// every other descriptor closed, directory, bounding set, ids, the other
// capability sets, no new privileges, the seccomp filter, its pid text,
// the parent-death signal, execution.
pid_t os_fork_exec2(const os_exec_try_t* tries, int ntries, char* const* envp, const int fds[3], int fail_status,
                    const os_exec_opt_t* opt);

// Ways of merging an environment list into the process environment.
enum : int {
    // Every process entry whose key (text before the first "=", or the whole
    // text) is not the key of a list entry, then every list entry.
    OS_ENV_MERGE_PLAIN = 0,
    // As the child's setenv would do it: list entries without "=" after at
    // least one character, or with a name of 4096 characters or more, are
    // skipped; of several entries with one name the last wins.
    OS_ENV_MERGE_SETENV = 1,
};
// The merged NULL-terminated list (os_free; the texts are not copied and
// must outlive it), or NULL when it cannot be allocated. env may be NULL.
char** os_env_merge(const char* const* env, int how);

// ---- pipe runs ------------------------------------------------------------------

struct popen_t {
    char* cmd;      // own copy of the command
    pid_t pid;
    int fd;         // read end of the child's standard output ("r") or write end of its input ("w"); -1 once closed
    int efd;        // read end of the child's standard error; -1 once closed
    int done;       // the child's end was collected
    int exit_code;  // os_waitpid_status_2_eno of its status once done; -1 when it had to be killed
};

// os_popen_ex through the shell without extra environment or error record.
popen_t* os_popen(const char* cmd, const char* type);

// Starts cmd. type "r" or "w" (anything else: errno EINVAL, "invalid type:
// %s" in errp, NULL). env: NULL or a NULL-terminated list of "name=value"
// texts set in the child (OS_ENV_MERGE_SETENV). With mode OS_POPEN_SHELL
// the command runs as "sh -c cmd" through the program named by SHELL (in
// the child's environment) when set, then "/bin/sh", then "/system/bin/sh";
// without it, or when no shell can be executed, the command is split into
// arguments with wildcard expansion (str_cmdline_to_argv_glob) and its first
// word executed along the PATH of the child's environment. A child that can
// execute nothing ends with the error number as its exit status. With
// mode OS_POPEN_OUTLIVE the child runs on when this process ends. NULL on
// failure with errp filled ("pipe(pfd) failed", "pipe(efd) failed", "fork
// failed", "malloc popen_t failed", with the error text).
popen_t* os_popen_ex(const char* cmd, const char* type, const char* const* env, int mode, pl_err_t* errp);
popen_t* os_popen_check(int mode, const char* cmd, const char* type, const char* const* env, pl_err_t* errp);
// Starts the program argv[0] with argv as its argument vector, as it
// stands: no shell, no splitting, no wildcard expansion. A name without "/"
// is searched along the PATH of the child's environment. type and env as
// for os_popen_ex; NULL (errp filled) for an empty argv or as above. The
// run's command text is the words joined by blanks.
popen_t* os_popen_argv(const char* const* argv, const char* type, const char* const* env, pl_err_t* errp);

// The rest of the child's output (or standard error) read in 4096-byte steps
// up to its end or a read error, as a new text (os_free); NULL when nothing
// was read, or (errno ENOMEM) when memory ran out: the stream is still read
// to its end. At most OS_POPEN_READ_MAX bytes are kept (the rest is read and
// dropped, logged once).
char* os_popen_read_out(popen_t* p);
char* os_popen_read_err(popen_t* p);

// Waits for the child up to ms (-1: no limit) unless its end was collected
// before. 0 with the kept exit code in *code (may be NULL); -1 when it did not
// end in time or the wait failed.
int os_perrno_wait(popen_t* p, int* code, int32_t ms);

// Closes both pipes first (a writing child sees its reader go, a reading one
// the end of its input), then waits up to 1000 ms for the child and only
// when it has not ended kills it (SIGKILL) and reaps it. Frees the run. The
// exit code, or -1 when the child had to be killed or could not be waited
// for. NULL: -1.
int os_pclose(popen_t* p);

// ---- runs with captured output ------------------------------------------------------

struct popen2_t {
    popen_t* run;
    os_thread_t* out_thread;    // "popen_stdout"
    os_thread_t* err_thread;    // "popen_stderr"
    std::atomic<char*> out;     // published by its reader once it is done
    std::atomic<char*> err;
    int exit;                   // -1 until the end was seen within popen2's time
    int stop_fd;                // event that ends the readers early
    std::atomic<int> short_of_memory;  // a reader ran out of memory: its text holds what it read before
};

// Starts cmd reading its output (type is not used), starts both readers and
// waits up to timeout_ms (-1: no limit) for its end. A wait that fails or
// times out logs "os_perrno_wait cmd=[%s] failed" at verbose level and leaves
// exit at -1 (the command may still run). NULL when the run cannot be started
// (errp filled).
popen2_t* popen2(const char* cmd, const char* type, const char* const* env, int mode, int32_t timeout_ms,
                 pl_err_t* errp);
int popen2_get_ret(const popen2_t* p);
// The captured text; NULL while its reader runs or when nothing was read.
const char* popen2_get_out(const popen2_t* p);
const char* popen2_get_err(const popen2_t* p);
// Ends the run: a child that has not ended within 1000 ms more is killed and
// reaped; the readers are given 200 ms each to reach the end of their pipes
// and then told to stop (they stop at once: a grandchild that keeps a pipe
// open cannot hold them); the pipes are closed and everything freed. The
// exit code of the run, -1 when the child had to be killed. NULL: -1.
int popen2_close(popen2_t* p);
// popen2_close that hands the captured texts over through out and err (each
// may be NULL; the caller frees them with os_free).
int popen2_close2(popen2_t* p, char** out, char** err);
// popen2_close2 that also says whether the texts are whole: *eno (may be
// NULL) is 0, or VERR_NO_MEMORY when a reader ran out of memory (its text
// holds what it read before; the rest was read and dropped).
int popen2_close3(popen2_t* p, char** out, char** err, int* eno);
// popen2 of an argument vector started as by os_popen_argv: no shell, no
// splitting, no wildcard expansion.
popen2_t* popen2_argv(const char* const* argv, const char* const* env, int32_t timeout_ms, pl_err_t* errp);
// popen2_argv whose child is also set up by opt (NULL: as popen2_argv):
// its session, signals, directory, ids and Landlock rule set, and the
// descriptors passed to it, which it reaches as "/dev/fd/3" and on
// whatever their names are by then.
popen2_t* popen2_argv_opt(const char* const* argv, const char* const* env, const os_exec_opt_t* opt,
                          int32_t timeout_ms, pl_err_t* errp);
// Waits up to ms (0: only looks) for the end of a run: its exit code (also
// kept in exit), or -1 while the child runs.
int popen2_wait(popen2_t* p, int32_t ms);
// popen2, then the run ended as by popen2_close; the texts are handed over
// through out and err (each may be NULL; the caller frees them with os_free)
// and the exit code that popen2 saw through exit (may be NULL). 0, or -1 when
// popen2 failed, or when a reader ran out of memory (-8 in errp; nothing is
// handed over and exit is -1).
int popen2_run(const char* cmd, const char* const* env, int mode, int32_t timeout_ms, char** out, char** err,
               int* exit, pl_err_t* errp);
// popen2_run of an argument vector started as by os_popen_argv.
int popen2_run_argv(const char* const* argv, const char* const* env, int32_t timeout_ms, char** out, char** err,
                    int* exit, pl_err_t* errp);
// popen2_run_argv with the child set up as by popen2_argv_opt.
int popen2_run_argv_opt(const char* const* argv, const char* const* env, const os_exec_opt_t* opt,
                        int32_t timeout_ms, char** out, char** err, int* exit, pl_err_t* errp);
