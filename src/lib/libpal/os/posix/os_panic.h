// Signals and crash dumps: one signal handler for every program of the
// platform, and the crash-dump set-up of the application frame.
//
// The handler runs only async-signal-safe code:
// - a fault (SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSEGV) restores the default
//   action, writes "signo=%d [%s]\n" and "Info: os=%s app_arch=%s
//   app_ver=%s\n" to standard error with write(2) and calls the panic hook;
//   before a dump directory is set the process then ends at once with
//   status 254; afterwards the dump directory is created and the signal is
//   raised again, so that the process ends by it and the kernel writes the
//   core file into the directory (also for a fault signal sent with kill);
// - every other signal is handed through a pipe to the signal thread
//   ("app_sig"), which logs "signo=%d [%s]\n", offers it to g_app.sig_proc
//   (0 means handled) and then applies the defaults: a stop signal (SIGINT,
//   SIGQUIT, SIGTERM) logs "signo=%d [%s] now exit!!" and ends the process
//   at once with status 253; SIGCHLD reaps children; anything else is
//   logged as unprocessed.
// A stop signal that arrives before the platform start has finished
// (APP_FLAG_PLATFORM_READY) is ignored, and one that arrives while an
// earlier stop signal is still being handled is ignored too.
#pragma once

// Stack trace text of the calling thread, or NULL when the platform gives none
// (always NULL on Linux).
const char* os_get_stack_str();

// Installs app_sig_handler for SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT and SIGUSR1 (once; interrupted system calls
// restart) and starts the signal thread of this process when it has none.
// The platform start calls it; the frame calls it again after detaching
// into the background, because a forked process keeps no threads. 0, or -1
// when the signal thread cannot be started (stop signals then end the
// process from the handler).
int os_panic_install_handlers();
// The handler itself; an application may install it for SIGCHLD too.
void app_sig_handler(int sig);
// 1 for SIGTERM, SIGINT and SIGQUIT, else 0.
int os_is_stop_signal(int sig);

// Logs "[%s][%s]==>\n" with both at verbose level. -1 when the process does
// not run as the super-user (nothing else happens). Otherwise, when dir is
// set and not empty: os_panic_init_core_dump(dir), then the old dump files
// of dir are deleted (the regular "*.core" files beyond the 10 last by
// name). 0.
int os_painc_set_dump_dir(const char* dir, const char* app_name);
// Core file size limit to unlimited ("setrlimit error: " logged, -1), then
// dir becomes the dump directory and the core pattern dir + "/%e-%p-%t-%c.core"
// is written to the core pattern file (a failure is logged at debug level);
// the dump-ready flag is set either way. 0. A directory that is empty, does
// not fit, or begins with "|" (which the kernel would run as a program) is
// refused: logged, -1. So is one that is not there or no folder (logged at
// debug level): the pattern is the whole host's, and is not pointed where
// the kernel writes no dump; nothing changes.
//
// The pattern found before is kept, once, for os_panic_restore_core_pattern,
// and said at info level, unless it is of this form itself (any folder:
// os_panic_pattern_is_own), which a program of this platform left that
// did not stop (killed, crashed) or that runs: that one is not the host's,
// is said in a warning line, and nothing is written back at the stop.
int os_panic_init_core_dump(const char* dir);
// At a normal stop: writes back the pattern that os_panic_init_core_dump
// found (once), unless the pattern is no longer of this platform's form
// (someone changed it meanwhile: theirs stays). 0; -1 when the write
// failed (logged). Nothing (0) when nothing was kept.
int os_panic_restore_core_pattern();
// 1 when pattern is of the form the dump set-up writes: an absolute
// folder followed by "/%e-%p-%t-%c.core"; else 0.
int os_panic_pattern_is_own(const char* pattern);
// The panic hook, called by the handler on a fault before the dump; it must
// itself be async-signal-safe. NULL removes it.
void os_panic_set_hook(void (*fn)());
// Deletes the regular "*.core" files of dir beyond the last 10 in name
// order. The number of files deleted, or -1 when dir cannot be listed.
int os_panic_clean_dumps(const char* dir);
// The core pattern file written by os_panic_init_core_dump:
// "/proc/sys/kernel/core_pattern" by default; tests point it at a file of
// their own. NULL restores the default.
void os_panic_set_core_pattern_file(const char* path);
// The dump directory, "" until one is set.
const char* os_panic_get_dump_dir();

// Collects every finished child of the process without blocking, each
// status through os_waitpid_status_2_eno (which logs children killed or
// stopped by a signal). The last wait result: 0 when children run on, -1
// when there are none left.
int os_reap_children();
