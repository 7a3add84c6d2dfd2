// Size-capped log files: the log file of a logger context (log_file_t) and
// the simple text logger of the login log (log_text_file_t).
//
// Both keep a valid file on disk at every moment: when a file reaches its
// size cap, its newest half (from the first line boundary on) is written to
// a temporary file beside it, which is then renamed over the old one, so a
// reader that opens the file at any time finds either the old content or
// the trimmed one, never a missing or empty file.
//
// At a cut, a line is written after the kept lines, in the file's own
// form, that says how many bytes went (and where they were kept). With
// keep_old (LOG_TEXT_FILE_KEEP_OLD for the login log) the bytes that go
// are first written to "<name>.old" beside the file (a new file renamed
// over the one there, which is taken only as the daemon's own, as below),
// so that a cut loses nothing older than the one before it. A cap of 0
// (LOG_FILE_SIZE_OFF) cuts nothing: for a file that logrotate rotates.
//
// Both files are the daemon's own: every open (the first one, a reopen
// after the file went away or after a trim) takes a file only when it is no
// link, belongs to the daemon's account, cannot be written by its group or
// others and has no second name (libpal/os/posix/os_own_file.h); anything
// else is refused with a reason that names the path and its owner, and the
// file behind it stays untouched. The folder that holds the file is walked
// from "/" and judged at the open (no folder on the way of another account,
// none that its group or others can write unless it is sticky, as /tmp, no
// link on the way; a refusal names the folder and its owner) and kept:
// every later reopen, trim (the copy and its rename) and pruning goes
// through that folder, never through the path again, and only a folder
// that was removed is walked and judged afresh. A new file is made with
// mode 0600, and an existing one loses its group and other read bits. A
// character device named as the file (/dev/null, a console) is written as
// it is. Every write lands at the file's end, so processes that log into
// one file (a second start, a -e run beside the daemon) add lines and never
// overwrite each other's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libpal/basic/os_lock.h"

struct kxfile_t;
struct bsvf_pcap_t;

// Kinds of a log file.
enum : int32_t {
    LOG_FILE_KIND_PCAP = 1,  // binary log records in a pcap file
    LOG_FILE_KIND_TEXT = 2,  // text lines (default)
};

inline constexpr int32_t LOG_FILE_SIZE_DEFAULT = 2097152;
inline constexpr int32_t LOG_FILE_SIZE_MIN = 1024;
inline constexpr int32_t LOG_FILE_SIZE_OFF = 0;  // no cap
inline constexpr size_t LOG_FILE_PATH_MAX = 4096;
inline constexpr size_t LOG_FILE_KEY_MAX = 128;

// The log file of a logger context. It is written only from inside the
// logger's locked section; the logger's controls take the same lock before
// they change it.
struct log_file_t {
    char path[LOG_FILE_PATH_MAX];     // resolved path of the open file; "" until one was opened
    char pattern[LOG_FILE_PATH_MAX];  // the configured name with every variable as "?*"
    char dir[LOG_FILE_PATH_MAX];      // log directory; "" by default
    char key[LOG_FILE_KEY_MAX];       // cipher key; "" by default
    char mode[2];                     // "w" (truncate at open, default) or "a" (append)
    int32_t size;                     // size cap in bytes, at least LOG_FILE_SIZE_MIN
    int32_t kind;                     // LOG_FILE_KIND_*
    bsvf_pcap_t* pcap;                // open while the kind is pcap
    kxfile_t* stream;                 // open while the kind is text
    char error[LOG_FILE_PATH_MAX];    // why the last open failed (naming the path); "" when it did not
    int dirfd;                        // the folder of the open file, judged at the open; -1 when none
    int32_t keep_lines;               // mode "w" does not empty the file (a one-shot run beside the log)
    int32_t keep_old;                 // a cut keeps what goes in "<path>.old"
};

// Defaults: cap 2 MiB, kind text, mode "w", nothing open.
void log_file_init(log_file_t* file);
// Closes what is open, expands the ${NAME} variables of name from the
// environment, resolves it (absolute; else against the directory when one
// is set; a still relative path against the executable's directory) and
// opens it: text files for reading and appending, emptied first in mode
// "w" unless another logger holds the file (a running daemon whose log it
// is: its lines stay), kept in mode "a". 0, or -1 with errno set when the
// file cannot be opened, and the reason, naming the path (a refusal as not
// the daemon's own, or the system's reason, such as a missing folder), in
// file->error (log_file_get_error). A name that holds a variable the
// environment does not set is refused so, naming the variable: it opens
// nothing (the path without it would be another file).
int log_file_open(log_file_t* file, const char* name);
// The first variable (${NAME} or $NAME) of a log file name that the
// environment does not set, into var (size bytes): 1, or 0 when every one
// is set (or there is none).
int log_file_unset_var(const char* name, char* var, size_t size);
// Leaves the open text file and opens its name again, through the folder
// judged at the open (a rotation renamed it: the lines go on in the new
// file). 0, also when no text file is open; -1 when it cannot be opened.
int log_file_renew(log_file_t* file);
// The path that log_file_set_dir(dir) and then log_file_open(name) would
// open (dir NULL or "": none), into path (size bytes). Makes nothing.
void log_file_path_of(const char* dir, const char* name, char* path, size_t size);
// Whether an open of path (as log_file_open and log_text_file_open take
// it) for writing would succeed: its folders walked and judged, the file
// judged as the daemon's own, or missing in a folder the daemon may write.
// Makes, empties and changes nothing (a check may run beside a daemon
// whose log this is). 0, or -1 with the reason, naming the path, in why
// (why_size bytes); memory that runs out fails it so (ENOMEM), and nothing
// leaves it by an exception.
int log_file_judge(const char* path, char* why, size_t why_size);
// Sets the directory for the next open: absolute as given, relative ones
// beginning with "." against the current directory, other relative ones
// against the executable's directory; the directory is created. 0.
int log_file_set_dir(log_file_t* file, const char* dir);
// "a" or "w"; 0, or -1 for anything else.
int log_file_set_mode(log_file_t* file, const char* mode);
// Size cap; LOG_FILE_SIZE_OFF (0) turns it off, other values below
// LOG_FILE_SIZE_MIN are raised to it. 0.
int log_file_set_size(log_file_t* file, int32_t bytes);
// Whether a cut keeps what goes in "<path>.old" (on 1, off 0). 0.
int log_file_set_keep_old(log_file_t* file, int on);
// Keeps only the n newest files (by name order) of the open file's
// folder whose names match the name pattern, taking only the daemon's own
// regular files, through the folder judged at the open; n of 1 or less
// removes nothing. Runs once, when called. 0.
int log_file_set_max_num(log_file_t* file, int n);
// Stores the key (at most 127 characters) and starts the cipher of the open
// stream with it: the cipher's result, or -1 when no stream is open.
int log_file_set_key(log_file_t* file, const char* key);
// Writes one line: the header (local time with microseconds, level prefix,
// process id, thread name, tag) and text (len -1: its string length).
// Re-creates a file that was deleted or moved away (its name no longer
// names the open file), and a removed folder. 0, also when nothing is
// open (the line is dropped); -1 when the file cannot be written.
int log_file_write(log_file_t* file, int level, const char* tag, const char* text, int len);
// Writes out what the stream buffers. 0, or -1 on failure.
int log_file_flush(log_file_t* file);
// The record file hook of a pcap log file (obj: the log_file_t): writes the
// record as one packet, applies the size cap and flushes.
void log_file_callback(uint32_t level, const void* record, size_t len, void* obj);
// Closes the stream (or the pcap writer) and forgets the path. 0.
int log_file_close(log_file_t* file);
const char* log_file_get_name(const log_file_t* file);
// Why the last open was refused ("" when it was not).
const char* log_file_get_error(const log_file_t* file);
int32_t log_file_get_size(const log_file_t* file);
// The system descriptor of the stream, -1 when none is open.
int log_file_get_fd(const log_file_t* file);

// ---- simple text logger ------------------------------------------------------

struct log_text_file_opt_t {
    int32_t size;    // size cap in bytes; 0: no cap
    uint32_t flags;  // LOG_TEXT_FILE_TIME
};

enum : uint32_t {
    LOG_TEXT_FILE_TIME = 0x1,      // each write begins with the local time and a blank
    LOG_TEXT_FILE_KEEP_OLD = 0x2,  // a cut keeps what goes in "<path>.old"
};

struct log_text_file_t {
    FILE* stream;       // opened "a+"; NULL after a failed reopen (the next write retries)
    char* name;         // own copy of the path
    int32_t size;       // size cap; 0: no cap
    int32_t result;     // result of the latest write
    uint32_t flags;     // LOG_TEXT_FILE_*
    os_mutex_t* mutex;  // one writer at a time
    int dirfd;          // the file's folder, judged at the open; -1 when none
    char why[1024];     // why the latest open failed; "" after one that worked
    int32_t why_new;    // why changed and is not logged yet
};

// Opens (creating) the file for appending; NULL options mean no cap and no
// flags. The handle, or NULL when the file cannot be opened or memory is
// short. Why an open failed (a refusal as not the daemon's own, or the
// system's reason; naming the path) is logged at error level, at this open
// and at a reopen whose reason differs from the one logged before, always
// after the handle's lock is released.
//
// Before each write the name is looked at: when it no longer names the open
// file (removed, or renamed away by a rotation with or without a new file
// in its place), the name is opened (made) again through the folder judged
// at the open, and a removed folder is made again (mode 0700).
log_text_file_t* log_text_file_open(const char* path, const log_text_file_opt_t* opt);
// Leaves the open file and opens the name again (SIGHUP after a rotation).
// 0, or -1 (also for NULL) when it cannot be opened.
int log_text_file_reopen(log_text_file_t* handle);
// Formats into 4096 bytes (longer texts are cut) and writes it.
int log_text_file_printf(log_text_file_t* handle, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends len bytes of text (with the time prefix when flagged) and applies
// the cap. 0, or -1 (also for a NULL handle).
int log_text_file_write(log_text_file_t* handle, const char* text, size_t len);
// 0, or -1 for NULL.
int log_text_file_close(log_text_file_t* handle);
int log_text_file_get_result(log_text_file_t* handle);
