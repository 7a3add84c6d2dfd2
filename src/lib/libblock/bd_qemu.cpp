// The "qemu" back end: image formats and network storage that the system
// does not read itself, served by a qemu-nbd child and read through the NBD
// client. Devices are fixed-size (kind 6) with 512-byte sectors.
//
// The child is reached through a socket the daemon made, never through a
// name another account can change, nor a TCP port, which every local
// account could reach first (qemu-nbd serves one client). The daemon makes
// a listening local socket, bound for a moment in a private folder (mode
// 0700, made in the judged temporary folder and reached only through
// descriptors: "/proc/self/fd/<folder>/nbd.sock"), connects its own client
// to it before the child starts, then removes the name and the folder: no
// other process can ever connect. The child is handed the listening socket
// as its descriptor 3, as systemd's socket activation does (LISTEN_FDS=1,
// LISTEN_PID its own pid), finds our connection first in the backlog and
// serves it alone; it ends when that connection goes, and with the daemon
// (the parent-death signal, os_popen.h), so no child outlives the daemon.
// The open waits for what it needs: the child's greeting on that
// connection, or its end (the connection closes: its standard error is
// then the open's message), at most the open's read_timeout.
//
// A private folder that a daemon killed in that moment leaves behind is
// named after the run of the process that made it ("kxsd-qemu-<pid>-
// <start>-<boot>-XXXXXX", os_pid_identity), so that the driver's start
// removes those of processes of this user that no longer run, and never
// one of a process that still runs or of another user.
//
// The child runs from an argument vector (no shell): the program, "-r" for a
// read-only open, "-f" and the format, then the image. A URL
// of the scheme list goes without its password, query and fragment (the
// argument vector of a process is visible to all); under a caller's check
// such a URL never gets here (the driver then reaches the network).
//
// Without a caller's check a local image is handed over as its real
// absolute path, and every backing, extent and data file that qemu-img
// reports for it is looked at level by level (qemu-img info opens no
// backing file); a backing name that is not a plain path (a "json:" or
// protocol prefix) is refused.
//
// Under a caller's check the children open nothing by name: the image and
// each level of its backing chain are judged by the check and opened here,
// and the children inherit those descriptors. qemu-img info reads each
// level through its descriptor ("/dev/fd/3"); a level that names other
// files (extents, a data file) is refused, a backing name that is not a
// plain path too. qemu-nbd, whose descriptor 3 is its socket, inherits the
// chain as 4, 5, ... and is given it as one "json:" text that names the
// format of each level, its file ("/dev/fd/N") and its backing
// (the next level, null after the last), so that neither a name swapped
// after the judgement nor an image rewritten meanwhile leads it to another
// file. qemu also opens files an image names (a VMDK descriptor's extents,
// even in qemu-img info; a qcow2 data file): both children therefore run
// under a Landlock rule set that lets them open programs, libraries, a few
// system files and the judged chain only (without Landlock the open is
// refused). Once qemu-nbd serves, the files it holds open are compared with
// the judged ones: anything else ends the child and refuses the open.
//
// Every child parses what the daemon did not write (an image a client
// named, a remote server's replies), so a daemon that runs as the
// super-user starts each without its powers (lower_child): under an id of
// its own (os_child_id: a uid and gid of the children's range that no
// account and no other process has, taken for the open and given back once
// its last child was reaped; the open's children run one after another),
// with no other group, no new privileges and no capability (bounding set
// included) but the one that opens what the local files' modes keep from
// others (reading them, or writing the top one; for a confined open the
// Landlock rules keep even that to the judged files); a child of network
// storage reads no local file and keeps none. A seccomp filter keeps it
// from making a set-user-id or set-group-id file (os_seccomp.h), so no
// account can take its id from a file it left. No process but the
// super-user's may then signal, stop, trace or take descriptors of a
// child. It runs through a descriptor of the program (no directory on its
// way is walked as that id).
//
// qemu-nbd answers a write once qemu has it (its cache mode is writeback):
// the write is on disk once a flush answers (a sync of the device, and the
// close, which flushes what was written since the last sync). A child that
// ends before then (killed, crashed), or whose connection breaks, turns
// every later request of the device into an error that names it and how it
// ended (-250); when writes were answered since the last flush that
// answered, the sync and the close fail too: a write that did not land is
// never reported as done.
//
// Every child's memory is bounded before it executes and counted to the
// account whose open started it (the thread's, mem_acct_current). Just
// before the open's first child starts, the caller's check admits it and
// grants the open a room (bd_path_check_t::child_mem: a share of what
// that account's bound leaves and of what the daemon has below its marks),
// which stays reserved for the open, counted to the account and to the
// daemon, until its children were reaped (open_room); a room below
// kChildMemFloor refuses the open with -8. Its children run one after
// another, each bounded by that room: in a memory control group of its
// own under the daemon's, limited to it (os_child_group.h), which the
// child enters itself before its change of ids; where the host lets the
// daemon make no group, under a data limit of the room and the address
// space qemu reserves for its stacks without using it (kDataSlack). Once
// qemu-nbd has opened the image, its bound is lowered to what it holds and
// the room of the requests it serves (kChildServeRoom), and the rest of
// the reservation goes back. Its oom_score_adj is 1000, written by itself
// before it executes: whenever the kernel must end a process of the
// daemon's group or of the machine, it ends a child, never the daemon.
// From its start until it was reaped, the child is watched
// (os_child_mem.h): the daemon's watcher charges what it holds beyond the
// reservation (its group's usage, else its resident memory) to that
// account, which the account's bound and the daemon's marks then judge. A
// child that its bound ended (the kernel ended it in its group, or an
// allocation failed under its data limit), or that could not start for
// want of memory, fails its open with -8, naming the room.
//
// A child and what serves it count as the caller's (bd_path_check_t::tasks):
// each open reserves kChildTasks tasks before it starts anything, refused
// (-52, the limit named) when the caller's budget or the tasks kept for the
// administrator do not allow them, and gives them back at the close; a set
// whose members are such images reserves them once per member.
//
// The stop (bd_stop): from BD_STOP_BEGIN on no child starts; at
// BD_STOP_END the qemu-img runs of opens under way and the children of the
// devices still open (their sessions' threads did not end) are ended, the
// latter once the opens that started one have registered it; an open that
// registers later ends its own. The memory groups of the children that
// ended go then, whether or not the threads that hold them get to remove
// them. So no child, nor its group, outlives the daemon's stop, whichever
// thread started it.
//
// qemu-nbd is the one beside the executable (tool/qemu/qemu-nbd), else
// Debian's (/usr/bin/qemu-nbd); qemu-img is the one beside it. Without
// either the back end takes no name (the image libraries then read what
// they can, in the daemon's own process: bdrv_qemu_find_tool).
#define LOG_TAG "block2"
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_qemu.h"
#include "libnbd/nbdcli.h"
#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_child_group.h"
#include "libpal/os/posix/os_child_id.h"
#include "libpal/os/posix/os_child_mem.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_landlock.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/json_read.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

namespace {

// Network storage and foreign image formats that qemu-nbd serves.
constexpr const char* kSchemes[] = {"ssh", "nfs", "gluster", "iscsi", "rbd"};
// The image formats it takes by a file's extension, with qemu's name of
// each: an image so named is opened as that format and nothing else (qemu
// would otherwise guess, and take an image whose signature was damaged for
// a raw disk of its container's bytes).
struct image_format {
    const char* ext;
    const char* format;
};
constexpr image_format kFormats[] = {
    {"vmdk", "vmdk"}, {"qcow", "qcow"},   {"qcow2", "qcow2"}, {"qed", "qed"},     {"vdi", "vdi"},
    {"vhd", "vpc"},   {"vhdx", "vhdx"},   {"hds", "parallels"}, {"cow", "cow"},   {"dmg", "dmg"},
    {"bochs", "bochs"}, {"cloop", "cloop"}, {"parallels", "parallels"},
};

// The program beside the executable ("tool\qemu\qemu-nbd", with "\" read as
// the separator), else Debian's; qemu-img beside the one used.
constexpr const char* kToolName = "tool/qemu/qemu-nbd";
constexpr const char* kSystemTool = "/usr/bin/qemu-nbd";
constexpr const char* kInfoToolName = "qemu-img";

constexpr int32_t kInfoLimitMs = 30000;    // one qemu-img info
constexpr int kGreetingWaitDefaultS = 15;  // the open's read_timeout when its text has none
constexpr int32_t kWaitSliceMs = 200;      // a wait for the greeting looks at the open's stop control so often
constexpr const char* kSocketDirPrefix = "kxsd-qemu-";
constexpr const char* kSocketDirSuffix = "-XXXXXX";
constexpr const char* kSocketName = "nbd.sock";
constexpr const char* kServeDir = "srv";   // a child's own folder inside, as earlier versions made it
constexpr int kFolderTries = 8;            // private folders tried for one socket
constexpr int kChainMax = 16;              // backing levels judged
constexpr size_t kErrTextMax = 8192;
constexpr uint64_t kEndWaitMs = 1000;      // a broken connection's wait for its child's end

// The tasks one open holds: qemu-nbd's own (its main and RCU threads and
// the I/O workers it keeps for the one request at a time its client sends:
// six at most) and the two threads that read its output. The same reserve
// covers the short qemu-img runs of the open, which end before qemu-nbd
// starts.
constexpr int32_t kChildTasks = 8;
// The least memory a child is started with: qemu-nbd opens a small image
// and serves it in about 2 MiB of its own group (and qemu-img reads it in
// as much), with room for the buffers of a few requests of some MiB; a
// 2 PiB qcow2 takes about 35 MiB (its L1 table alone is 32 MiB).
constexpr uint64_t kChildMemFloor = uint64_t{16} << 20;
// The pieces the device sends qemu-nbd at most, and the room its child
// must have left once it has opened its image to serve them: qemu-nbd holds
// a buffer of a request's length while it serves it, and its caches grow
// as it reads (a qcow2's L2 tables).
constexpr uint32_t kChildPiece = uint32_t{4} << 20;
constexpr uint64_t kChildServeRoom = uint64_t{16} << 20;
// The address space of private writable mappings that qemu holds without
// using it, which a data limit counts: the stacks of its threads (8 MiB
// each, of what RLIMIT_STACK gives) and of its coroutines. A child that
// opens a small image and serves it holds 24 to 41 MiB of it with about
// 1 MiB in use.
constexpr uint64_t kDataSlack = uint64_t{96} << 20;
// Every child is the first the kernel ends when memory runs out.
constexpr int kChildOomScoreAdj = 1000;
constexpr uint64_t kStopStartsWaitMs = 5000;  // the stop's wait for the opens that are starting a child
constexpr uint64_t kStopChildWaitMs = 1000;   // its wait for a child to end on SIGTERM

char g_tool[PL_URL_MAX];
std::atomic<void (*)(int)> g_start_hook{nullptr};

// A child of an open device, known to the stop.
struct child_rec {
    pid_t pid;
    bool ended = false;  // the stop ended it
};

// The children of the devices, and the stop's state. The stop holds the
// lock while it ends children: no owner reaps one (its close forgets it
// first) while the stop may still signal its pid.
struct children_t {
    std::mutex mu;
    std::condition_variable changed;
    bool stopping = false;
    int starting = 0;  // opens past the gate that have not registered or given up
    std::list<child_rec> live;
};

children_t& children() {
    static auto* c = new children_t;  // kept to the process's end: a thread may still close a device then
    return *c;
}

// A short run (qemu-img) known to the stop while it runs, so that the stop
// ends it rather than wait for it; it is forgotten before it is reaped.
class known_run {
public:
    enum result { kKnown, kNoMemory, kStopping };
    known_run() = default;
    known_run(const known_run&) = delete;
    known_run& operator=(const known_run&) = delete;
    ~known_run() { leave(); }
    result enter(pid_t pid) {
        children_t& c = children();
        std::lock_guard<std::mutex> g(c.mu);
        if (c.stopping) return kStopping;
        try {
            at_ = c.live.insert(c.live.end(), child_rec{pid});
        } catch (const std::bad_alloc&) {
            return kNoMemory;
        }
        known_ = true;
        return kKnown;
    }
    void leave() {
        if (!known_) return;
        children_t& c = children();
        std::lock_guard<std::mutex> g(c.mu);
        c.live.erase(at_);
        known_ = false;
    }

private:
    std::list<child_rec>::iterator at_;
    bool known_ = false;
};

// Whether a start refused for errno code (a fork, a pipe, a thread, the
// run's own memory: os_verr_get's -8 and -52) failed for want of memory.
bool short_of_memory(int code) { return code == VERR_NO_MEMORY || code == VERR_TRY_AGAIN; }

// Whether a child that ended with status code and printed nothing could
// not execute for want of memory: a start that fails in the child ends it
// with the error number (os_popen.h), ENOMEM here, which qemu's programs
// never exit with themselves.
bool exec_short_of_memory(int code, const std::string& words) { return words.empty() && code == ENOMEM; }

// The room of an open's children (see the top of the unit): granted as
// its first child starts and reserved for the open (counted to the
// account and to the daemon) until the open ends, so that its children,
// which run one after another, each find it: qemu-img's for the image's
// information, then qemu-nbd's, which once it serves keeps only what it
// needs of it. Given back at the open's end or with its device's close.
struct open_room {
    mem_acct_t* acct = nullptr;
    uint64_t bound = UINT64_MAX;  // what a child may hold (UINT64_MAX: no bound)
    char why[320] = "";           // what sets it, in words
    bd_room_hold hold;            // what is reserved of it
    bool granted = false;

    open_room() = default;
    ~open_room() { give_back(); }
    open_room(const open_room&) = delete;
    open_room& operator=(const open_room&) = delete;

    // The room, granted through check at the first call: 0, or -1 with
    // errp filled (-8 when there is no room).
    int grant(const bd_path_check_t* check, pl_err_t* errp) {
        if (granted) return 0;
        acct = mem_acct_current();
        if (bd_child_room(check, acct, kChildMemFloor, &bound, why, sizeof why, &hold, errp) != 0) return -1;
        granted = true;
        return 0;
    }
    // Keeps bytes of the reservation (less than it holds): the rest goes
    // back.
    void keep(uint64_t bytes) {
        bound = bytes;
        bd_child_room_give(&hold, hold.n > bytes ? hold.n - bytes : 0);
    }
    void give_back() {
        bd_child_room_give(&hold, hold.n);
        granted = false;
        bound = UINT64_MAX;
    }
};

// What bounds and counts the memory of one child (see the top of the
// unit): the open's room, its own memory group (or, where none can be
// made, its data limit) and its watch, from its start until it was reaped.
// release() (and the end of the record) must come after the child was
// reaped.
struct child_mem {
    open_room* room;
    os_child_group_t group;       // its own group (dir "": none)
    bool data_limit = false;      // bounded by its data limit instead
    pid_t pid = -1;               // the child, once started
    os_child_mem_t* watch = nullptr;

    explicit child_mem(open_room* r) : room(r) { os_child_group_init(&group); }
    ~child_mem() { release(); }
    child_mem(const child_mem&) = delete;
    child_mem& operator=(const child_mem&) = delete;

    // Admits the child through check (the open's room) and puts its bound
    // and its weight into opt: 0, or -1 with errp filled (-8 when there is
    // no room).
    int prepare(const bd_path_check_t* check, os_exec_opt_t* opt, pl_err_t* errp) {
        release();
        if (room->grant(check, errp) != 0) return -1;
        const uint64_t bound = room->bound;
        if (os_child_group_make(bound, &group) == 0) {
            opt->group_fd = group.procs_fd;
        } else {
            note_no_group();
            if (bound != UINT64_MAX) {
                opt->limit_resource = RLIMIT_DATA;
                opt->limit_bytes = data_limit_of(bound);
                data_limit = true;
            }
        }
        opt->set_oom_score_adj = 1;
        opt->oom_score_adj = kChildOomScoreAdj;
        return 0;
    }
    // The child pid started: its memory counts to the open's account from
    // now on. false when memory ran out for its watch (the caller ends the
    // child).
    bool started(pid_t child) {
        pid = child;
        if (group.procs_fd >= 0) close(group.procs_fd);  // the child is in the group or has failed
        group.procs_fd = -1;
        const char* how = group.dir[0] ? "in a memory group of its own of"
                          : data_limit ? "under a data limit for"
                                       : "without a bound:";
        log_verb("pid %d of [%s] runs %s %llu MiB (%s)\n", static_cast<int>(pid), mem_acct_name(room->acct), how,
                 room->bound == UINT64_MAX ? 0ull : mem_mib_up(room->bound), room->why);
        watch = os_child_mem_watch(pid, room->acct, group.dir[0] ? group.dir : nullptr, group.v2, room->hold.n);
        return watch != nullptr;
    }
    // A start of prog that failed (errp says how): for want of memory, errp
    // says so (-8, naming the room the child was to have); otherwise it
    // stands. Logged either way.
    void start_failed(const char* prog, const std::string& path, pl_err_t* errp) const {
        if (!short_of_memory(errp->eno)) {
            log_error("popen2 failed, %s not found? cmd=[%s]\n", prog, path.c_str());
            return;
        }
        char how[256];
        str_safecopy_trunc(how, sizeof how, pl_err_msg(errp));
        say_short(prog, how, errp);
        log_warn("%s\n", pl_err_msg(errp));
    }
    // Whether the child, which failed, was ended by its bound: the kernel
    // ended it in its group, or its words (its standard error) say that an
    // allocation failed under its data limit, or it could not execute for
    // want of memory. errp then says so (-8).
    bool ran_out(const char* prog, int code, const char* words, pl_err_t* errp) const {
        const bool ended = group.dir[0] && os_child_group_oom_kills(&group) > 0;
        const bool refused =
            data_limit && words && (strcasestr(words, "allocate") || strstr(words, "qemu_thread_create"));
        if (exec_short_of_memory(code, words ? words : "")) {
            say_short(prog, strerror(code), errp);
            return true;
        }
        if (!ended && !refused) return false;
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s needed more than the %llu MiB it may hold: %s", prog,
                   mem_mib_up(room->bound), room->why);
        return true;
    }
    // Whether the kernel ended the child in its group for its limit.
    bool ended_by_bound() const { return group.dir[0] && os_child_group_oom_kills(&group) > 0; }
    // Once the child opened its image: whether it has room left within its
    // bound for the requests it is to serve; errp says why not (-8). When
    // it has, its bound is lowered to what it holds and that room, and the
    // rest of the open's reservation goes back, for other children.
    bool fit_to_serve(const char* prog, pl_err_t* errp) {
        const uint64_t bound = room->bound;
        if (bound == UINT64_MAX || !watch) return true;
        const uint64_t held = os_child_mem_sample(watch);
        if (held + kChildServeRoom > bound) {
            PL_ERR_SET(errp, VERR_NO_MEMORY,
                       "%s holds %llu MiB of the %llu MiB it may hold once it opened the image, too little left for "
                       "the %llu MiB its requests take: %s",
                       prog, mem_mib_down(held), mem_mib_up(bound), mem_mib_up(kChildServeRoom), room->why);
            return false;
        }
        const uint64_t fit = (held + kChildServeRoom + kMiB - 1) / kMiB * kMiB;
        if (fit >= bound || !lower(fit)) return true;
        log_verb("pid %d of [%s] holds %llu MiB once it opened the image: its bound is lowered from %llu to %llu MiB\n",
                 static_cast<int>(pid), mem_acct_name(room->acct), mem_mib_down(held), mem_mib_up(bound),
                 mem_mib_up(fit));
        os_child_mem_set_reserved(watch, std::min(room->hold.n, fit));
        room->keep(fit);
        return true;
    }
    void release() {
        os_child_mem_forget(watch);
        watch = nullptr;
        os_child_group_remove(&group);
        data_limit = false;
        pid = -1;
    }
    // Said once: the host lets the daemon make no group of a child's own.
    static void note_no_group() {
        static std::atomic<bool> said{false};
        if (said.exchange(true)) return;
        char base[PL_PATH_MAX] = "";
        if (os_child_group_base(base, sizeof base, nullptr))
            log2_at(LOG_WARN | LOG_ERRNO,
                    "no memory group for qemu's children can be made in [%s]: each runs under a data limit: ", base);
        else
            log_info("the daemon's memory control group takes no groups of its own: each of qemu's children runs "
                     "under a data limit\n");
    }

private:
    static constexpr uint64_t kMiB = uint64_t{1} << 20;
    static uint64_t data_limit_of(uint64_t bytes) {
        return bytes < RLIM_INFINITY - kDataSlack ? bytes + kDataSlack : RLIM_INFINITY;
    }
    // -8: prog could not start for want of memory (how), naming its room.
    void say_short(const char* prog, const char* how, pl_err_t* errp) const {
        if (room->bound == UINT64_MAX)
            PL_ERR_SET(errp, VERR_NO_MEMORY, "%s could not start for want of memory (%s)", prog, how);
        else
            PL_ERR_SET(errp, VERR_NO_MEMORY, "%s could not start for want of memory (%s); it was to hold at most "
                       "%llu MiB: %s", prog, how, mem_mib_up(room->bound), room->why);
    }
    // Lowers the running child's bound to bytes: its group's limit, else
    // its data limit (which the daemon may change for another account's
    // process only with CAP_SYS_RESOURCE). false when it stays as it was.
    bool lower(uint64_t bytes) {
        if (group.dir[0]) return os_child_group_lower(&group, bytes) == 0;
        if (!data_limit || pid <= 0) return false;
        const struct rlimit lim = {data_limit_of(bytes), data_limit_of(bytes)};
        return prlimit(pid, RLIMIT_DATA, &lim, nullptr) == 0;
    }
};

struct bd_qemu_handle {
    nbdcli_ctx* cli;  // first, as bd_nbd_read and its kin take it
    popen2_t* run;
    bd_count_hold tasks;
    std::list<child_rec>::iterator child;  // its entry among the children
    bool known;                            // child names one
    bd_dev* dev;                           // the device, whose record the close fills
    os_child_id_t id;                      // the children's id (none when the daemon is not the super-user)
    pid_t pid;                             // qemu-nbd's
    bool dirty;                            // writes answered since the last flush that answered
    bool gone;                             // the child ended or its connection broke: every request fails
    bool lost;                             // writes that may not have landed: the sync and the close fail
    char why[320];                         // what gone or lost says
    int code;                              // and its code: -8 when its bound ended the child
    open_room room;                        // its children's room
    child_mem mem{&room};                  // qemu-nbd's memory, given back once it was reaped
};

bd_qemu_handle* qh(void* h) { return static_cast<bd_qemu_handle*>(h); }

std::string tool_dir() {
    std::string dir = g_tool;
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

// A child's standard-error text, trimmed, at most kErrTextMax bytes.
std::string err_text(const char* text) {
    std::string s = text ? text : "";
    if (s.size() > kErrTextMax) s.resize(kErrTextMax);
    const size_t b = s.find_first_not_of(" \t\r\n");
    const size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

int fail(bd_dev* dev, int code, const std::string& text) {
    PL_ERR_SET(&dev->err, code, "%s", text.c_str());
    return -1;
}

// The program at path opened to be run through its descriptor (O_PATH);
// -1 for none.
struct program_fd {
    int fd;
    explicit program_fd(const std::string& path) : fd(open(path.c_str(), O_PATH | O_CLOEXEC)) {}
    ~program_fd() {
        if (fd >= 0) close(fd);
    }
    program_fd(const program_fd&) = delete;
    program_fd& operator=(const program_fd&) = delete;
};

// A local image is read through the files the check judged; a URL of the
// scheme list reaches the network (with the daemon's own identity).
uint8_t bdrv_qemu_reach(const char* path) { return url_is_plain_path(path) ? BD_REACH_LOCAL : BD_REACH_NETWORK; }

int bdrv_qemu_probe(const char* path, os_file_flag_t flags, void*) {
    if (!os_is_file(g_tool) || (flags & CREAT)) return -1;
    char proto[64];
    if (url_get_protocol(path, proto, sizeof proto) < 0) return -1;
    for (const char* s : kSchemes)
        if (strcasecmp(proto, s) == 0) return 0;
    return url_is_plain_path(path) && bdrv_qemu_format_of(path) ? 0 : -1;
}

// ---- local files ------------------------------------------------------------------

// The session's judgement of a local file that qemu opens: the path resolved
// to its real absolute form (out, PL_PATH_MAX bytes), which is what is
// judged and what qemu is given. 0, or -1 with errp filled.
int qemu_check_local(const bd_open_args* args, const char* path, os_file_flag_t flags, char* out, pl_err_t* errp) {
    errno = 0;
    if (!*os_realpath_buf(path, out, PL_PATH_MAX)) {
        const int code = errno ? os_verr_get(errno) : VERR_FILENAME_TOO_LONG;
        char shown[PL_URL_MAX];
        PL_ERR_SET(errp, code, "[%s]: %s", url_safe_fmt(path, shown), verr2str(code));
        return -1;
    }
    // qemu opens its files by name itself (a child keeps no descriptor of
    // ours), so it gets the real name that was judged.
    bd_checked_path judged;
    return bd_check_local(args->check, out, flags, &judged, errp);
}

// A name that qemu reads as a file: not empty, no "json:" and no protocol
// prefix (a ":" before the first separator).
bool plain_name(const std::string& name) {
    const size_t stop = name.find_first_of(":/\\");
    return !name.empty() && (stop == std::string::npos || name[stop] != ':');
}

const char* str_member(const json_value_t* obj, const char* key) { return json_read_str_member(obj, key); }

// A tree of qemu-img's answer, freed with its holder.
struct info_tree {
    json_value_t* root = nullptr;
    info_tree() = default;
    info_tree(const info_tree&) = delete;
    info_tree& operator=(const info_tree&) = delete;
    ~info_tree() { json_read_free(root); }
    explicit operator bool() const { return root != nullptr; }
};

// Every child of this back end parses what it did not write (an image a
// client named, a remote server's replies), so a daemon that runs as the
// super-user starts it without its powers: under id, the open's own id
// (uid and gid, no other group), never a file's owner (who would be the
// super-user for an image only it may read: the child could signal its
// processes and own its files) nor an account another process shares
// (which could signal, trace and speak for the child), with no new
// privileges and no capability (bounding set included) but keep: the one
// that lets it open what the files' modes keep from others, when it opens
// local files. It may make no set-user-id or set-group-id file (the
// seccomp filter of os_seccomp.h; CAP_SETFCAP, which a file capability
// needs, is never kept): one left where all may write would let any
// account become id, and reach the child a later open gives id to.
// Nothing changes for a daemon of another account.
void lower_child(uint64_t keep, uint32_t id, os_exec_opt_t* opt) {
    if (geteuid() != 0) return;
    opt->uid = opt->gid = id;
    opt->groups = nullptr;
    opt->ngroups = 0;
    opt->set_ids = 1;
    opt->drop_caps = 1;
    opt->no_new_privs = 1;
    opt->no_setid_files = 1;
    opt->keep_caps = keep;
}

constexpr uint64_t kCapRead = uint64_t{1} << CAP_DAC_READ_SEARCH;
constexpr uint64_t kCapWrite = uint64_t{1} << CAP_DAC_OVERRIDE;

// Whether an account of its own reaches the file path (absolute, real) by
// the modes: every folder on its way searchable by others, the file
// granting others want.
bool others_reach(const std::string& path, mode_t want) {
    struct stat st{};
    for (size_t at = 0; at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string folder = at == 0 ? "/" : path.substr(0, at);
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH)) return false;
    }
    return stat(path.c_str(), &st) == 0 && (st.st_mode & want) == want;
}

// The same for a child that opens the local files at paths by their
// names (an image without a caller's check, and the files it names; the
// first written when write is set): a network child (no path) needs none.
uint64_t path_caps(const std::vector<std::string>& paths, bool write) {
    bool reads = true;
    for (const std::string& p : paths) reads = reads && others_reach(p, S_IROTH);
    const bool writes = !write || paths.empty() || others_reach(paths[0], S_IWOTH);
    return !writes ? kCapWrite : !reads ? kCapRead : 0;
}

// The set-up of a child lowered by lower_child: NULL when the daemon is
// not the super-user (the child runs as the daemon does).
const os_exec_opt_t* lowered(const os_exec_opt_t& opt) { return opt.set_ids ? &opt : nullptr; }

// What qemu-img info may print for one image: its answer is read whole,
// so its size is bounded (a VMDK of thousands of extents stays well below).
constexpr size_t kInfoTextMax = size_t{4} << 20;

// The parsed answer of qemu-img for out (its output, len bytes) into *tree:
// 0, or -1 with errp filled (-8 when memory ran short, -148 for a text
// that is no JSON object or too long).
int parse_info(const char* out, size_t len, info_tree* tree, pl_err_t* errp) {
    if (len > kInfoTextMax) {
        PL_ERR_SET(errp, VERR_INVALID_FILE_DATA, "qemu-img info printed %zu bytes, more than %zu", len, kInfoTextMax);
        return -1;
    }
    pl_err_t why{};
    if (json_read_parse(out, len, &tree->root, &why) != 0) {
        if (why.eno == VERR_NO_MEMORY) PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        else PL_ERR_SET(errp, why.eno, "qemu-img info: %s", pl_err_msg(&why));
        return -1;
    }
    if (tree->root->kind != JSON_OBJECT) {
        PL_ERR_SET(errp, VERR_INVALID_FILE_DATA, "qemu-img info: its answer is no JSON object");
        json_read_free(tree->root);
        tree->root = nullptr;
        return -1;
    }
    return 0;
}

// Runs qemu-img (argv, set up by opt) to its end, at most kInfoLimitMs
// (the stop ends it sooner), its memory counted by mem from its start
// until it was reaped: 0 with its texts (os_free) and its exit code (-1
// when it had to be ended), or -1 with errp filled (-8 when it could not
// start for want of memory).
int run_info(const char* const* argv, const os_exec_opt_t* opt, child_mem* mem, char** out, char** err, int* code,
             pl_err_t* errp) {
    *out = *err = nullptr;
    *code = -1;
    popen2_t* p = popen2_argv_opt(argv, nullptr, opt, 0, errp);
    if (!p) {
        mem->start_failed("qemu-img", argv[0], errp);
        return -1;
    }
    known_run known;
    const known_run::result as = mem->started(p->run->pid) ? known.enter(p->run->pid) : known_run::kNoMemory;
    if (as != known_run::kKnown) {
        kill(p->run->pid, SIGKILL);
        popen2_close(p);
        if (as == known_run::kStopping)
            PL_ERR_SET(errp, VERR_CANCELLED, "the server stops: no qemu-img child runs");
        else
            PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    // Its end is waited for without collecting it: the stop may signal it
    // until it is forgotten, and only then is it reaped.
    os_pid_end_wait(p->run->pid, kInfoLimitMs);
    known.leave();
    *code = popen2_wait(p, 0);
    int eno = 0;
    popen2_close3(p, out, err, &eno);
    if (eno == 0) return 0;
    os_free(*out);
    os_free(*err);
    *out = *err = nullptr;
    PL_ERR_SET(errp, VERR_NO_MEMORY, "out of memory reading the output of cmd=[%s]", argv[0]);
    return -1;
}

// The JSON answer qemu-img gives for one image (its backing file unopened)
// into *tree; opt: how the child is set up (the image passed as a
// descriptor, the files it may open), check: the caller's, which admits
// and bounds the child's memory (child_mem). With a format named the image
// is read as that format only: one that is not (its signature damaged) is
// refused with -3, shown by the name shown. 0, or -1 with errp filled (-8
// when memory ran short: for the child, for its answer or its parse).
int image_info(const bd_path_check_t* check, open_room* room, info_tree* tree, const std::string& image,
               pl_err_t* errp, const os_exec_opt_t* opt = nullptr, const std::string& format = {},
               const std::string& shown = {}) {
    const std::string prog = tool_dir() + kInfoToolName;
    std::vector<const char*> argv = {prog.c_str(), "info", "--output=json"};
    if (!format.empty()) argv.insert(argv.end(), {"-f", format.c_str()});
    argv.insert(argv.end(), {image.c_str(), nullptr});
    char* out_text = nullptr;
    char* err_out = nullptr;
    int code = -1;
    os_exec_opt_t run = opt ? *opt : os_exec_opt_t{};
    const program_fd exec(run.set_ids ? prog : std::string());
    run.exec_fd = exec.fd;
    child_mem mem(room);
    if (mem.prepare(check, &run, errp) != 0) return -1;
    if (run_info(argv.data(), &run, &mem, &out_text, &err_out, &code, errp) != 0) return -1;
    const std::unique_ptr<char, decltype(&os_free)> out(out_text, os_free), err(err_out, os_free);
    // An answer that is no JSON object says so; a failed run says what
    // qemu-img printed on its standard error, or that its bound ended it.
    std::string text;
    pl_err_t why{};
    if (code == 0 && out) {
        if (parse_info(out.get(), strlen(out.get()), tree, &why) == 0) return 0;
        if (why.eno == VERR_NO_MEMORY) {
            pl_err_copy(errp, &why);
            return -1;
        }
        text = pl_err_msg(&why);
    } else {
        text = err_text(err.get());
        if (mem.ran_out("qemu-img", code, text.c_str(), errp)) return -1;
        if (text.empty()) text = "qemu-img info failed";
        PL_ERR_SET(&why, VERR_GENERAL, "%s", text.c_str());
    }
    pl_err_copy(errp, &why);
    mem.release();
    // Read as qemu-img would guess it: content of another format (a raw
    // disk, for a damaged signature) is not the format named.
    if (format.empty()) return -1;
    pl_err_t guess_err{};
    info_tree guess;
    if (image_info(check, room, &guess, image, &guess_err, opt) != 0) {
        if (guess_err.eno == VERR_NO_MEMORY) pl_err_copy(errp, &guess_err);
        return -1;
    }
    const char* guessed = str_member(guess.root, "format");
    if (guessed && format != guessed)
        PL_ERR_SET(errp, VERR_INVALID_MAGIC, "[%s] is not a valid %s image (its content reads as %s): %s",
                   url_safe_text((shown.empty() ? image : shown).c_str()).text, format.c_str(), guessed,
                   text.c_str());
    return -1;
}

// Every file name (keys "filename" and "data-file") under the format's own
// part of an image's information: extents, external data files.
void format_files(const json_value_t* obj, std::vector<std::string>* out) {
    if (!obj) return;
    if (obj->kind == JSON_ARRAY) {
        for (uint32_t i = 0; i < obj->count; ++i) format_files(&obj->items[i], out);
        return;
    }
    if (obj->kind != JSON_OBJECT) return;
    for (uint32_t i = 0; i < obj->count; ++i) {
        const json_member_t& m = obj->members[i];
        if ((strcmp(m.key, "filename") == 0 || strcmp(m.key, "data-file") == 0) && m.value.kind == JSON_STRING)
            out->push_back(m.value.text);
        else
            format_files(&m.value, out);
    }
}

// name as qemu reads it from the image in dir: judged as a read. 0 with the
// real form in real.
int check_named(const bd_open_args* args, const std::string& dir, const std::string& name, char* real,
                pl_err_t* errp) {
    if (!plain_name(name)) {
        char shown[PL_URL_MAX];
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "[%s]: not a plain path, refused", url_safe_fmt(name.c_str(), shown));
        return -1;
    }
    const std::string full = name[0] == '/' ? name : dir + name;
    return qemu_check_local(args, full.c_str(), RO, real, errp);
}

// Walks the backing chain of a judged image: at each level the extent and
// data files, then the backing file, each judged before qemu-img opens it
// (under id when the daemon is the super-user: lower_child). The real
// paths of every file found, the image first, go to files.
int check_image_files(const bd_open_args* args, open_room* room, const char* image, const std::string& format,
                      uint32_t id, std::vector<std::string>* files, pl_err_t* errp) {
    std::string file = image;
    std::set<std::string> seen{file};
    files->assign({file});
    for (int level = 0; level < kChainMax; ++level) {
        os_exec_opt_t opt;
        lower_child(path_caps({file}, false), id, &opt);
        info_tree info;
        if (image_info(args->check, room, &info, file, errp, lowered(opt), level == 0 ? format : std::string(),
                       file) != 0)
            return -1;
        const std::string dir = file.substr(0, file.rfind('/') + 1);
        std::vector<std::string> names;
        format_files(json_read_get(info.root, "format-specific"), &names);
        const char* backing = str_member(info.root, "backing-filename");
        const char* full = str_member(info.root, "full-backing-filename");
        const std::string next = backing ? backing : "";
        const std::string next_full = full ? full : next;
        char real[PL_PATH_MAX];
        for (const std::string& n : names) {
            if (check_named(args, dir, n, real, errp) != 0) return -1;
            files->push_back(real);
        }
        if (next.empty()) return 0;
        if (!plain_name(next)) {
            char shown[PL_URL_MAX];
            PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "backing file [%s]: not a plain path, refused",
                       url_safe_fmt(next.c_str(), shown));
            return -1;
        }
        if (check_named(args, dir, next_full, real, errp) != 0) return -1;
        if (!seen.insert(real).second) {
            PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "backing chain of [%s] loops at [%s]", image, real);
            return -1;
        }
        file = real;
        files->push_back(file);
    }
    PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "backing chain of [%s] deeper than %d", image, kChainMax);
    return -1;
}

// ---- local files under a caller's check ------------------------------------------------

// The child's name of the passed descriptor at index i.
std::string fd_name(size_t i) { return "/dev/fd/" + std::to_string(3 + i); }
// qemu-nbd's name of level i of the chain: its descriptor 3 is its socket.
std::string chain_fd_name(size_t i) { return fd_name(1 + i); }

// One level of a judged image: the check's record, the descriptor opened
// through it (handed to the children), the object's identity, real path
// and format.
struct chain_file {
    bd_checked_path judged;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;     // owner, group and mode
    gid_t gid = 0;
    mode_t mode = 0;
    std::string real;
    std::string format;
    chain_file() = default;
    chain_file(const chain_file&) = delete;
    chain_file& operator=(const chain_file&) = delete;
    ~chain_file() {
        if (fd >= 0) close(fd);
    }
};

// The judged files of a confined open, top first, and the Landlock rule
// set its children run under: programs and libraries, the loader's cache,
// the few system files glibc reads, the null device and the chain's files
// (each as it is judged), nothing else.
struct chain_t {
    std::vector<std::unique_ptr<chain_file>> files;
    int rules = -1;
    uint32_t id = 0;  // the account its children run as (lower_child)
    open_room* room = nullptr;  // the room its children share (open_room)
    chain_t() = default;
    chain_t(const chain_t&) = delete;
    chain_t& operator=(const chain_t&) = delete;
    ~chain_t() {
        if (rules >= 0) close(rules);
    }
    bool empty() const { return files.empty(); }
    size_t size() const { return files.size(); }
    // qemu-nbd's set-up: its socket as descriptor 3, the chain's
    // descriptors as 4, 5, ..., the rules.
    os_exec_opt_t child(int socket, std::vector<int>* fds) const {
        fds->assign({socket});
        for (const auto& f : files) fds->push_back(f->fd);
        os_exec_opt_t opt;
        opt.pass_fds = fds->data();
        opt.npass_fds = static_cast<int>(fds->size());
        opt.landlock_fd = rules;
        return opt;
    }
};

constexpr const char* kProgramDirs[] = {"/usr", "/lib", "/lib64", "/lib32", "/bin", "/sbin"};
constexpr const char* kSystemFiles[] = {"/etc/ld.so.cache", "/etc/nsswitch.conf", "/etc/hosts", "/etc/host.conf",
                                        "/etc/gai.conf", "/etc/localtime", "/dev/urandom"};

// The rule set without the chain's files. 0, or -1 with errp filled (no
// Landlock: qemu's children would open whatever an image names).
int start_rules(chain_t* chain, pl_err_t* errp) {
    chain->rules = os_landlock_ruleset_new();
    constexpr uint32_t kRun = OS_LANDLOCK_READ | OS_LANDLOCK_EXEC;
    bool ok = chain->rules >= 0;
    for (const char* dir : kProgramDirs) ok = ok && os_landlock_allow_path(chain->rules, dir, kRun) == 0;
    const std::string tools = tool_dir();
    ok = ok && (tools.empty() || os_landlock_allow_path(chain->rules, tools.c_str(), kRun) == 0);
    for (const char* file : kSystemFiles) ok = ok && os_landlock_allow_path(chain->rules, file, OS_LANDLOCK_READ) == 0;
    ok = ok && os_landlock_allow_path(chain->rules, "/dev/null", OS_LANDLOCK_READ | OS_LANDLOCK_WRITE) == 0;
    if (ok) return 0;
    log2_at(LOG_ERR | LOG_ERRNO, "landlock rules for qemu's children: ");
    PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
    return -1;
}

// path judged by the check (in its real form, as without one) and opened
// through what was judged: a regular file or a disk. NULL with errp filled.
std::unique_ptr<chain_file> open_level(const bd_open_args* args, const char* path, os_file_flag_t flags,
                                       pl_err_t* errp) {
    auto f = std::make_unique<chain_file>();
    char real[PL_PATH_MAX];
    errno = 0;
    if (!*os_realpath_buf(path, real, sizeof real)) {
        const int code = errno ? os_verr_get(errno) : VERR_FILENAME_TOO_LONG;
        PL_ERR_SET(errp, code, "[%s]: %s", url_safe_text(path).text, verr2str(code));
        return nullptr;
    }
    if (bd_check_local(args->check, real, flags, &f->judged, errp) != 0) return nullptr;
    const int access = (flags & (WO | RW)) ? O_RDWR : O_RDONLY;
    f->fd = open(f->judged.use, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (f->fd < 0 || fstat(f->fd, &st) != 0) {
        const int code = os_verr_get(errno);
        PL_ERR_SET(errp, code, "[%s]: %s", url_safe_text(real).text, verr2str(code));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "[%s] is not a regular file or a disk", url_safe_text(real).text);
        return nullptr;
    }
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", f->fd);
    f->real = *os_realpath_buf(name, real, sizeof real) ? real : f->judged.use;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->uid = st.st_uid;
    f->gid = st.st_gid;
    f->mode = st.st_mode;
    return f;
}

// What a child that reads the judged files through the descriptors it
// inherits (the first written when write is set) needs of them: reading
// what the modes keep from others (CAP_DAC_READ_SEARCH), or writing the
// first (CAP_DAC_OVERRIDE). Its Landlock rules keep even that to the
// judged files.
uint64_t chain_caps(const std::vector<const chain_file*>& files, bool write) {
    bool reads = true;
    for (const chain_file* f : files) reads = reads && (f->mode & S_IROTH);
    const bool writes = !write || (!files.empty() && (files[0]->mode & S_IWOTH));
    return !writes ? kCapWrite : !reads ? kCapRead : 0;
}

// One level read through its descriptor, by a qemu-img under the chain's
// rules: its format (when the level above did not name it), and the name
// of its backing file in *backing with the format the level names for it
// in *backing_format (both empty when it has none). A level that names any
// other file is refused. 0, or -1.
int read_level(const bd_path_check_t* check, const chain_t& chain, chain_file* f, std::string* backing,
               std::string* backing_format, pl_err_t* errp) {
    os_exec_opt_t opt;
    opt.pass_fds = &f->fd;
    opt.npass_fds = 1;
    opt.landlock_fd = chain.rules;
    lower_child(chain_caps({f}, false), chain.id, &opt);
    info_tree info;
    if (image_info(check, chain.room, &info, fd_name(0), errp, &opt, f->format, f->real) != 0) return -1;
    const char* format = str_member(info.root, "format");
    std::vector<std::string> names;
    format_files(json_read_get(info.root, "format-specific"), &names);
    const char* b = str_member(info.root, "backing-filename");
    const char* bf = str_member(info.root, "backing-filename-format");
    *backing = b ? b : "";
    *backing_format = bf ? bf : "";
    const bool named = bdrv_qemu_format_name(format);
    if (named && f->format.empty()) f->format = format;
    if (!named || !bdrv_qemu_format_name(f->format.c_str()) ||
        (!backing_format->empty() && !bdrv_qemu_format_name(backing_format->c_str()))) {
        PL_ERR_SET(errp, VERR_INVALID_FILE_DATA, "[%s]: no image format qemu-img names", f->real.c_str());
        return -1;
    }
    for (const std::string& n : names) {
        if (n == fd_name(0)) continue;
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "[%s] names another file [%s] (an extent or a data file), refused",
                   f->real.c_str(), n.c_str());
        return -1;
    }
    return 0;
}

// The image at path and its backing chain, each level judged by the
// check and opened, top first; the top read as format (none: as qemu-img
// finds it). 0, or -1 with errp filled.
int judge_chain(const bd_open_args* args, const char* path, const std::string& format, uint32_t id, open_room* room,
                chain_t* chain,
                pl_err_t* errp) {
    chain->id = id;
    chain->room = room;
    if (start_rules(chain, errp) != 0) return -1;
    std::unique_ptr<chain_file> f = open_level(args, path, args->flags, errp);
    if (f) f->format = format;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (int level = 0; f && level < kChainMax; ++level) {
        chain_file* cur = f.get();
        const uint32_t rights = OS_LANDLOCK_READ | (level == 0 && (args->flags & (WO | RW)) ? uint32_t{OS_LANDLOCK_WRITE} : 0u);
        if (os_landlock_allow_fd(chain->rules, cur->fd, rights) != 0) {
            PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
            return -1;
        }
        seen.emplace(cur->dev, cur->ino);
        chain->files.push_back(std::move(f));
        std::string backing, backing_format;
        if (read_level(args->check, *chain, cur, &backing, &backing_format, errp) != 0) return -1;
        if (backing.empty()) return 0;
        if (!plain_name(backing)) {
            PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "backing file [%s]: not a plain path, refused", backing.c_str());
            return -1;
        }
        const std::string full = backing[0] == '/' ? backing : cur->real.substr(0, cur->real.rfind('/') + 1) + backing;
        if (!(f = open_level(args, full.c_str(), RO, errp))) return -1;
        if (seen.count({f->dev, f->ino})) {
            PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "backing chain of [%s] loops at [%s]", url_safe_text(path).text,
                       f->real.c_str());
            return -1;
        }
        f->format = backing_format;
    }
    if (!f) return -1;
    PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "backing chain of [%s] deeper than %d", url_safe_text(path).text, kChainMax);
    return -1;
}

std::string chain_json(const chain_t& chain) {
    std::vector<std::string> formats;
    for (const auto& f : chain.files) formats.push_back(f->format);
    return bdrv_qemu_chain_json(formats);
}

// A folder's listing, closed by its owner on every way out.
struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using dir_listing = std::unique_ptr<DIR, dir_closer>;

// 1 when every file, disk or device the child with pid holds open is one
// of the chain's objects, the null device or what it inherited as its
// input; pipes, sockets and anonymous objects are its own. 0 (with the
// first other object logged), or -1 with errp filled when its descriptors
// cannot be listed (-8 when memory runs out for the listing). Memory that
// runs out while it looks throws std::bad_alloc, the listing closed.
int child_holds_only(pid_t pid, const chain_t& chain, pl_err_t* errp) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const dir_listing d(opendir(dir.c_str()));
    if (!d) {
        const int e = errno;
        if (e == ENOMEM) {
            PL_ERR_SET(errp, VERR_NO_MEMORY, "%s: the descriptors of qemu-nbd (pid %d) could not be listed to judge "
                       "what it holds", verr2str(VERR_NO_MEMORY), static_cast<int>(pid));
            return -1;
        }
        log_error("the descriptors of qemu-nbd (pid %d) cannot be listed [%s]: %s\n", static_cast<int>(pid),
                  dir.c_str(), strerror(e));
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
        return -1;
    }
    struct stat in = {};
    const bool have_in = fstat(0, &in) == 0;
    while (const dirent* e = readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        const std::string p = dir + "/" + e->d_name;
        char target[PL_PATH_MAX];
        const ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
        if (n < 0) continue;  // closed meanwhile
        target[n] = '\0';
        if (strncmp(target, "pipe:", 5) == 0 || strncmp(target, "socket:", 7) == 0 ||
            strncmp(target, "anon_inode:", 11) == 0)
            continue;
        struct stat st;
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) continue;
        if (have_in && st.st_dev == in.st_dev && st.st_ino == in.st_ino) continue;
        bool judged = false;
        for (const auto& f : chain.files) judged = judged || (st.st_dev == f->dev && st.st_ino == f->ino);
        if (judged) continue;
        log_error("qemu-nbd holds [%s] that was not judged\n", target);
        return 0;
    }
    return 1;
}

// What qemu-nbd is given for the open's text, with the format it is to be
// read as (format: empty for none, where the text names it or for network
// storage); under a caller's check the judged chain whose descriptors it
// inherits, without one the local files it opens by name (files: the
// image first; none for network storage). The children it runs to judge
// the files run under id (lower_child).
int image_arg(const char* url, const bd_open_args* args, uint32_t id, open_room* room, std::string* out,
              std::string* format,
              chain_t* chain, std::vector<std::string>* files, pl_err_t* errp) {
    if (!url_is_plain_path(url)) return bdrv_qemu_net_image(url, out, errp);
    char path[PL_URL_MAX];
    if (url_strip_query(url, path, sizeof path) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
        return -1;
    }
    path_normalize(path);
    const char* fmt = bdrv_qemu_format_of(path);
    *format = fmt ? fmt : "";
    if (bd_check_has_rules(args->check)) {
        if (judge_chain(args, path, *format, id, room, chain, errp) != 0) return -1;
        *out = chain_json(*chain);
        format->clear();  // named in the text, level by level
        return 0;
    }
    char real[PL_PATH_MAX];
    if (qemu_check_local(args, path, args->flags, real, errp) != 0 ||
        check_image_files(args, room, real, *format, id, files, errp) != 0)
        return -1;
    *out = real;
    return 0;
}

// ---- the child's socket -------------------------------------------------------------

// The temporary folder, opened and judged for each child's socket
// (os_temp_dir_open: a walk of a few folders, nothing kept between opens),
// its path in *path: the descriptor (the caller's, to close), or -1 with
// errp filled.
int temp_fd(std::string* path, pl_err_t* errp) {
    char dir[PL_PATH_MAX];
    const char* var = nullptr;
    pl_err_t err{};
    const int fd = os_temp_dir_open(dir, sizeof dir, &var, &err);
    if (fd < 0) {
        PL_ERR_SET(errp, err.eno ? err.eno : VERR_ACCESS_DENIED,
                   "the temporary folder [%s] (%s) cannot hold qemu-nbd's socket: %s", dir,
                   var ? var : "TMPDIR, TMP and TEMP unset", pl_err_msg(&err));
        return -1;
    }
    *path = dir;
    return fd;
}

// The daemon's ends of a child's socket: the listening socket the child is
// handed, and our connection, first in its backlog.
struct child_socket {
    int listen_fd = -1;
    int conn_fd = -1;
    child_socket() = default;
    child_socket(const child_socket&) = delete;
    child_socket& operator=(const child_socket&) = delete;
    ~child_socket() { reset(); }
    void reset() {
        for (int* fd : {&listen_fd, &conn_fd}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
};

int sys_fail(pl_err_t* errp, const char* what, const std::string& where) {
    const int code = os_verr_get(errno);
    PL_ERR_SET(errp, code, "%s [%s]: %s", what, where.c_str(), verr2str(code));
    return -1;
}

// The listening socket bound as kSocketName in the private folder dir
// (through its descriptor), listening, with our connection made: out
// filled, the name removed again. 0; 1 when the name was taken (the
// folder was not the fresh one); -1 with errp filled.
int bind_and_connect(int dir, const std::string& shown, child_socket* out, pl_err_t* errp) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dir, kSocketName);
    const auto* addr = reinterpret_cast<const sockaddr*>(&a);
    out->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out->listen_fd < 0) return sys_fail(errp, "socket", shown);
    if (bind(out->listen_fd, addr, sizeof a) != 0) return errno == EADDRINUSE ? 1 : sys_fail(errp, "bind", shown);
    int rc = 0;
    out->conn_fd = listen(out->listen_fd, 1) == 0 ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    if (out->conn_fd < 0 || connect(out->conn_fd, addr, sizeof a) != 0) rc = sys_fail(errp, "connect", shown);
    unlinkat(dir, kSocketName, 0);
    return rc;
}

// A fresh private folder named name in the temporary folder tmp (path
// shown), the socket made in it (bind_and_connect), then the folder
// removed. 0; 1 when the name was there or the folder found there was not
// the fresh one (another name is tried); -1 with errp filled.
int socket_in_folder(int tmp, const std::string& shown, const std::string& name, child_socket* out, pl_err_t* errp) {
    const std::string where = shown + "/" + name;
    if (mkdirat(tmp, name.c_str(), 0700) != 0) return errno == EEXIST ? 1 : sys_fail(errp, "mkdir", where);
    const os_held_fd dir(openat(tmp, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0) return 1;  // gone, or not a folder: not the one made
    // What the name leads to must be the empty folder just made: ours, for
    // no other account.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 2) return 1;
    const int rc = bind_and_connect(dir.fd, where, out, errp);
    struct stat at{};
    if (fstatat(tmp, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
        if (unlinkat(tmp, name.c_str(), AT_REMOVEDIR) != 0) log2_at(LOG_WARN | LOG_ERRNO, "rmdir [%s]: ", where.c_str());
    } else {
        log_warn("[%s] was renamed or replaced while it was in use: the folder it leads to now is not removed\n",
                 where.c_str());
    }
    return rc;
}

// The socket of a child (see the top of the unit): 0 with out filled, or
// -1 with dev->err filled.
int make_child_socket(bd_dev* dev, child_socket* out) {
    std::string shown;
    const os_held_fd tmp(temp_fd(&shown, &dev->err));
    if (tmp.fd < 0) return -1;
    char run[64];
    if (os_pid_identity(getpid(), run, sizeof run) != 0) {
        const int code = os_verr_get(errno);
        PL_ERR_SET(&dev->err, code, "this process's identity: %s", verr2str(code));
        return -1;
    }
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < kFolderTries; ++i) {
        uint8_t r[6] = {};
        if (pl_rand_bytes_kernel(r, sizeof r) != 0) return fail(dev, VERR_GENERAL, "no random bytes for a folder's name");
        std::string name = std::string(kSocketDirPrefix) + run + "-";
        for (const uint8_t b : r) name += kLetters[b % (sizeof kLetters - 1)];
        const int rc = socket_in_folder(tmp.fd, shown, name, out, &dev->err);
        if (rc <= 0) return rc;
        out->reset();
    }
    return fail(dev, VERR_ACCESS_DENIED,
                "no fresh private folder for qemu-nbd's socket could be made in [" + shown + "] in " +
                    std::to_string(kFolderTries) + " tries: another process changes the entries there");
}

// ---- the child --------------------------------------------------------------------

// The gate of a child's start: false (dev->err filled) once the stop has
// begun; true counts the open among those starting (start_done ends it).
bool start_gate(bd_dev* dev) {
    children_t& c = children();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.stopping) {
        PL_ERR_SET(&dev->err, VERR_CANCELLED, "the server stops: no qemu-nbd child starts");
        return false;
    }
    c.starting++;
    return true;
}

// Whether the stop has begun (dev->err then filled).
bool stop_begun(bd_dev* dev) {
    children_t& c = children();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.stopping) PL_ERR_SET(&dev->err, VERR_CANCELLED, "the server stops: no qemu-nbd child starts");
    return c.stopping;
}

// An open counted by start_gate is over: its child (run, NULL when the open
// failed) becomes known to the stop in h. false when the stop has begun:
// the caller then ends its own child.
bool start_done(bd_qemu_handle* h, const popen2_t* run) {
    children_t& c = children();
    std::lock_guard<std::mutex> g(c.mu);
    // The record first: when it cannot be made, the open is still counted
    // and its caller ends it.
    if (run && !c.stopping) {
        h->child = c.live.insert(c.live.end(), child_rec{run->run->pid});
        h->known = true;
    }
    c.starting--;
    c.changed.notify_all();
    return !run || h->known;
}

// The device's child is no longer the stop's to end.
void child_forget(bd_qemu_handle* h) {
    if (!h->known) return;
    children_t& c = children();
    std::lock_guard<std::mutex> g(c.mu);
    c.live.erase(h->child);
    h->known = false;
}

// Ends a child that serves nobody: asked to end at once, killed by
// popen2_close when it does not. *run is NULL afterwards (and may be
// before).
void stop_child(popen2_t** run) {
    popen2_t* r = *run;
    if (!r) return;
    *run = nullptr;
    if (r->run && !r->run->done && r->run->pid > 0) kill(r->run->pid, SIGTERM);
    popen2_close(r);
}

// Starts qemu-nbd serving image on the listening socket listen_fd (its
// descriptor 3), under id, its memory admitted by check and bounded and
// counted by mem: 0 with the run in *run, or -1 with dev->err filled.
int start_qemu_nbd_process(bd_dev* dev, const bd_path_check_t* check, const std::string& image,
                           const std::string& format, os_file_flag_t flags, const chain_t& chain,
                           const std::vector<std::string>& files, uint32_t id, int listen_fd, child_mem* mem,
                           popen2_t** run) {
    const std::vector<std::string> args = bdrv_qemu_nbd_argv(g_tool, flags, image, format);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    log_debug("popen2 [%s%s%s%s %s]\n", g_tool, (flags & RO) ? " -r" : "", format.empty() ? "" : " -f ",
              format.c_str(), url_safe_text(image.c_str()).text);
    std::vector<int> fds;
    os_exec_opt_t opt = chain.child(listen_fd, &fds);
    const bool write = (flags & (WO | RW)) != 0;
    if (!chain.empty()) {
        std::vector<const chain_file*> judged;
        for (const auto& f : chain.files) judged.push_back(f.get());
        lower_child(chain_caps(judged, write), id, &opt);
    } else {
        lower_child(path_caps(files, write), id, &opt);
    }
    // A child under an id of its own, or under the chain's rules, runs
    // through a descriptor of the program: it walks no folder on its way.
    const program_fd exec(!chain.empty() || opt.set_ids ? std::string(g_tool) : std::string());
    opt.exec_fd = exec.fd;
    // The socket as systemd hands one over: the child writes its own pid.
    char listen_pid[32] = "LISTEN_PID=";
    opt.pid_text = listen_pid + strlen(listen_pid);
    const char* const env[] = {"LISTEN_FDS=1", listen_pid, nullptr};
    if (mem->prepare(check, &opt, &dev->err) != 0) return -1;
    popen2_t* p = popen2_argv_opt(argv.data(), env, &opt, 0, &dev->err);
    if (!p) {
        mem->start_failed("qemu-nbd", g_tool, &dev->err);
        mem->release();
        return -1;
    }
    *run = p;
    if (mem->started(p->run->pid)) return 0;
    stop_child(run);
    mem->release();
    PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
}

// The open's read_timeout in seconds (2 to 600; kGreetingWaitDefaultS when
// its text has none), which bounds the wait for the child's answer.
int open_timeout_s(const char* url) {
    return std::clamp(url_get_query_int(url, "read_timeout", kGreetingWaitDefaultS), 2, 600);
}

// Waits until our connection fd has something to read (the child's
// greeting, or the connection's end when the child ended): 0; -2 when
// nothing came within ms; -3 when the open's stop control fired.
int wait_answer(int fd, stop_ctl_t* stop, int ms) {
    const uint64_t end = os_time_ms() + static_cast<uint64_t>(ms);
    for (;;) {
        if (stop && stop_ctl_fired(stop, 0)) return -3;
        const uint64_t now = os_time_ms();
        if (now >= end) return -2;
        const uint64_t left = end - now;
        pollfd pf = {fd, POLLIN, 0};
        const int r = poll(&pf, 1, static_cast<int>(stop ? std::min<uint64_t>(left, kWaitSliceMs) : left));
        if (r > 0 || (r < 0 && errno != EINTR)) return 0;  // the read says what came
    }
}

// The end of a child that did not serve: its own words (its standard
// error) in dev->err, or that its bound (mem) ended it, once it has ended
// (its connection's end comes first, its exit a moment later). false when
// it runs on; true with *run closed and NULL.
bool ended_with_words(bd_dev* dev, popen2_t** run, const child_mem& mem) {
    const int code = popen2_wait(*run, static_cast<int32_t>(kEndWaitMs));
    if (code == -1) return false;
    char* err = nullptr;
    popen2_close2(*run, nullptr, &err);
    *run = nullptr;
    const std::unique_ptr<char, void (*)(void*)> err_hold(err, os_free);
    const std::string text = err_text(err);
    log_error("eno=%d stderr=[%s]\n", code, text.c_str());
    if (!mem.ran_out("qemu-nbd", code, text.c_str(), &dev->err))
        fail(dev, VERR_GENERAL, text.empty() ? "qemu-nbd ended with " + std::to_string(code) : text);
    return true;
}

// Negotiates the export over our connection once the child answers on it.
// A child that ends first leaves its words as the open's message; one that
// neither answers nor ends within the open's read_timeout, or whose open
// is stopped, is ended. The client, or NULL with dev->err filled (*run
// is then closed and NULL).
nbdcli_ctx* await_child(bd_open_args* args, const char* url, popen2_t** run, child_socket* sock,
                        const child_mem& mem) {
    bd_dev* dev = args->dev;
    const int secs = open_timeout_s(url);
    const int pid = static_cast<int>((*run)->run->pid);
    const int w = wait_answer(sock->conn_fd, args->stop, secs * 1000);
    if (w == 0) {
        net_ctx_t nc{};
        nc.type = NET_TCP_TYPE;
        nc.sock = static_cast<os_socket_t>(sock->conn_fd) + 1;  // a socket handle is its descriptor plus one
        nc.read_timeout = secs * 1000;
        nc.stop = args->stop;
        sock->conn_fd = -1;  // the client's now, closed with it
        nbdcli_ctx* cli = nbdcli_attach(&nc, "", args->flags, &dev->err);
        if (cli) return cli;
        if (ended_with_words(dev, run, mem)) return nullptr;
    } else if (w == -2) {
        PL_ERR_SET(&dev->err, VERR_TIMEOUT, "qemu-nbd (pid %d) neither answered nor ended within %d s (read_timeout)",
                   pid, secs);
    } else {
        PL_ERR_SET(&dev->err, VERR_CANCELLED, "the open was stopped while qemu-nbd (pid %d) started", pid);
    }
    stop_child(run);
    return nullptr;
}

// Starts qemu-nbd on a socket of its own and connects to it, its memory
// bounded and counted by mem. The client, with the run in *run; NULL with
// dev->err filled.
nbdcli_ctx* serve_image(bd_open_args* args, const char* url, const std::string& image, const std::string& format,
                        const chain_t& chain, const std::vector<std::string>& files, uint32_t id, child_mem* mem,
                        popen2_t** run) {
    // The image's information may have taken long: a stop begun meanwhile
    // starts no server for it.
    if (stop_begun(args->dev)) return nullptr;
    child_socket sock;
    if (make_child_socket(args->dev, &sock) != 0 ||
        start_qemu_nbd_process(args->dev, args->check, image, format, args->flags, chain, files, id, sock.listen_fd,
                               mem, run) != 0)
        return nullptr;
    // The child alone holds the listening socket now: when it ends, our
    // connection ends with it.
    close(sock.listen_fd);
    sock.listen_fd = -1;
    return await_child(args, url, run, &sock, *mem);
}

// Gives back what an open that failed took (its children were reaped):
// its child's memory group, watch and room, its id, its tasks and the
// handle.
void give_back(bd_qemu_handle* h) {
    h->mem.release();
    h->room.give_back();
    os_child_id_give(&h->id);
    bd_count_give(&h->tasks);
    h->~bd_qemu_handle();
    os_free(h);
}

// The handle of an open under way: given back with all it took on every
// way out (a thrown std::bad_alloc included) unless the open hands it on.
struct handle_giver {
    void operator()(bd_qemu_handle* h) const { give_back(h); }
};
using handle_hold = std::unique_ptr<bd_qemu_handle, handle_giver>;

// The open once its tasks are reserved, counted among the starting ones
// (start_gate): whether h serves the device now; false with dev->err
// filled, its children ended.
bool open_started(const char* url, bd_open_args* args, bd_qemu_handle* h, popen2_t** run, bool* counted) {
    bd_dev* dev = args->dev;
    std::string image, format;
    chain_t chain;
    std::vector<std::string> files;
    // The super-user's children run under an id of their own.
    if ((geteuid() != 0 || os_child_id_take(&h->id, &dev->err) == 0) &&
        image_arg(url, args, h->id.id, &h->room, &image, &format, &chain, &files, &dev->err) == 0)
        h->cli = serve_image(args, url, image, format, chain, files, h->id.id, &h->mem, run);
    int held = 1;
    if (h->cli && !chain.empty() && (held = child_holds_only((*run)->run->pid, chain, &dev->err)) != 1) {
        if (held == 0) PL_ERR_SET(&dev->err, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
        nbdcli_close(h->cli);
        h->cli = nullptr;
        stop_child(run);
    }
    if (h->cli && !h->mem.fit_to_serve("qemu-nbd", &dev->err)) {
        nbdcli_close(h->cli);
        h->cli = nullptr;
        stop_child(run);
    }
    // What the child holds for a request stays within the room kept for it.
    if (h->cli && (h->cli->max_block == 0 || h->cli->max_block > kChildPiece)) h->cli->max_block = kChildPiece;
    // The stop may have ended the children meanwhile: this one goes too.
    const bool kept = start_done(h, h->cli ? *run : nullptr);
    *counted = false;
    if (!kept) {
        PL_ERR_SET(&dev->err, VERR_CANCELLED, "the server stops: no qemu-nbd child stays");
        nbdcli_close(h->cli);
        h->cli = nullptr;
        stop_child(run);
    }
    if (!h->cli) return false;
    h->dev = dev;
    h->pid = (*run)->run->pid;
    bd_nbd_fill_dev(dev, h->cli);
    h->run = *run;
    *run = nullptr;
    return true;
}

// The open once its tasks are reserved: whether h serves the device.
// Memory that runs out on the way (a text, a list, the stop's record of
// the child) ends this open alone: its child is ended.
bool open_reserved(const char* url, bd_open_args* args, bd_qemu_handle* h) {
    bd_dev* dev = args->dev;
    if (!start_gate(dev)) return false;
    popen2_t* run = nullptr;
    bool counted = true;
    try {
        return open_started(url, args, h, &run, &counted);
    } catch (const std::exception& e) {
        const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        PL_ERR_SET(&dev->err, memory ? VERR_NO_MEMORY : VERR_GENERAL, "%s",
                   memory ? verr2str(VERR_NO_MEMORY) : e.what());
    }
    if (h->cli) nbdcli_close(h->cli);
    h->cli = nullptr;
    child_forget(h);
    stop_child(&run);
    if (counted) start_done(h, nullptr);
    return false;
}

// The start hook's two calls around an open (bdrv_qemu_set_start_hook).
class start_hook_bracket {
public:
    start_hook_bracket() : hook_(g_start_hook.load()) {
        if (hook_) hook_(0);
    }
    ~start_hook_bracket() {
        if (hook_) hook_(1);
    }
    start_hook_bracket(const start_hook_bracket&) = delete;
    start_hook_bracket& operator=(const start_hook_bracket&) = delete;

private:
    void (*hook_)(int);
};

void* bdrv_qemu_open(const char* url, bd_open_args* args) {
    handle_hold h(static_cast<bd_qemu_handle*>(os_malloc0(sizeof(bd_qemu_handle))));
    if (!h) {
        PL_ERR_SET(&args->dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    new (h.get()) bd_qemu_handle{};
    try {
        // Its children count as the caller's from before the first starts
        // (the count of the tasks left reads the task groups' files).
        if (bd_tasks_take(args->check, kChildTasks, &h->tasks, &args->dev->err) != 0) return nullptr;
        const start_hook_bracket bracket;
        return open_reserved(url, args, h.get()) ? h.release() : nullptr;
    } catch (const std::exception& e) {
        const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        PL_ERR_SET(&args->dev->err, memory ? VERR_NO_MEMORY : VERR_GENERAL, "%s",
                   memory ? verr2str(VERR_NO_MEMORY) : e.what());
    }
    return nullptr;
}

// ---- requests ------------------------------------------------------------------

// The child's end when it has ended (without collecting it: its owner
// does), said in how: "was killed by signal 9 (SIGKILL)", "ended with
// status 1". false while it runs.
bool child_end(pid_t pid, char* how, size_t size) {
    siginfo_t info{};
    if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid)
        return false;
    if (info.si_code == CLD_EXITED) {
        snprintf(how, size, "ended with status %d", info.si_status);
    } else {
        const char* name = sigabbrev_np(info.si_status);
        snprintf(how, size, "was killed by signal %d (SIG%s)", info.si_status, name ? name : "?");
    }
    return true;
}

// -1 with the device's end (q->why) in its record.
int answer_end(bd_dev* dev, const bd_qemu_handle* q) {
    PL_ERR_SET(&dev->err, q->code ? q->code : VERR_DEV_IO_ERROR, "%s", q->why);
    return -1;
}

// A request of the device failed. When its connection broke, the device
// is gone: the child's end (waited for a moment: the connection closes as
// the child ends) or the broken connection is what every later request
// answers, and writes answered since the last flush may not have landed.
void note_failure(bd_dev* dev, bd_qemu_handle* q) {
    if (q->cli->connected) return;  // the child's own answer: the device serves on
    char how[96] = "";
    // Woken by its end, at most kEndWaitMs.
    const bool ended =
        os_pid_end_wait(q->pid, static_cast<int32_t>(kEndWaitMs)) && child_end(q->pid, how, sizeof how);
    q->code = VERR_DEV_IO_ERROR;
    if (!ended) {
        snprintf(how, sizeof how, "broke its connection");
    } else if (q->mem.ended_by_bound()) {
        snprintf(how + strlen(how), sizeof how - strlen(how), " at the %llu MiB it may hold",
                 mem_mib_up(q->room.bound));
        q->code = VERR_NO_MEMORY;
    }
    q->gone = true;
    q->lost = q->lost || q->dirty;
    snprintf(q->why, sizeof q->why, "qemu-nbd (pid %d) %s%s", static_cast<int>(q->pid), how,
             q->dirty ? " before its writes were flushed: what was written since the last sync may not be on disk"
                      : "");
    // A child its own bound ended is the user's memory, not a fault.
    if (q->code == VERR_NO_MEMORY)
        log_warn("%s (%s)\n", q->why, q->room.why);
    else
        log_error("%s\n", q->why);
    answer_end(dev, q);
}

// Flushes the writes answered so far: 0 once they are on disk; -1 with
// dev->err filled, and every later sync and the close failing, when they
// may not be.
int flush_writes(bd_dev* dev, bd_qemu_handle* q) {
    if (nbdcli_flush(q->cli) == 0) {
        q->dirty = false;
        return 0;
    }
    note_failure(dev, q);
    if (!q->gone) {  // the child refused the flush
        q->lost = true;
        snprintf(q->why, sizeof q->why,
                 "qemu-nbd (pid %d) failed a flush: what was written since the last sync may not be on disk",
                 static_cast<int>(q->pid));
        log_error("%s\n", q->why);
    }
    return answer_end(dev, q);
}

int bdrv_qemu_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    bd_qemu_handle* q = qh(h);
    if (q->gone) return answer_end(dev, q);
    const int r = bd_nbd_read(dev, h, off, buf, len);
    if (r < 0) note_failure(dev, q);
    return r;
}

int bdrv_qemu_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len) {
    bd_qemu_handle* q = qh(h);
    if (q->gone) return answer_end(dev, q);
    // Sent in part, a failed write may have landed in part too.
    if (!nbdcli_is_readonly(q->cli)) q->dirty = true;
    const int r = bd_nbd_write(dev, h, off, buf, len);
    if (r < 0) note_failure(dev, q);
    return r;
}

int bdrv_qemu_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    bd_qemu_handle* q = qh(h);
    if (code != BD_IOCTL_SYNC) return bd_nbd_ioctl(dev, h, code, buf, len);
    if (q->gone || q->lost) return answer_end(dev, q);
    return flush_writes(dev, q);
}

// The close flushes what was written since the last sync: it answers
// whether every write the device answered is on disk.
int bdrv_qemu_close(void* h) {
    if (!h) return -1;
    bd_qemu_handle* q = qh(h);
    child_forget(q);
    if (q->dirty && !q->gone && !q->lost) flush_writes(q->dev, q);
    const bool lost = q->lost;
    nbdcli_close(q->cli);
    popen2_close(q->run);
    q->mem.release();          // its child was reaped
    q->room.give_back();
    os_child_id_give(&q->id);
    bd_count_give(&q->tasks);
    if (lost) PL_ERR_SET(&q->dev->err, VERR_DEV_IO_ERROR, "%s", q->why);
    q->~bd_qemu_handle();
    os_free(h);
    return lost ? -1 : 0;
}

// Waits for the end of each child of c not yet ended, all within ms.
void await_ends(const children_t& c, uint64_t ms) {
    // Each woken by its end.
    const uint64_t end = os_time_ms() + ms;
    for (const child_rec& r : c.live) {
        const uint64_t now = os_time_ms();
        if (!r.ended && r.pid > 0) os_pid_end_wait(r.pid, static_cast<int32_t>(now < end ? end - now : 0));
    }
}

// Ends the children the stop knows (its lock held): those of the devices
// still open and the qemu-img runs of the opens under way. SIGTERM, which
// qemu-nbd answers by flushing and ending, then SIGKILL for those that
// have not ended within kStopChildWaitMs; their end is waited for as
// long again, so that their groups can go. The number asked to end.
int end_children(children_t& c) {
    int n = 0;
    for (child_rec& r : c.live)
        if (!r.ended && r.pid > 0 && kill(r.pid, SIGTERM) == 0) n++;
    await_ends(c, kStopChildWaitMs);
    bool killed = false;
    for (const child_rec& r : c.live) {
        if (r.ended || r.pid <= 0 || os_pid_end_wait(r.pid, 0)) continue;
        kill(r.pid, SIGKILL);
        killed = true;
    }
    if (killed) await_ends(c, kStopChildWaitMs);
    for (child_rec& r : c.live) r.ended = true;
    return n;
}

// ---- what a killed daemon left --------------------------------------------------------

// Removes the socket a child left in the folder at.
void unlink_left_socket(int at) {
    struct stat sock;
    if (fstatat(at, kSocketName, &sock, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(sock.st_mode)) unlinkat(at, kSocketName, 0);
}

// The run named by a private folder's name ("<pid>-<start>-<boot>" between
// the prefix and the random suffix) and its process id; false for any
// other name.
bool left_dir_run(const char* name, std::string* run, pid_t* pid) {
    const size_t prefix = strlen(kSocketDirPrefix), suffix = strlen(kSocketDirSuffix);
    const std::string n = name;
    if (n.size() <= prefix + suffix || n.compare(0, prefix, kSocketDirPrefix) != 0 || n[n.size() - suffix] != '-')
        return false;
    *run = n.substr(prefix, n.size() - prefix - suffix);
    char* end = nullptr;
    const unsigned long id = strtoul(run->c_str(), &end, 10);
    if (end == run->c_str() || *end != '-' || id == 0 || id > INT_MAX ||
        std::count(run->begin(), run->end(), '-') != 2)
        return false;
    *pid = static_cast<pid_t>(id);
    return true;
}

// Removes the private folder name in the folder tmp_fd (path tmp) when it
// is a real folder of this user: its socket first, then the folder (which
// stays when it holds anything else). True when it went.
bool remove_left_dir(int tmp_fd, const char* tmp, const char* name) {
    const int d = openat(tmp_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return false;
    struct stat st;
    const bool ours = fstat(d, &st) == 0 && st.st_uid == geteuid();
    if (ours) {
        unlink_left_socket(d);
        // The child's own folder that earlier versions made inside.
        const int serve = openat(d, kServeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (serve >= 0) {
            unlink_left_socket(serve);
            close(serve);
            unlinkat(d, kServeDir, AT_REMOVEDIR);
        }
    }
    close(d);
    if (!ours) return false;
    if (unlinkat(tmp_fd, name, AT_REMOVEDIR) != 0) {
        log2_at(LOG_WARN | LOG_ERRNO, "rmdir [%s/%s]: ", tmp, name);
        return false;
    }
    log_info("removed [%s/%s], left by a process that no longer runs\n", tmp, name);
    return true;
}

// Removes from the folder tmp_fd (path tmp) the private folders that ended
// runs of this user left (bdrv_qemu_sweep). The number removed.
int sweep_at(int tmp_fd, const char* tmp) {
    const int list_fd = openat(tmp_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* list = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (!list && list_fd >= 0) close(list_fd);
    int removed = 0;
    while (dirent* e = list ? readdir(list) : nullptr) {
        std::string run;
        pid_t pid = 0;
        if (!left_dir_run(e->d_name, &run, &pid)) continue;
        char now[64];
        if (os_pid_identity(pid, now, sizeof now) == 0) {
            if (run == now) continue;  // that run still goes on
        } else if (errno != ESRCH) {
            continue;  // it cannot be told: kept
        }
        if (remove_left_dir(tmp_fd, tmp, e->d_name)) removed++;
    }
    if (list) closedir(list);
    return removed;
}

constexpr bd_driver kQemuDriver = {
    .id = BD_DRV_QEMU,
    .name = "qemu",
    .bdrv_probe = bdrv_qemu_probe,
    .bdrv_open = bdrv_qemu_open,
    .bdrv_close = bdrv_qemu_close,
    .bdrv_read = bdrv_qemu_read,
    .bdrv_write = bdrv_qemu_write,
    .bdrv_size = bd_nbd_size,
    .bdrv_ioctl = bdrv_qemu_ioctl,
    .bdrv_reach = bdrv_qemu_reach,
};

}  // namespace

int bdrv_qemu_stop(int phase) {
    children_t& c = children();
    std::unique_lock<std::mutex> g(c.mu);
    if (phase == BD_STOP_NONE) {
        c.stopping = false;
        return 0;
    }
    c.stopping = true;
    if (phase != BD_STOP_END) return 0;
    // What runs now ends first: a qemu-img of an open under way, which no
    // one waits for any more. The opens past the gate register their
    // children (or give up), which end then.
    int n = end_children(c);
    c.changed.wait_for(g, std::chrono::milliseconds(kStopStartsWaitMs), [&] { return c.starting == 0; });
    n += end_children(c);
    if (n) log_info("ended %d qemu children at the stop (of devices still open, or of opens under way)\n", n);
    if (c.starting) log_warn("%d opens still starting qemu-nbd at the stop end their children themselves\n", c.starting);
    g.unlock();
    // The groups of the children that ended, which the threads that hold
    // them may not get to remove before the process ends.
    const int groups = os_child_group_sweep_own();
    if (groups) log_verb("removed %d memory groups of children that ended\n", groups);
    return 0;
}

void bdrv_qemu_set_start_hook(void (*hook)(int over)) { g_start_hook.store(hook); }

const bd_driver* bdrv_qemu_init() {
    bdrv_qemu_find_tool(g_tool, sizeof g_tool);
    if (os_is_file(g_tool)) {
        // What a daemon killed while it made a child's socket left behind.
        std::string shown;
        pl_err_t err{};
        const os_held_fd tmp(temp_fd(&shown, &err));
        if (tmp.fd >= 0)
            sweep_at(tmp.fd, shown.c_str());
        else
            log_warn("%s\n", pl_err_msg(&err));
    }
    // The children's ids and memory groups that a killed daemon held go
    // too.
    if (geteuid() == 0) os_child_id_sweep();
    os_child_group_sweep();
    return &kQemuDriver;
}

int bdrv_qemu_find_tool(char* out, size_t size) {
    char beside[PL_URL_MAX] = "";
    char dir[PL_URL_MAX];
    if (os_exe_get_dir(dir, sizeof dir) == 0) {
        str_safecopy(beside, sizeof beside, dir);
        path_append(beside, sizeof beside, kToolName);
    }
    for (const char* tool : {static_cast<const char*>(beside), kSystemTool})
        if (*tool && os_is_file(tool)) return str_safecopy(out, size, tool) == 0 ? 0 : -1;
    str_safecopy(out, size, beside);
    return -1;
}

int bdrv_qemu_sweep(const char* tmp) {
    pl_err_t err{};
    const os_held_fd fd(os_own_dir_open(tmp, 0, &err));
    return fd.fd < 0 ? 0 : sweep_at(fd.fd, tmp);
}

const char* bdrv_qemu_tool() { return g_tool; }

int bdrv_qemu_set_tool(const char* path) {
    return path && str_safecopy(g_tool, sizeof g_tool, path) == 0 ? 0 : -1;
}

// ---- the children's texts -----------------------------------------------------------

std::vector<std::string> bdrv_qemu_nbd_argv(const char* tool, os_file_flag_t flags, const std::string& image,
                                            const std::string& format) {
    std::vector<std::string> argv = {tool};
    if (flags & RO) argv.push_back("-r");
    if (!format.empty()) argv.insert(argv.end(), {"-f", format});
    argv.push_back(image);
    return argv;
}

const char* bdrv_qemu_format_of(const char* path) {
    char bare[PL_URL_MAX];
    if (!path || !url_is_plain_path(path) || url_strip_query(path, bare, sizeof bare) != 0) return nullptr;
    const char* ext = path_get_ext(static_cast<const char*>(bare));
    for (const image_format& f : kFormats)
        if (strcasecmp(ext, f.ext) == 0) return f.format;
    return nullptr;
}

int bdrv_qemu_net_image(const char* url, std::string* out, pl_err_t* errp) {
    std::vector<char> buf(PL_URL_PARSE_BUF);
    url_t u;
    if (url_parse(&u, buf.data(), buf.size(), url) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
        return -1;
    }
    // libiscsi reads an iSCSI user name as "user%password".
    char* iscsi_pw = strcasecmp(u.protocol, "iscsi") == 0 ? strchr(u.user, '%') : nullptr;
    const bool passwd = *u.passwd || iscsi_pw;
    if (iscsi_pw) *iscsi_pw = '\0';
    u.passwd = const_cast<char*>("");
    char text[PL_URL_MAX];
    url_build_imp(&u, text, sizeof text, nullptr, 0);
    if (passwd) log_warn("the password of [%s] is not handed to qemu-nbd\n", text);
    // The text must read back as the place it was built from (a path that
    // does not begin with "/" would join the host, for one).
    std::vector<char> back_buf(PL_URL_PARSE_BUF);
    url_t b;
    if (!text[0] || url_parse(&b, back_buf.data(), back_buf.size(), text) != 0 || *b.passwd ||
        strcmp(b.protocol, u.protocol) != 0 || strcmp(b.user, u.user) != 0 || strcmp(b.host, u.host) != 0 ||
        b.port != u.port || strcmp(b.path, u.path) != 0) {
        char safe[PL_URL_MAX];
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "[%s]: does not read back as the place it names, refused",
                   url_safe_fmt(text[0] ? text : url, safe));
        return -1;
    }
    // Left in a host (which the parser ends at neither), "?" and "#" would
    // start a query (qemu's options) or a fragment; what follows ":" in an
    // rbd name is read as "key=value" options.
    const bool rbd = strncasecmp(text, "rbd:", 4) == 0;
    if (strpbrk(text, "?#") || (rbd && strchr(text + 4, ':'))) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "[%s]: %s would reach qemu as options, refused", text,
                   rbd && !strpbrk(text, "?#") ? "\":\" in an rbd name" : "\"?\" or \"#\" outside the query");
        return -1;
    }
    *out = text;
    return 0;
}

bool bdrv_qemu_format_name(const char* text) {
    if (!text || !*text) return false;
    for (const char* c = text; *c; ++c)
        if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '_') return false;
    return true;
}

std::string bdrv_qemu_chain_json(const std::vector<std::string>& formats) {
    std::string text = "json:";
    for (size_t i = 0; i < formats.size(); ++i)
        text += "{\"driver\":\"" + formats[i] + "\",\"file\":{\"driver\":\"file\",\"filename\":\"" + chain_fd_name(i) +
                "\"},\"backing\":";
    text += "null";
    text.append(formats.size(), '}');
    return text;
}
