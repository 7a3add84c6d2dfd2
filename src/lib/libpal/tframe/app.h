// The application frame: one global descriptor, g_app, that describes the
// running program (names, version, configuration file name, callbacks), one
// global record of start-up options, g_app_opt, and the start-up and end of
// a program written against the platform layer.
//
// The program fills g_app and the defaults of g_app_opt, then calls
// app_opt_init(argc, argv): the frame starts the platform, lets the program
// parse its command line, loads the configuration, starts the logger,
// applies the "-s" settings, prints the banner, runs the one-shot actions
// that end the process ("-p", "-x", "-e"), checks for a second instance and
// detaches into the background with "-d". At the end the program calls
// app_exit().
//
// Exit statuses set by the frame: 0 after "-p", "-x" or "-e"; 1 when the
// instance check refuses; with "-d", for the process that started the
// daemon, the status the daemon reports at the end of its start
// (app_daemon_ready), 1 when it cannot detach or ends before it reports; 2 when the log file of "-o" cannot be opened (its
// name and the system's reason on standard error); 253 on a stop signal the program did not handle;
// 254 on a fault before a dump directory is set (os_panic.h).
//
// All start-up runs on the main thread, before any other thread of the
// program exists.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_opt_kv_t;

// Size of the host name field, terminator included.
inline constexpr size_t APP_HOST_NAME_SIZE = 128;
// Size of the executable path and of the command-line text.
inline constexpr size_t APP_PATH_SIZE = 4096;

// Bit of app_t::flags set by the platform start when it has finished; until
// it is set, stop signals are ignored.
inline constexpr uint32_t APP_FLAG_PLATFORM_READY = 0x1;

struct app_t {
    // ---- the program's description, filled before app_opt_init ----
    const char* app_name;      // required; first word of the banner
    const char* app_ver;       // required ("1.8.16.2")
    const char* app_ver_date;  // required
    const char* app_desc;      // required; one-line description
    const char* app_baner2;    // second banner line, or NULL
    char app_path[APP_PATH_SIZE];     // the running executable, filled by app_opt_init
    char app_cmdline[APP_PATH_SIZE];  // the arguments joined, secrets hidden (app_opt_init)

    // ---- platform fields, filled once by os_platform_info_init ----
    const char* os_name;    // "linux"
    const char* arch_name;  // the machine of uname ("x86_64")
    uint64_t host_id;       // MAC address of the first network interface as a 48-bit number; 0 for none
    uint64_t boot_time;     // seconds since the epoch at which the system booted
    uint64_t start_ms;      // os_time_ms at platform start (base of uptime displays)
    char host_name[APP_HOST_NAME_SIZE];  // "none" when the system has none
    int64_t start_time;     // wall-clock seconds at platform start
    uint16_t app_id;        // short program id; filled by the binary-record layer on first use
    uint8_t os_id;          // code of g_os_id_names: 2 (linux)
    uint8_t arch_id;        // code of g_arch_id_names for arch_name; 0 when the table lacks it

    // ---- the frame's words ----
    uint32_t ver_id;              // numeric version
    const char* app_conf_file;    // configuration file name without directory; required unless "-c"
    int stopped;                  // set by app_set_stopped; the frame does not read it

    uint32_t flags;  // APP_FLAG_PLATFORM_READY once the platform start is done

    // ---- callbacks, any may be NULL unless said otherwise ----
    // "-x": runs the console commands; required when "-x" is given.
    int (*shell_stdio_loop)(const char* cmds);
    // "-e": sends the commands to a running instance through its debug pipe
    // name or its debug shell port; required when "-e" is given.
    int (*shell_connet_cmd)(const char* pipe_name, int port, const char* cmds);
    // Parses the command line; without it app_opt_set does not run at all.
    int (*opt_parse_proc)(int argc, char** argv);
    // Loads the configuration file chosen by the frame.
    int (*conf_load_proc)(const char* path);
    // "-p": the configuration as a new text (os_malloc), printed and freed
    // by the frame.
    char* (*conf_dump_proc)();
    // One-shot actions of the program; may end the process.
    int (*opt_set_proc)();
    // A negative result ends the process with status 1.
    int (*check_instance_proc)();
    // Offered every stop, child-exit and other caught signal first (on the
    // signal thread, not in the handler); 0 means handled.
    int (*sig_proc)(int sig);
    // Before the platform starts.
    int (*pre_init_proc)();
    // After the platform start and the environment variables.
    int (*lib_init_proc)();
    // Called once by app_exit.
    int (*lib_exit_proc)();
};

extern app_t g_app;

// Start-up options: defaults from the program, then the command line (its
// option parser) and the configuration loader. "Own" texts are os_malloc
// copies freed by app_exit.
struct app_opt_t {
    os_opt_kv_t* kv;       // "-s" settings table (rows with pending values), or NULL
    char* conf_path;       // own; "-c", else built by the frame
    char* log_level;       // own; "-l": verb, dbg, info, noti, warn, err, crit
    char* log_file;        // own; "-o"
    char* syslog_url;      // own; "-n"
    int daemon;            // "-d": detach into the background
    int quiet;             // "-q": no banner on standard error
    int dump_conf;         // "-p": print the configuration and end
    int dump_quiet;        // with dump_conf: the check alone, only its warnings and errors shown
    int need_root;         // say what a start as another account than the super-user does
    int log_cmdline;       // log the command line, mode and system with the banner
    int log_baner;         // log the banner line even when not a daemon
    int chdir_exe;         // make the executable's directory the working directory
    char* remote_cmds;     // own; "-e"
    const char* console_cmds;  // "-x"; belongs to the argument vector
    int dbg_port;          // debug shell TCP port (6681 in the daemon)
    char* dbg_addr;        // own; debug shell listen address
    char* dbg_pipe_name;   // own; debug shell named pipe
    int web_port;          // web console port (6680 in the daemon)
    char* web_addr;        // own; web console listen address
    char* dump_dir;        // own; crash dump directory
    int log_append;        // a one-shot action runs: the log file is appended to, never emptied
    int report_start;      // with "-d" the program reports the end of its start (app_daemon_ready);
                           // otherwise the frame reports it (status 0) once detached
};

// The run only checks or asks (-p prints the configuration, -e sends
// commands to a running instance): it opens no log file, no log folder and
// no syslog, and makes no file; its lines go to the terminal.
int app_check_run();

// The end of a line that refuses the settings, as the run takes it: a
// start "nothing started"; a check (-p), which starts nothing, "kxsd would
// not start with it" (the program's name); -e, which sends commands,
// "nothing was sent". A static text.
const char* app_refusal_end();

extern app_opt_t g_app_opt;

// The whole start-up; returns when the program should start its work
// (unless an action ended the process). 0.
int app_opt_init(int argc, char** argv);
// The second half of the start-up (configuration, logger, settings, banner,
// one-shot actions, instance check, dump directory, detaching). 0.
int app_opt_set();
// Prints and logs the banner (printed neither with -q nor for a quiet
// check, dump_quiet).
void app_baner();
// With "-d": the daemon's start is over. The process that started it,
// which waited (os_daemonize_wait), ends with status (0: the daemon serves;
// otherwise the program's lines until then, on that process's standard
// error, say why); the console is off from then on. Nothing without "-d"
// or after the first call. A program that sets report_start calls it once
// it serves (or fails to); for any other the frame calls it with 0 at the
// end of app_opt_set.
void app_daemon_ready(int status);
// The end: the host's crash dump pattern written back as the start found
// it (os_panic_restore_core_pattern), lib_exit_proc once, the options freed
// and cleared, the platform stopped (which closes the logger).
void app_exit();

// The configuration file the program runs with, by its real path as it
// was when the frame chose it (the text of conf_path when it did not
// resolve; empty before) into out (size bytes, APP_PATH_SIZE hold every
// path): how a client of a running instance tells that it reached the
// instance of its own configuration. Returns out.
char* app_conf_ident(char* out, size_t size);
// The same file as it was named (-c, else beside the executable), made
// absolute from the working directory of then but with its links kept:
// the name a release layout gives it (/opt/kxsd/current/kxsd.ini) stays
// the same while the link moves from release to release. Empty before.
// Returns out.
char* app_conf_named(char* out, size_t size);

// Marks the program as stopping: g_app.stopped becomes 1 and the stop event
// (app_stop_fd) becomes readable, waking every wait on it. Safe from any
// thread, not from a signal handler.
void app_set_stopped();
// 1 once app_set_stopped ran.
int app_stopping();
// The stop event: a descriptor that polls readable once the program is
// stopping (made by app_opt_init, or at the first call; close-on-exec, never
// read), or -1 when none could be made (then only g_app.stopped tells).
int app_stop_fd();

// The command line as one text for logs: argv joined like os_cmdline_text,
// with the values of secret "-s" settings (keys holding "pwd", "passwd",
// "password", or a secret query key) shown as "_" and every argument or
// value holding "://" shown through url_safe_fmt. Returns out.
char* app_cmdline_safe(int argc, char** argv, char* out, size_t size);
