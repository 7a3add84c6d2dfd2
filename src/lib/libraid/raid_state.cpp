// A set's state on its members (md superblocks, or a raw set's state file):
// active and clean marks, failed members, and the repair after an unclean
// stop.
#define LOG_TAG "raid"
#include "libraid/raid_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libblock/block.h"
#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/digest_endian.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_path.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_claim.h"
#include "libraid/raid_io.h"
#include "libraid/raid_pq.h"

namespace {

using digest_endian::load_le;
using digest_endian::store_le;
using steady = std::chrono::steady_clock;

// The repair reads every member's rows of a band side by side: at most this
// much per member, and this much over all the members of all the repairs
// that run at once in this process (a repair that starts while others hold
// the budget takes smaller bands, down to kBandMin per member).
constexpr size_t kBandMax = size_t{2} << 20;
constexpr size_t kBandMin = size_t{64} << 10;
constexpr size_t kRepairBudget = size_t{64} << 20;
// What the repairs under way hold of kRepairBudget.
std::atomic<size_t> g_repair_held{0};
// A band is checked in slices of this many rows (a multiple of 8).
constexpr uint64_t kSliceRows = (size_t{256} << 10) / RAID_BLOCK;
// A raw set's state file: one record of this size, written in place.
constexpr size_t kStateBytes = 512;

struct kept_sb {
    uint8_t bytes[MD_SB_BYTES];
    mdadm_probe_info info;
};

bool redundant(int level) { return level == 1 || level == 4 || level == 5 || level == 6 || level == 10; }
bool parity(int level) { return level == 4 || level == 5 || level == 6; }

// What every open of this process that holds one member shares, by the
// member's key (raid_member_id of a local file: its device and inode and
// its window; else its path text): the lock under which a set writes its
// marks on the member and an opening set reads them (so that no open of
// this process reads a mark half written by another), and what the opens
// learned of it (it failed; the member indexes an open's marks on it record
// absent; the events last written on it).
struct member_share {
    std::string key;
    std::recursive_mutex marks;
    std::mutex writes;  // a write of an open on it (raid_members_lock)
    // Guarded by the registry's lock.
    bool failed = false;
    std::bitset<RAID_MAX_DISKS> absent;
    int index = -1;  // the member's own index in the open that recorded absent
    uint64_t events = 0;
};

struct share_registry {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<member_share>> by_key;
};

share_registry& shares() {
    static auto* r = new share_registry;  // outlives every set
    return *r;
}

// Moves whenever an open changes what a member's share says: an open
// whose count differs from it looks at its members' shares again before
// its next request (one load on the way of every request).
std::atomic<uint64_t> g_share_gen{1};

// The share of a member (made when no open of this process holds it).
// Throws std::bad_alloc.
std::shared_ptr<member_share> share_of(const std::string& key) {
    share_registry& r = shares();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.by_key.begin(); it != r.by_key.end();)
        it = it->second.expired() ? r.by_key.erase(it) : std::next(it);
    std::weak_ptr<member_share>& slot = r.by_key[key];
    std::shared_ptr<member_share> m = slot.lock();
    if (!m) {
        m = std::make_shared<member_share>();
        m->key = key;
        slot = m;
    }
    return m;
}

// A test's fault point in the mark writer.
std::atomic<raid_mark_hook_fn> g_mark_hook{nullptr};

// What a set reaches by one key: its share, whether it is a local file
// (known by its identity), and through which member (slot) and how: as
// that member itself, or through the set inside that the member is. The
// file's path as the set that lists it opened it names it in a refusal.
struct reach_entry {
    std::shared_ptr<member_share> share;
    bool local = false;
    bool below = false;
    int slot = -1;
    std::string shown;
};

}  // namespace

struct raid_state {
    raid_ctx* set = nullptr;
    std::string desc;            // the description's path, "" when none
    bool force = false;
    bool kept = false;           // marks are written (a writable open that keeps a state)
    bool active = false;         // the members say active
    bool dirty = false;          // found active at open and not repaired yet
    bool repairing = false;
    bool repaired = false;
    uint64_t repair_bytes = 0;  // raid_state_view
    bool clean_failed = false;   // the last clean mark failed: not retried before the next write
    uint64_t events = 0;
    bool marked = false;         // this open wrote a mark (the members it runs without are recorded absent)
    std::unique_ptr<kept_sb> sb[RAID_MAX_DISKS];
    uint64_t judged[RAID_MAX_DISKS] = {};  // by member index: the events it carried at open (0 for raw sets)
    int file = -1;                 // a raw set's state file (writable opens)
    std::string file_path;
    std::string left_out;          // the members left out at open and why, for a refusal
    // What the set reaches, by key (in key order: the order its locks are
    // taken in): its members and every file of the sets inside it.
    std::map<std::string, reach_entry> reach;
    raid_ctx* inner[RAID_MAX_DISKS] = {};  // by slot: the set the member is, while its handle is open
    // The sets below this one that its members' lock holds (pre-order);
    // room for all of them is made at open, so taking it allocates nothing.
    std::vector<raid_state*> tree;
    int held = 0;                  // this set's members' lock taken (and again, by the same set)
    // A set around this one holds its lock and the locks of the files it
    // reaches, for its own call into it (on one of its threads): the call
    // takes neither.
    std::atomic<bool> covered{false};
    void* deferred[RAID_MAX_DISKS] = {};  // sets inside that failed while held, closed once let go
    int ndeferred = 0;
    std::shared_ptr<member_share> share[RAID_MAX_DISKS];  // by slot: what this process's opens share of it
    bool local[RAID_MAX_DISKS] = {};       // by slot: its share's key is its identity as a local file
    raid_claim* claim[RAID_MAX_DISKS] = {};  // by slot: this process's claim on its file, for the other daemons
    bool share_write = false;      // the claims are held by a writable open
    uint64_t share_seen = 0;       // g_share_gen when this open last took what the shares say
    bool published = false;        // this open's absent members put into its members' shares since its last change
    std::recursive_mutex lock;
    std::condition_variable_any cv;  // the repair ended, or the set stops
    // The repair's thread while it runs, and the task it holds of the
    // opener's (the check's tasks: a user's threads are counted).
    os_thread_t* repairer = nullptr;
    bd_count_hold repair_tasks;
    // The opener's account: the keeper's work on the set is the opener's.
    mem_acct_t* acct = nullptr;
    // When the keeper is to look at the set next (steady clock, in its
    // ticks); 0: not before it is woken for the set. Set under the lock
    // (a marker that finds the lock held sets a time only when no holder
    // set one meanwhile).
    std::atomic<steady::rep> clean_due{0};
    bool handed = false;           // a marker has its mark (under the keeper's lock)
    bd_count_hold mark_task;       // the opener's task for the marker its mark may hold (members on other hosts)
    bool stop = false;
    int writes = 0;                // write holds under way
    steady::time_point last_write;
    std::atomic<int> waiting{0};   // holds waiting for the lock
};

namespace {

bool writable(const raid_ctx* set) { return (set->flags & (WO | RW)) != 0; }

// The set as messages name it: its description, else its md name, else
// its first member; in storage of its own (nothing allocated: the marks at
// a close name the set too).
struct set_name_text {
    char text[PL_URL_MAX];
};

set_name_text set_name(const raid_state* st) {
    set_name_text out;
    out.text[0] = '\0';
    if (!st->desc.empty()) {
        url_safe_fmt(st->desc.c_str(), out.text);
        return out;
    }
    for (const auto& k : st->sb) {
        if (!k || k->info.version == 90) continue;
        char name[33] = {};
        memcpy(name, k->bytes + MD_SB1_SET_NAME, 32);
        for (char& c : name)
            if (c && (c < 0x20 || c > 0x7e)) c = '?';
        if (!name[0]) continue;
        snprintf(out.text, sizeof out.text, "%s", name);
        return out;
    }
    if (st->set->disk_list && st->set->disk_list[0]) url_safe_fmt(st->set->disk_list[0], out.text);
    return out;
}

// ---- md superblocks -------------------------------------------------------------------

// Descriptor j of a version-0.90 superblock made faulty and removed, the
// counts of active, working and failed devices following.
void mark90_absent(uint8_t* sb, size_t j) {
    uint8_t* d = sb + MD_SB90_DISKS + j * MD_SB90_DISK_BYTES;
    const uint32_t state = load_le<uint32_t>(d + MD_SB90_D_STATE);
    store_le<uint32_t>(d + MD_SB90_D_STATE, MD_SB90_D_FAULTY | MD_SB90_D_REMOVED);
    auto bump = [&](size_t off, int by) { store_le<uint32_t>(sb + off, load_le<uint32_t>(sb + off) + static_cast<uint32_t>(by)); };
    if (state & MD_SB90_D_ACTIVE) {
        bump(MD_SB90_ACTIVE, -1);
        bump(MD_SB90_WORKING, -1);
    }
    bump(MD_SB90_FAILED, 1);
}

// Every role of the set without a working member (listed absent, left out
// at open, failed since) recorded faulty in a present member's superblock,
// as md writes a device it runs without: the version-1 dev_roles entries
// that give the role, the version-0.90 descriptors that hold it (faulty and
// removed). A later open then never takes the absent device back as
// current, whatever its events.
void record_absent(const raid_ctx* set, kept_sb& k) {
    uint8_t* sb = k.bytes;
    const uint32_t max_dev = k.info.version == 90 ? 0 : load_le<uint32_t>(sb + MD_SB1_MAX_DEV_AT);
    for (int role = 0; role < set->n && role < RAID_MAX_DISKS; ++role) {
        if (!set->fail[role]) continue;
        if (k.info.version == 90) {
            for (size_t j = 0; j < MD_SB90_DISK_COUNT; ++j) {
                const uint8_t* d = sb + MD_SB90_DISKS + j * MD_SB90_DISK_BYTES;
                const uint32_t state = load_le<uint32_t>(d + MD_SB90_D_STATE);
                if (load_le<uint32_t>(d + MD_SB90_D_RAID_DISK) == static_cast<uint32_t>(role) &&
                    (state & (MD_SB90_D_ACTIVE | MD_SB90_D_SYNC)) && !(state & MD_SB90_D_FAULTY))
                    mark90_absent(sb, j);
            }
            continue;
        }
        for (uint32_t dev = 0; dev < max_dev && dev < MD_SB1_MAX_DEV; ++dev)
            if (load_le<uint16_t>(sb + MD_SB1_DEV_ROLES + 2 * size_t{dev}) == role)
                store_le<uint16_t>(sb + MD_SB1_DEV_ROLES + 2 * size_t{dev}, MD_ROLE_FAULTY);
    }
}

// The superblock as the set now stands: clean or active, the events, the
// update time and the absent members; its checksum.
void update_sb(const raid_state* st, kept_sb& k, bool clean) {
    uint8_t* sb = k.bytes;
    const auto now = static_cast<uint64_t>(os_time_sec());
    record_absent(st->set, k);
    if (k.info.version == 90) {
        const uint32_t state = load_le<uint32_t>(sb + MD_SB90_STATE);
        store_le<uint32_t>(sb + MD_SB90_STATE, clean ? state | MD_SB90_CLEAN : state & ~MD_SB90_CLEAN);
        store_le<uint32_t>(sb + MD_SB90_UTIME, static_cast<uint32_t>(now));
        store_le<uint32_t>(sb + MD_SB90_EVENTS_LO, static_cast<uint32_t>(st->events));
        store_le<uint32_t>(sb + MD_SB90_EVENTS_HI, static_cast<uint32_t>(st->events >> 32));
        if (!clean) store_le<uint32_t>(sb + MD_SB90_RECOVERY_CP, 0);
        store_le<uint32_t>(sb + MD_SB90_CSUM, mdadm_sb90_csum(sb));
    } else {
        store_le<uint64_t>(sb + MD_SB1_UTIME, now);
        store_le<uint64_t>(sb + MD_SB1_EVENTS, st->events);
        store_le<uint64_t>(sb + MD_SB1_RESYNC_OFFSET, clean ? MD_RESYNC_NONE : 0);
        store_le<uint32_t>(sb + MD_SB1_CSUM, mdadm_sb1_csum(sb, MD_SB_BYTES));
    }
    k.info.events = st->events;
    k.info.clean = clean;
}

// The role the superblock k gives device number dev; MD_ROLE_FAULTY for a
// faulty one.
uint16_t role_in(const kept_sb& k, uint32_t dev) {
    if (k.info.version == 90) {
        if (dev >= MD_SB90_DISK_COUNT) return MD_ROLE_SPARE;
        const uint8_t* d = k.bytes + MD_SB90_DISKS + size_t{dev} * MD_SB90_DISK_BYTES;
        return load_le<uint32_t>(d + MD_SB90_D_STATE) & MD_SB90_D_FAULTY
                   ? MD_ROLE_FAULTY
                   : static_cast<uint16_t>(load_le<uint32_t>(d + MD_SB90_D_RAID_DISK));
    }
    if (dev >= load_le<uint32_t>(k.bytes + MD_SB1_MAX_DEV_AT)) return MD_ROLE_SPARE;
    return load_le<uint16_t>(k.bytes + MD_SB1_DEV_ROLES + 2 * size_t{dev});
}

// ---- a raw set's state file -------------------------------------------------------------

// The record of a state file into out (kStateBytes, filled up with line
// ends); nothing allocated.
void state_text(const raid_state* st, bool clean, char* out) {
    size_t at = static_cast<size_t>(snprintf(out, kStateBytes, "state=%s\nevents=%" PRIu64 "\nfailed=",
                                             clean ? "clean" : "active", st->events));
    bool first = true;
    for (int i = 0; i < st->set->n && i < RAID_MAX_DISKS && at < kStateBytes; ++i) {
        if (!st->set->fail[i]) continue;
        at += static_cast<size_t>(snprintf(out + at, kStateBytes - at, "%s%d", first ? "" : ",", i));
        first = false;
    }
    // 128 members of three digits and their commas fit well within the record.
    at = std::min(at, kStateBytes - 1);
    memset(out + at, '\n', kStateBytes - at);
}

// The record of a state file: its state (damage reads as active), events
// and failed members.
void parse_state(raid_state* st, const std::string& text, std::vector<int>* failed) {
    bool clean = false, known = false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "state") {
            known = value == "clean" || value == "active";
            clean = value == "clean";
        } else if (key == "events") {
            st->events = strtoull(value.c_str(), nullptr, 10);
        } else if (key == "failed") {
            for (size_t p = 0; p < value.size();) {
                char* e = nullptr;
                const long v = strtol(value.c_str() + p, &e, 10);
                if (e == value.c_str() + p) break;
                if (v >= 0 && v < RAID_MAX_DISKS) failed->push_back(static_cast<int>(v));
                p = static_cast<size_t>(e - value.c_str()) + 1;
            }
        }
    }
    st->dirty = !known || !clean;
}

// Opens the state file through the set's path rules and as a file of the
// daemon's own (no link followed, refused when another account owns it or
// may write it), in its folder, which is walked from "/" and judged first
// (a folder on the way that another account owns or can write refuses it):
// read-only, or for writing, made when missing. The descriptor; -1 with err
// filled and errno ENOENT when there is none, and *foreign set when what
// lies at the name, or a folder on its way, is not the daemon's own.
int open_state_file(raid_state* st, bool write, pl_err_t* err, bool* foreign) {
    bd_checked_path judged;
    const os_file_flag_t flags = (write ? RW | CREAT : RO) | BD_CHECK_NAME;
    *foreign = false;
    if (bd_check_local(st->set->check, st->file_path.c_str(), flags, &judged, err) != 0) {
        errno = err->eno == VERR_FILE_NOT_FOUND || err->eno == VERR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return -1;
    }
    // The folder is closed on every way out, memory running out included.
    const os_held_fd dir(os_own_dir_of(judged.use, 0, err));
    if (dir.fd < 0) {
        *foreign = err->eno == VERR_ACCESS_DENIED;
        return -1;
    }
    struct stat before {};
    const bool existed = fstatat(dir.fd, os_own_name(judged.use), &before, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = os_own_file_openat(dir.fd, judged.use, write ? O_RDWR | O_CREAT : O_RDONLY, 0600, err);
    const int eno = errno;
    *foreign = fd < 0 && err->eno == VERR_ACCESS_DENIED;
    // A new name lasts a crash of the machine once its folder is synced.
    if (fd >= 0 && !existed) fsync(dir.fd);
    errno = eno;
    return fd;
}

// A state file that another account planted or linked at the name: the
// set is refused, naming the path and its owner.
int state_file_refused(raid_state* st, const pl_err_t& err) {
    raid_ctx* set = st->set;
    PL_ERR_SET(set->errp, err.eno, "raid%d set [%s]: its state file %s", set->level, set_name(st).text,
               pl_err_msg(&err));
    log_error("%s\n", pl_err_msg(set->errp));
    return -1;
}

int load_state_file(raid_state* st) {
    raid_ctx* set = st->set;
    pl_err_t err = {};
    bool foreign = false;
    const int fd = open_state_file(st, false, &err, &foreign);
    if (fd < 0) {
        if (foreign) return state_file_refused(st, err);
        if (errno == ENOENT) return 0;  // never written: clean
        st->dirty = true;
        log_warn("raid%d set [%s]: its state file [%s] cannot be read (%s): taken as stopped uncleanly\n", set->level,
                 set_name(st).text, raid_shown_path(st->file_path.c_str()).text, pl_err_msg(&err));
        return 0;
    }
    ssize_t got = -1;
    std::string text;
    {
        const os_held_fd held(fd);
        text.assign(kStateBytes, '\0');
        got = pread(fd, text.data(), text.size(), 0);
    }
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::vector<int> failed;
    parse_state(st, text, &failed);
    for (int slot : failed) {
        if (slot >= set->nlist) continue;
        log_warn("raid%d set [%s]: member %d [%s] failed before: taken as missing\n", set->level,
                 set_name(st).text, slot, raid_shown_path(set->disk_list[slot]).text);
        raid_state_close_member(set, slot);
        set->map[slot] = -1;
        set->fail[slot] = -1;
    }
    return 0;
}

int write_state_file(raid_state* st, bool clean) {
    raid_ctx* set = st->set;
    char text[kStateBytes];
    state_text(st, clean, text);
    if (pwrite(st->file, text, sizeof text, 0) == static_cast<ssize_t>(sizeof text) && fsync(st->file) == 0)
        return 0;
    char buf[256];
    PL_ERR_SET(set->errp, VERR_GENERAL, "raid state file [%s] write failed: %s",
               raid_shown_path(st->file_path.c_str()).text, os_errno_cstr(errno, buf, sizeof buf));
    log_error("%s\n", pl_err_msg(set->errp));
    return -1;
}

// ---- what the opens of this process share ------------------------------------------------------

// The member index each slot holds among the present ones (raw sets: the
// slot; mdadm sets: its role), -1 for a slot without a working member.
void present_indexes(const raid_state* st, int* index) {
    const raid_ctx* set = st->set;
    std::fill(index, index + RAID_MAX_DISKS, -1);
    if (set->type != RAID_TYPE_MDADM) {
        for (int slot = 0; slot < set->nlist && slot < RAID_MAX_DISKS; ++slot)
            if (set->disk[slot].handle && !set->fail[slot]) index[slot] = slot;
        return;
    }
    for (int i = 0; i < set->n && i < RAID_MAX_DISKS; ++i) {
        const int slot = set->map[i];
        if (slot >= 0 && slot < RAID_MAX_DISKS && set->disk[slot].handle && !set->fail[i]) index[slot] = i;
    }
}

// The present slots (index[slot] >= 0) that another open of this process
// has left out, and why: their member failed there, or their index is
// recorded absent in the marks another open made on one of this set's
// present members (held at the same index there: the two lists agree), or
// (mdadm sets) the events on their member, as its superblock carried them
// or an open of this process wrote them since, lag the newest of the
// others' by more than one mark. The count of shares they stand for is
// *gen (read before them: a later change is taken at the next look).
std::vector<std::pair<int, std::string>> shared_left_out(raid_state* st, const int* index, uint64_t* gen) {
    raid_ctx* set = st->set;
    std::vector<std::pair<int, std::string>> out;
    *gen = g_share_gen.load(std::memory_order_acquire);
    const int slots = std::min(set->nlist, RAID_MAX_DISKS);
    std::lock_guard<std::mutex> g(shares().lock);
    uint64_t events[RAID_MAX_DISKS] = {}, newest = 0;
    for (int slot = 0; set->type == RAID_TYPE_MDADM && slot < slots; ++slot) {
        const member_share* m = st->share[slot].get();
        if (!m || index[slot] < 0) continue;
        events[slot] = std::max(m->events, st->sb[slot] ? st->sb[slot]->info.events : 0);
        newest = std::max(newest, events[slot]);
    }
    for (int slot = 0; slot < slots; ++slot) {
        const member_share* m = st->share[slot].get();
        if (!m || index[slot] < 0) continue;
        if (m->failed) {
            out.emplace_back(slot, "failed in another open of this daemon");
            continue;
        }
        int by = -1;
        for (int o = 0; o < slots && by < 0; ++o) {
            const member_share* k = st->share[o].get();
            if (o != slot && k && index[o] >= 0 && k != m && k->index == index[o] && k->absent.test(static_cast<size_t>(index[slot])))
                by = o;
        }
        if (by >= 0)
            out.emplace_back(slot, "is recorded absent by another open of this daemon on [" +
                                       std::string(raid_shown_path(set->disk_list[by]).text) + "] idx=" + std::to_string(by));
        else if (redundant(set->level) && events[slot] + 1 < newest)
            out.emplace_back(slot, "is stale (events " + std::to_string(events[slot]) + ", the newest " +
                                       std::to_string(newest) + " written by an open of this daemon)");
    }
    return out;
}

// What this open runs without (absent from its list, left out, failed),
// put into the shares of its present members before its first write and
// after each change: another open of this process then leaves those
// members out before its next request.
void publish_absent(raid_state* st) {
    raid_ctx* set = st->set;
    if (st->published) return;
    st->published = true;
    std::bitset<RAID_MAX_DISKS> absent;
    for (int i = 0; i < set->n && i < RAID_MAX_DISKS; ++i)
        if (set->fail[i]) absent.set(static_cast<size_t>(i));
    int index[RAID_MAX_DISKS];
    present_indexes(st, index);
    bool moved = false;
    std::lock_guard<std::mutex> g(shares().lock);
    for (int slot = 0; slot < set->nlist && slot < RAID_MAX_DISKS; ++slot) {
        member_share* m = st->share[slot].get();
        if (!m || index[slot] < 0) continue;
        if (m->index != index[slot]) {
            m->index = index[slot];
            m->absent.reset();
        }
        if ((m->absent | absent) == m->absent) continue;
        m->absent |= absent;
        moved = true;
    }
    if (moved) g_share_gen.fetch_add(1, std::memory_order_release);
}

// The events of a mark just written, in the shares of the members that
// took it (slots[0 .. count)).
void share_events(raid_state* st, const int* slots, int count) {
    bool moved = false;
    {
        std::lock_guard<std::mutex> g(shares().lock);
        for (int i = 0; i < count; ++i) {
            const int slot = slots[i];
            member_share* m = st->share[slot].get();
            if (!m || m->events >= st->events) continue;
            m->events = st->events;
            moved = true;
        }
    }
    if (moved) g_share_gen.fetch_add(1, std::memory_order_release);
}

// Takes what the shares say when they moved since this open last looked:
// every member another open of this process has left out is failed here
// too (recorded absent in this open's own marks when it writes).
// False, with the set's error record filled, when the memory for it
// cannot be had (nothing taken: the next request looks again).
bool learn(raid_state* st) {
    raid_ctx* set = st->set;
    int index[RAID_MAX_DISKS];
    present_indexes(st, index);
    uint64_t gen = 0;
    std::vector<std::pair<int, std::string>> out;
    try {
        out = shared_left_out(st, index, &gen);
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return false;
    }
    st->share_seen = gen;
    for (const auto& [slot, why] : out) {
        log_warn("raid%d set [%s]: member %d [%s] %s: taken as missing\n", set->level, set_name(st).text, slot,
                 raid_shown_path(set->disk_list[slot]).text, why.c_str());
        pl_err_t keep;
        pl_err_copy(&keep, set->errp);
        disk_array_fail_disk(set, slot);
        pl_err_copy(set->errp, &keep);
    }
    return true;
}

// ---- marks ------------------------------------------------------------------------------------

// The set marked clean or active on every present member (its state file
// for a raw set), events advanced, each member synced (the members side by
// side: a mark costs one member's write and sync). A member whose
// superblock cannot be written or synced is failed, which records it in the
// others. 0 when at least one member (the state file) took the mark.
int write_marks(raid_state* st, bool clean) {
    raid_ctx* set = st->set;
    const raid_members_lock members(set);
    ++st->events;
    if (set->type == RAID_TYPE_RAW) {
        if (write_state_file(st, clean) != 0) return -1;
        st->active = !clean;
        st->marked = true;
        return 0;
    }
    // Each member's superblock written and synced, the members side by side.
    // Nothing here allocates: a close marks its set clean this way, also
    // when memory has run out.
    struct mark_run {
        raid_state* st;
        bool clean;
        int count;
        int slots[RAID_MAX_DISKS];
        bool done[RAID_MAX_DISKS];
        static void item(void* arg, int i) {
            auto* r = static_cast<mark_run*>(arg);
            raid_ctx* s = r->st->set;
            const int slot = r->slots[i];
            kept_sb& k = *r->st->sb[slot];
            void* h = s->disk[slot].handle;
            update_sb(r->st, k, r->clean);
            const size_t len = mdadm_sb_write_bytes(&k.info, k.bytes, s->disk[slot].sector_size);
            r->done[i] =
                s->ops.pwrite(h, k.bytes, len, k.info.sb_offset) == static_cast<int64_t>(len) && s->ops.sync(h) == 0;
        }
    } run{st, clean, 0, {}, {}};
    for (int slot = 0; slot < set->nlist && slot < RAID_MAX_DISKS; ++slot)
        if (set->disk[slot].handle && st->sb[slot]) run.slots[run.count++] = slot;
    const int count = run.count;
    // With a fault point, one member after another in list order.
    const raid_mark_hook_fn hook = g_mark_hook.load();
    raid_pool* pool = count > 1 && !hook ? raid_set_pool(set) : nullptr;
    if (pool) raid_pool_run(pool, count, mark_run::item, &run, raid_set_lanes(set));
    for (int i = 0; !pool && i < count; ++i) {
        if (hook) hook(clean, i, count);
        mark_run::item(&run, i);
    }
    int bad[RAID_MAX_DISKS], took[RAID_MAX_DISKS];
    int nbad = 0, good = 0;
    for (int i = 0; i < count; ++i) {
        if (run.done[i]) took[good++] = run.slots[i];
        else bad[nbad++] = run.slots[i];
    }
    if (good) {
        st->active = !clean;
        st->marked = true;
        share_events(st, took, good);
    }
    for (int b = 0; b < nbad; ++b) {
        const int slot = bad[b];
        // Failing one records it in the others, which may fail them first.
        if (!set->disk[slot].handle) continue;
        set->ops.copy_error(set->disk[slot].handle, set->errp);
        log_error("raid%d idx=%d path=[%s] superblock update failed: %s\n", set->level, slot,
                  raid_shown_path(set->disk_list[slot]).text, pl_err_msg(set->errp));
        pl_err_t keep;
        pl_err_copy(&keep, set->errp);
        disk_array_fail_disk(set, slot);
        pl_err_copy(set->errp, &keep);
    }
    if (good) return 0;
    if (!nbad)
        PL_ERR_SET(set->errp, VERR_GENERAL, "raid%d set [%s]: every member failed, none took its %s mark", set->level,
                   set_name(st).text, clean ? "clean" : "active");
    return -1;
}

// Every member synced (what the writes left is on them), then the clean
// mark. A member whose sync fails is failed.
int mark_clean(raid_state* st) {
    raid_ctx* set = st->set;
    for (int slot = 0; slot < set->nlist && slot < RAID_MAX_DISKS; ++slot) {
        void* h = set->disk[slot].handle;
        if (!h || set->ops.sync(h) == 0) continue;
        set->ops.copy_error(h, set->errp);
        log_error("raid%d idx=%d sync failed: %s\n", set->level, slot, pl_err_msg(set->errp));
        pl_err_t keep;
        pl_err_copy(&keep, set->errp);
        disk_array_fail_disk(set, slot);
        pl_err_copy(set->errp, &keep);
    }
    const int r = write_marks(st, true);
    st->clean_failed = r != 0;
    if (r == 0)
        log_debug("raid%d set [%s] marked clean, events=%" PRIu64 "\n", set->level, set_name(st).text, st->events);
    return r;
}

// ---- the repair ---------------------------------------------------------------------------------

// The repair's band buffers: not cleared (every byte is read into before it
// is used) and in huge pages where the system gives them, since faulting in
// tens of megabytes page by page costs more than reading the bands through
// them. NULL when the memory cannot be had.
constexpr size_t kHugePage = size_t{2} << 20;

uint8_t* band_memory(size_t bytes) {
    if (bytes < kHugePage) return static_cast<uint8_t*>(aligned_alloc(4096, (bytes + 4095) & ~size_t{4095}));
    bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = aligned_alloc(kHugePage, bytes);
    if (p) madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
}

struct band_memory_free {
    void operator()(uint8_t* p) const { free(p); }
};

// The repair reads every member's rows band by band, side by side, into one
// of two band buffers: in the run that reads the next band (a lane per
// member), the band read before is checked in slices (its parity, or its
// copies, made from its data) by every lane whose read has ended, and what
// does not match is then rewritten. A lane thus never waits for the
// slowest member's read before the check starts.
struct repair_job {
    repair_job(raid_state* s, raid_ctx* c) : st(s), set(c) {}
    raid_state* st;
    raid_ctx* set;
    size_t band = 0;  // bytes per member
    size_t held = 0;  // what mem holds of the budget
    std::unique_ptr<uint8_t, band_memory_free> mem;
    std::vector<uint8_t*> bufs[2];  // per member index, for each band buffer
    uint8_t* p_new = nullptr;
    uint8_t* q_new = nullptr;
    std::vector<member_op> reads;
    std::vector<member_op> writes;
    std::vector<std::vector<member_op>> out;  // per slice: the rewrites it found
    uint64_t rewritten = 0;  // blocks
    uint64_t failed_at = 0;  // the band a failure met
    // The band being checked: rows [at, at + rows) in bufs[cur], in slices
    // of step rows.
    int cur = 0;
    uint64_t at = 0, step = 0;
    uint32_t rows = 0;

    ~repair_job() { g_repair_held.fetch_sub(held, std::memory_order_relaxed); }

    // The bands sized by what the set needs (no larger than a member) and
    // what the budget has left; the memory is the repair's, given back at
    // its end.
    bool init() {
        const int n = set->n;
        const auto vectors = static_cast<size_t>(2 * n + 2);
        const size_t taken = std::min(g_repair_held.load(std::memory_order_relaxed), kRepairBudget);
        const uint64_t member_bytes = (set->member_blocks * RAID_BLOCK + 4095) & ~uint64_t{4095};
        band = std::clamp((kRepairBudget - taken) / vectors, kBandMin, kBandMax) & ~size_t{4095};
        band = static_cast<size_t>(std::max<uint64_t>(4096, std::min<uint64_t>(band, member_bytes)));
        mem.reset(band_memory(band * vectors));
        if (!mem) {
            PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return false;
        }
        held = band * vectors;
        g_repair_held.fetch_add(held, std::memory_order_relaxed);
        st->repair_bytes = held;
        try {
            // Room for every piece a slice can find (every stripe's P and
            // Q, or every copy): the threads add without allocating.
            const size_t slices = (band / RAID_BLOCK + kSliceRows - 1) / kSliceRows;
            const size_t pieces = parity(set->level) ? 2 * (kSliceRows / set->chunk + 2) : static_cast<size_t>(n);
            out.resize(slices);
            for (auto& o : out) o.reserve(pieces);
            reads.reserve(static_cast<size_t>(n));
            writes.reserve(slices * pieces);
        } catch (const std::bad_alloc&) {
            PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return false;
        }
        uint8_t* base = mem.get();
        for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) bufs[i / static_cast<size_t>(n)].push_back(base + band * i);
        p_new = base + band * 2 * static_cast<size_t>(n);
        q_new = p_new + band;
        return true;
    }

    uint8_t* buf(int idx) const { return bufs[cur][static_cast<size_t>(idx)]; }

    static void rewrite_into(std::vector<member_op>& out, int idx, uint64_t block, uint32_t count, uint8_t* at,
                             const uint8_t* want, size_t len) {
        if (memcmp(at, want, len) == 0) return;
        memcpy(at, want, len);
        out.push_back({idx, block, count, at, true});
    }

    // P (and Q) of the stripes of rows [from, to) of the band, from their
    // data; what differs goes to out. A RAID 4 or 5 stripe whose P holds is
    // only read. The new parity is made at the rows' own place in p_new and
    // q_new, so that slices are worked side by side.
    void parity_slice(uint64_t from, uint64_t to, std::vector<member_op>& out) const {
        const uint32_t c = set->chunk;
        stripe_map sm;
        for (uint64_t row = from; row < to;) {
            const uint64_t s = row / c;
            const uint64_t e = std::min(to, (s + 1) * c);
            const size_t off = static_cast<size_t>(row - at) * RAID_BLOCK, len = static_cast<size_t>(e - row) * RAID_BLOCK;
            map_stripe(set, s, &sm);
            const uint8_t* data[RAID_MAX_DISKS];
            for (int d = 0; d < sm.dd; ++d) data[sm.slot_of[d]] = buf(sm.member[d]) + off;
            const bool q = sm.q >= 0;
            if (!q && raid_pq_xor_holds(data, sm.dd, buf(sm.p) + off, len)) {
                row = e;
                continue;
            }
            raid_pq_gen(data, sm.dd, p_new + off, q ? q_new + off : nullptr, len);
            const auto count = static_cast<uint32_t>(e - row);
            rewrite_into(out, sm.p, row, count, buf(sm.p) + off, p_new + off, len);
            if (q) rewrite_into(out, sm.q, row, count, buf(sm.q) + off, q_new + off, len);
            row = e;
        }
    }

    // Every copy of rows [from, to) made as the source the member judge
    // takes in its group (RAID 1: all the members; RAID 10: each pair): the
    // freshest current member, never one the set runs without.
    void mirror_slice(uint64_t from, uint64_t to, std::vector<member_op>& out) const {
        const int group = set->level == 1 ? set->n : 2;
        const size_t off = static_cast<size_t>(from - at) * RAID_BLOCK, len = static_cast<size_t>(to - from) * RAID_BLOCK;
        const auto count = static_cast<uint32_t>(to - from);
        for (int g = 0; g < set->n; g += group) {
            int idx[RAID_MAX_DISKS];
            int members = 0;
            for (int i = g; i < g + group && i < set->n; ++i) idx[members++] = i;
            members = raid_state_mirror_order(set, idx, members);
            for (int k = 1; k < members; ++k)
                rewrite_into(out, idx[k], from, count, buf(idx[k]) + off, buf(idx[0]) + off, len);
        }
    }

    static void check_slice(void* arg, int i) {
        auto* j = static_cast<repair_job*>(arg);
        const uint64_t from = j->at + j->step * static_cast<uint64_t>(i);
        const uint64_t to = std::min(j->at + j->rows, from + j->step);
        auto& out = j->out[static_cast<size_t>(i)];
        if (from >= to) return;
        if (parity(j->set->level)) j->parity_slice(from, to, out);
        else j->mirror_slice(from, to, out);
    }

    // Rows [from, from + count) of every present member read into band
    // buffer b, with the items of beside. 0 or -1.
    int read(int b, uint64_t from, uint32_t count, const batch_beside* beside = nullptr) {
        reads.clear();
        for (int i = 0; i < set->n; ++i)
            if (!set->fail[i]) reads.push_back({i, from, count, bufs[b][static_cast<size_t>(i)], false});
        if (raid_member_transfers(set, reads.data(), static_cast<int>(reads.size()), false, beside) == 0) return 0;
        failed_at = from;
        return -1;
    }

    // The band [band_at, band_at + count), already read, checked (beside the
    // reads of next_count rows from next when there are any) and mended. 0
    // or -1.
    int check(uint64_t band_at, uint32_t count, uint64_t next, uint32_t next_count) {
        at = band_at;
        rows = count;
        step = kSliceRows;
        const auto slices = static_cast<int>((count + step - 1) / step);
        for (auto& o : out) o.clear();
        const batch_beside beside{slices, check_slice, nullptr, this, nullptr};
        if (next_count) {
            if (read(cur ^ 1, next, next_count, &beside) != 0) return -1;
        } else if (raid_pool* pool = raid_set_pool(set)) {
            raid_pool_run(pool, slices, check_slice, this, raid_set_lanes(set));
        } else {
            for (int i = 0; i < slices; ++i) check_slice(this, i);
        }
        writes.clear();
        for (int i = 0; i < slices; ++i)
            for (const member_op& op : out[static_cast<size_t>(i)]) {
                writes.push_back(op);
                rewritten += op.count;
            }
        cur ^= 1;
        if (writes.empty()) return 0;
        failed_at = band_at;
        return raid_member_transfers(set, writes.data(), static_cast<int>(writes.size()), true);
    }
};

// The whole set's redundancy made to match its data, band by band, the
// locks let go between bands when a request waits (a close waits for the
// end: a set left half repaired would stay marked active). Runs on the
// repair's thread with the lock held. 0 or -1.
int repair(raid_state* st, std::unique_lock<std::recursive_mutex>& hold) {
    raid_ctx* set = st->set;
    // The other opens of this process that write the members wait while a
    // band is read and made to match (a write made between would be lost);
    // this one's writes wait for the end.
    raid_members_lock others_wait(set);
    repair_job job(st, set);
    if (!job.init()) return -1;
    const uint64_t total = set->member_blocks;
    const auto rows = static_cast<uint32_t>(job.band / RAID_BLOCK);
    auto rows_at = [&](uint64_t at) { return at < total ? static_cast<uint32_t>(std::min<uint64_t>(rows, total - at)) : 0u; };
    log_info("raid%d set [%s] was stopped uncleanly: repairing %s over %" PRIu64 " blocks per member\n", set->level,
             set_name(st).text, parity(set->level) ? "its parity" : "its copies", total);
    const auto t0 = steady::now();
    int r = total ? job.read(0, 0, rows_at(0)) : 0;
    for (uint64_t at = 0; r == 0 && at < total; at += rows) {
        // Members another open of this process left out meanwhile are left
        // out here too.
        if (st->share_seen != g_share_gen.load(std::memory_order_acquire) && !learn(st)) return -1;
        // A member failed (here, or by a read served between the bands):
        // its blocks can no longer be checked.
        if (parity(set->level) && count_failed(set)) {
            PL_ERR_SET(set->errp, VERR_GENERAL, "raid%d set [%s]: a member failed during the repair", set->level,
                       set_name(st).text);
            return -1;
        }
        r = job.check(at, rows_at(at), at + rows, rows_at(at + rows));
        if (r == 0 && st->waiting.load(std::memory_order_relaxed)) {
            // Requests of this open go between the bands; so do other
            // opens' writes, so the next band, read beside this one's
            // check, is read again. The locks are taken again in the order
            // a request takes them (this open's, then the members').
            others_wait.unlock();
            hold.unlock();
            std::this_thread::yield();
            hold.lock();
            others_wait.lock();
            if (rows_at(at + rows)) r = job.read(job.cur, at + rows, rows_at(at + rows));
        }
    }
    if (r != 0) {
        log_error("raid%d set [%s]: repair failed at block %" PRIu64 ": %s\n", set->level, set_name(st).text,
                  job.failed_at, pl_err_msg(set->errp));
        return -1;
    }
    if (parity(set->level) && count_failed(set)) return -1;
    const double secs = std::chrono::duration<double>(steady::now() - t0).count();
    log_info("raid%d set [%s] repaired in %.3f s: %" PRIu64 " blocks rewritten\n", set->level, set_name(st).text,
             secs, job.rewritten);
    return 0;
}

// ---- the keeper ---------------------------------------------------------------------------------

// The clean marks of every writable set of the process. One thread, the
// keeper, keeps the sets' times; it never waits on a set and never touches
// a member: each mark that comes due is handed to a free marker, a thread
// that writes it for the opener's account. A marker takes the set's lock
// only when it is free (a request under way holds it, and may wait on a
// member for that member's time-out): a set it finds held is looked at
// again shortly. A mark itself waits on the set's own members alone, for
// as long as their time-outs allow; while it does, the marks of the other
// sets go to another marker, started once every marker has been on one
// mark for kStalled. So a set whose member stalls delays its own mark
// alone. The keeper and the first marker are the process's own threads,
// started at the first writable open and kept; the markers started beside
// them (no more in all than one for each set in the keeper's care) end
// once idle for kLinger. A set that reaches a member on another host
// counts one task of its opener's while it is in the keeper's care, for
// the marker its mark may hold. A close waits until no marker has the
// set's mark, then takes the set off the keeper's list.
struct marker_t {
    raid_state* job = nullptr;  // the set whose mark it was handed
    bool busy = false;          // writing it (taken up since `since`)
    steady::time_point since;
    marker_t* next = nullptr;   // in the keeper's list
    std::condition_variable wake;  // a set was handed to it
};

struct keeper_t {
    std::mutex m;
    std::condition_variable work;  // a set's time was set or moved earlier, or a marker came free
    std::condition_variable idle;  // a marker let go of the set it was handed
    std::vector<raid_state*> sets;
    marker_t* markers = nullptr;   // those running (each on its own stack)
    int count = 0;                 // markers running or starting
    int started = 0;               // ever started (raid_state_markers_started)
    steady::time_point refused{};  // the last marker that could not be started
    bool refused_said = false;     // and that was logged
    uint64_t pokes = 0;
    bool running = false;
};

// Never destroyed (its threads wait on it to the process's end), and made
// without the heap: a close that finds it not made yet allocates nothing.
keeper_t& keeper() {
    alignas(keeper_t) static unsigned char storage[sizeof(keeper_t)];
    static keeper_t* const k = new (storage) keeper_t;
    return *k;
}

constexpr auto kCleanDelay = std::chrono::milliseconds(RAID_CLEAN_DELAY_MS);
// A set found held (by a request, a repair band, a set around it) is
// looked at again after this.
constexpr auto kHeldAgain = std::chrono::milliseconds(50);
// Every marker on a mark for this long: another is started for the marks
// due beside it.
constexpr auto kStalled = std::chrono::milliseconds(100);
// A marker beside the first that has had no mark for this long ends.
constexpr auto kLinger = std::chrono::seconds(2);
// After a marker could not be started, the next try.
constexpr auto kStartAgain = std::chrono::seconds(1);

steady::rep ticks(steady::time_point t) { return std::max<steady::rep>(1, t.time_since_epoch().count()); }
steady::time_point at_ticks(steady::rep t) { return steady::time_point(steady::duration(t)); }

// The keeper is to look at the set at `at` (under the set's lock).
void keeper_poke(raid_state* st, steady::time_point at) {
    st->clean_due.store(ticks(at), std::memory_order_release);
    keeper_t& k = keeper();
    std::lock_guard<std::mutex> g(k.m);
    ++k.pokes;
    k.work.notify_one();
}

// On a marker: the clean mark when its time has come, and when the keeper
// is to look again. The set's lock is taken only when it is free.
void look_after(raid_state* st) {
    const mem_acct_scope as(st->acct);
    steady::rep seen = st->clean_due.load(std::memory_order_acquire);
    std::unique_lock<std::recursive_mutex> hold(st->lock, std::try_to_lock);
    if (!hold.owns_lock()) {
        // Again shortly, unless the holder set its time meanwhile (under
        // the lock, from what it did).
        st->clean_due.compare_exchange_strong(seen, ticks(steady::now() + kHeldAgain), std::memory_order_acq_rel);
        return;
    }
    steady::rep due = 0;
    const auto now = steady::now();
    if (st->stop || !st->active || st->dirty || st->clean_failed) {
        due = 0;  // woken by the next write, or the repair's end
    } else if (st->writes) {
        due = ticks(now + kCleanDelay);
    } else if (now < st->last_write + kCleanDelay) {
        due = ticks(st->last_write + kCleanDelay);
    } else {
        mark_clean(st);
    }
    st->clean_due.store(due, std::memory_order_release);
}

int marker_main(void*) {
    keeper_t& k = keeper();
    marker_t self;
    std::unique_lock<std::mutex> l(k.m);
    self.next = k.markers;
    k.markers = &self;
    ++k.pokes;
    k.work.notify_one();
    for (;;) {
        if (!self.job && !self.wake.wait_for(l, kLinger, [&] { return self.job != nullptr; })) {
            if (k.count > 1) break;  // the last one stays
            continue;
        }
        raid_state* st = self.job;
        self.busy = true;
        self.since = steady::now();
        l.unlock();
        look_after(st);
        l.lock();
        self.busy = false;
        self.job = nullptr;
        st->handed = false;
        ++k.pokes;
        k.work.notify_one();
        k.idle.notify_all();
    }
    for (marker_t** p = &k.markers; *p; p = &(*p)->next)
        if (*p == &self) {
            *p = self.next;
            break;
        }
    --k.count;
    return 0;
}

// Under the keeper's lock: a marker started, the process's own. False
// when none could be (logged once until one starts again).
bool start_marker(keeper_t& k) {
    const mem_acct_scope none(nullptr);
    ++k.count;
    os_thread_t* t = os_thread_init("raid_mark", marker_main, nullptr, 0);
    if (!t) {
        --k.count;
        k.refused = steady::now();
        if (!k.refused_said)
            log_warn("raid: no thread for another clean marker (%d run, each on a set whose members have not "
                     "answered): the marks due wait for one of them\n", k.count);
        k.refused_said = true;
        return false;
    }
    os_thread_release(t);  // it ends by itself
    ++k.started;
    k.refused = {};
    k.refused_said = false;
    return true;
}

// Under the keeper's lock: a marker free to take a mark; NULL when every
// one has one, and then *wait_until when to look again (another marker is
// started once every one has been on its mark for kStalled).
marker_t* free_marker(keeper_t& k, steady::time_point now, steady::time_point* wait_until) {
    int linked = 0;
    steady::time_point youngest{};
    for (marker_t* m = k.markers; m; m = m->next) {
        ++linked;
        if (!m->job) return m;
        youngest = std::max(youngest, m->busy ? m->since : now);  // one about to take up its mark: from now
    }
    // Woken when a marker started links in, or one comes free.
    *wait_until = steady::time_point::max();
    if (linked < k.count || k.count >= 1 + static_cast<int>(k.sets.size())) return nullptr;
    steady::time_point may = youngest + kStalled;
    if (k.refused != steady::time_point{}) may = std::max(may, k.refused + kStartAgain);
    if (now < may) *wait_until = may;
    else if (!start_marker(k)) *wait_until = now + kStartAgain;
    return nullptr;
}

int keeper_main(void*) {
    keeper_t& k = keeper();
    std::unique_lock<std::mutex> l(k.m);
    for (;;) {
        const auto now = steady::now();
        steady::rep next = 0;
        auto sooner = [&next](steady::rep at) {
            if (!next || at < next) next = at;
        };
        // The marks due, to the free markers, the sets due together in
        // turns (one handed is looked at last next time).
        for (size_t i = 0; i < k.sets.size();) {
            raid_state* st = k.sets[i];
            const steady::rep at = st->clean_due.load(std::memory_order_acquire);
            if (st->handed || !at) {
                ++i;
                continue;
            }
            if (at > ticks(now)) {
                sooner(at);
                ++i;
                continue;
            }
            steady::time_point retry{};
            marker_t* m = free_marker(k, now, &retry);
            if (!m) {
                if (retry != steady::time_point::max()) sooner(ticks(retry));
                break;
            }
            m->job = st;
            st->handed = true;
            m->wake.notify_one();
            std::rotate(k.sets.begin() + static_cast<std::ptrdiff_t>(i), k.sets.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        k.sets.end());
        }
        const uint64_t seen = k.pokes;
        const auto poked = [&] { return k.pokes != seen; };
        if (next)
            k.work.wait_until(l, at_ticks(next), poked);
        else
            k.work.wait(l, poked);
    }
    return 0;
}

// Puts the set on the keeper's list, the keeper and its first marker
// started when they are not running. 0, or -1 with the set's error record
// filled.
int keeper_add(raid_state* st) {
    keeper_t& k = keeper();
    std::lock_guard<std::mutex> g(k.m);
    try {
        k.sets.push_back(st);
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(st->set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    if (k.running && k.count > 0) return 0;
    // The process's own threads, whoever opens the first set: no user's
    // account has their stacks.
    const mem_acct_scope none(nullptr);
    if (!k.running) {
        os_thread_t* t = os_thread_init("raid_keep", keeper_main, nullptr, 0);
        if (t) {
            os_thread_release(t);  // it runs to the process's end
            k.running = true;
        }
    }
    if (!k.running || (k.count == 0 && !start_marker(k))) {
        k.sets.pop_back();
        PL_ERR_SET(st->set->errp, VERR_TRY_AGAIN, "raid%d set [%s]: no thread for its state", st->set->level,
                   set_name(st).text);
        return -1;
    }
    return 0;
}

// Takes the set off the keeper's list once no marker has its mark (never
// under the set's lock: a marker handed it may be about to look at it).
// A set not on it: nothing.
void keeper_remove(raid_state* st) {
    keeper_t& k = keeper();
    std::unique_lock<std::mutex> l(k.m);
    k.sets.erase(std::remove(k.sets.begin(), k.sets.end(), st), k.sets.end());
    k.idle.wait(l, [&] { return !st->handed; });
}

// The repair's thread: the set's redundancy made to match its data, then
// the keeper looks after its clean mark. It ends there, and gives back the
// task it held of the opener's.
int repair_main(void* arg) {
    auto* st = static_cast<raid_state*>(arg);
    bd_count_hold tasks;
    {
        std::unique_lock<std::recursive_mutex> hold(st->lock);
        // The repair writes members: the set's own active mark first, which
        // records the members it runs without (in this process's shares
        // too).
        publish_absent(st);
        bool done = false;
        try {
            done = (st->marked || write_marks(st, false) == 0) && repair(st, hold) == 0;
        } catch (const std::exception& e) {
            // The set's own thread ends nothing: the set stays marked
            // active, to be repaired at its next writable open.
            log_error("raid%d set [%s]: the repair stopped (%s): the set stays marked active\n", st->set->level,
                      set_name(st).text, e.what());
        }
        if (done) {
            st->dirty = false;
            st->repaired = true;
        }
        st->repairing = false;
        st->last_write = steady::now();
        st->cv.notify_all();
        keeper_poke(st, st->last_write + kCleanDelay);
        std::swap(tasks, st->repair_tasks);
    }
    bd_count_give(&tasks);
    return 0;
}

// Waits for the repair's thread to end (a close waits for the repair's
// end: a set left half repaired would stay marked active), never under the
// set's lock.
void repair_join(raid_state* st) {
    if (!st->repairer) return;
    os_thread_wait(st->repairer, -1, nullptr);
    os_thread_release(st->repairer);
    st->repairer = nullptr;
    bd_count_give(&st->repair_tasks);
}

// A member that is not taken: its handle closed, its superblock dropped.
void leave_out(raid_state* st, int slot, const char* why) {
    raid_ctx* set = st->set;
    log_warn("raid%d set [%s]: member %d [%s] %s: taken as missing\n", set->level, set_name(st).text, slot,
             raid_shown_path(set->disk_list[slot]).text, why);
    raid_state_close_member(set, slot);
    st->sb[slot].reset();
}

// The members of an mdadm set judged by their superblocks, as md
// assembles. A member is stale when the superblock of another present
// member records it faulty (its role absent there), whatever its events,
// or when its events lag the newest by more than one mark (a stop between
// the members' marks leaves them one apart: they are all current, and the
// set is taken as active). Two members that claim one role are neither
// taken. The role map is made from the members left, and each member
// index keeps the events its member carried (raid_state_mirror_order).
void judge_md_members(raid_state* st) {
    raid_ctx* set = st->set;
    uint64_t newest = 0;
    for (const auto& k : st->sb)
        if (k) newest = std::max(newest, k->info.events);
    st->events = newest;
    const int slots = std::min(set->nlist, RAID_MAX_DISKS);
    if (redundant(set->level)) {
        std::vector<std::pair<int, std::string>> stale;
        for (int slot = 0; slot < slots; ++slot) {
            const kept_sb* k = st->sb[slot].get();
            if (!k) continue;
            int by = -1;
            for (int o = 0; o < slots && by < 0; ++o)
                if (o != slot && st->sb[o] && role_in(*st->sb[o], k->info.dev_number) == MD_ROLE_FAULTY) by = o;
            if (by >= 0)
                stale.emplace_back(slot, "is recorded faulty (absent) in the superblock of [" +
                                             std::string(raid_shown_path(set->disk_list[by]).text) +
                                             "] idx=" + std::to_string(by));
            else if (k->info.events + 1 < newest)
                stale.emplace_back(slot, "is stale (events " + std::to_string(k->info.events) + ", the newest " +
                                             std::to_string(newest) + ")");
        }
        for (const auto& [slot, why] : stale) raid_state_left_out(set, slot, why.c_str());
        for (const auto& k : st->sb)
            if (k) st->dirty = st->dirty || !k->info.clean || k->info.events != newest;
    }
    // What the other opens of this process learned of the members since
    // their superblocks were written.
    int index[RAID_MAX_DISKS];
    std::fill(std::begin(index), std::end(index), -1);
    for (int slot = 0; slot < slots; ++slot)
        if (st->sb[slot]) index[slot] = st->sb[slot]->info.role;
    for (const auto& [slot, why] : shared_left_out(st, index, &st->share_seen))
        raid_state_left_out(set, slot, why.c_str());
    int claimed[RAID_MAX_DISKS];
    std::fill(std::begin(claimed), std::end(claimed), -1);
    std::vector<std::pair<int, int>> twice;  // (slot, the slot that claimed its role first)
    for (int slot = 0; slot < slots; ++slot) {
        if (!st->sb[slot]) continue;
        int& first = claimed[st->sb[slot]->info.role];
        if (first >= 0) twice.emplace_back(slot, first);
        else first = slot;
    }
    for (auto [slot, first] : twice) {
        for (int s : {first, slot}) {
            if (!st->sb[s]) continue;
            const int other = s == slot ? first : slot;
            const std::string why = "claims role " + std::to_string(st->sb[s]->info.role) + ", as [" +
                                    raid_shown_path(set->disk_list[other]).text + "] idx=" + std::to_string(other) +
                                    " does: neither is taken";
            raid_state_left_out(set, s, why.c_str());
        }
    }
    for (int i = 0; i < RAID_MAX_DISKS; ++i) set->map[i] = -1;
    for (int slot = 0; slot < slots; ++slot) {
        if (!st->sb[slot]) continue;
        const int role = st->sb[slot]->info.role;
        set->map[role] = slot;
        st->judged[role] = st->sb[slot]->info.events;
    }
}

// A degraded parity set that was not repaired since an unclean stop: its
// rebuilt blocks may be wrong. Refused unless forced.
bool refused(raid_state* st) {
    raid_ctx* set = st->set;
    if (!st->dirty || st->force || !parity(set->level) || !count_failed(set)) return false;
    PL_ERR_SET(set->errp, VERR_GENERAL,
               "raid%d set [%s] was not stopped cleanly and is degraded (%d missing%s%s): cannot start dirty "
               "degraded array, its parity may not match its data; bring every member back to repair it, or open it "
               "with force=1 to read it as it stands",
               set->level, set_name(st).text, count_failed(set), st->left_out.empty() ? "" : ": ",
               st->left_out.c_str());
    return true;
}

}  // namespace

// ---- the unit's interface ---------------------------------------------------------------------

int raid_state_new(raid_ctx* set, const raid_param* param) {
    auto* st = new (std::nothrow) raid_state;
    if (!st) {
        PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    // The set holds it before anything of it can run out of memory.
    set->state = st;
    st->set = set;
    st->force = param->force != 0;
    st->desc = param->desc_path;
    return 0;
}

int raid_state_keep_sb(raid_ctx* set, int slot, const uint8_t* sb, const mdadm_probe_info* info) {
    raid_state* st = set->state;
    if (!st || slot < 0 || slot >= RAID_MAX_DISKS) return 0;
    st->sb[slot].reset(new (std::nothrow) kept_sb);
    if (!st->sb[slot]) {
        PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    memcpy(st->sb[slot]->bytes, sb, MD_SB_BYTES);
    st->sb[slot]->info = *info;
    return 0;
}

int raid_state_load(raid_ctx* set) {
    raid_state* st = set->state;
    if (!st) return 0;
    if (set->type == RAID_TYPE_MDADM) {
        judge_md_members(st);
        return 0;
    }
    if (redundant(set->level) && !st->desc.empty()) {
        st->file_path = st->desc + RAID_STATE_SUFFIX;
        if (load_state_file(st) != 0) return -1;
    }
    // What the other opens of this process learned of the members.
    int index[RAID_MAX_DISKS];
    present_indexes(st, index);
    for (const auto& [slot, why] : shared_left_out(st, index, &st->share_seen)) {
        raid_state_left_out(set, slot, why.c_str());
        set->fail[slot] = -1;
    }
    return 0;
}

void raid_state_left_out(raid_ctx* set, int slot, const char* why) {
    raid_state* st = set->state;
    leave_out(st, slot, why);
    if (!st->left_out.empty()) st->left_out += "; ";
    st->left_out += std::string("[") + raid_shown_path(set->disk_list[slot]).text + "] idx=" + std::to_string(slot) +
                    " " + why;
}

const char* raid_state_left_out_text(const raid_ctx* set) { return set->state ? set->state->left_out.c_str() : ""; }

int raid_state_member(raid_ctx* set, int slot, void* h, const char* path) {
    raid_state* st = set->state;
    if (!st || slot < 0 || slot >= RAID_MAX_DISKS) return 0;
    raid_member_id id = {};
    const int known = set->ops.get_id ? set->ops.get_id(h, &id) : 1;
    if (known < 0) {
        pl_err_t e;
        set->ops.copy_error(h, &e);
        PL_ERR_SET(set->errp, e.eno ? e.eno : VERR_GENERAL,
                   "[%s] idx=%d is a local file whose device and inode cannot be had, so no other open could learn "
                   "what this one does of it: %s", raid_shown_path(set->disk_list[slot]).text, slot, pl_err_msg(&e));
        return -1;
    }
    st->share_write = writable(set);
    try {
        char key[96];
        if (known == 0 && id.bdev)
            snprintf(key, sizeof key, "bdev %" PRIu64 " at %" PRIu64, id.dev, id.start);
        else if (known == 0)
            snprintf(key, sizeof key, "file %" PRIu64 ":%" PRIu64 " at %" PRIu64, id.dev, id.ino, id.start);
        st->share[slot] = share_of(known == 0 ? std::string(key) : "path " + std::string(path));
        st->local[slot] = known == 0;
        if (known != 0) return 0;
        pl_err_t err = {};
        st->claim[slot] = raid_claim_take(&id, st->share_write, &err);
        if (!st->claim[slot]) {
            PL_ERR_SET(set->errp, err.eno ? err.eno : VERR_GENERAL,
                       "[%s] idx=%d: the claim on it between daemons cannot be made: %s",
                       raid_shown_path(set->disk_list[slot]).text, slot, pl_err_msg(&err));
            log_error("%s\n", pl_err_msg(set->errp));
            return -1;
        }
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    // Another daemon's set on the member: a writable open is refused while
    // one holds it open, a read-only one while one holds it open for
    // writing (neither could learn what the other's writes make of it).
    if (!raid_claim_refused(st->claim[slot], st->share_write)) return 0;
    char claim[PL_PATH_MAX + 64];
    raid_claim_path(st->claim[slot], claim, sizeof claim);
    PL_ERR_SET(set->errp, VERR_SHARING_VIOLATION,
               "[%s] idx=%d is held by a RAID set open%s in another process, a daemon whose claim [%s] says so: a set "
               "open for writing is open in no other process", raid_shown_path(set->disk_list[slot]).text, slot,
               st->share_write ? "" : " for writing", claim);
    return -1;
}

bool raid_state_same_member(const raid_ctx* set, int a, int b) {
    const raid_state* st = set->state;
    if (!st || a < 0 || b < 0 || a >= RAID_MAX_DISKS || b >= RAID_MAX_DISKS) return false;
    return st->local[a] && st->local[b] && st->share[a] && st->share[a] == st->share[b];
}

namespace {

// A member's part in a refusal: its file, and the member of the set
// through which the set reaches it.
std::string reach_text(const raid_ctx* set, const reach_entry& e) {
    std::string out = "[" + e.shown + "] idx=" + std::to_string(e.slot);
    if (e.below) out += std::string(" (through the set inside [") + raid_shown_path(set->disk_list[e.slot]).text + "])";
    return out;
}

// A file reached twice by the set and the sets inside it: refused, naming
// it as both reach it. Throws std::bad_alloc.
int reached_twice(raid_ctx* set, const reach_entry& first, const reach_entry& again) {
    PL_ERR_SET(set->errp, VERR_INVALID_PARAMETER, "%s and %s are one file, reached twice by the set and the sets inside it",
               reach_text(set, first).c_str(), reach_text(set, again).c_str());
    log_error("%s\n", pl_err_msg(set->errp));
    return -1;
}

// The sets below st whose members are open, each locked (once its repair,
// which writes through it, has ended) and covered, top down: a set's
// members are read once its lock is held (its own requests and its
// marker change them under it). Into out, in that order, within the room
// made for them at open.
void cover_below(raid_state* st, std::vector<raid_state*>* out) {
    const raid_ctx* set = st->set;
    for (int slot = 0; slot < set->nlist && slot < RAID_MAX_DISKS; ++slot) {
        raid_ctx* in = st->inner[slot];
        if (!in || !in->state || !set->disk[slot].handle) continue;
        if (out->size() == out->capacity()) return;  // never: every set below had its room at open
        raid_state* below = in->state;
        below->waiting.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::recursive_mutex> hold(below->lock);
        below->waiting.fetch_sub(1, std::memory_order_relaxed);
        below->cv.wait(hold, [below] { return !below->repairing || below->stop; });
        hold.release();
        below->covered.store(true, std::memory_order_release);
        out->push_back(below);
        cover_below(below, out);
    }
}

// Closes the sets inside st that failed while they were held.
void close_deferred(raid_state* st) {
    while (st->ndeferred > 0) {
        void* h = st->deferred[--st->ndeferred];
        st->deferred[st->ndeferred] = nullptr;
        st->set->ops.close(h);
    }
}

// The locks of what st reaches, taken once at the top of its tree (see the
// header): the lock of every set below, top down, each once its repair
// (which writes through it) has ended, then the files' write locks, then
// their mark locks, all in key order. A set that holds them already, or
// that a set around it holds so, takes nothing. Allocates nothing.
void take_members(raid_state* st) {
    if (!st) return;
    if (st->held++ > 0 || st->covered.load(std::memory_order_acquire)) return;
    st->tree.clear();
    cover_below(st, &st->tree);
    for (auto& [key, e] : st->reach) e.share->writes.lock();
    for (auto& [key, e] : st->reach) e.share->marks.lock();
}

// Lets go of what take_members took, in the other order. The sets inside
// that failed meanwhile are closed once nothing of theirs is held: each
// set's by it while its lock is still held (they lie deeper, let go
// already), the set's own last.
void give_members(raid_state* st) {
    if (!st || --st->held > 0 || st->covered.load(std::memory_order_acquire)) return;
    for (auto it = st->reach.rbegin(); it != st->reach.rend(); ++it) it->second.share->marks.unlock();
    for (auto it = st->reach.rbegin(); it != st->reach.rend(); ++it) it->second.share->writes.unlock();
    for (auto it = st->tree.rbegin(); it != st->tree.rend(); ++it) {
        raid_state* below = *it;
        close_deferred(below);
        below->covered.store(false, std::memory_order_release);
        below->lock.unlock();
    }
    st->tree.clear();
    close_deferred(st);
}

}  // namespace

int raid_state_reach(raid_ctx* set, int slot, void* h, const char* path) {
    raid_state* st = set->state;
    if (!st || slot < 0 || slot >= RAID_MAX_DISKS || !st->share[slot]) return 0;
    raid_ctx* in = set->ops.get_set ? set->ops.get_set(h) : nullptr;
    const raid_state* below = in ? in->state : nullptr;
    try {
        reach_entry own{st->share[slot], st->local[slot], false, slot, raid_shown_path(path).text};
        if (auto it = st->reach.find(own.share->key); it == st->reach.end())
            st->reach.emplace(own.share->key, own);
        else if (own.local && it->second.below)
            return reached_twice(set, it->second, own);
        // Two members of the set itself that name one file are judged by
        // the open (a raw set refuses the second, an mdadm set's roles
        // leave both out).
        if (!below) return 0;
        for (const auto& [key, e] : below->reach) {
            reach_entry through{e.share, e.local, true, slot, e.shown};
            if (auto it = st->reach.find(key); it == st->reach.end())
                st->reach.emplace(key, std::move(through));
            else if (e.local)
                return reached_twice(set, it->second, through);
        }
        st->tree.reserve(st->tree.capacity() + 1 + below->tree.capacity());
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    st->inner[slot] = in;
    return 0;
}

void raid_state_close_member(raid_ctx* set, int slot) {
    if (slot < 0 || slot >= RAID_MAX_DISKS) return;
    void* h = set->disk[slot].handle;
    set->disk[slot].handle = nullptr;
    if (!h) return;
    raid_state* st = set->state;
    if (st && st->inner[slot]) {
        st->inner[slot] = nullptr;
        const bool held = st->held > 0 || st->covered.load(std::memory_order_acquire);
        if (held && st->ndeferred < RAID_MAX_DISKS) {
            log_debug("idx=%d [%s], a set inside, is closed once the locks held are let go\n", slot,
                      raid_shown_path(set->disk_list[slot]).text);
            st->deferred[st->ndeferred++] = h;
            return;
        }
    }
    set->ops.close(h);
}

raid_members_lock::raid_members_lock(raid_ctx* set) : st_(set->state) { take_members(st_); }
raid_members_lock::~raid_members_lock() { unlock(); }
void raid_members_lock::unlock() {
    if (held_) give_members(st_);
    held_ = false;
}
void raid_members_lock::lock() {
    if (!held_) take_members(st_);
    held_ = true;
}

void raid_set_mark_hook(raid_mark_hook_fn fn) { g_mark_hook.store(fn); }

int raid_state_markers_started() {
    keeper_t& k = keeper();
    std::lock_guard<std::mutex> g(k.m);
    return k.started;
}

int raid_state_start(raid_ctx* set) {
    raid_state* st = set->state;
    if (!st || !redundant(set->level)) return 0;
    const int missing = count_failed(set);
    if (st->dirty && missing && parity(set->level)) {
        if (refused(st)) return -1;
        log_warn("raid%d set [%s] was not stopped cleanly and is degraded (%d missing): opened as forced, its rebuilt "
                 "blocks may be wrong\n", set->level, set_name(st).text, missing);
    }
    if (!writable(set)) return 0;
    if (set->type == RAID_TYPE_RAW) {
        if (st->desc.empty()) {
            log_warn("raid%d set [%s] has no description to keep its state beside: it has no crash protection (a "
                     "stop in the middle of a write may leave parity or copies that do not match the data, and "
                     "nothing marks them)\n", set->level, set_name(st).text);
            return 0;
        }
        pl_err_t err = {};
        bool foreign = false;
        st->file = open_state_file(st, true, &err, &foreign);
        if (st->file < 0) {
            if (foreign) return state_file_refused(st, err);
            log_warn("raid%d set [%s]: its state file [%s] cannot be written (%s): it has no crash protection\n",
                     set->level, set_name(st).text, raid_shown_path(st->file_path.c_str()).text, pl_err_msg(&err));
            return 0;
        }
    }
    // A set that reaches a file other than a local file or block device
    // known by its identity (a disk on another host, an image served by a
    // back end of its own) counts one task of its opener's while it is in
    // the keeper's care: the marker its clean mark holds while such a
    // member does not answer, which anyone who may name one can make
    // happen (a user's threads are bounded).
    bool remote = false;
    for (const auto& [key, e] : st->reach) remote = remote || !e.local;
    if (remote && bd_tasks_take(set->check, 1, &st->mark_task, set->errp) != 0) {
        pl_err_t why;
        pl_err_copy(&why, set->errp);
        PL_ERR_SET(set->errp, why.eno, "raid%d set [%s]: no thread for its clean mark: %s", set->level,
                   set_name(st).text, pl_err_msg(&why));
        return -1;
    }
    st->kept = true;
    st->active = st->dirty;
    st->last_write = steady::now();
    st->acct = mem_acct_current();
    if (keeper_add(st) != 0) return -1;
    if (!st->dirty || (parity(set->level) && missing)) return 0;
    // The repair runs on a thread of its own, counted as one of the
    // opener's (a user's threads are bounded) while it runs.
    if (bd_tasks_take(set->check, 1, &st->repair_tasks, set->errp) != 0) {
        log_error("raid%d set [%s]: no thread for its repair: %s\n", set->level, set_name(st).text,
                  pl_err_msg(set->errp));
        return -1;
    }
    st->repairing = true;
    st->repairer = os_thread_init("raid_mend", repair_main, st, 0);
    if (!st->repairer) {
        st->repairing = false;
        bd_count_give(&st->repair_tasks);
        PL_ERR_SET(set->errp, VERR_TRY_AGAIN, "raid%d set [%s]: no thread for its repair", set->level,
                   set_name(st).text);
        return -1;
    }
    return 0;
}

int raid_state_stop(raid_ctx* set) {
    raid_state* st = set->state;
    if (!st) return 0;
    {
        std::lock_guard<std::recursive_mutex> g(st->lock);
        st->stop = true;
        st->cv.notify_all();
    }
    repair_join(st);
    keeper_remove(st);
    std::lock_guard<std::recursive_mutex> g(st->lock);
    if (!st->kept || !st->active) return 0;
    if (st->dirty) {
        log_warn("raid%d set [%s] stays marked active: it was not repaired\n", set->level, set_name(st).text);
        return 0;
    }
    return mark_clean(st);
}

void raid_state_free(raid_ctx* set) {
    raid_state* st = set->state;
    if (!st) return;
    {
        std::lock_guard<std::recursive_mutex> g(st->lock);
        st->stop = true;
        st->cv.notify_all();
    }
    repair_join(st);
    keeper_remove(st);
    bd_count_give(&st->mark_task);
    close_deferred(st);
    if (st->file >= 0) close(st->file);
    for (raid_claim* c : st->claim)
        if (c) raid_claim_release(c, st->share_write);
    delete st;
    set->state = nullptr;
}

void raid_state_member_failed(raid_ctx* set, int slot) {
    raid_state* st = set->state;
    if (!st || slot < 0 || slot >= RAID_MAX_DISKS) return;
    // Every open of this process leaves the member out before its next
    // request, and this one's absent members are to be shared again.
    if (member_share* m = st->share[slot].get()) {
        bool moved = false;
        {
            std::lock_guard<std::mutex> g(shares().lock);
            moved = !m->failed;
            m->failed = true;
        }
        if (moved) g_share_gen.fetch_add(1, std::memory_order_release);
    }
    st->published = false;
    if (!st->kept) return;
    std::lock_guard<std::recursive_mutex> g(st->lock);
    st->sb[slot].reset();
    log_warn("raid%d set [%s]: member %d failed, recorded as faulty in the others\n", set->level,
             set_name(st).text, slot);
    pl_err_t keep;
    pl_err_copy(&keep, set->errp);
    write_marks(st, !st->active);
    pl_err_copy(set->errp, &keep);
}

int raid_state_mirror_order(const raid_ctx* set, int* idx, int count) {
    const raid_state* st = set->state;
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (idx[i] >= 0 && idx[i] < RAID_MAX_DISKS && !set->fail[idx[i]]) idx[kept++] = idx[i];
    const auto fresher = [st](int a, int b) {
        const uint64_t ea = st ? st->judged[a] : 0, eb = st ? st->judged[b] : 0;
        return ea != eb ? ea > eb : a < b;
    };
    std::sort(idx, idx + kept, fresher);
    return kept;
}

raid_state_view raid_state_get(raid_ctx* set) {
    raid_state* st = set->state;
    if (!st) return {};
    std::lock_guard<std::recursive_mutex> g(st->lock);
    return {st->kept, st->active, st->repairing, st->repaired, st->events, st->repair_bytes};
}

raid_state_hold::raid_state_hold(raid_ctx* set, bool write) : st_(set->state) {
    if (!st_) return;
    // A set inside another, called by the one around it while that one
    // holds its lock (and the files both reach): the call is that holder's.
    const bool covered = st_->covered.load(std::memory_order_acquire);
    if (st_->kept && !covered) {
        st_->waiting.fetch_add(1, std::memory_order_relaxed);
        st_->lock.lock();
        st_->waiting.fetch_sub(1, std::memory_order_relaxed);
        locked_ = true;
    }
    // Members another open of this process left out are left out here
    // before the request touches them; a writer's absent members are in
    // its members' shares before its first write lands (a degraded parity
    // set writes nothing: it is not shared so).
    if (st_->share_seen != g_share_gen.load(std::memory_order_acquire) && !learn(st_)) {
        ok_ = false;
        return;
    }
    if (write && !st_->published && !(parity(set->level) && count_failed(set))) publish_absent(st_);
    if (refused(st_)) {
        ok_ = false;
        return;
    }
    if (!write || !st_->kept) return;
    if (st_->repairing && covered) {
        // Not met: the set around this one waited for its repair before it
        // held it, and a repair starts only at the open.
        PL_ERR_SET(set->errp, VERR_GENERAL, "raid%d set [%s] is being repaired", set->level, set_name(st_).text);
        ok_ = false;
        return;
    }
    if (st_->repairing) {
        std::unique_lock<std::recursive_mutex> wait(st_->lock, std::adopt_lock);
        st_->cv.wait(wait, [&] { return !st_->repairing || st_->stop; });
        wait.release();
        if (refused(st_)) {
            ok_ = false;
            return;
        }
    }
    // The set's first write of this open (or the first since it was marked
    // clean) marks it active, recording the members it runs without, even
    // when it was found active. A degraded parity set refuses the write
    // itself: it is not marked.
    if ((!st_->active || !st_->marked) && !(parity(set->level) && count_failed(set))) {
        if (write_marks(st_, false) != 0) {
            ok_ = false;
            return;
        }
        wake_ = true;
    }
    wake_ = wake_ || st_->clean_failed;
    ++st_->writes;
    counted_ = true;
}

raid_state_hold::~raid_state_hold() {
    if (counted_) {
        --st_->writes;
        st_->last_write = steady::now();
        st_->clean_failed = false;
        // The keeper is woken for the set's first write since it was clean
        // (else it looks at its time and finds the later writes itself).
        if (wake_) keeper_poke(st_, st_->last_write + kCleanDelay);
    }
    if (locked_) st_->lock.unlock();
}
