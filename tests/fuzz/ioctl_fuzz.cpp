// Scripts of "ioctl" (code 20) and "ioctl2" (code 8) requests on one
// session: input = an option byte (bit 0: the user has no write right),
// then up to kMaxSteps requests separated by NUL bytes, each
// "<code> <sub-command> <olen>[ <fd>]", a newline and the argument text
// (e.g. "8 10103 64\n@h\t1\t4096\t0\t"). The text is sent with its NUL,
// except for the sub-commands that take raw bytes (chain lists, rsync
// streams), which get exactly the text.
//
// Stand-ins, in the text and the fd: "@d" the allowed tree, "@o" a sentinel
// tree outside it, "@h" and "@g" (hexadecimal) an open handle on "@d/f" and
// a directory handle on "@d", "@i" this session's id, "@k" the id of a
// session of the same user kept without a connection, "@u" the id of
// another user's session; and what earlier replies gave: "@s" the
// signature read since the last signature open, "@t" the delta read since
// the last delta open, "@r" the last reply's data; "@0" a NUL byte. The fd
// is "@h" unless the header names one.
//
// The session's user may act only below the allowed tree (its path rules),
// has no shell or device rights, and files are capped at 8 MiB
// (RLIMIT_FSIZE). The allowed tree holds links out of it (to the sentinel,
// to "..", to a sentinel file, a dangling one, a relative one). Signature
// and delta reads are retried while they answer -52, as a client does
// (a delta read only once the delta's input ended). The
// listing and multi-file jobs wait at most 300 ms for their results (a
// longer or default time-out in their open text is cut to that). Left out:
// sub-commands that change the process's current directory, run programs
// (update, shells, SMART queries) or hand the connection to a remote shell.
//
// Properties, after each request: every file the session holds open lies
// inside the allowed tree; the configuration is as it was (the user may not
// change it); the other user's session is untouched (no stop word, no
// connection); a re-attach took the connection only to the kept session.
// After the input (its jobs ended with the session): the sentinel tree is
// as it was (entries, modes, owners, link counts, times, contents), without
// the write right the allowed tree is too, and no thread the input started
// is left.
//
// The replay of the seeds (fuzz_replay_done) checks that every follow-up
// step of the session's jobs ran on its job and did its work at least once.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_rdir.h"
#include "libkxsd/sd_rsync.h"
#include "libkxsd/sd_server.h"
#include "libkxsd/sd_vfile.h"
#include "libnet/net_sock.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/tframe/thread_pool.h"

extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr int kMaxSteps = 32;
constexpr unsigned kMaxOlen = 1 << 16;
constexpr int kJobWaitMs = 300;  // the longest a listing or multi-file result is waited for

enum : uint8_t {
    F_RAW = 1,       // the text goes without its NUL
    F_RETRY = 2,     // retried while it answers -52
    F_DATA = 4,      // doing its work gives data
    F_FOLLOW = 8,    // a step of a job: the seeds must make it work
};

struct sub_cmd {
    int code;  // 20 ioctl, 8 ioctl2
    uint32_t cmd;
    const char* name;
    uint8_t flags;
};

constexpr sub_cmd kCmds[] = {
    {20, KXSD_IOCTL_PACK, "pack", 0}, {20, KXSD_IOCTL_ECHO, "echo", 0}, {20, KXSD_IOCTL_GCONF, "gconf", 0},
    {20, KXSD_IOCTL_GETCWD, "getcwd", 0}, {20, KXSD_IOCTL_TOUCH, "touch", 0}, {20, KXSD_IOCTL_MKDIR, "mkdir", 0},
    {20, KXSD_IOCTL_RMDIR, "rmdir", 0}, {20, KXSD_IOCTL_REMOVE, "remove", 0}, {20, KXSD_IOCTL_RENAME, "rename", 0},
    {20, KXSD_IOCTL_SET_ATTRIB, "set_attrib", 0}, {20, KXSD_IOCTL_ACCESS, "access", 0},
    {20, KXSD_IOCTL_MKDIR2, "mkdir2", 0}, {20, KXSD_IOCTL_MKNOD, "mknod", 0}, {20, KXSD_IOCTL_MKFIFO, "mkfifo", 0},
    {20, KXSD_IOCTL_LINK, "link", 0}, {20, KXSD_IOCTL_SYMLINK, "symlink", 0}, {20, KXSD_IOCTL_CHMOD, "chmod", 0},
    {20, KXSD_IOCTL_LCHMOD, "lchmod", 0}, {20, KXSD_IOCTL_CHOWN, "chown", 0}, {20, KXSD_IOCTL_LCHOWN, "lchown", 0},
    {20, KXSD_IOCTL_UTIME, "utime", 0}, {20, KXSD_IOCTL_LUTIME, "lutime", 0},
    {20, KXSD_IOCTL_TRUNCATE, "truncate", 0}, {20, KXSD_IOCTL_RMDIR2, "rmdir2", 0},
    {20, KXSD_IOCTL_REMOVE2, "remove2", 0}, {20, KXSD_IOCTL_SET_FILE_STAT, "set_file_stat", 0},
    {20, KXSD_IOCTL_FSET_FILE_STAT, "fset_file_stat", 0}, {20, KXSD_IOCTL_CREATE_FILE_STAT, "create_file_stat", 0},
    {20, KXSD_IOCTL_CREATE_FILE_STAT_ZZ, "create_file_stat_zz", 0}, {20, KXSD_IOCTL_MKDIRS, "mkdirs", 0},
    {20, KXSD_IOCTL_FSET_FILE_STAT_CLOSE, "fset_file_stat_close", 0},
    {20, KXSD_IOCTL_SET_READ_TIMEOUT, "set_read_timeout", 0}, {20, KXSD_IOCTL_SET_NAME, "set_name", 0},
    {20, KXSD_IOCTL_FCHMOD, "fchmod", 0}, {20, KXSD_IOCTL_FCHOWN, "fchown", 0},
    {20, KXSD_IOCTL_FCLOSE_DEL, "fclose_del", 0}, {20, KXSD_IOCTL_SET_WRITE_TIMEOUT, "set_write_timeout", 0},
    {20, KXSD_IOCTL_LINK_CTX_ITEM, "link_ctx_item", F_FOLLOW},
    {8, KXSD_IOCTL2_CONF_GET, "conf_get", F_FOLLOW | F_DATA}, {8, KXSD_IOCTL2_CONF_SET, "conf_set", 0},
    {8, KXSD_IOCTL2_VAR_GET, "var_get", 0}, {8, KXSD_IOCTL2_SET_DISPOSE, "set_dispose", 0},
    {8, KXSD_IOCTL2_GET_CTX_ID, "get_ctx_id", 0}, {8, KXSD_IOCTL2_GET_LAST_CMD_IDX, "get_last_cmd_idx", 0},
    {8, KXSD_IOCTL2_ATTACH_CTX, "attach_ctx", F_FOLLOW},
    {8, KXSD_IOCTL2_ATTACH_CTX_REPLY, "attach_ctx_reply", 0},
    {8, KXSD_IOCTL2_CTX_RUN_STATUS, "ctx_run_status", 0}, {8, KXSD_IOCTL2_CTX_REQ_STOP, "ctx_req_stop", 0},
    {8, KXSD_IOCTL2_STATVFS, "statvfs", 0}, {8, KXSD_IOCTL2_READLINK, "readlink", 0},
    {8, KXSD_IOCTL2_LLSXATTR, "llsxattr", 0}, {8, KXSD_IOCTL2_LGETXATTR, "lgetxattr", 0},
    {8, KXSD_IOCTL2_LRMXATTR, "lrmxattr", 0}, {8, KXSD_IOCTL2_LDIRENT, "ldirent", 0},
    {8, KXSD_IOCTL2_CDIR_MT, "cdir_mt", 0}, {8, KXSD_IOCTL2_REALPATH_MT, "realpath_mt", 0},
    {8, KXSD_IOCTL2_UMASK, "umask", 0}, {8, KXSD_IOCTL2_GET_CRC32, "get_crc32", 0},
    {8, KXSD_IOCTL2_SEEKDIR, "seekdir", 0}, {8, KXSD_IOCTL2_TELLDIR, "telldir", 0},
    {8, KXSD_IOCTL2_QHASH_INIT, "qhash_init", 0}, {8, KXSD_IOCTL2_QHASH_CAL, "qhash_cal", F_FOLLOW | F_DATA},
    {8, KXSD_IOCTL2_QHASH_GET, "qhash_get", F_FOLLOW | F_DATA},
    {8, KXSD_IOCTL2_QHASH_GET_PSTR, "qhash_get_pstr", F_FOLLOW}, {8, KXSD_IOCTL2_QHASH_MAX, "qhash_max", 0},
    {8, KXSD_IOCTL2_BCOUNT_INIT, "bcount_init", 0}, {8, KXSD_IOCTL2_BCOUNT_CAL, "bcount_cal", F_FOLLOW | F_DATA},
    {8, KXSD_IOCTL2_PWRITEX_INIT, "pwritex_init", 0},
    {8, KXSD_IOCTL2_PWRITEX_EXEC, "pwritex_exec", F_FOLLOW | F_DATA},
    {8, KXSD_IOCTL2_CHAIN_READ, "chain_read", F_RAW}, {8, KXSD_IOCTL2_CHAIN_WRITE, "chain_write", F_RAW},
    {8, KXSD_IOCTL2_RDIR_OPEN, "rdir_open", 0}, {8, KXSD_IOCTL2_RDIR_ENUM_DIR, "rdir_enum_dir", F_FOLLOW},
    {8, KXSD_IOCTL2_RDIR_READ, "rdir_read", F_FOLLOW}, {8, KXSD_IOCTL2_RDIR_CLOSE, "rdir_close", 0},
    {8, KXSD_IOCTL2_MFILE_OPEN, "mfile_open", 0}, {8, KXSD_IOCTL2_MFILE_GET_RET, "mfile_get_ret", F_FOLLOW},
    {8, KXSD_IOCTL2_MFILE_READ, "mfile_read", F_FOLLOW}, {8, KXSD_IOCTL2_MFILE_CREATE_DIR, "mfile_create_dir", F_FOLLOW},
    {8, KXSD_IOCTL2_MFILE_WRITE, "mfile_write", F_FOLLOW}, {8, KXSD_IOCTL2_MFILE_DEL, "mfile_del", F_FOLLOW},
    {8, KXSD_IOCTL2_MFILE_DEL_DIR_FILES, "mfile_del_dir_files", F_FOLLOW},
    {8, KXSD_IOCTL2_MFILE_SYNC_INIT, "mfile_sync_init", F_FOLLOW},
    {8, KXSD_IOCTL2_MFILE_HARDLINK, "mfile_hardlink", F_FOLLOW}, {8, KXSD_IOCTL2_MFILE_CLOSE, "mfile_close", 0},
    {8, KXSD_IOCTL2_RSYNC_INIT, "rsync_init", 0}, {8, KXSD_IOCTL2_RSYNC_EXIT, "rsync_exit", F_FOLLOW},
    {8, KXSD_IOCTL2_RSYNC_SIG_OPEN, "rsync_sig_open", F_FOLLOW},
    {8, KXSD_IOCTL2_RSYNC_SIG_CLOSE, "rsync_sig_close", F_FOLLOW},
    {8, KXSD_IOCTL2_RSYNC_SIG_READ, "rsync_sig_read", F_FOLLOW | F_DATA | F_RETRY},
    {8, KXSD_IOCTL2_RSYNC_DELTA_OPEN, "rsync_delta_open", F_FOLLOW},
    {8, KXSD_IOCTL2_RSYNC_DELTA_CLOSE, "rsync_delta_close", F_FOLLOW},
    {8, KXSD_IOCTL2_RSYNC_DELTA_WRITE, "rsync_delta_write", F_FOLLOW | F_RAW},
    {8, KXSD_IOCTL2_RSYNC_DELTA_READ, "rsync_delta_read", F_FOLLOW | F_DATA | F_RETRY},
    {8, KXSD_IOCTL2_RSYNC_PATCH_OPEN, "rsync_patch_open", F_FOLLOW},
    {8, KXSD_IOCTL2_RSYNC_PATCH_CLOSE, "rsync_patch_close", F_FOLLOW},
    {8, KXSD_IOCTL2_RSYNC_PATCH_WRITE, "rsync_patch_write", F_FOLLOW | F_RAW},
};
constexpr size_t kCmdCount = sizeof kCmds / sizeof kCmds[0];

// Per sub-command: replies, and replies that did the work (errno 0, and
// data when the work gives data).
unsigned g_answered[kCmdCount];
unsigned g_done[kCmdCount];

const std::string& top() { return fuzz_real_scratch("kx_ioctl_fuzz"); }
std::string allowed() { return top() + "/in"; }
std::string outside() { return top() + "/out"; }

void put(const std::string& path, const std::string& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
    close(fd);
}

// Process-wide settings, once: the file size cap, the block layer, the
// server configuration, and the scratch tree removed at exit.
void setup() {
    static const bool done = [] {
        fuzz_cap_file_size(8 << 20);
        vf_init();
        fuzz_server_conf();  // the session pool and its timer thread
        // The shared pools belong to the process, not to an input.
        thread_pool_shared(THREAD_POOL_HASH);
        thread_pool_shared(THREAD_POOL_CIPHER);
        return true;
    }();
    (void)done;
}

// The two trees anew: "f" and "sub/g" of a few KiB (g an edit of f, for
// deltas), the links out, and the sentinel's files.
void fresh_trees() {
    fuzz_remove_tree(top());
    if (mkdir(top().c_str(), 0700) != 0 || mkdir(allowed().c_str(), 0755) != 0 || mkdir(outside().c_str(), 0755) != 0 ||
        mkdir((allowed() + "/sub").c_str(), 0755) != 0 || mkdir((outside() + "/sub").c_str(), 0755) != 0)
        abort();
    std::string text;
    for (int i = 0; i < 96; ++i) text += "line " + std::to_string(i) + " of the scratch file\n";
    put(allowed() + "/f", text);
    put(allowed() + "/sub/g", text.substr(0, 900) + "an edited middle\n" + text.substr(1300));
    put(outside() + "/secret", "outside the rules\n");
    put(outside() + "/sub/f", "outside too\n");
    const std::pair<std::string, std::string> links[] = {
        {outside(), "out"}, {"..", "up"}, {outside() + "/secret", "secret"}, {outside() + "/new", "dangling"},
        {"../out/secret", "rel_out"}};
    for (const auto& l : links)
        if (symlink(l.first.c_str(), (allowed() + "/" + l.second).c_str()) != 0) abort();
}

void fail(const char* what) {
    fprintf(stderr, "ioctl_fuzz: %s\n", what);
    abort();
}

// Every file the session holds open lies inside the allowed tree.
void check_open_files(sd_ctx* ctx) {
    const std::string in = allowed() + "/";
    for (uint32_t i = 0; i < ctx->files.count; ++i) {
        os_file_t* f = vf_get_os_handle(static_cast<vf_t*>(ctx->files.items[i]));
        const int fd = f && f->ops == &g_os_local_file_ops ? os_file_fd(f) : -1;
        char real[PL_PATH_MAX];
        if (fd < 0 || sd_fd_real(fd, real, sizeof real) != 0) continue;
        if ((std::string(real) + "/").compare(0, in.size(), in) != 0) {
            fprintf(stderr, "ioctl_fuzz: a handle on %s\n", real);
            abort();
        }
    }
}

// What the user may not change of the configuration.
std::string conf_state(const sd_conf* c) {
    return std::string(c->user ? c->user : "") + "\n" + (c->passwd ? c->passwd : "") + "\n" +
           std::to_string(kxsd_conf_readonly(c));
}

// One script: its sessions, handles and what the replies gave.
struct script {
    FuzzPeer* peer;
    sd_ctx* ctx;
    sd_ctx* kept;   // the same user's, kept without a connection
    sd_ctx* other;  // another user's, kept without a connection
    uint32_t file = 0, dir = 0;
    std::string sig, delta, last;
    bool attached = false;  // the connection went to the kept session
    bool delta_fed = false;   // the delta job's input ended
    std::chrono::milliseconds retried{0};
};

std::string hex(uint64_t v) {
    char t[32];
    snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(v));
    return t;
}

std::string expand(const script& s, const std::string& text) {
    return fuzz_expand(text, {{'d', allowed()}, {'o', outside()}, {'h', hex(s.file)}, {'g', hex(s.dir)},
                              {'i', std::to_string(s.ctx->id)}, {'k', std::to_string(s.kept->id)},
                              {'u', std::to_string(s.other->id)}, {'s', s.sig}, {'t', s.delta}, {'r', s.last},
                              {'0', std::string(1, '\0')}});
}

// Waits for the kept session's connection thread (started by a re-attach)
// to end.
void wait_kept_thread(script* s) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        int running = 1;
        sd_ctx* t = ctx_lookup(s->ctx, s->kept->id, &running);
        if (!t) fail("the kept session is gone");
        ctx_unpin(s->ctx, t);
        if (!running) return;
        usleep(1000);
    }
    fail("the kept session's thread does not end");
}

// The longest an input's reads are retried, all together, while they
// answer -52 (each answer itself waits up to 100 ms for output): the replay
// waits as long as a slow machine needs, the fuzzer not for jobs that
// failed.
std::chrono::milliseconds retry_budget() { return std::chrono::milliseconds(LLVMFuzzerMutate ? 1000 : 10000); }

// Whether a read that answered -52 will give output: the signature job
// reads its file to the end; the delta job only once its input ended.
bool worth_retrying(const script& s, const sub_cmd& c) {
    return c.cmd == KXSD_IOCTL2_RSYNC_SIG_READ || (c.cmd == KXSD_IOCTL2_RSYNC_DELTA_READ && s.delta_fed);
}

void run_step(script* s, size_t idx, const std::string& head, const std::string& raw) {
    const sub_cmd& c = kCmds[idx];
    unsigned olen = 0;
    char fd_text[64] = "";
    if (sscanf(head.c_str(), "%*d %*u %u %63s", &olen, fd_text) < 1 || olen > kMaxOlen) return;
    std::string text = expand(*s, raw);
    if (c.cmd == KXSD_IOCTL2_RDIR_OPEN) fuzz_cap_field(&text, 2, kJobWaitMs);
    if (c.cmd == KXSD_IOCTL2_MFILE_OPEN) fuzz_cap_field(&text, 1, kJobWaitMs);
    const uint64_t fd = fd_text[0] ? strtoull(expand(*s, fd_text).c_str(), nullptr, 16) : s->file;
    if (c.cmd == KXSD_IOCTL2_RSYNC_SIG_OPEN) s->sig.clear();
    if (c.cmd == KXSD_IOCTL2_RSYNC_DELTA_OPEN) {
        s->delta.clear();
        s->delta_fed = false;
    }

    blob_buf_t body{};
    const bool other_stop = net_req_stop_get(&s->other->nc) != 0;
    fuzz_reply r;
    if (fuzz_ioctl_body(&body, c.code, c.cmd, fd, text.c_str(), text.size() + ((c.flags & F_RAW) ? 0 : 1),
                        static_cast<int32_t>(olen))) {
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            const uint64_t before = __atomic_load_n(&s->ctx->reply_count, __ATOMIC_RELAXED);
            fuzz_session_request(s->ctx, &body, c.code);
            s->peer->drain();
            r = fuzz_read_reply(s->ctx, before);
            if (r.sent && !r.complete) fail("a reply without errno or errno_str");
            if (!(c.flags & F_RETRY) || !r.sent || r.eno != VERR_TRY_AGAIN || !worth_retrying(*s, c) ||
                s->retried >= retry_budget())
                break;
            usleep(2000);
            s->retried += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
    }
    blob_buf_free(&body);
    if (r.sent) {
        ++g_answered[idx];
        if (r.eno == 0 && (!(c.flags & F_DATA) || !r.data.empty())) ++g_done[idx];
        s->last = r.data;
        if (c.cmd == KXSD_IOCTL2_RSYNC_SIG_READ && r.eno == 0) s->sig += r.data;
        if (c.cmd == KXSD_IOCTL2_RSYNC_DELTA_READ && r.eno == 0) s->delta += r.data;
        if (c.cmd == KXSD_IOCTL2_RSYNC_DELTA_WRITE && r.eno == 0 && text.empty()) s->delta_fed = true;
    }
    check_open_files(s->ctx);
    if (s->other->nc.sock != 0 || (!other_stop && net_req_stop_get(&s->other->nc) != 0) || s->other->attaching)
        fail("another user's session was touched");
    if (s->ctx->nc.sock == 0 && !s->attached) {
        // The connection left this session: only a re-attach to the kept
        // session may take it.
        if (c.code != 8 || (c.cmd != KXSD_IOCTL2_ATTACH_CTX && c.cmd != KXSD_IOCTL2_ATTACH_CTX_REPLY))
            fail("the connection left the session");
        s->attached = true;
        s->peer->hand_over();  // the kept session's thread closes it
        wait_kept_thread(s);
    }
}

const sub_cmd* find_cmd(const std::string& head, size_t* idx) {
    int code = 0;
    unsigned cmd = 0;
    if (sscanf(head.c_str(), "%d %u", &code, &cmd) != 2) return nullptr;
    for (size_t i = 0; i < kCmdCount; ++i)
        if (kCmds[i].code == code && kCmds[i].cmd == cmd) {
            *idx = i;
            return &kCmds[i];
        }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > 1 << 16) return 0;
    setup();
    fresh_trees();
    const int threads = task_count();
    const bool readonly_user = data[0] & 1;
    const auto sentinel = fuzz_tree_snapshot(outside(), true);
    const auto whole = fuzz_tree_snapshot(top(), true);
    sd_conf* conf = fuzz_server_conf();
    const std::string conf_before = conf_state(conf);
    const mode_t mask = umask(022);

    FuzzPeer peer(nullptr, 0, 100);
    sd_rights rights;
    script s{};
    s.peer = &peer;
    s.ctx = fuzz_confined_session(&peer, allowed(), &rights);
    rights.write_enable = readonly_user ? 0 : 1;
    s.kept = fuzz_kept_session("admin", &rights);
    s.other = fuzz_kept_session("guest", &conf->main_rights);
    pl_err_t err{};
    if (vf_t* h = vf_open(s.ctx, (allowed() + "/f").c_str(), readonly_user ? RO : RW, &err)) s.file = h->id;
    if (vf_t* h = vf_opendir(s.ctx, allowed().c_str(), "*", 0, &err)) s.dir = h->id;

    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t at = 0;
    for (int step = 0; step < kMaxSteps && at <= input.size() && !s.attached; ++step) {
        const size_t end = std::min(input.find('\0', at), input.size());
        const std::string record = input.substr(at, end - at);
        at = end + 1;
        const size_t nl = record.find('\n');
        size_t idx = 0;
        if (nl == std::string::npos || !find_cmd(record.substr(0, nl), &idx)) continue;
        run_step(&s, idx, record.substr(0, nl), record.substr(nl + 1));
        if (conf_state(conf) != conf_before) fail("the configuration changed");
    }

    fuzz_session_close(s.ctx);
    fuzz_session_close(s.kept);
    fuzz_session_close(s.other);
    rule_set_free(rights.rules);
    umask(mask);
    if (fuzz_tree_snapshot(outside(), true) != sentinel) fail("the sentinel tree changed");
    if (readonly_user && fuzz_tree_snapshot(top(), true) != whole) fail("a user without the write right changed the tree");
    if (!fuzz_threads_back_to(threads)) fail("a thread of the input is left");
    return 0;
}

// After the seeds: every step of a job ran on its job and did its work.
extern "C" int fuzz_replay_done() {
    int missing = 0;
    for (size_t i = 0; i < kCmdCount; ++i) {
        if (!(kCmds[i].flags & F_FOLLOW) || g_done[i]) continue;
        fprintf(stderr, "ioctl_fuzz: %s answered %u times, never did its work\n", kCmds[i].name, g_answered[i]);
        missing = 1;
    }
    return missing;
}
