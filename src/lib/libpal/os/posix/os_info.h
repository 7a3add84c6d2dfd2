// Identity of the running system: the description line, the architecture,
// the distribution, and user and group ids by name.
#pragma once

#include <cstddef>
#include <cstdint>

// uname as "%s %s %s %s %s %s": system name, node name, release, version,
// machine and an empty sixth field (so the text ends with a blank; the
// cached copy os_get_info_cstr trims it). Strict print into out. 0; -1
// after logging "uname error: " at debug level with the error text, or
// when out is NULL, empty or too small for the line (out then empty).
int os_get_info(char* out, size_t size);

// The architecture name of a uname machine field: "x86" for a machine
// matching "i??6" (i386 ... i686), else the field itself; bounded into out
// (16 bytes are enough for every name kept). Returns out.
char* os_arch_from_machine(const char* machine, char* out, size_t size);
// The architecture of this machine (os_arch_from_machine of uname's machine
// field), computed once and kept in a static 16-byte text. When uname fails
// it logs "uname error: " and gives "unkown" (not kept: the next call asks
// again).
const char* os_get_arch();

// The distribution name read from the files under the system root
// (os_sys_root.h), bounded into out: the value of DISTRIB_DESCRIPTION in
// "/etc/lsb-release" (key=value lines; the value trimmed of blanks and of
// surrounding quotes); else the whole text of "/etc/redhat-release",
// trimmed; else "unkown linux". Returns out.
char* os_read_distribution(char* out, size_t size);
// os_read_distribution computed once and kept in a static 64-byte text.
const char* os_get_distribution();

// The numeric id of a user or group from the user and group databases; -1
// when the name is unknown (or NULL, or the database cannot be read).
int64_t os_get_uid_by_name(const char* user);
int64_t os_get_gid_by_name(const char* group);

// A user account as a child process takes it over: user id, primary group
// and every group the account belongs to (getgrouplist).
struct os_account_t {
    uint32_t uid;
    uint32_t gid;
    uint32_t* groups;  // os_malloc; os_account_free releases it
    int ngroups;
};
// Looks user up in the user database: 0 with out filled; -1 with errno
// (ENOENT for an unknown or NULL name, ENOMEM) and out zeroed.
int os_account_get(const char* user, os_account_t* out);
void os_account_free(os_account_t* account);
