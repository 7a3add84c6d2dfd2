// The daemon: its description and callbacks for the application frame, the
// start and stop of its servers, and the debug items of its shell.
//
// Stopping: a stop signal (on the signal thread) and "exit" in any shell
// (on that shell's thread) only ask for the stop (app_request_stop); the
// main thread then leaves its console or daemon wait and runs
// app_stop_server once and app_exit, so that no thread ever waits for
// itself.
#pragma once

// The frame's callbacks.
int app_opt_parse(int argc, char** argv);
int app_conf_load(const char* path);
// -p: the dump, after the judge of the settings that the start runs too
// (its warning lines, in the same words), with what the start finds only
// when it tries (addresses of no interface, kxps files it cannot use): a
// refusal ends the process with status 2 instead.
char* app_get_conf_dump();
// The one-shot actions (each ends the process), then the judge of the
// settings (the warnings of the start; a refusal, such as two doors on one
// port, ends the start with status 2).
int kxsd_app_opt_set();
int app_check_instance();
int app_sig_proc(int sig);
int app_lib_init();
int app_lib_exit();

// The console or the daemon wait until the stop is asked for, with the
// servers started before: 0, or -1 when the file RPC server did not start.
int app_start_server();
// Stops every server, once (later calls give 0 at once). 0.
int app_stop_server();
// Asks the main thread to stop (the stopped flag of g_app), after the
// commands "run" started are ended (libsh_run_stop_all, at most 4 s).
void app_request_stop();

// The debug items of the shell (show, set, call, aliases) and its exit
// hook. 0.
int app_dbg_init();

// Opens the log file and the login log again by their names, after a
// rotation renamed them (SIGHUP, the shell's "call log_reopen"), and says
// so at info level, why naming what asked for it. 0, or -1 when one of
// them could not be opened (logged with its reason).
int kxsd_logs_reopen(const char* why);

// Writes the starter configuration to path when no file is there: the
// default ports, no credentials (so only an empty login from the local
// machine is admitted until credentials are set), mode 0600. 0 when
// written, 1 when a file was there, -1 on failure (logged).
int app_write_starter_conf(const char* path);
