// Request code 20, "ioctl": small sub-commands chosen by "cmd", each taking
// its arguments as one text in "data" (fields separated by one TAB, numbers
// in unsigned decimal) and answering only "errno" and "errno_str".
//
// Families: session settings (the pack codec, default time-outs, an echo),
// operations on paths (checked against the user's rights and path rules),
// operations on an open file handle "fd", and the self-update run.
//
// Arguments are strict: a missing field or a number that is not one
// answers -2 and changes nothing. Users with path rules make no device
// nodes and set no set-user-ID or set-group-ID bits (-10).
#pragma once

#include <cstdint>

#include "libpack/blobmsg.h"

struct sd_ctx;

// Sub-commands of ioctl (their own numbers: some differ from ioctl2's).
enum kxsd_ioctl_code : uint32_t {
    KXSD_IOCTL_PACK = 10001,
    KXSD_IOCTL_ECHO = 10002,
    KXSD_IOCTL_GCONF = 10003,
    KXSD_IOCTL_GETCWD = 10010,
    KXSD_IOCTL_CHDIR = 10011,
    KXSD_IOCTL_TOUCH = 10012,
    KXSD_IOCTL_MKDIR = 10013,
    KXSD_IOCTL_RMDIR = 10014,
    KXSD_IOCTL_REMOVE = 10015,
    KXSD_IOCTL_RENAME = 10016,
    KXSD_IOCTL_SET_ATTRIB = 10018,
    KXSD_IOCTL_ACCESS = 10019,
    KXSD_IOCTL_MKDIR2 = 10020,
    KXSD_IOCTL_MKNOD = 10021,
    KXSD_IOCTL_MKFIFO = 10022,
    KXSD_IOCTL_LINK = 10023,
    KXSD_IOCTL_SYMLINK = 10024,
    KXSD_IOCTL_CHMOD = 10025,
    KXSD_IOCTL_LCHMOD = 10026,
    KXSD_IOCTL_CHOWN = 10027,
    KXSD_IOCTL_LCHOWN = 10028,
    KXSD_IOCTL_UTIME = 10029,
    KXSD_IOCTL_LUTIME = 10030,
    KXSD_IOCTL_TRUNCATE = 10035,
    KXSD_IOCTL_RMDIR2 = 10036,
    KXSD_IOCTL_REMOVE2 = 10037,
    KXSD_IOCTL_SET_FILE_STAT = 10038,
    KXSD_IOCTL_FSET_FILE_STAT = 10039,
    KXSD_IOCTL_CREATE_FILE_STAT = 10040,
    KXSD_IOCTL_CREATE_FILE_STAT_ZZ = 10041,
    KXSD_IOCTL_MKDIRS = 10042,
    KXSD_IOCTL_FSET_FILE_STAT_CLOSE = 10043,
    KXSD_IOCTL_SET_READ_TIMEOUT = 10100,
    KXSD_IOCTL_SET_NAME = 10101,
    KXSD_IOCTL_FCHMOD = 10102,
    KXSD_IOCTL_FCHOWN = 10103,
    KXSD_IOCTL_FCLOSE_DEL = 10104,
    KXSD_IOCTL_SET_WRITE_TIMEOUT = 10105,
    KXSD_IOCTL_UPDATE = 10200,
    KXSD_IOCTL_SHELL = 10201,
    KXSD_IOCTL_LINK_CTX_ITEM = 10202,
};

// "fd" int64, "cmd" int32, "len" int32, "data" binary.
extern const blobmsg_policy_t g_srv_ioctl_policy[4];

// The handler of code 20: the parse result (negative) without a reply,
// else the send result.
int srv_ioctl(sd_ctx* ctx);

// Starts the self-update run on a detached thread "update" unless one is
// going on: "sh ./kxsd-update.sh" (with "-f" when text is a non-empty
// text) run from an argument vector in the executable's directory, which
// becomes the daemon's current directory. 0.
int kxsd_srv_update(const char* text);
// The body of the thread "update" (text: as above).
int kxsd_update_thread(const char* text);
// 1 while an update run is going on.
int kxsd_update_running();
