// Ids of the helper processes that parse outside data (the qemu back end's
// children). A child of a super-user process runs under an id of its own,
// as systemd's DynamicUser does: one number of a range the daemon reserves,
// its uid and its gid both, with no other group. No account of the host has
// it and no other process runs under it, so no process but the super-user's
// may signal, stop, trace or take the descriptors of the child (the kernel
// lets only a process of the same uid do that).
//
// An id is held through a claim that every process of the host sees: a
// file named after the id in OS_CHILD_ID_DIR (root's folder, mode 0700,
// walked and judged once), locked with flock for as long as the id is
// held. Two processes that share the range (two daemons, a daemon and a
// tool) so never give one id to two children, and the claim of a holder
// that was killed goes with its end. The give-back removes the file, then
// lets the lock go.
//
// An id is taken only when no running process uses it (as its real,
// effective, saved or file-system uid or gid, or as a group: the "Uid",
// "Gid" and "Groups" lines of /proc/<pid>/status) and no live claim holds
// it; it is given back once its child has ended and been reaped. One scan
// of /proc for each id taken. Ids are taken round the range from a random
// place, so an id just given back is not the next one handed out. A
// running process that uses an id no claim holds (one left by a program
// of another kind, or started by hand) makes the take skip that id, as
// systemd's dynamic users skip an id in use, and is named once in a
// warning; it never keeps the daemon from starting.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pl_err_t;

// The range when nothing sets it: a block of 65536 ids above the accounts
// (login.defs: 1000-60000), systemd's own dynamic ids (61184-65519),
// nobody, the subordinate ids that useradd hands out for user namespaces
// (from 100000 on, 65536 a user) and the ids of systemd-nspawn's
// containers (524288-1879048191), below the ids that systemd keeps from
// 2147352576 on and the uids whose top bit is set.
inline constexpr uint32_t OS_CHILD_ID_FIRST = 2000000000;
inline constexpr uint32_t OS_CHILD_ID_LAST = 2000065535;
// The highest id a range may hold: above it uid_t reads as negative in
// some programs.
inline constexpr uint32_t OS_CHILD_ID_MAX = 2147483646;
// The folder of the claims: one for the whole host.
inline constexpr const char* OS_CHILD_ID_DIR = "/run/kxsd-ids";

// An id held for a child: the number and the claim's descriptor (-1: none).
struct os_child_id_t {
    uint32_t id = 0;
    int fd = -1;
};

// A range written "first-last" (decimal, blanks around the numbers
// allowed): 0 with the bounds, or -1 with why (size bytes) saying what is
// wrong: not two numbers, first above last, 0 (root) or an id above
// OS_CHILD_ID_MAX, or 65535 (the 16-bit -1) inside.
int os_child_id_parse(const char* text, uint32_t* first, uint32_t* last, char* why, size_t size);

// The range the ids are taken from, process-wide (by default
// OS_CHILD_ID_FIRST-OS_CHILD_ID_LAST); bounds as os_child_id_parse takes
// them (others leave it as it was: -1).
int os_child_id_set_range(uint32_t first, uint32_t last);
void os_child_id_get_range(uint32_t* first, uint32_t* last);

// Takes a free id of the range for a child (see above): 0 with out filled,
// or -1 with errp filled: VERR_TRY_AGAIN when every id is held or used,
// the system's reason when the claims' folder or /proc cannot be read.
int os_child_id_take(os_child_id_t* out, pl_err_t* errp);
// Gives an id back (once its child was reaped); nothing for none.
void os_child_id_give(os_child_id_t* id);

// Removes the claims that no holder keeps (those a process that was killed
// left: its lock went with it, its file stayed), as a give-back would.
// Nothing when the claims' folder is not there. The number removed.
int os_child_id_sweep();

// Who owns an id of first-last, as the start judges a range before it
// takes it: each account (getpwent) and group (getgrent) whose id lies in
// it, said in one text each ("account [nobody] (uid 65534)", "group
// [users] (gid 100)"). Running processes are not judged here: a take
// skips the ids they use. At most max texts go to out; the count of
// users found, or -1 (out says why) when the accounts cannot be read.
int os_child_id_users(uint32_t first, uint32_t last, std::vector<std::string>* out, size_t max);

// The files of the subordinate ids that user namespaces hand out
// (newuidmap, newgidmap): "/etc/subuid" and "/etc/subgid".
inline constexpr const char* OS_CHILD_ID_SUBUID = "/etc/subuid";
inline constexpr const char* OS_CHILD_ID_SUBGID = "/etc/subgid";

// Who may run processes under an id of first-last in a user namespace of
// their own (and so signal or trace a child that has that id): each line
// "owner:first:count" of the subordinate uid and gid files whose range
// meets first-last, said in one text each ("/etc/subuid gives [alice] the
// uids 100000-165535"). The lines are read as the shadow tools that hand
// the ranges out read them: each number as strtoul reads it with base 0
// (blanks before it, a sign, "0x" hexadecimal, a leading 0 octal, up to
// 2^64 - 1), fields after the third ignored, and a range's last id its
// first + count - 1 modulo 2^64 (a count of 0 from 0 holds every id). A
// missing file gives none; a line the tools read as no range (fewer than
// three fields, an empty one, a number they do not read) or one that holds
// no ids is skipped with a warning naming the file and the line; blank
// lines and "#" comments are skipped. At most max texts go to out;
// the count of the ranges found, or -1 (out says why) when a file cannot
// be read.
int os_child_id_subordinates(uint32_t first, uint32_t last, std::vector<std::string>* out, size_t max);
// The subordinate uid and gid files read above (NULL: the default of
// each); tests point them elsewhere.
void os_child_id_set_sub_files(const char* subuid, const char* subgid);
