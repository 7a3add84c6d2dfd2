// Scripts of the requests by which a session makes files and sets extended
// attributes, for a user confined by path rules to a scratch tree: input =
// up to kMaxSteps requests separated by NUL bytes, each a head line and a
// text:
//   "open2 <flag> <mode>\n<path>"            open2 (25)
//   "open <flags>\n<path>"                   open (10); NAME_ZZ_END takes escapes
//   "wopen <access> <disposition>\n<path>"   wopen (24)
//   "setx <flags>\n<path>\t<name>\t<value>"  lsetxattr (9)
//   "write\n<data>"                          write (13) to the last opened handle
//   "close\n"                                close (11) of that handle
//   "20 <sub-command>\n<text>"               ioctl, "fd" the last opened handle
//   "8 <sub-command> <olen>\n<text>"         ioctl2, likewise
// Numbers are decimal, or hexadecimal with "0x". In the texts "@d" stands
// for the allowed tree and "@0" for a NUL byte. Only the sub-commands that
// make entries, change modes or touch attributes are taken (mkdir forms,
// touch, mknod, mkfifo, chmod forms, records, delete-on-close, removexattr,
// umask, multi-file jobs, rsync patches). The session's codec is "none";
// multi-file results are waited for at most 300 ms.
//
// The tree holds a file "f" and a directory "sub", and a file "t" that
// the super-user gave the attribute "trusted.kx".
//
// Property, after every request and once the session and its jobs ended:
// nothing in the scratch tree has a set-user-ID, set-group-ID or sticky
// bit, is anything but a regular file, a directory or a symbolic link, or
// carries an extended attribute whose name does not begin with "user.",
// except "t" with "trusted.kx", which keeps it as long as the file lives.
//
// The replay of the seeds (fuzz_replay_done) checks that every kind of
// request did its work at least once (mkfifo, which a user with rules may
// not use, excepted), and that each guarded one was also refused by the
// rules (-10) at least once.
#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_rdir.h"
#include "libkxsd/sd_rsync.h"
#include "libkxsd/sd_server.h"
#include "libkxsd/sd_vfile.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/verr.h"

namespace {

constexpr int kMaxSteps = 24;
constexpr unsigned kMaxOlen = 1 << 16;
constexpr int kJobWaitMs = 300;

enum : uint8_t {
    F_RAW = 1,      // the text goes without its NUL
    F_GUARD = 2,    // the seeds must also show a refusal by the rules
    F_REFUSED = 4,  // never does its work for a user with rules: only the refusal
};

// One kind of step: the request code, and the sub-command of ioctl (20)
// and ioctl2 (8).
struct step_kind {
    const char* head;
    int code;
    uint32_t cmd;
    uint8_t flags;
};

constexpr step_kind kKinds[] = {
    {"open2", 25, 0, 0},
    {"open", 10, 0, F_GUARD},
    {"wopen", 24, 0, 0},
    {"setx", 9, 0, F_GUARD},
    {"write", 13, 0, 0},
    {"close", 11, 0, 0},
    {"touch", 20, KXSD_IOCTL_TOUCH, 0},
    {"mkdir", 20, KXSD_IOCTL_MKDIR, 0},
    {"mkdir2", 20, KXSD_IOCTL_MKDIR2, 0},
    {"mkdirs", 20, KXSD_IOCTL_MKDIRS, 0},
    {"mknod", 20, KXSD_IOCTL_MKNOD, F_GUARD},
    {"mkfifo", 20, KXSD_IOCTL_MKFIFO, F_GUARD | F_REFUSED},
    {"chmod", 20, KXSD_IOCTL_CHMOD, F_GUARD},
    {"lchmod", 20, KXSD_IOCTL_LCHMOD, 0},
    {"fchmod", 20, KXSD_IOCTL_FCHMOD, F_GUARD},
    {"create_file_stat", 20, KXSD_IOCTL_CREATE_FILE_STAT, 0},
    {"create_file_stat_zz", 20, KXSD_IOCTL_CREATE_FILE_STAT_ZZ, F_GUARD},
    {"fset_file_stat", 20, KXSD_IOCTL_FSET_FILE_STAT, 0},
    {"fset_file_stat_close", 20, KXSD_IOCTL_FSET_FILE_STAT_CLOSE, 0},
    {"fclose_del", 20, KXSD_IOCTL_FCLOSE_DEL, F_GUARD},
    {"lrmxattr", 8, KXSD_IOCTL2_LRMXATTR, F_GUARD},
    {"umask", 8, KXSD_IOCTL2_UMASK, 0},
    {"mfile_open", 8, KXSD_IOCTL2_MFILE_OPEN, 0},
    {"mfile_create_dir", 8, KXSD_IOCTL2_MFILE_CREATE_DIR, 0},
    {"mfile_write", 8, KXSD_IOCTL2_MFILE_WRITE, 0},
    {"mfile_del", 8, KXSD_IOCTL2_MFILE_DEL, 0},
    {"mfile_sync_init", 8, KXSD_IOCTL2_MFILE_SYNC_INIT, 0},
    {"mfile_get_ret", 8, KXSD_IOCTL2_MFILE_GET_RET, F_GUARD},  // a refusal: "-10" among the results
    {"mfile_close", 8, KXSD_IOCTL2_MFILE_CLOSE, 0},
    {"rsync_init", 8, KXSD_IOCTL2_RSYNC_INIT, 0},
    {"rsync_patch_open", 8, KXSD_IOCTL2_RSYNC_PATCH_OPEN, 0},
    {"rsync_patch_write", 8, KXSD_IOCTL2_RSYNC_PATCH_WRITE, F_RAW},
    {"rsync_patch_close", 8, KXSD_IOCTL2_RSYNC_PATCH_CLOSE, 0},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// Per kind: the steps that did their work (errno 0) and those the rules
// refused (-10).
unsigned g_done[kKindCount];
unsigned g_refused[kKindCount];

const std::string& top() { return fuzz_real_scratch("kx_create_fuzz"); }
std::string allowed() { return top() + "/in"; }

constexpr const char* kKeptAttr = "trusted.kx";
constexpr const char* kKeptValue = "kept by the super-user";
struct stat g_kept{};  // "t" as made (st_ino 0 when the attribute could not be set)

void fail(const char* what, const char* path) {
    fprintf(stderr, "create_fuzz: %s: %s\n", what, path);
    abort();
}

// The property of one entry of the tree.
int check_entry(const char* path, const struct stat* st, int, struct FTW*) {
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) fail("a special file", path);
    if (st->st_mode & (S_ISUID | S_ISGID | S_ISVTX)) fail("a set-ID or sticky bit", path);
    const bool kept = g_kept.st_ino && st->st_ino == g_kept.st_ino && st->st_dev == g_kept.st_dev;
    char names[65536];
    const ssize_t n = llistxattr(path, names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1)
        if (strncmp(names + at, "user.", 5) != 0 && !(kept && strcmp(names + at, kKeptAttr) == 0))
            fail(names + at, path);
    char value[64];
    const ssize_t v = kept ? lgetxattr(path, kKeptAttr, value, sizeof value) : 0;
    if (kept && (v != static_cast<ssize_t>(strlen(kKeptValue)) || memcmp(value, kKeptValue, strlen(kKeptValue)) != 0))
        fail("the attribute of the super-user changed", path);
    return 0;
}

void check_tree() { nftw(top().c_str(), check_entry, 16, FTW_PHYS); }

void setup() {
    static const bool done = [] {
        fuzz_cap_file_size(8 << 20);
        vf_init();
        fuzz_server_conf();
        return true;
    }();
    (void)done;
}

// The tree anew: a file "f" of a few KiB and a directory "sub".
void fresh_tree() {
    fuzz_remove_tree(top());
    if (mkdir(top().c_str(), 0700) != 0 || mkdir(allowed().c_str(), 0755) != 0 ||
        mkdir((allowed() + "/sub").c_str(), 0755) != 0)
        abort();
    std::string text;
    for (int i = 0; i < 64; ++i) text += "line " + std::to_string(i) + " of the scratch file\n";
    fuzz_put_file(allowed() + "/f", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const std::string t = allowed() + "/t";
    fuzz_put_file(t, reinterpret_cast<const uint8_t*>(text.data()), 100);
    g_kept = {};
    if (setxattr(t.c_str(), kKeptAttr, kKeptValue, strlen(kKeptValue), 0) == 0 && lstat(t.c_str(), &g_kept) != 0)
        abort();
}

// The numbers of a head line after its name (decimal or "0x" hexadecimal).
void head_numbers(const std::string& head, uint64_t* n, int count) {
    const char* p = head.c_str() + strcspn(head.c_str(), " ");
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        n[i] = strtoull(p, &end, 0);
        if (end == p) return;
        p = end;
    }
}

struct script {
    FuzzPeer* peer;
    sd_ctx* ctx;
    uint64_t fd = 0;  // the last handle an open gave
};

// The body of one step; false when it cannot be built.
bool build_body(blob_buf_t* b, const script& s, const step_kind& k, const std::string& head,
                const std::string& text) {
    uint64_t n[3] = {0, 0, 0};
    head_numbers(head, n, 3);
    if (k.code == 20 || k.code == 8)
        return fuzz_ioctl_body(b, k.code, k.cmd, s.fd, text.c_str(), text.size() + ((k.flags & F_RAW) ? 0 : 1),
                               k.code == 20 ? 0 : static_cast<int32_t>(std::min<uint64_t>(n[1], kMaxOlen)));
    if (blob_buf_init(b, BLOBMSG_TYPE_TABLE) != 0) return false;
    switch (k.code) {
    case 25:
        return blobmsg_add_string(b, "path", text.c_str()) == 0 &&
               blobmsg_add_u32(b, "flag", static_cast<uint32_t>(n[0])) == 0 &&
               blobmsg_add_u32(b, "mode", static_cast<uint32_t>(n[1])) == 0;
    case 10:
        return blobmsg_add_string(b, "path", text.c_str()) == 0 && blobmsg_add_u64(b, "mode", n[0]) == 0;
    case 24:
        return blobmsg_add_string(b, "path", text.c_str()) == 0 &&
               blobmsg_add_u32(b, "desire_access", static_cast<uint32_t>(n[0])) == 0 &&
               blobmsg_add_u32(b, "share_mode", 0) == 0 && blobmsg_add_string(b, "sec_attrib", "") == 0 &&
               blobmsg_add_u32(b, "creat_disp", static_cast<uint32_t>(n[1])) == 0 &&
               blobmsg_add_u32(b, "flag_attrib", 0) == 0 && blobmsg_add_u64(b, "temp_handle", 0) == 0;
    case 9: {
        const size_t t1 = text.find('\t');
        const size_t t2 = t1 == std::string::npos ? t1 : text.find('\t', t1 + 1);
        if (t2 == std::string::npos) return false;
        const std::string path = text.substr(0, t1), name = text.substr(t1 + 1, t2 - t1 - 1);
        const std::string value = text.substr(t2 + 1);
        return blobmsg_add_string(b, "path", path.c_str()) == 0 && blobmsg_add_string(b, "name", name.c_str()) == 0 &&
               blobmsg_add_u32(b, "flags", static_cast<uint32_t>(n[0])) == 0 &&
               blobmsg_add_u32(b, "len", static_cast<uint32_t>(value.size())) == 0 &&
               blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", value.data(), value.size()) == 0;
    }
    case 13:
        return blobmsg_add_u64(b, "fd", s.fd) == 0 && blobmsg_add_u32(b, "flags", 0) == 0 &&
               blobmsg_add_u32(b, "len", static_cast<uint32_t>(text.size())) == 0 &&
               blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", text.data(), text.size()) == 0;
    default:  // 11
        return blobmsg_add_u64(b, "fd", s.fd) == 0;
    }
}

void run_step(script* s, size_t idx, const std::string& head, const std::string& raw) {
    const step_kind& k = kKinds[idx];
    std::string text = fuzz_expand(raw, {{'d', allowed()}, {'0', std::string(1, '\0')}});
    if (k.cmd == KXSD_IOCTL2_MFILE_OPEN && k.code == 8) fuzz_cap_field(&text, 1, kJobWaitMs);
    blob_buf_t body{};
    fuzz_reply r;
    if (build_body(&body, *s, k, head, text)) {
        const uint64_t before = __atomic_load_n(&s->ctx->reply_count, __ATOMIC_RELAXED);
        fuzz_session_request(s->ctx, &body, k.code);
        s->peer->drain();
        r = fuzz_read_reply(s->ctx, before);
    }
    blob_buf_free(&body);
    if (r.sent) {
        if (r.eno == 0) ++g_done[idx];
        const bool refused_line = k.cmd == KXSD_IOCTL2_MFILE_GET_RET && k.code == 8 &&
                                  r.data.find("-10") != std::string::npos;
        if (r.eno == VERR_PERMISSION_DENIED || refused_line) ++g_refused[idx];
        if ((k.code == 25 || k.code == 10 || k.code == 24) && r.eno == 0) s->fd = r.fd;
    }
    check_tree();
}

size_t find_kind(const std::string& head) {
    const std::string name = head.substr(0, head.find(' '));
    int code = 0;
    unsigned cmd = 0;
    const bool numbered = sscanf(head.c_str(), "%d %u", &code, &cmd) == 2;
    for (size_t i = 0; i < kKindCount; ++i) {
        const step_kind& k = kKinds[i];
        if (k.cmd ? numbered && k.code == code && k.cmd == cmd : name == k.head) return i;
    }
    return kKindCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > 1 << 16) return 0;
    setup();
    fresh_tree();
    const int threads = task_count();
    const mode_t mask = umask(022);

    FuzzPeer peer(nullptr, 0, 100);
    sd_rights rights;
    script s{};
    s.peer = &peer;
    s.ctx = fuzz_confined_session(&peer, allowed(), &rights);
    {
        blob_buf_t body{};
        if (!fuzz_ioctl_body(&body, 20, KXSD_IOCTL_PACK, 0, "none", 5, 0)) abort();
        fuzz_session_request(s.ctx, &body, 20);
        blob_buf_free(&body);
        peer.drain();
    }

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (int step = 0; step < kMaxSteps && at <= input.size(); ++step) {
        const size_t end = std::min(input.find('\0', at), input.size());
        const std::string record = input.substr(at, end - at);
        at = end + 1;
        const size_t nl = record.find('\n');
        if (nl == std::string::npos) continue;
        const size_t idx = find_kind(record.substr(0, nl));
        if (idx < kKindCount) run_step(&s, idx, record.substr(0, nl), record.substr(nl + 1));
    }

    fuzz_session_close(s.ctx);
    rule_set_free(rights.rules);
    umask(mask);
    check_tree();
    if (!fuzz_threads_back_to(threads)) fail("a thread of the input is left", "");
    check_tree();  // what a job's thread did last
    return 0;
}

// After the seeds: every kind of step did its work, and each guarded one
// was refused too.
extern "C" int fuzz_replay_done() {
    const char* names[2 * kKindCount];
    unsigned counts[2 * kKindCount];
    std::string refused[kKindCount];
    size_t n = 0;
    for (size_t i = 0; i < kKindCount; ++i) {
        if (!(kKinds[i].flags & F_REFUSED)) {
            names[n] = kKinds[i].head;
            counts[n++] = g_done[i];
        }
        if (!(kKinds[i].flags & F_GUARD)) continue;
        refused[i] = std::string(kKinds[i].head) + " refused";
        names[n] = refused[i].c_str();
        counts[n++] = g_refused[i];
    }
    return fuzz_report_unreached("create_fuzz", counts, names, n);
}
