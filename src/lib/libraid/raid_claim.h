// The claims between daemons: how a RAID set of this process tells every
// other daemon of the host that it holds a local member file open, and
// open for writing, so that no two daemons keep a set that one of them
// writes (neither could learn what the other's writes make of it).
//
// The claims live in one folder for the whole host, whatever folder a
// daemon runs from (RAID_CLAIM_DIR, or the folder raid_claim_set_dir
// names): root's (the daemon's own account's), mode 0700, made and judged
// as every file the daemon writes for itself (no link followed, another
// owner or a folder others can write refused). One file per member file,
// named after its device and inode in hexadecimal ("bdev-<number>" for a
// block device), with read locks (open file description locks) on its
// first byte (a set holds the member open) and its second (open for
// writing). Only an account that can enter the folder can take them; they
// go with the descriptor, at the set's close or the process's end (a kill
// -9 included).
//
// One descriptor per claim file in this process, shared by every open that
// holds the member: the locks of this process's opens never meet each
// other. A held claim is used again only while its file is still the one
// at its name in the folder at the folder's path: a claim whose file or
// folder was removed, renamed or replaced meanwhile is made again (its
// locks taken on the file now at its name) before an open trusts it, and
// the open is refused while it cannot be. When the last holder of a claim
// in this process lets go, the claim is kept a moment (a second, with no
// lock: it keeps nothing from anyone; at most 32 of them, the longest
// kept going first), so that a set opened again at once neither makes
// nor removes a file per member; then its file is removed, under an
// exclusive lock that no other process's claim lets it have, when the
// file is still the one at its name. A process taking the claim at that
// moment locks its file first and then checks it is still named, so the
// folder holds what is held and, for a moment, what was.
#pragma once

#include <cstddef>

struct pl_err_t;
struct raid_member_id;

// The folder of the claims when no other is set: one for the whole host,
// which only root can make (/run is root's, mode 0755).
inline constexpr const char* RAID_CLAIM_DIR = "/run/kxsd/raid";

// Sets the folder of the claims (an absolute path; NULL or "" for
// RAID_CLAIM_DIR), for the claims made from now on: called at start,
// before the first set opens. 0, or -1 with errp filled for a path that is
// not absolute or too long (the folder stays as it was).
int raid_claim_set_dir(const char* path, pl_err_t* errp);
// The folder of the claims (its path, into out).
void raid_claim_get_dir(char* out, size_t size);

// This process's claim on a member file, held by one open more (a writable
// one when write), its locks taken; made (its file in the folder, the
// folder too when missing) when no open of this process holds it, and made
// again when its file is no longer the one at its name. NULL with errp
// filled when it cannot be: VERR_NO_MEMORY when memory ran out, the
// refusal of a file or folder of another account, the system's reason.
// Throws nothing.
struct raid_claim;
raid_claim* raid_claim_take(const raid_member_id* id, bool write, pl_err_t* errp);
// One open's hold let go (a writable one when write): the lock that says
// open for writing goes with the last writable holder of this process,
// the claim's locks with its last holder, and the claim (its file too
// when no other process holds it) a moment later. Allocates nothing but
// the thread that lets kept claims go (without one, the claim goes at
// once).
void raid_claim_release(raid_claim* c, bool write);
// How long a claim no open holds is kept before it goes (a second when
// not set); 0: at once (the ones kept go now).
void raid_claim_set_linger(unsigned ms);
// Whether a set of another process keeps an open of this kind away: a
// writable open (write) while it holds the member open at all, a read-only
// one while it holds it open for writing.
bool raid_claim_refused(raid_claim* c, bool write);
// Whether the claim's file is still the one at its name in the folder at
// the folder's path.
bool raid_claim_named(raid_claim* c);
// The claim file's path, for messages (into out).
void raid_claim_path(raid_claim* c, char* out, size_t size);
