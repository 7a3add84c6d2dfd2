// Reply frames and bodies as a server sends them, read by the client's
// exchange and handed to the reply parsers of the requests. Input: an
// option byte (bit 0: the lz4 codec, else "none"; bit 1: a server before
// 1.5.3, so the short status and listing forms and seek-then-read; bit 2:
// a Windows server before 1.8.16, so per-file time-outs first), eight
// request selectors, then the bytes the server sends. The requests go to a
// connection whose peer has sent those bytes; each reads what it finds.
// Reads never give more than was asked: pread counts at most its length,
// preadz at most its buffer's size in both the logical and the packed
// length, and neither writes past the length it was given (a guard area
// after it must stay as it was). The replay of the seeds
// (fuzz_replay_done) checks that reads of both kinds returned data.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_cli_comm.h"
#include "libkxsd/sd_client.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_stat.h"

namespace {

constexpr size_t kSelectors = 8;
constexpr int kBlock = 4096;
constexpr size_t kGuard = 64;

enum Reach { PREAD_DATA, PREAD_SHORT, PREADZ_PACKED, PREADZ_PLAIN, REACH_COUNT };
const char* const kReachNames[] = {"pread with data", "pread cut short", "preadz kept packed", "preadz unpacked"};
unsigned g_reach[REACH_COUNT];

[[noreturn]] void fail(const char* what, long long got, long long limit) {
    fprintf(stderr, "cli_reply_fuzz: %s: %lld, at most %lld\n", what, got, limit);
    abort();
}

// A buffer of len bytes followed by a guard area, on the heap so that the
// sanitizer sees a write past both.
struct Guarded {
    explicit Guarded(size_t len) : len(len), bytes(new uint8_t[len + kGuard]) { memset(bytes.get(), 0xA5, len + kGuard); }
    bool guard_intact() const {
        for (size_t i = len; i < len + kGuard; ++i)
            if (bytes[i] != 0xA5) return false;
        return true;
    }
    size_t len;
    std::unique_ptr<uint8_t[]> bytes;
};

void checked_pread(kxsd_cli_handle* f, size_t len, uint64_t offset) {
    Guarded g(len);
    const int64_t n = kxsd_cli_pread(f, g.bytes.get(), len, offset);
    if (n < -1 || n > static_cast<int64_t>(len)) fail("pread gave more bytes than asked", n, static_cast<long long>(len));
    if (!g.guard_intact()) fail("pread wrote past its length", static_cast<long long>(len) + kGuard, len);
    if (n > 0) ++g_reach[n < static_cast<int64_t>(len) ? PREAD_SHORT : PREAD_DATA];
}

void checked_preadz(kxsd_cli_handle* f, uint32_t len, uint64_t offset) {
    Guarded g(len);
    uint32_t plen = UINT32_MAX;
    const int64_t n = kxsd_cli_preadz(f, g.bytes.get(), len, &plen, offset);
    if (n < -1 || n > static_cast<int64_t>(len)) fail("preadz gave more bytes than asked", n, len);
    if (n >= 0 && plen > len) fail("preadz gave a packed length beyond its buffer", plen, len);
    if (!g.guard_intact()) fail("preadz wrote past its buffer", static_cast<long long>(len) + kGuard, len);
    if (n > 0) ++g_reach[plen ? PREADZ_PACKED : PREADZ_PLAIN];
}

// A connection record as a connect leaves it, over a copy of the peer's
// socket (the record owns the copy).
kxsd_cli_ctx* make_ctx(FuzzPeer* peer, uint8_t options, pl_err_t* err) {
    auto* c = static_cast<kxsd_cli_ctx*>(os_malloc0(sizeof(kxsd_cli_ctx)));
    if (!c) abort();
    c->kind = KXSD_CLI_KIND_CTX;
    c->errp = err;
    c->net.type = NET_TCP_TYPE;
    c->net.sock = fcntl(static_cast<int>(peer->nc()->sock) - 1, F_DUPFD_CLOEXEC, 0) + 1;
    c->net.read_timeout = 1000;
    c->read_timeout = 15000;
    c->write_timeout = 8000;
    c->host = os_strdup("fuzz");
    c->user = os_strdup("u");
    c->passwd = os_strdup("p");
    c->bs = kBlock;
    strcpy(c->pack.name, (options & 1) ? "lz4" : "none");
    strcpy(c->srv_ver, (options & 2) ? "1.5.2" : ((options & 4) ? "1.8.15" : "1.8.16.2"));
    c->has_stat2 = !(options & 2);
    c->has_pread = !(options & 2);
    c->has_args = c->has_opendir2 = !(options & 2);
    c->has_gconf = !(options & 6);
    c->is_windows = (options & 4) != 0;
    if (zcomp_open_ex(&c->pack) != 0 || ptr_vector_init(&c->files, 0) != 0 || ptr_vector_init(&c->dirs, 0) != 0)
        abort();
    return c;
}

// A file and a listing of the connection, made without requests.
kxsd_cli_handle* make_file(kxsd_cli_ctx* c) {
    auto* f = static_cast<kxsd_cli_handle*>(os_malloc0(sizeof(kxsd_cli_handle)));
    f->kind = KXSD_CLI_KIND_FILE;
    f->ctx = c;
    f->path = os_strdup("/f");
    f->fd = 7;
    f->rto_pending = f->wto_pending = c->is_windows;
    ptr_vector_add(&c->files, f);
    return f;
}

kxsd_cli_dir* make_dir(kxsd_cli_ctx* c) {
    auto* d = static_cast<kxsd_cli_dir*>(os_malloc0(sizeof(kxsd_cli_dir)));
    d->kind = KXSD_CLI_KIND_DIR;
    d->ctx = c;
    d->fd = 9;
    d->ridx = -1;
    ptr_vector_add(&c->dirs, d);
    return d;
}

// Reads every byte of a text within its buffer, as a caller would.
void touch(const char* text, size_t size) {
    const size_t n = strnlen(text, size);
    if (n == size) abort();  // every text output is terminated
    volatile char sink = 0;
    for (size_t i = 0; i < n; ++i) sink = static_cast<char>(sink ^ text[i]);
}

void run(kxsd_cli_ctx* c, kxsd_cli_handle* f, kxsd_cli_dir* d, uint8_t op) {
    static uint8_t buf[2 * kBlock * 3];
    char text[300];
    switch (op % 20) {
    case 0:
        cli_info(c, text, sizeof text);
        touch(text, sizeof text);
        break;
    case 1: kxsd_cli_login(c, "u", "p"); break;
    case 2:
        if (cli_ioctl2_text(c, 0, 102, "0", text, 1 + op % 64) == 0) touch(text, 1 + op % 64);
        break;
    case 3: {
        int n = 0;
        if (kxsd_cli_ioctl2(c, 10114, "x", -1, buf, 64, &n) == 0 && (n < 0 || n > 64)) abort();
        break;
    }
    case 4: checked_pread(f, (op & 0x40) ? 100 : kBlock * 2 + 5, op & 0x20 ? UINT64_MAX : 100); break;
    case 5: kxsd_cli_pwrite(f, buf, kBlock + 9, 0); break;
    case 6: checked_preadz(f, (op & 0x40) ? 100 : kBlock, 0); break;
    case 7: kxsd_cli_lseek(f, 10, 0); break;
    case 8: {
        pl_stat_t st;
        kxsd_cli_fstat(f, &st);
        break;
    }
    case 9: {
        os_file_info_t info;
        if (kxsd_cli_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info) == 0) touch(info.model, sizeof info.model);
        break;
    }
    case 10:
        for (int i = 0; i < 4; ++i) {
            const os_dirent_t* e = kxsd_cli_readdir(d);
            if (!e) break;
            touch(e->name, sizeof e->name);
            touch(e->link, sizeof e->link);
        }
        break;
    case 11:
        if (kxsd_cli_handle* g = kxsd_cli_open(c, "/g", RO)) kxsd_cli_close(g);
        break;
    case 12:
        if (kxsd_cli_dir* g = kxsd_cli_opendir2(c, "/d", "*", 0)) kxsd_cli_closedir(g);
        break;
    case 13:
        if (kxsd_cli_hash_cal(f, 0, 100, text, 1 + op % 64) == 0) touch(text, 1 + op % 64);
        break;
    case 14: kxsd_cli_pwritex(f, 1, 100, 0); break;
    case 15: {
        uint64_t bits = 0;
        kxsd_cli_hash_max(f, &bits);
        break;
    }
    case 16: kxsd_cli_cpread_buf(f, "12345678", 8, buf, 32); break;
    case 17: kxsd_cli_ftruncate(f, 5); break;
    case 18: kxsd_cli_ioctl(c, 10003, const_cast<char*>("x"), -1); break;
    case 19: kxsd_cli_enable_resume(c); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 + kSelectors || size - 1 - kSelectors > FuzzPeer::max_input) return 0;
    FuzzPeer peer(data + 1 + kSelectors, size - 1 - kSelectors, 1000);
    pl_err_t err{};
    kxsd_cli_ctx* c = make_ctx(&peer, data[0], &err);
    kxsd_cli_handle* f = make_file(c);
    kxsd_cli_dir* d = make_dir(c);
    for (size_t i = 0; i < kSelectors; ++i) run(c, f, d, data[1 + i]);
    kxsd_cli_exit_local(c);
    return 0;
}

// After the seeds: reads of both kinds returned data.
extern "C" int fuzz_replay_done() { return fuzz_report_unreached("cli_reply_fuzz", g_reach, kReachNames, REACH_COUNT); }
