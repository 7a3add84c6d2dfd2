// The block device report: the machine's block devices and the virtual test
// devices, as lines of one key each of numbered devices, in the order found
// and numbered from 0:
//   dev[i].name=[path]  dev[i].len=[bytes]  dev[i].ssize=[sector size]
//   dev[i].free_bytes=[n]  dev[i].mnt_type=[type]  dev[i].mnt_dir=[dir]
//   dev[i].model=[text]
// (the last four only when known). A candidate is listed when it opens (or
// is a block device this process may not open, described from /sys), has a
// size and is no directory; a name stands at most once in a report. Names
// that match a pattern of the drop list (ignoring case) are neither opened
// nor listed. Everything is logged at verb level under the tag "lsblk".
#pragma once

#include <cstdint>

#include "libpal/string/str_buf.h"

struct pl_err_t;

// One report under construction.
struct lsblk_ctx {
    int index;        // next device index
    str_buf_t* text;  // the report
    int eno = 0;      // VERR_NO_MEMORY once a step ran out of memory: the report stops
};

// One device's record.
struct lsblk_dev {
    uint64_t size;
    uint64_t free_bytes;  // UINT64_MAX: no value
    int32_t sector_size;
    char model[256];
    char mnt_type[64];
    char mnt_dir[4096];
};

// The whole report as a text to os_free; NULL when no device was listed.
// Reports may run in several threads at once.
char* vdev_add();
// The same; NULL also when memory ran out, with VERR_NO_MEMORY in errp
// (errp untouched otherwise). No report is given in part.
char* vdev_add2(pl_err_t* errp);
// Sets the process-wide drop list to the glob patterns of text,
// separated by "," or "|", blanks around each dropped (a pattern already
// taken, ignoring case, is not added twice; an empty one is none). Called
// at start-up, before any report. 0.
int lsblk_set_filter(const char* text);
// Frees the drop list. 0.
int lsblk_clear_filter();

// Steps of the report.
// Tests one candidate and lists it: 1, or 0 when it is not listed.
int check_and_add(lsblk_ctx* ctx, const char* path);
// Whether the report text names the device already.
bool lsblk_is_listed(const char* text, const char* name);
// Appends one device's lines: 1, or 0 when the name is listed already or
// memory ran out (ctx->eno set).
int lsblk_add_dev(lsblk_ctx* ctx, const char* name, const lsblk_dev* dev);
