// Multi-file jobs: a session hands a command-server thread "mfile_cmder"
// lists of names (one a line) under a base directory, and collects one
// result per line from the job's result queue, many in one reply.
//
// Commands (the code is also the index of libmfile_cmd_name):
//   1 read the first bytes of files ("name TAB length"): one binary record
//     per line, a 4-byte big-endian header (low 30 bits the length, bit 31
//     the file could not be opened, bit 30 reading failed; with either bit
//     the data is the 4-byte big-endian code) and the data;
//   2 create entries from listing fields (libmfile_dir_sprintf lines);
//   3 write files from Base64 data (libmfile_write_sprintf lines):
//     "%d\t%d\n" per line, status (0 done, 1 not opened or created, 2 not
//     written) and the bytes written or the code;
//   4 remove names; 6 remove trees; 5 and 7 clear the base directory of its
//     non-directories or directories ("F\t", "%d\t" per removal, "$", or
//     "D\t%d\t$" when it cannot be listed);
//   8 prepare a mirror ("D name" remove a tree, "F name" remove a name,
//     "C name" make a directory);
//   9 hard links ("new TAB existing"; the base may carry a subdirectory of
//     the new names after a NUL).
// Text results are "%d\t" per line (0 or the portable code). Every command
// ends with a record of one LF. A line that breaks its format stops its
// list there.
//
// Every path is joined from the base directory and an escaped name (a name
// may address an extended attribute: path, "X", attribute name, NUL
// separated) and checked before it is touched (rdir_check_t path hook),
// which resolves it once: the operation then uses the text the check gave
// (held by the check until the operation is over), so a link swapped in
// afterwards cannot send it elsewhere. Command 1 reads the object a name
// leads to; files written with data are created exclusively when the check
// found them missing and get their record through the open handle; entries
// rebuilt from records, removals, mirror preparations, hard links (both
// names) and attribute names act on the last name itself; an attribute
// that is set or removed has its name judged (attr hook); a record that
// makes a symbolic link has its target judged (link_target hook); the
// directories above a rebuilt directory and the base directory are made
// once the whole path is judged. Commands 5 and 7 list the base directory
// they judged and check each entry's path, joined from the base as given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "librdir/misc.h"

struct os_file_stat_t;

enum : int {
    MFILE_CMD_READ = 1,
    MFILE_CMD_CREATE_DIR = 2,
    MFILE_CMD_WRITE = 3,
    MFILE_CMD_DEL = 4,
    MFILE_CMD_DEL_DIR_FILES = 5,
    MFILE_CMD_DEL_DIR = 6,
    MFILE_CMD_DEL_DIR_DIRS = 7,
    MFILE_CMD_SYNC_INIT = 8,
    MFILE_CMD_HARDLINK = 9,
};

inline constexpr uint32_t RDIR_MAX_MLEN = 0x3fffffff;
enum : uint32_t {
    MFILE_REC_OPEN_ERR = 0x80000000u,  // the file could not be opened (or its path was refused)
    MFILE_REC_READ_ERR = 0x40000000u,  // reading failed
};

struct mfile_open_t {
    uint32_t buf_size = 0;            // work buffer: the largest read is buf_size - 4
    int result_timeout = 0;           // ms; rdir_timeout_ms applies
    int remove_flag = 1;              // 1: a one-part name is removed plainly
    uint32_t uid = 0xffffffffu;       // owner of directories made by command 8 (0xffffffff: as made)
    uint32_t gid = 0xffffffffu;
    uint32_t file_mode = 0644;        // carried, not used
    uint32_t dir_mode = 0755;         // directories made by command 8
    uint32_t apply = 0;               // os_fstat_apply_t of the records applied by commands 2 and 3
    rdir_check_t check = {};
    pl_err_t* errp = nullptr;
};

struct mfile_job_t;

// The threads a job may run while it lives: its command thread
// "mfile_cmder" and, from its first command whose results it finishes
// beside the lines, its finisher "mfile_fin" (its caller counts both).
inline constexpr int32_t MFILE_JOB_THREADS = 2;

// NULL with errp filled (-8 without memory).
mfile_job_t* libmfile_open(const mfile_open_t* opt);
// The lists a job holds (posted and not done yet, the one it works on
// included): at most MFILE_QUEUE_LISTS of them and MFILE_QUEUE_BYTES
// together, and one list of any size when it holds none.
inline constexpr uint32_t MFILE_QUEUE_LISTS = 16;
inline constexpr uint32_t MFILE_QUEUE_BYTES = 16u << 20;

// Posts a command with its base directory (escaped for command 9; empty:
// the previous command's) and its list. 0; -52 when the job holds as many
// lists as it may and none is done within MFILE_POST_WAIT_MS (a job that
// waits for its results to be collected) or before *stop (may be NULL) is
// set; or the negative post result.
inline constexpr int MFILE_POST_WAIT_MS = 2000;
int libmfile_call_cmd(mfile_job_t* job, int cmd, const char* base, const char* list, const int* stop = nullptr);
// The next results into out (size bytes): whole records up to a command's
// end; when the end is among them its LF becomes a NUL that is not counted.
// 0 when nothing came within the result time-out (or once *stop is set);
// text is named in the time-out's log line.
int libmfile_get_list_ret(mfile_job_t* job, char* out, size_t size, const char* text, const int* stop);
// Stops the job (commands not run are dropped), waits a bounded time for
// the thread and frees the job (a busy thread frees it when it ends). 0.
int libmfile_close(mfile_job_t* job);
// The name of a command, NULL for an unknown code.
const char* libmfile_cmd_name(int cmd);

// ---- the fields of the lines and results, for both ends -------------------------------

// "%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u": name, type word, mode,
// attributes, ctime, mtime, atime, uid, gid. The printed length (-1 when
// it does not fit; out is then empty).
int libmfile_dir_sprintf(char* out, size_t size, const char* name, const os_file_stat_t* rec);
// The same fields after the name's link target, then the data (Base64);
// NULL link target or data print empty.
int libmfile_write_sprintf(char* out, size_t size, const char* name, const os_file_stat_t* rec, const char* data);
// Reads the lines back (split in place): 0, or -1 when the field count is
// not exactly 9 / 11 (logged). The record's link target is the line's (an
// empty one for command 2).
int libmfile_dir_scanf(char* line, char** name, os_file_stat_t* rec);
int libmfile_write_scanf(char* line, char** name, os_file_stat_t* rec, char** data);

// Writes the 4-byte header of a read record.
void libmfile_read_set_data_len_err(uint8_t* out, uint32_t len, uint32_t err_bits);
// Parses one read record of avail bytes: the error bits, and the code of an
// error record or the data of a data record. The bytes consumed, or -1 for
// a record that breaks the rules (an error record whose length is not 4,
// or fewer bytes than the header announces).
int64_t libmfile_read_get_data_len_err(const uint8_t* rec, size_t avail, uint32_t* err_bits, int32_t* code,
                                       const uint8_t** data, uint32_t* len);
// Parses one command 3 result line of avail bytes ("%d\t%d\n"): the line's
// length with its LF, or -1.
int libmfile_write_get_info(const char* text, size_t avail, int* status, int* value);
