// Detaching the process from its terminal to run as a daemon.
#pragma once

// Set by the -s setting of the same name (default 0): os_daemonize closes
// every inherited descriptor instead of the standard ones only.
extern int daemon_close_all_fd;

// Detaches the process: fork (the caller's process ends with status 0),
// setsid, SIGHUP ignored, fork again (the intermediate process ends with 0,
// so that the daemon cannot regain a terminal; a SIGHUP handler the program
// had installed is installed again), file-mode mask 022, then the
// descriptors: with daemon_close_all_fd every descriptor that the process
// did not open itself (those without close-on-exec: what the starting
// program left open) from 3 up to the open-file limit (1023 when unlimited)
// is closed; the process's own descriptors (the logger's file and sockets
// among them, all opened close-on-exec) stay valid. Standard input, output
// and error then refer to "/dev/null". The working directory is kept.
// Buffered standard streams are flushed before each fork, and the ending
// processes run no exit handlers. 0 in the daemon; -1 when a fork fails
// (logged "can't fork\n").
//
// fork keeps only the calling thread: call it before any thread starts.
int os_daemonize();

// os_daemonize for a program whose start a caller waits on (an init
// script, a unit of Type=forking, "prog -d && next"): the calling process
// does not end at once but waits for the daemon's os_daemon_ready, and
// ends with the status the daemon reported there (0: it serves). Until
// then the daemon's standard error is a pipe to it, and what the daemon
// writes there goes on to the caller's standard error (the reason of a
// start that failed); from then on it is "/dev/null". A daemon that ends
// before it reported ends the caller with status 1 after the line
// "<name>: the daemon ended during its start; its log says why"; a stop
// signal (SIGINT, SIGTERM, SIGQUIT, SIGHUP) ends the waiting process alone,
// by its default action. 0 in the daemon; -1 when the pipe or the first
// fork fails (nothing detached).
int os_daemonize_wait(const char* name);

// In a daemon detached by os_daemonize_wait: its start is over, and the
// process that waits ends with status (0 once the daemon serves; the low 8
// bits count). Nothing after the first call, or in a process that
// os_daemonize_wait did not detach.
void os_daemon_ready(int status);
