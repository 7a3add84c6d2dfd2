// What a set records of itself so that neither a stop in the middle of a
// write nor a failed member is ever read back as data, as Linux md does.
//
// A set of a redundant level (RAID 1, 4, 5, 6, 10) opened for writing is
// marked active on its members before its first write (an md set in its
// superblocks: version 1 with resync_offset 0, version 0.90 with its clean
// bit cleared; events advanced, checksum, every present member synced
// before the data write goes out), and clean again (resync_offset all ones,
// the clean bit set, events advanced) once no write is in flight and every
// member is synced: after RAID_CLEAN_DELAY_MS without writes, and at close.
// The marks after the delay are timed by the process's keeper, one thread
// for every writable set (started at the first writable open, the
// process's own), and written by its markers, each set's under its lock
// and for the account of the thread that opened it. No set's mark waits
// on another set: a marker takes a set's lock only when it is free (a
// request may hold it while it waits on a member) and looks again
// shortly, and while a mark waits on its own members (bounded by their
// time-outs) the other sets' marks go to another marker. A set that
// reaches a member other than a local file or block device (a disk on
// another host, an image served by a back end of its own) counts one task
// of its opener's while it is in the keeper's care: the marker its mark
// may hold while that member does not answer.
// A raw set keeps the same state in a small file beside its description
// (RAID_STATE_SUFFIX); a raw set without a description keeps none, and its
// writable open says so in the log.
//
// At open, a set found active was stopped in the middle of its writes:
// with every member there, a writable open repairs it (parity or mirror
// copies made to match the data over the whole set, on a thread of its own,
// counted as one of the opener's while it runs (the tasks of the set's
// path check, bd_path_check_t); reads are served meanwhile, writes wait
// for the end); with a parity
// member missing the open is refused (md's "cannot start dirty degraded
// array") unless forced. Every mark of a writable open (the first before
// its first member write, even when the set was found active) records the
// members the set runs without, absent from the list, left out at open or
// failed since, in the present members (md's faulty role 0xfffe, events
// advanced; a raw set's state file lists them), and a later open leaves
// out a member that another present member records so, whatever its
// events, as it does a member whose events are more than one mark behind
// the others' (stale; members one event apart were stopped between their
// marks, and the set counts as active). Mirror copies are read and
// repaired from the freshest current member (raid_state_mirror_order).
// The marks of a set are written, and read at its opens, under this
// process's locks of its members, so that no open reads a mark half
// written.
//
// Every open of the same members in this process shares what any of them
// learns, by member (a local file or block device by the device and inode
// that the descriptor of its judged open holds, and its window, however its
// path is spelled; anything else by its path): a member failed, the members an open runs
// without (recorded absent before its first write lands, whether or not it
// keeps marks; a raw set's by their place in its list), the events last
// written (a member more than one mark behind is stale, as at open). Each
// request of an open first compares one counter with the one it saw last;
// when the shares moved, it fails the members another open left out
// (recorded absent in its own marks when it writes) before it reads or
// writes any. Other processes
// cannot be told so: this process claims every local member for the other
// daemons of the host (raid_claim.h: one folder for the whole host, one
// file per member file, with read locks that say a set of this process
// holds it open, and open for writing); an open is refused while a set of
// another process holds one of its members open for writing, a writable
// open while one holds it open at all. No account that cannot enter that
// folder (every account but the daemon's own) can take those locks,
// whatever it can read of the members.
//
// A member may be a set itself (a kxi description of a RAID set, whose
// writes are this set's member writes): a tree of sets. The files a set
// reaches are its members' and, at any depth, those of the sets inside it,
// each known as above: a file reached twice is refused at open, naming it.
// This process's locks of those files are taken once, at the top of the
// tree, in one order (by key): a write, a mark, a repair band or an open's
// reading of the marks takes the lock of each set inside (top down), then
// every file's write lock, then every file's mark lock; a set inside,
// called by the one that holds it so, takes none of them again. No write
// then waits on itself or on the write of another set: every set's lock
// comes before the files' locks, an outer set's before the inner ones'.
// A set's open waits for the repair of the sets inside it (their writes
// wait for it), and a set inside that fails while it is held is closed
// once it is let go.
#pragma once

#include <cstddef>
#include <cstdint>

struct raid_ctx;
struct raid_param;
struct mdadm_probe_info;
struct raid_state;

// The state file of a raw set: its description's path and this.
inline constexpr const char* RAID_STATE_SUFFIX = ".state";
// The idle time after a set's last write before it is marked clean.
inline constexpr int RAID_CLEAN_DELAY_MS = 200;

// The state of a set being opened (the description's path and the force
// option of the parameters). 0, or -1 with the set's error record filled.
int raid_state_new(raid_ctx* set, const raid_param* param);
// mdadm sets: a probed member's superblock, kept for its updates.
int raid_state_keep_sb(raid_ctx* set, int slot, const uint8_t* sb, const mdadm_probe_info* info);
// Once the members are opened (and an mdadm set's superblocks read): the
// members the set recorded as failed, an mdadm set's stale members and two
// members that claim one role are closed and count as missing (an mdadm set
// whose members' events differ by one mark is taken as active). 0, or -1
// when a raw set's state file is refused (another account's file or a
// link at its name).
int raid_state_load(raid_ctx* set);
// A member left out at open (another set's, one of two claiming one role,
// one being rebuilt, one recorded absent or stale): closed, logged, and
// named by raid_state_left_out_text for a refusal of the set.
void raid_state_left_out(raid_ctx* set, int slot, const char* why);
const char* raid_state_left_out_text(const raid_ctx* set);
// A member just opened into slot (its handle h, its path as listed): the
// set takes its part in what this process's opens share of the member, by
// the identity its handle gives (raid_disk_ops::get_id), so that its marks
// on it are written, and read at open, under this process's lock of that
// member (raid_members_lock); a local member is claimed for the other
// daemons. -1, with the set's error record filled, for a local file whose
// identity cannot be had, a claim that cannot be made, and a member that a
// set of another process holds in a way this open may not meet: open for
// writing, or (for a writable open) open at all.
int raid_state_member(raid_ctx* set, int slot, void* h, const char* path);
// Whether the members in slots a and b are one local file (and window).
bool raid_state_same_member(const raid_ctx* set, int a, int b);
// Once the member in slot (its handle h, its path as opened) passed
// raid_state_member: the files it reaches join the set's, its own or,
// for a member that is a set (raid_disk_ops::get_set), every file that
// set reaches. -1, with the set's error record filled (-2, naming the
// file), when one of them is a local file the set reaches already through
// another member and one of the two is reached through a set inside (two
// members of the set itself naming one file are judged by the open), or
// when the memory for it cannot be had.
int raid_state_reach(raid_ctx* set, int slot, void* h, const char* path);
// Closes the member of a slot (its handle set to NULL). A member that is
// a set inside this one, while the set's members are held (by the set or
// by a set around it), is closed once they are let go: its close takes
// the locks held.
void raid_state_close_member(raid_ctx* set, int slot);
// Holds the locks of what the set reaches for its life (see above): the
// lock of every set inside it, then every file's write and mark locks. No
// other open of this process writes those files or their marks meanwhile,
// and no open reads the marks. A parity set's write reads what its parity
// depends on and writes the parity after it, so two opens writing beside
// each other in one stripe would each leave a parity that misses the
// other's data; a repair reads a band and writes its copies or parity after
// it, so a write of another open in between would be undone. Every write
// request holds it from start to end, a repair from a band's read to its
// writes, a mark while it is written, an open while it reads the marks.
// Taken after the set's own lock (raid_state_hold); taken again by the
// same set, or by a set inside while a set around it holds it, it takes
// nothing. Allocates nothing; letting go may close members (above).
class raid_members_lock {
public:
    explicit raid_members_lock(raid_ctx* set);
    ~raid_members_lock();
    raid_members_lock(const raid_members_lock&) = delete;
    raid_members_lock& operator=(const raid_members_lock&) = delete;
    // Let go for a while, and taken again.
    void unlock();
    void lock();

private:
    raid_state* st_;
    bool held_ = true;
};
// A test's fault point in the mark writer: while one is set, the members'
// marks are written one after another in list order, fn(clean, i, count)
// called before the i-th of count (a fn that ends the process leaves the
// members before it marked and the others not). NULL: none (the default).
using raid_mark_hook_fn = void (*)(bool clean, int i, int count);
void raid_set_mark_hook(raid_mark_hook_fn fn);
// Once the set is checked: refuses a set stopped in the middle of its
// writes with a parity member missing (unless forced), starts the repair of
// one with every member (its thread refused when the opener may start no
// more) and puts the set in the keeper's care (writable opens; refused
// when the keeper's threads cannot be started, or when the set's task is
// refused: -52 when the opener may start no more). 0, or -1 with the
// set's error record filled.
int raid_state_start(raid_ctx* set);
// The markers of the clean marks started so far in the process (the first
// at the first writable open; one more for each mark that waits on its
// members while others are due).
int raid_state_markers_started();
// The current members among the member indexes idx[0 .. count) of one
// mirror group (RAID 1: every member; RAID 10: a pair), put first in idx in
// the order the set reads and copies from them: the freshest at open first
// (the events its superblock carried; a raw set's members are alike), then
// by index. The reads of the set and its repair take their source so.
// Their count.
int raid_state_mirror_order(const raid_ctx* set, int* idx, int count);
// At close: the repair run to its end, the set out of the keeper's care,
// the set marked clean when it may be. 0, or -1 when the mark could not be written.
int raid_state_stop(raid_ctx* set);
void raid_state_free(raid_ctx* set);
// A member slot failed (its handle already closed): recorded in the others.
void raid_state_member_failed(raid_ctx* set, int slot);

// What the members say of the set, for its users and tests.
struct raid_state_view {
    bool kept;       // the set keeps a state on its members or in its state file
    bool active;     // the members say it is active (writes may be in flight)
    bool repairing;  // its repair runs
    bool repaired;   // a repair ran to its end in this open
    uint64_t events;
    uint64_t repair_bytes;  // the memory of the bands of the last repair, given back at its end
};
raid_state_view raid_state_get(raid_ctx* set);

// Held by every read and write of a set for its length: it keeps the
// repair and the clean mark off the members meanwhile. A write's hold waits
// for the repair, then marks the set active when it is clean; a degraded
// parity set that was not repaired since an unclean stop is refused. ok()
// false: the request fails with the set's error record filled.
class raid_state_hold {
public:
    raid_state_hold(raid_ctx* set, bool write);
    ~raid_state_hold();
    raid_state_hold(const raid_state_hold&) = delete;
    raid_state_hold& operator=(const raid_state_hold&) = delete;
    bool ok() const { return ok_; }

private:
    raid_state* st_;
    bool locked_ = false;
    bool counted_ = false;
    bool wake_ = false;  // the keeper is to look again (the set was marked active)
    bool ok_ = true;
};
