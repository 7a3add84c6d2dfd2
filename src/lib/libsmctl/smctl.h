// SMART queries: the outside program smartctl run with a client's
// arguments, its printed text captured.
//
// The program is found once, at start-up, and kept as an absolute path: the
// executable's directory ("smartctl", then "tool/smartctl/smartctl"), else
// the PATH. It runs from an argument vector (the arguments split as a
// command line, quotes grouping, no wildcard expansion) through the
// platform's fork-exec, never a shell; the characters ";", "&", "|", CR and
// LF are dropped from the arguments first. A run is limited to 8 s, then
// killed.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_err_t;

// Looks the program up (again). 0 when it was found, -1 (logged) when not.
int smctl_init();
// The program's absolute path, "" when none was found.
const char* smctl_path();

// 1 when the arguments ask smartctl to change the drive (-s, -o, -S, -t,
// -X and their long forms --smart, --offlineauto, --saveauto, --test,
// --abort, and --set; a long option also by an abbreviation), else 0.
int smctl_args_write(const char* args);

// Runs the program with args (at most 4095 bytes; a longer text runs it
// without arguments) and leaves its standard output in *out and its
// standard error in *err (each may be NULL; os_free; NULL when nothing was
// printed), its exit code in *exit (-1 when it had to be killed). 0, or -1
// with errp filled when it could not be started or was not found.
int smctl_exec(const char* args, char** out, char** err, int* exit, pl_err_t* errp);

// The query of "ioctl2" 10100: out receives the printed text with its NUL
// (*olen: its size on entry, the text's length plus 1 on return; a text
// that does not fit is dropped whole). 0 when smartctl printed something or
// ended with 0; else -1 with errp filled: the program missing, a run that
// timed out (-40), or its error text.
int smctl_run_cmd(const char* args, char* out, int32_t* olen, pl_err_t* errp);
