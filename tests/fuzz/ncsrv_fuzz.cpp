// Remote shell sessions: the "ioctl" request 10201 of a logged-in session
// and the client frames that follow it on the connection (input for the
// shell, window sizes, a last command, heartbeats, the legacy raw bytes).
// input = a flag byte, the request's text (user, a text not read, shell,
// working directory, pseudo-terminal, command; TAB-separated) up to the
// first "\n", then the frames. Flag bits: 1 the user has no shell right, 2
// the shell cannot be started; the rest is the exit status of the shell.
// Inputs whose frames claim a payload above 1 MiB within the limit are
// skipped (the session sizes its buffer for the claim first).
//
// No shell runs: the session's spawn is replaced by a stub that takes a
// copy of the shell's input (a pipe, or the terminal's slave side in raw
// mode, read by a thread of the target) and forks a child that leaves at
// once with the chosen status (127 when the session found no program to
// run). Properties after each input:
// - the session wrote whole frames only: one start message ("OK", or
//   "Shell execution is denied." without any start, or the spawn failure
//   of its mode), at most one exit message (pipes only) whose text is the
//   child's status in hexadecimal, no input for the shell without a start;
// - the shell's input is what the frames carry (a model of the protocol
//   written from its description): exactly on pipes; a prefix of it on a
//   terminal, whose hang-up at the close may drop what it still held;
// - the child is reaped and the session leaves no descriptor open.
//
// The replay of the seeds (fuzz_replay_done) also checks that both modes
// started, that each frame type reached the shell, and that the denial
// and the spawn failure were seen.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_ioctl.h"
#include "libnc/nc_srv.h"
#include "libpal/os/posix/os_popen.h"
#include "support/thread_probe.h"

namespace {

constexpr const char* kDenied = "Shell execution is denied.";
constexpr const char* kFailed[2] = {"sh_spawn_session failed", "pty_spawn_session failed"};
constexpr size_t kMaxInput = 1 << 16;

// What the stub saw of the one session of an input.
struct spawn_t {
    int calls = 0;
    bool fail = false;  // the input asks for a failed start
    int status = 0;     // the child's exit status the input asks for
    bool pty = false;
    pid_t pid = -1;
    int child_status = 0;  // what the child left with
    int record_fd = -1;
    std::string recorded;  // the shell's input
    std::thread reader;
};
spawn_t g_spawn;

// Reached by the seeds.
struct reach_t {
    unsigned started[2], denied, failed, exits, raw, frames[4];  // frames: 16, 17, 18, 19
} g_reach{};

void fail(const char* what) {
    fprintf(stderr, "ncsrv_fuzz: %s\n", what);
    abort();
}

// A child in a session of its own that leaves at once with status (its
// pid names its process group, as a shell's does).
__attribute__((noinline)) pid_t leaving_child(int status) {
    const pid_t pid = vfork();
    if (pid == 0) {
        setsid();
        _exit(status);
    }
    return pid;
}

pid_t stub_spawn(const os_exec_try_t*, int ntries, char* const*, const int fds[3], int fail_status,
                 const os_exec_opt_t* opt) {
    spawn_t& s = g_spawn;
    s.calls++;
    s.pty = opt && opt->ctty;
    if (s.fail) {
        errno = EAGAIN;
        return -1;
    }
    s.record_fd = fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
    if (s.record_fd < 0) fail("no copy of the shell's input");
    if (s.pty) {
        termios t{};
        if (tcgetattr(s.record_fd, &t) != 0) fail("the shell's input is no terminal");
        cfmakeraw(&t);
        tcsetattr(s.record_fd, TCSANOW, &t);
    } else {
        fcntl(s.record_fd, F_SETPIPE_SZ, 1 << 20);  // room for every input: the writes never wait
    }
    s.reader = std::thread([fd = s.record_fd, out = &s.recorded] {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;  // a terminal whose master closed
            out->append(buf, static_cast<size_t>(n));
        }
    });
    s.child_status = ntries > 0 ? s.status : fail_status;
    s.pid = leaving_child(s.child_status);
    return s.pid;
}

void setup() {
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        libnc_set_spawn(stub_spawn);
        fuzz_server_conf();
        return true;
    }();
    (void)done;
}

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The shell's input that the frames carry: type 16 its payload, 18 its
// payload and "\nexit\n", 17 and 19 nothing; a cut frame or a payload above
// the limit ends the session; any other byte starts the raw mode, which
// takes every byte to the end (the peer never pauses). A terminal gets
// "\nexit\n" at the end.
std::string shell_input(const std::string& f, bool pty, bool count) {
    std::string out;
    size_t pos = 0;
    const auto has = [&](size_t n) { return f.size() - pos >= n; };
    while (pos < f.size()) {
        const uint8_t t = static_cast<uint8_t>(f[pos++]);
        if (t == NC_TYPE_STDIN || t == NC_TYPE_EXEC_CLOSE) {
            if (!has(4)) break;
            const uint32_t len = le32(f, pos);
            pos += 4;
            if (len == 0) continue;
            if (len > NC_IN_BUF_MAX - (t == NC_TYPE_EXEC_CLOSE ? 65 : 0) || !has(len)) break;
            out.append(f, pos, len);
            pos += len;
            if (t == NC_TYPE_EXEC_CLOSE) out += "\nexit\n";
            if (count) g_reach.frames[t == NC_TYPE_STDIN ? 0 : 2]++;
        } else if (t == NC_TYPE_RESIZE) {
            if (!has(12)) break;
            pos += 12;
            if (count) g_reach.frames[1]++;
        } else if (t == NC_TYPE_HEARTBEAT) {
            if (count) g_reach.frames[3]++;
        } else {
            out.append(f, pos - 1, std::string::npos);
            pos = f.size();
            if (count) g_reach.raw++;
        }
    }
    if (pty) out += "\nexit\n";
    return out;
}

// Whether a frame claims a payload above kMaxClaim that the session would
// take (up to NC_IN_BUF_MAX): it sizes its buffer for the claim before the
// bytes come, which costs a run more than it finds. Such inputs are skipped.
constexpr uint32_t kMaxClaim = 1 << 20;
bool big_claim(const std::string& f) {
    for (size_t pos = 0; pos < f.size();) {
        const uint8_t t = static_cast<uint8_t>(f[pos++]);
        if (t == NC_TYPE_STDIN || t == NC_TYPE_EXEC_CLOSE) {
            if (f.size() - pos < 4) return false;
            const uint32_t len = le32(f, pos);
            if (len > kMaxClaim && len <= NC_IN_BUF_MAX) return true;
            pos += 4 + std::min<size_t>(len, f.size() - pos - 4);
        } else if (t == NC_TYPE_RESIZE) {
            pos += 12;
        } else if (t != NC_TYPE_HEARTBEAT) {
            return false;  // the raw mode takes the rest
        }
    }
    return false;
}

struct frame_t {
    int type;
    std::string body;
};

// The session's messages, which must be whole frames.
std::vector<frame_t> frames_of(const std::string& out) {
    std::vector<frame_t> frames;
    for (size_t pos = 0; pos < out.size();) {
        if (out.size() - pos < 5) fail("a cut frame head");
        const uint32_t len = le32(out, pos + 1);
        if (out.size() - pos - 5 < len) fail("a cut frame");
        frames.push_back({static_cast<uint8_t>(out[pos]), out.substr(pos + 5, len)});
        pos += 5 + len;
    }
    return frames;
}

std::string text_frame(const char* text) { return std::string(text, strlen(text) + 1); }

int open_fds() { return dir_entry_count("/proc/self/fd"); }

void check(const std::string& frames, const std::string& out, bool denied) {
    spawn_t& s = g_spawn;
    const std::vector<frame_t> got = frames_of(out);
    if (denied) {
        if (s.calls != 0) fail("a shell started for a user without the right");
        if (got.size() != 1 || got[0].type != NC_TYPE_STATUS || got[0].body != text_frame(kDenied))
            fail("the denial is not the one start message");
        g_reach.denied++;
        return;
    }
    if (s.calls != 1) fail("not one start of the shell");
    if (s.fail) {
        if (got.size() != 1 || got[0].type != NC_TYPE_STATUS || got[0].body != text_frame(kFailed[s.pty]))
            fail("a failed start is not the one start message");
        g_reach.failed++;
        return;
    }
    int starts = 0, exits = 0;
    for (const frame_t& f : got) {
        switch (f.type) {
        case NC_TYPE_STATUS:
            if (f.body != text_frame("OK")) fail("a start message other than OK");
            starts++;
            break;
        case NC_TYPE_EXIT: {
            char hex[16];
            snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(s.child_status));
            if (s.pty || f.body != text_frame(hex)) fail("a wrong exit message");
            exits++;
            break;
        }
        case NC_TYPE_STDOUT:
            break;
        case NC_TYPE_STDERR:
            if (s.pty) fail("standard error of a terminal");
            break;
        default:
            fail("a message of an unknown type");
        }
    }
    if (starts != 1 || exits > 1) fail("not one start message, or several exit messages");
    g_reach.started[s.pty]++;
    g_reach.exits += static_cast<unsigned>(exits);
    const std::string want = shell_input(frames, s.pty, true);
    if (s.pty ? want.compare(0, s.recorded.size(), s.recorded) != 0 : want != s.recorded)
        fail("the shell's input is not what the frames carry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > kMaxInput) return 0;
    setup();
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nl = input.find('\n');
    if (nl == std::string::npos) return 0;
    const std::string text = input.substr(0, nl);
    const std::string frames = input.substr(nl + 1);
    if (big_claim(frames)) return 0;
    const bool denied = data[0] & 1;
    spawn_t& s = g_spawn;
    s.calls = 0;
    s.fail = data[0] & 2;
    s.status = data[0] >> 2;
    s.pid = -1;
    s.recorded.clear();
    const int fds_before = open_fds();
    std::string out;
    {
        FuzzPeer peer(reinterpret_cast<const uint8_t*>(frames.data()), frames.size(), 1000);
        sd_ctx* ctx = fuzz_session_open(&peer, "127.0.0.1");
        sd_rights rights{};
        rights.shell_enable = denied ? 0 : 1;
        ctx->rights = &rights;
        ctx_login(ctx, "admin", nullptr, 0);
        blob_buf_t body{};
        if (blob_buf_init(&body, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u64(&body, "fd", 0) != 0 ||
            blobmsg_add_u32(&body, "cmd", KXSD_IOCTL_SHELL) != 0 ||
            blobmsg_add_u32(&body, "len", static_cast<uint32_t>(text.size())) != 0 ||
            blobmsg_add_field(&body, BLOBMSG_TYPE_BINARY, "data", text.c_str(), text.size() + 1) != 0)
            abort();
        fuzz_session_request(ctx, &body, 20);
        blob_buf_free(&body);
        if (!ctx->shell_mode) fail("the request did not hand the connection over");
        fuzz_session_close(ctx);
        out = peer.written();
    }
    if (s.reader.joinable()) s.reader.join();
    if (s.record_fd >= 0) close(s.record_fd);
    s.record_fd = -1;
    if (s.pid > 0 && (waitpid(s.pid, nullptr, WNOHANG) != -1 || errno != ECHILD)) fail("the child was not reaped");
    if (open_fds() != fds_before) fail("the session left a descriptor open");
    check(frames, out, denied);
    return 0;
}

// After the seeds: both modes started and relayed every kind of frame, and
// the denial and the failed start were seen (the exit message races the
// session's end, so it is counted, not required).
extern "C" int fuzz_replay_done() {
    const reach_t& r = g_reach;
    fprintf(stderr,
            "ncsrv_fuzz: started pipes %u pty %u, denied %u, failed %u, exits %u, frames 16:%u 17:%u 18:%u 19:%u "
            "raw:%u\n",
            r.started[0], r.started[1], r.denied, r.failed, r.exits, r.frames[0], r.frames[1], r.frames[2],
            r.frames[3], r.raw);
    const bool all = r.started[0] && r.started[1] && r.denied && r.failed && r.raw && r.frames[0] &&
                     r.frames[1] && r.frames[2] && r.frames[3];
    return all ? 0 : 1;
}
