// SMART queries: the outside program smartctl run with a client's
// arguments, its printed text captured.
//
// The program is found once, when the server starts (or at its first use
// before), and kept as an absolute path: the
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

// Looks the program up (again). 0 when it was found (logged at verbose
// level), -1 when not (a warning).
int smctl_init();
// The program's absolute path, "" when none was found; the first call
// before smctl_init looks it up, silently.
const char* smctl_path();

// Judges the arguments of a query as smartctl would read them (short
// letters grouped, values attached or in the next word, "--name=value",
// exact long names, "--" ending the options). Allowed: the reads "-a"
// (--all), "-i" (--info), "-H" (--health), "-c" (--capabilities), "-A"
// (--attributes), "-j" (--json[=FLAGS]), "-V" (--version), "--scan", the
// device type "-d TYPE" (--device=TYPE); the changes "-s on|off" (--smart),
// "-t TYPE" (--test) and "-X" (--abort); words that are no option are the
// devices. 0 with *writes (may be NULL) 1 when a change is asked for; -1
// with errp filled (-2, the first option not allowed named) otherwise.
int smctl_args_check(const char* args, int* writes, pl_err_t* errp);

// Runs the program with args (at most 4095 bytes; a longer text runs it
// without arguments) and leaves its standard output in *out and its
// standard error in *err (each may be NULL; os_free; NULL when nothing was
// printed), its exit code in *exit (-1 when it had to be killed). 0, or -1
// with errp filled when it could not be started or was not found.
int smctl_exec(const char* args, char** out, char** err, int* exit, pl_err_t* errp);

// The caller's judge of the device words of a query (the words that are
// neither an option nor an option's value, "--" not counted): check gives
// 0 with the text smartctl is to get in their place in use (size bytes),
// or -1 with errp filled, which refuses the query before anything runs.
struct smctl_device_check_t {
    int (*check)(void* arg, const char* word, char* use, size_t size, pl_err_t* errp) = nullptr;
    void* arg = nullptr;
};

// The query of "ioctl2" 10100: out receives the printed text with its NUL
// (*olen: its size on entry, the text's length plus 1 on return; a text
// that does not fit is dropped whole). Arguments that smctl_args_check
// refuses fail it before anything runs (-2, *olen 1), and so does a device
// word that devices (NULL: none) refuses (its code, *olen 1). 0 when
// smartctl printed something or ended with 0; else -1 with errp filled:
// the program missing, a run that timed out (-40), or its error text.
int smctl_run_cmd(const char* args, char* out, int32_t* olen, pl_err_t* errp);
int smctl_run_cmd2(const char* args, const smctl_device_check_t* devices, char* out, int32_t* olen, pl_err_t* errp);
