// Listing records replayed on this machine: entries created from stat
// records ("ioctl" 10040, and 10041 for a NUL-separated name such as path,
// "X", attribute name), stat records applied to an open file (10039) or to
// its path after closing it (10043), and the entry text of one path
// ("ioctl2" 10006).
//
// Set-stat text: type word (decimal), mode, attributes, ctime, mtime,
// atime (hexadecimal seconds), uid, gid (decimal), exactly these 8 fields.
// Create-from-stat text: the escaped path, the escaped link target, then
// the set-stat text. Writing needs the write right and the path rules;
// entries are created and changed on a final link itself, never through
// it. Owner and group are applied; set-ID and sticky bits only for users
// without path rules.
#pragma once

#include <cstdint>

struct sd_ctx;
struct srv_ioctl2_req;
struct os_file_stat_t;

// Reads a set-stat text (split in place) into rec: the number of fields,
// which must be exactly 8 (-1 for a text of another field count).
int sd_scanf_file_set_stat(char* text, os_file_stat_t* rec);
// What applying a client's record may change for this session: owner and
// group, and the set-ID and sticky bits where sd_mode_allowed keeps them
// (users without path rules).
uint32_t sd_stat_apply(const sd_ctx* ctx);

// 10039 (apply to the handle's file) and 10043 (close the handle, apply to
// its path): 0, or -1 with the failure in the session's err.
int srv_fset_file_stat(sd_ctx* ctx, uint64_t fd, uint32_t cmd, const char* text);
// 10040 (zz 0) and 10041 (zz 1, the path escaped twice).
int srv_create_file_stat_imp(sd_ctx* ctx, const char* text, int zz);
// 10006: "escaped path TAB entry flags (hex)": the long listing row of that
// one path (a final link itself), with its NUL.
int srv_file_ldirent(sd_ctx* ctx, srv_ioctl2_req* q);
