// Process ids: waiting for children with time-outs, turning wait statuses
// into results, stopping a process's children, and reading process
// information from "/proc".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_array.h"

// Waits for the child pid (ms -1: no limit; 0: only looks), woken by its end
// (a pidfd; without one it looks every 10 ms). 0 when it ended (*code, when
// given, = os_waitpid_status_2_eno of its status, without a log line); -1
// when the wait fails; -2 when ms passed.
int os_waitpid_timeout(pid_t pid, int32_t ms, int* code);

// Waits up to ms for the child pid to end, without collecting it (its
// owner does), woken by its end (a pidfd; without one it looks every
// 10 ms): whether it has ended (or is no child of ours).
bool os_pid_end_wait(pid_t pid, int32_t ms);

// The result of a wait status: the exit code of a normal end (0-255), the
// number of the signal that ended or stopped the child, else -1. With a
// positive pid, an end or stop by a signal and an unknown status are logged
// at error level ("[%s] pid=%d killed by the %d signal", "... stop by ...",
// "[%s] pid=%d wait_ret status=0x%x"); tag NULL reads as "".
int os_waitpid_status_2_eno(pid_t pid, int status, const char* tag);

pid_t os_getpid();
// 1 when SIGKILL could be sent to pid, else 0.
int os_pid_kill9(pid_t pid);
// Sends SIGTERM to every direct child of pid ("pgrep -P %u | xargs kill
// -TERM"). 1 whatever the outcome.
int os_kill_children(pid_t pid);
// Runs "halt" (0), "poweroff" (1) or "reboot" (2): 1 when the command gave
// 0; 0 otherwise and for any other code.
int os_power_ctl(int what);
// 1 when "/proc/%u/" is a directory.
int os_pid_exists(pid_t pid);
// A text that names one run of process pid, "<pid>-<start>-<boot>": its id,
// its start in clock ticks after the boot ("/proc/%u/stat") and the first 8
// hex digits of the boot's id; a recycled id or another boot gives another
// text. 0, or -1 with errno (ESRCH when no such process runs).
int os_pid_identity(pid_t pid, char* out, size_t size);
// When process pid started, in ms of the wall clock (CLOCK_REALTIME), from
// its start in clock ticks after the boot ("/proc/%u/stat"); *step_ms (may
// be NULL) is the length of one tick, within which the start lies. 0, or -1
// with errno (ESRCH when no such process runs).
int os_pid_start_ms(pid_t pid, int64_t* ms, int32_t* step_ms);
// 1 while the run of a process that identity names (os_pid_identity of pid)
// still runs: its id names no other run, and it has not ended (a zombie,
// which waits for its parent's wait, has ended and holds nothing). Else 0.
int os_pid_running(pid_t pid, const char* identity);
// The target of "/proc/%u/exe" into out (cut at size - 1). 0, or -1 with out
// empty.
int os_pid_get_exe(pid_t pid, char* out, size_t size);
// The arguments of "/proc/%u/cmdline" joined by single blanks; an argument
// holding a blank, a TAB, "'" or a double quote is written between double
// quotes with every double quote and backslash in it escaped by a
// backslash. Strict copy into out. 0, or -1 when it cannot be read or does
// not fit.
int os_pid_get_cmdline(pid_t pid, char* out, size_t size);
// The ids of the processes whose executable is the program name (found
// along PATH, os_which; both sides compared as canonical paths), in "/proc"
// order. A new array (pl_int_array_free), empty when none runs; NULL when
// the program is not found or "/proc/" cannot be listed.
pl_int_array_t* os_pid_find_by_exe(const char* name);
// The id of a process that holds a listening TCP socket on port (IPv4 or
// IPv6, any address of this network namespace), from "/proc/net/tcp",
// "/proc/net/tcp6" and the descriptors under "/proc/<pid>/fd" that this
// process may read (all of them for the super-user, else its own user's);
// 0 when none is found or port is not 1-65535.
pid_t os_pid_find_by_tcp_listen(int port);
