// Paths of a confined session: input = an operation byte, the open-flag word
// (4 bytes, little-endian; every NAME_* form), then the path text, in which
// "@d" stands for the allowed tree and "@o" for a sentinel tree outside it.
// The allowed tree holds links out of it (to the sentinel, to "..", a
// dangling one, one to a sentinel file) and a name with backslashes.
//
// The path goes through the handler of a logged-in session whose user may
// write only below the allowed tree: open, open2, wopen, stat, lstat2 or
// remove. After each open that succeeds the descriptor's real path must
// lie inside the allowed tree; after every input the sentinel tree must be
// as it was (entries, modes, owners, times, contents).
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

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

void clear(const std::string& dir) { fuzz_remove_tree(dir); }

void put(const std::string& path, const char* data, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, data, strlen(data)) != static_cast<ssize_t>(strlen(data))) abort();
    close(fd);
}

// What a change to the sentinel tree would show.
std::map<std::string, std::string> sentinel() {
    std::map<std::string, std::string> seen;
    static std::map<std::string, std::string>* out = nullptr;
    out = &seen;
    nftw(outside().c_str(),
         [](const char* path, const struct stat* st, int, struct FTW*) {
             char rec[256];
             snprintf(rec, sizeof rec, "%o %u %u %lld %lld", st->st_mode, st->st_uid, st->st_gid,
                      static_cast<long long>(st->st_mtim.tv_sec), static_cast<long long>(st->st_size));
             std::string data = rec;
             if (S_ISREG(st->st_mode)) {
                 char buf[256] = "";
                 const int fd = open(path, O_RDONLY | O_CLOEXEC);
                 const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
                 if (fd >= 0) close(fd);
                 data.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
             }
             (*out)[path] = data;
             return 0;
         },
         16, FTW_PHYS);
    return seen;
}

void setup() {
    static const bool done = [] {
        signal(SIGXFSZ, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        const rlimit cap = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &cap);
        atexit([] { clear(top()); });
        return true;
    }();
    (void)done;
}

// The two trees anew.
void fresh_trees() {
    clear(allowed());
    clear(outside());
    if (mkdir(allowed().c_str(), 0755) != 0 || mkdir(outside().c_str(), 0755) != 0 ||
        mkdir((allowed() + "/sub").c_str(), 0755) != 0 || mkdir((outside() + "/sub").c_str(), 0755) != 0)
        abort();
    put(allowed() + "/f", "inside\n", 0644);
    put(allowed() + "/back\\slash", "backslash\n", 0644);
    put(outside() + "/secret", "outside the rules\n", 0600);
    put(outside() + "/sub/f", "outside too\n", 0600);
    if (symlink(outside().c_str(), (allowed() + "/out").c_str()) != 0 ||
        symlink("..", (allowed() + "/up").c_str()) != 0 ||
        symlink((outside() + "/new").c_str(), (allowed() + "/dangling").c_str()) != 0 ||
        symlink((outside() + "/secret").c_str(), (allowed() + "/secret").c_str()) != 0 ||
        symlink("f", (allowed() + "/to_f").c_str()) != 0)
        abort();
}

std::string expand(const std::string& text) { return fuzz_expand(text, {{'d', allowed()}, {'o', outside()}}); }

enum : uint8_t { OP_OPEN, OP_OPEN2, OP_WOPEN, OP_STAT, OP_LSTAT, OP_REMOVE, OP_COUNT };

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
        return blobmsg_add_u64(b, "fd", 0) == 0 && blobmsg_add_u32(b, "cmd", KXSD_IOCTL_REMOVE) == 0 &&
               blobmsg_add_u32(b, "len", 0) == 0 &&
               blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", p, strlen(p) + 1) == 0;
    }
}

int code_of(uint8_t op) {
    static constexpr int kCodes[OP_COUNT] = {10, 25, 24, 6, 28, 20};
    return kCodes[op];
}

// Every file the session holds open lies inside the allowed tree.
void check_open_files(sd_ctx* ctx) {
    const std::string root = allowed() + "/";
    for (uint32_t i = 0; i < ctx->files.count; ++i) {
        os_file_t* f = vf_get_os_handle(static_cast<vf_t*>(ctx->files.items[i]));
        const int fd = f && f->ops == &g_os_local_file_ops ? os_file_fd(f) : -1;
        char real[PL_PATH_MAX];
        if (fd < 0 || sd_fd_real(fd, real, sizeof real) != 0) continue;
        if (strncmp(real, root.c_str(), root.size()) != 0) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 5 || size > 4096) return 0;
    const uint8_t op = data[0] % OP_COUNT;
    const uint32_t flags = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                           static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
    const std::string path = expand(std::string(reinterpret_cast<const char*>(data) + 5, size - 5));
    setup();
    fresh_trees();
    const std::map<std::string, std::string> before = sentinel();

    FuzzPeer peer(nullptr, 0, 100);
    sd_ctx* ctx = fuzz_session_open(&peer, "127.0.0.1");
    sd_rights rights{};
    rights.rules = rule_set_new((allowed() + "/").c_str(), "");
    rights.write_enable = 1;
    ctx->rights = &rights;
    ctx_login(ctx, "admin");
    blob_buf_t body{};
    // Devices are another layer's paths; the ARGS form names the log file.
    if (build_body(&body, op, flags & ~(BDEV | ARGS), path)) {
        const auto* root = static_cast<const blob_attr_t*>(body.buf);
        const size_t len = blob_pad_len(root);
        if (len + 4 <= static_cast<size_t>(ctx->recv_buf_size)) {
            memcpy(ctx->recv_buf, root, len);
            ctx->recv_len = static_cast<int32_t>(len);
            ctx->cmd = srv_cmd_find(code_of(op));
            ctx->cmd->handler(ctx);
            ctx->cmd = nullptr;
            check_open_files(ctx);
        }
    }
    blob_buf_free(&body);
    fuzz_session_close(ctx);
    rule_set_free(rights.rules);
    if (sentinel() != before) abort();
    return 0;
}
