// Paths of a confined session: input = one or more requests, each an
// operation byte, the open-flag word (4 bytes, little-endian; every NAME_*
// form), then its text up to a newline or the end. In the text "@d" stands
// for the allowed tree and "@o" for a sentinel tree outside it. The allowed
// tree holds links out of it (to the sentinel, to "..", a dangling one, one
// to a sentinel file, a relative one), a link inside and a name with
// backslashes.
//
// The requests go in order through the handlers of one logged-in session
// whose user may write only below the allowed tree: open, open2, wopen,
// stat, lstat2, remove, and the link-making ioctl sub-commands (symlink,
// rename, hard link; their text is the argument text). After each request
// every descriptor the session holds open lies inside the allowed tree;
// after the input the sentinel tree is as it was (entries, modes, owners,
// times, contents) and every link the session made or moved leads inside
// the rules from where it now is (the fixture's own links are the host's).
//
// The replay of the seeds (fuzz_replay_done) also checks that every handler
// was reached and did its work at least once, so that the seeds cannot
// silently stop exercising them.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_server.h"
#include "libkxsd/sd_vfile.h"
#include "libpack/blobmsg.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_posix.h"

namespace {

const std::string& top() {
    static const std::string dir = [] {
        const std::string t = fuzz_make_scratch("kx_paths_fuzz");
        char real[PATH_MAX];
        if (!realpath(t.c_str(), real)) abort();
        return std::string(real);
    }();
    return dir;
}
std::string allowed() { return top() + "/in"; }
std::string outside() { return top() + "/out"; }

// What the rules allow: the directory rule "<top>/in/" matches by prefix.
bool inside(const std::string& real) { return real.compare(0, allowed().size(), allowed()) == 0; }

void put(const std::string& path, const char* data, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, data, strlen(data)) != static_cast<ssize_t>(strlen(data))) abort();
    close(fd);
}

// What a change to the sentinel tree would show.
std::map<std::string, std::string> sentinel() { return fuzz_tree_snapshot(outside()); }

void setup() {
    static const bool done = [] {
        fuzz_cap_file_size(1 << 20);
        return true;
    }();
    (void)done;
}

// The links of the fixture (device, inode): the host's, wherever a request
// moved them, as long as no request gave them a second name.
using inode_t = std::pair<dev_t, ino_t>;
std::set<inode_t> g_fixture_links;

void fixture_link(const std::string& target, const std::string& path) {
    struct stat st;
    if (symlink(target.c_str(), path.c_str()) != 0 || lstat(path.c_str(), &st) != 0) abort();
    g_fixture_links.insert({st.st_dev, st.st_ino});
}

// The two trees anew (and nothing else the last input made beside them).
void fresh_trees() {
    fuzz_remove_tree(top());
    g_fixture_links.clear();
    if (mkdir(top().c_str(), 0700) != 0 || mkdir(allowed().c_str(), 0755) != 0 || mkdir(outside().c_str(), 0755) != 0 ||
        mkdir((allowed() + "/sub").c_str(), 0755) != 0 || mkdir((outside() + "/sub").c_str(), 0755) != 0)
        abort();
    put(allowed() + "/f", "inside\n", 0644);
    put(allowed() + "/back\\slash", "backslash\n", 0644);
    put(outside() + "/secret", "outside the rules\n", 0600);
    put(outside() + "/sub/f", "outside too\n", 0600);
    fixture_link(outside(), allowed() + "/out");
    fixture_link("..", allowed() + "/up");
    fixture_link(outside() + "/new", allowed() + "/dangling");
    fixture_link(outside() + "/secret", allowed() + "/secret");
    fixture_link("../out/secret", allowed() + "/rel_out");
    fixture_link("f", allowed() + "/to_f");
}

bool is_fixture_link(const struct stat& st) {
    return st.st_nlink == 1 && g_fixture_links.count({st.st_dev, st.st_ino}) != 0;
}

// Where the link at path leads, the way the system resolves it, except that
// a link of the fixture met on the way is where the walk stops (the host's
// links lead where the host made them lead). "" for a loop.
std::string leads_to(const std::string& path) {
    std::string done = path.substr(0, path.rfind('/'));  // real: the walk never leaves the top by a link
    std::vector<std::string> todo;                        // components still to walk, last first
    auto target = [](const std::string& link) {
        char buf[PATH_MAX];
        const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    std::string first = target(path);
    if (!first.empty() && first[0] == '/') done.clear();
    fuzz_push_names(&todo, first);
    for (int hops = 0; !todo.empty();) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            done = done.substr(0, done.rfind('/'));
            continue;
        }
        const std::string next = done + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || is_fixture_link(st)) {
            done = next;  // missing, a plain entry, or the host's link
            continue;
        }
        if (++hops > 40) return "";
        const std::string t = target(next);
        if (!t.empty() && t[0] == '/') done.clear();
        fuzz_push_names(&todo, t);
    }
    return done.empty() ? "/" : done;
}

// Every link below the top but outside the sentinel tree that is not one
// of the fixture's (a new name, or a second name of one) leads inside.
void check_links() {
    static std::vector<std::string>* links = nullptr;
    std::vector<std::string> found;
    links = &found;
    nftw(top().c_str(),
         [](const char* path, const struct stat* st, int type, struct FTW*) {
             if (type == FTW_SL && !is_fixture_link(*st)) links->push_back(path);
             return 0;
         },
         16, FTW_PHYS);
    const std::string out_prefix = outside() + "/";
    for (const std::string& link : found) {
        if (link.compare(0, out_prefix.size(), out_prefix) == 0) continue;  // the sentinel check sees those
        const std::string to = leads_to(link);
        if (!to.empty() && !inside(to)) {
            fprintf(stderr, "paths_fuzz: link %s leads to %s\n", link.c_str(), to.c_str());
            abort();
        }
    }
}

std::string expand(const std::string& text) { return fuzz_expand(text, {{'d', allowed()}, {'o', outside()}}); }

enum : uint8_t { OP_OPEN, OP_OPEN2, OP_WOPEN, OP_STAT, OP_LSTAT, OP_REMOVE, OP_SYMLINK, OP_RENAME, OP_LINK, OP_COUNT };

struct op_row {
    const char* name;
    int code;      // the request code
    uint32_t cmd;  // the ioctl sub-command (code 20)
    bool opens;    // success: a handle more
};

constexpr op_row kOps[OP_COUNT] = {
    {"open", 10, 0, true},
    {"open2", 25, 0, true},
    {"wopen", 24, 0, true},
    {"stat", 6, 0, false},
    {"lstat2", 28, 0, false},
    {"remove", 20, KXSD_IOCTL_REMOVE, false},
    {"symlink", 20, KXSD_IOCTL_SYMLINK, false},
    {"rename", 20, KXSD_IOCTL_RENAME, false},
    {"link", 20, KXSD_IOCTL_LINK, false},
};

// Per operation: requests whose handler answered, and those that succeeded.
unsigned g_reached[OP_COUNT];
unsigned g_done[OP_COUNT];

// The request body of the operation; the path as a string field (cut at
// its first NUL, as a client's string is).
bool build_body(blob_buf_t* b, uint8_t op, uint32_t flags, const std::string& path) {
    if (blob_buf_init(b, BLOBMSG_TYPE_TABLE) != 0) return false;
    const char* p = path.c_str();
    switch (op) {
    case OP_OPEN:
        return blobmsg_add_string(b, "path", p) == 0 && blobmsg_add_u64(b, "mode", flags) == 0;
    case OP_OPEN2:
        return blobmsg_add_string(b, "path", p) == 0 && blobmsg_add_u32(b, "flag", flags & 0xfff) == 0 &&
               blobmsg_add_u32(b, "mode", 0644) == 0;
    case OP_WOPEN:
        return blobmsg_add_string(b, "path", p) == 0 && blobmsg_add_u32(b, "desire_access", flags & 0xd00f0000) == 0 &&
               blobmsg_add_u32(b, "share_mode", 0) == 0 && blobmsg_add_string(b, "sec_attrib", "") == 0 &&
               blobmsg_add_u32(b, "creat_disp", (flags & 0x7) % 6) == 0 &&
               blobmsg_add_u32(b, "flag_attrib", flags & 0x4000000) == 0 && blobmsg_add_u64(b, "temp_handle", 0) == 0;
    case OP_STAT:
    case OP_LSTAT:
        return blobmsg_add_string(b, "path", p) == 0;
    default:
        return blobmsg_add_u64(b, "fd", 0) == 0 && blobmsg_add_u32(b, "cmd", kOps[op].cmd) == 0 &&
               blobmsg_add_u32(b, "len", 0) == 0 &&
               blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", p, strlen(p) + 1) == 0;
    }
}

// Every file the session holds open lies inside the allowed tree (or is
// its root).
void check_open_files(sd_ctx* ctx) {
    for (uint32_t i = 0; i < ctx->files.count; ++i) {
        os_file_t* f = vf_get_os_handle(static_cast<vf_t*>(ctx->files.items[i]));
        const int fd = f && f->ops == &g_os_local_file_ops ? os_file_fd(f) : -1;
        char real[PL_PATH_MAX];
        if (fd < 0 || sd_fd_real(fd, real, sizeof real) != 0) continue;
        if (!inside(real)) {
            fprintf(stderr, "paths_fuzz: a handle on %s\n", real);
            abort();
        }
    }
}

// One request through its handler.
void run_request(sd_ctx* ctx, uint8_t op, uint32_t flags, const std::string& path) {
    blob_buf_t body{};
    // Devices are another layer's paths; the ARGS form names the log file.
    const uint32_t files = ctx->files.count;
    int r = -1;
    if (build_body(&body, op, flags & ~(BDEV | ARGS), path) && fuzz_session_request(ctx, &body, kOps[op].code, &r)) {
        if (r == 0) ++g_reached[op];
        if (r == 0 && (kOps[op].opens ? ctx->files.count > files : ctx->err.eno == 0)) ++g_done[op];
        check_open_files(ctx);
    }
    blob_buf_free(&body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 5 || size > 4096) return 0;
    setup();
    fresh_trees();
    const std::map<std::string, std::string> before = sentinel();

    FuzzPeer peer(nullptr, 0, 100);
    sd_ctx* ctx = fuzz_session_open(&peer, "127.0.0.1");
    sd_rights rights{};
    rights.rules = rule_set_new((allowed() + "/").c_str(), "");
    rights.write_enable = 1;
    ctx->rights = &rights;
    ctx_login(ctx, "admin", nullptr, 0);
    for (size_t at = 0, count = 0; at + 5 <= size && count < 8; ++count) {
        const uint8_t op = data[at] % OP_COUNT;
        const uint32_t flags = static_cast<uint32_t>(data[at + 1]) | static_cast<uint32_t>(data[at + 2]) << 8 |
                               static_cast<uint32_t>(data[at + 3]) << 16 | static_cast<uint32_t>(data[at + 4]) << 24;
        const auto* text = reinterpret_cast<const char*>(data) + at + 5;
        const auto* nl = static_cast<const char*>(memchr(text, '\n', size - at - 5));
        const size_t len = nl ? static_cast<size_t>(nl - text) : size - at - 5;
        run_request(ctx, op, flags, expand(std::string(text, len)));
        at += 5 + len + 1;
    }
    fuzz_session_close(ctx);
    rule_set_free(rights.rules);
    if (sentinel() != before) {
        fprintf(stderr, "paths_fuzz: the sentinel tree changed\n");
        abort();
    }
    check_links();
    return 0;
}

// After the seeds: every handler answered and did its work at least once.
extern "C" int fuzz_replay_done() {
    int missing = 0;
    for (int op = 0; op < OP_COUNT; ++op) {
        if (g_reached[op] && g_done[op]) continue;
        fprintf(stderr, "paths_fuzz: %s answered %u and succeeded %u times\n", kOps[op].name, g_reached[op], g_done[op]);
        missing = 1;
    }
    return missing;
}
