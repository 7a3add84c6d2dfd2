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
