// The file RPC server in a small program of its own, started by the server
// tests and driven by their Python client. It serves until SIGTERM or
// SIGINT, then stops the server and exits 0 (a sanitizer's report at exit
// makes the status non-zero, which the tests check).
//
// Once listening it prints "kxp=<port> kxps=<port>\n" on standard output
// (0 for a listener not started); the log goes to standard error.
//
// Options (times in ms):
//   -f file   configuration file ("kxsd.ini" form), read first (a file
//             that does not load leaves the built-in defaults); the
//             options below override it
//   -o file   log file (besides standard error)
//   -p port   kxp port (1: one the system chooses; 0: no kxp listener)
//   -P port   kxps port (1: one the system chooses), with -c and -k
//   -c file   certificate     -k file   key
//   -a addrs  listener addresses (default 127.0.0.1)
//   -m n      max_clients     -r ms     read time-out
//   -i ms     idle time-out   -t ms     kept-session check period
//   -K ms     kept-session life   -L ms time to log in
//   -F ms     time to send the first request
//   -S        a stand-in shell-command hook: "fail" fails with -250 and
//             the text "failed", any other line answers "ran [<line>]"
//   -U uid    every peer is taken for a socket of the local account uid
//             (the tests of one account's lockout, whose client runs as
//             root, which is never locked out on this host)
//   -M kind:i a fault point in a RAID set's mark writer: the process kills
//             itself (SIGKILL) at the first "active" or "clean" mark, after
//             its first i members took it
//   -T i      a fault point in a RAID set's mark writer: a clean mark
//             written on a thread that serves a connection (a close, a
//             session's end) throws std::bad_alloc, as an allocation in it
//             would, before its i-th member takes it (logged "clean mark
//             refused")
//   -Q        a fault point in the qemu back end: an open that is about to
//             start its qemu-nbd child is held (logged "qemu open held")
//             until the server's stop has stopped the sessions, as a
//             thread the stop did not wait for; the program then lets it
//             go on and waits for it to be over (30 s at most) before it
//             exits
//   -N        no qemu-nbd: the qemu back end takes no name, as in a daemon
//             that finds neither tool/ beside it nor Debian's qemu-nbd (the
//             image libraries and the own readers serve such images)
//   -A n[:m]  a fault point in the allocator: every thread but the main
//             one has its allocations refused at random, one in n (logged
//             as a failed allocation is), until SIGUSR2 ("allocations
//             served again" in the log); in the threads that serve the
//             connections and accept them ("kxp_cli", "kxps_cli",
//             "listen": the names the threads registered), which run every
//             request, the logins and their login log lines, the opens and
//             closes of devices and RAID sets, a session's end and the
//             admission of new connections, and in the thread of SIGHUP
//             ("app_sig"), C++ allocations
//             (operator new: std::string, std::vector...) are refused too,
//             one in m (n when m is not given), by std::bad_alloc
//   -B n      a fault point in the process's allocator: every allocation
//             of every thread but the main one, by the server or by any
//             library it calls (malloc and its kin, and operator new), is
//             refused at random, one in n, until SIGUSR2 ("allocations
//             served again" in the log); a thread is refused from the
//             registration of its name on (the C library's and the
//             sanitizers' start of a thread before it are left alone)
//   -W        with -A or -B: allocations are served until the first SIGUSR2;
//             each SIGUSR2 then turns the refusals on ("allocations
//             refused again") and off ("allocations served again") in turn,
//             so that a test can count what the server holds before and
//             after a spell of refusals
//
// SIGHUP opens the log (-o) and the login log (login:login_file of the
// configuration) again, as the daemon does after a rotation, on a thread
// of its own named as the daemon's signal thread ("app_sig"), and logs
// "SIGHUP: the log files were opened again".
//
// SIGUSR1 prints "allocated=<bytes> figure=<bytes> kernel=<bytes>
// counted=<bytes>" on standard output: allocated, the bytes the
// allocator has handed out and not had back, by its own count (the
// sanitizer's under AddressSanitizer and ThreadSanitizer, else the C
// library's), and those the hashing jobs map for their rings: what the
// server holds, which no sanitizer's own memory enters as it does the
// resident size; then, after a fresh look at the kernel, the figures the
// daemon's memory limit judges (libpal/memory/mem_acct.h): the process's
// figure (mem_acct_figure), what the kernel counts of it (mem_acct_kernel)
// and what the malloc family and the charges count (mem_acct_total). Then,
// on the same line, " <user>=<held>:<bytes>:<n>" for every account of a
// user: what it holds by the daemon's count (its children's memory
// included), and the memory and number of its image children at the last
// look; then "\n".
#define LOG_TAG "test"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <random>

#include "libblock/bd_drivers.h"
#include "libblock/block.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_server.h"
#include "libnet/libnet.h"
#include "libssl/polarssl.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_child_mem.h"
#include "libpal/vfile/file_hash.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "liblog/liblog.h"
#include "libpal/os/posix/os_thread.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"
#include "libraid/raid_claim.h"
#include "libraid/raid_state.h"
#include "support/sanitizers.h"

#if defined(KX_TEST_TSAN)
// mktime (which libewf calls on an image's header dates) runs tzset under
// the C library's own time-zone lock, which the thread checker does not
// see: without TZ, each call frees and copies the C library's saved TZ
// text, which it then takes for a race between the sessions that open
// images at once.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
#endif

namespace {

constexpr const char* kOptions = "f:o:p:P:c:k:a:m:r:i:t:K:L:F:SU:M:T:QNA:B:W";

uint32_t g_peer_uid = 0;

int peer_of_uid(const os_ipaddr_t*, const os_ipaddr_t*, uint32_t* uid, pl_err_t*) {
    *uid = g_peer_uid;
    return 0;
}

int stub_shell(const char* line, char* out, size_t size) {
    if (strcmp(line, "fail") == 0) {
        snprintf(out, size, "failed");
        return -250;
    }
    snprintf(out, size, "ran [%s]", line);
    return 0;
}

// The fault point of -M.
bool g_kill_clean = false;
int g_kill_at = -1;

void kill_in_mark(bool clean, int i, int) {
    if (clean == g_kill_clean && i == g_kill_at) kill(getpid(), SIGKILL);
}

// The fault point of -T.
int g_throw_at = -1;

bool serving_thread();

void throw_in_mark(bool clean, int i, int) {
    if (!clean || i != g_throw_at || !serving_thread()) return;
    log_info("clean mark refused\n");
    throw std::bad_alloc();
}

// The fault point of -Q.
struct qemu_hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int held = 0;
    int over = 0;
};
qemu_hold g_hold;

void hold_qemu_open(int over) {
    std::unique_lock<std::mutex> g(g_hold.mu);
    if (over) {
        g_hold.over++;
        g_hold.cv.notify_all();
        return;
    }
    g_hold.held++;
    log_info("qemu open held\n");
    g_hold.cv.wait(g, [] { return g_hold.released; });
}

// Lets the held opens go on and waits for them to be over.
void release_qemu_opens() {
    std::unique_lock<std::mutex> g(g_hold.mu);
    g_hold.released = true;
    g_hold.cv.notify_all();
    g_hold.cv.wait_for(g, std::chrono::seconds(30), [] { return g_hold.over >= g_hold.held; });
}

// The fault point of -A.
std::atomic<bool> g_refusing{false};
bool g_refuse_later = false;  // -W: SIGUSR2 turns the refusals on and off
long g_refuse_every = 0;
long g_refuse_new_every = 0;
pthread_t g_main_thread;
std::atomic<unsigned> g_seeds{1};

// Each thread draws on its own, from its first allocation on.
bool draw_refusal(long every) {
    thread_local std::minstd_rand draw(g_seeds.fetch_add(1));
    return draw() % static_cast<unsigned long>(every) == 0;
}

bool refuse_allocation() {
    if (!g_refusing.load(std::memory_order_relaxed) || pthread_equal(pthread_self(), g_main_thread)) return false;
    return draw_refusal(g_refuse_every);
}

// Whether the calling thread serves connections or accepts them: told by
// the name it registered (os_thread_name_set, before its first C++
// allocation); threads that others start beneath it register none.
bool serving_thread() {
    thread_local int serving = -1;
    if (serving < 0) {
        char name[300] = "";
        os_thread_name_get(name, sizeof name);
        serving = strncmp(name, "kxp_cli_", 8) == 0 || strncmp(name, "kxps_cli_", 9) == 0 ||
                  strncmp(name, "listen_", 7) == 0 || strncmp(name, "app_sig_", 8) == 0;
    }
    return serving == 1;
}

// The fault point of -B, asked inside malloc (mem_acct_set_refuser):
// it allocates nothing.
std::atomic<bool> g_refusing_all{false};
long g_refuse_all_every = 0;

bool draw_any() {
    if (!g_refusing_all.load(std::memory_order_relaxed) || pthread_equal(pthread_self(), g_main_thread)) return false;
    return draw_refusal(g_refuse_all_every);
}

// A thread is refused once it has begun its own work: it has registered
// its name (os_thread_name_set, the first step of a thread os_thread_init
// starts; naming allocates nothing). Before that, what it allocates is the
// thread's start in the C library and a sanitizer's runtime, which takes a
// refusal there for its own fault and ends the process (and where
// ThreadSanitizer cannot run a function it checks yet).
KX_TEST_NO_TSAN bool refuse_any(size_t) { return os_thread_name_registered() && draw_any(); }

bool refuse_new() {
    return g_refusing.load(std::memory_order_relaxed) && serving_thread() && draw_refusal(g_refuse_new_every);
}

void* refusing_malloc(size_t size) {
    if (refuse_allocation()) {
        log_error("size=%zu malloc failed\n", size);
        return nullptr;
    }
    return std::malloc(size);
}

void* refusing_realloc(void* block, size_t size) {
    if (refuse_allocation()) {
        log_error("ptr=%p size=%zu realloc failed\n", block, size);
        return nullptr;
    }
    return std::realloc(block, size);
}

// operator new of the fault point: malloc beneath (the sanitizers keep
// watching every block), std::bad_alloc when refused.
void* new_block(size_t size, size_t align, bool nothrow) {
    void* p = nullptr;
    if (!refuse_new()) {
        if (size == 0) size = 1;
        if (align <= alignof(std::max_align_t)) {
            p = std::malloc(size);
        } else if (posix_memalign(&p, align, size) != 0) {
            p = nullptr;
        }
    }
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}

// An exception that nothing caught: the stack that threw it goes to the
// log (standard error) before the abort, for the tests to show.
[[noreturn]] void on_terminate() {
    static const char kHead[] = "terminate: an exception was not caught; the stack:\n";
    if (write(STDERR_FILENO, kHead, sizeof kHead - 1) < 0) {
        // the abort below says enough
    }
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    abort();
}

// SIGHUP's work, on a thread of its own.
int reopen_logs(void*) {
    log2_reopen(nullptr);
    const libpwd_ctx_t* pwd = g_sd_conf.pwd;
    if (pwd && pwd->hipchk && pwd->hipchk->login_log) log_text_file_reopen(pwd->hipchk->login_log);
    log_info("SIGHUP: the log files were opened again\n");
    return 0;
}

void set_arg(char** field, const char* text) {
    os_free(*field);
    *field = os_strdup(text);
}

}  // namespace

void* operator new(size_t size) { return new_block(size, 0, false); }
void* operator new[](size_t size) { return new_block(size, 0, false); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return new_block(size, 0, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return new_block(size, 0, true); }
void* operator new(size_t size, std::align_val_t a) { return new_block(size, static_cast<size_t>(a), false); }
void* operator new[](size_t size, std::align_val_t a) { return new_block(size, static_cast<size_t>(a), false); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_block(size, static_cast<size_t>(a), true);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_block(size, static_cast<size_t>(a), true);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR2);
    sigaddset(&stop, SIGUSR1);
    sigaddset(&stop, SIGHUP);
    g_main_thread = pthread_self();
    std::set_terminate(on_terminate);
    void* warm[1];
    backtrace(warm, 1);  // the first call loads what it needs: not while memory is short
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    libssl_init();
    libnet_init();
    bd_set_driver_list(g_bd_builtin_drivers, g_bd_builtin_driver_count);  // every back end, as the daemon
    libkxsd_init();
    sd_conf* conf = &g_sd_conf;
    bool no_qemu = false;
    for (int c; (c = getopt(argc, argv, kOptions)) != -1;)
        if (c == 'f') kxsd_load_conf(optarg);
    conf->kxp_server_port = 1;
    conf->kxps_server_port = 0;
    set_arg(&conf->kxp_server_addr, "127.0.0.1");
    set_arg(&conf->kxps_server_addr, "127.0.0.1");
    optind = 1;
    for (int c; (c = getopt(argc, argv, kOptions)) != -1;) {
        switch (c) {
        case 'f': break;
        case 'o': log2_set_file(nullptr, optarg); break;
        case 'p': conf->kxp_server_port = atoi(optarg); break;
        case 'P': conf->kxps_server_port = atoi(optarg); break;
        case 'c': set_arg(&conf->kxps_crt_file, optarg); break;
        case 'k': set_arg(&conf->kxps_key_file, optarg); break;
        case 'a':
            set_arg(&conf->kxp_server_addr, optarg);
            set_arg(&conf->kxps_server_addr, optarg);
            break;
        case 'm': conf->max_clients = atoi(optarg); break;
        case 'r': conf->read_timeout = atoi(optarg); break;
        case 'i': conf->idle_session_timeout = atoi(optarg); break;
        case 't': conf->ctx_check_ms = static_cast<uint32_t>(atoi(optarg)); break;
        case 'K': conf->ctx_keep_ms = static_cast<uint32_t>(atoi(optarg)); break;
        case 'L': conf->login_wait_ms = static_cast<uint32_t>(atoi(optarg)); break;
        case 'F': conf->first_frame_ms = static_cast<uint32_t>(atoi(optarg)); break;
        case 'S': conf->shell_cmd_proc = stub_shell; break;
        case 'U':
            g_peer_uid = static_cast<uint32_t>(atoi(optarg));
            os_tcp_owner_set_lookup(peer_of_uid);
            break;
        case 'M': {
            const char* colon = strchr(optarg, ':');
            if (!colon) return 2;
            g_kill_clean = strncmp(optarg, "clean", static_cast<size_t>(colon - optarg)) == 0;
            g_kill_at = atoi(colon + 1);
            raid_set_mark_hook(kill_in_mark);
            break;
        }
        case 'T':
            g_throw_at = atoi(optarg);
            raid_set_mark_hook(throw_in_mark);
            break;
        case 'Q': bdrv_qemu_set_start_hook(hold_qemu_open); break;
        case 'N': no_qemu = true; break;
        case 'A': {
            char* end = nullptr;
            g_refuse_every = strtol(optarg, &end, 10);
            g_refuse_new_every = *end == ':' ? strtol(end + 1, &end, 10) : g_refuse_every;
            if (g_refuse_every < 1 || g_refuse_new_every < 1 || *end) return 2;
            pl_malloc_init(refusing_malloc, refusing_realloc, [](void* p) { std::free(p); });
            g_refusing = !g_refuse_later;
            break;
        }
        case 'B': {
            char* end = nullptr;
            g_refuse_all_every = strtol(optarg, &end, 10);
            if (g_refuse_all_every < 1 || *end) return 2;
            g_refusing_all = !g_refuse_later;
            mem_acct_set_refuser(refuse_any);
            break;
        }
        case 'W':
            g_refuse_later = true;
            g_refusing = false;
            g_refusing_all = false;
            break;
        default: return 2;
        }
    }
    int status = 0;
    if (kxsd_start_server() != 0) {
        status = 1;
    } else {
        if (no_qemu) bdrv_qemu_set_tool("");  // the block layer's start chose one
        printf("kxp=%u kxps=%u\n", kxsd_server_port(0), kxsd_server_port(1));
        fflush(stdout);
        int sig = 0;
        while (sigwait(&stop, &sig) == 0 && (sig == SIGUSR2 || sig == SIGUSR1 || sig == SIGHUP)) {
            if (sig == SIGHUP) {
                os_thread_t* t = os_thread_init("app_sig", reopen_logs, nullptr, 0);
                if (t) os_thread_wait_kill_exit(t, -1, nullptr);
                continue;
            }
            if (sig == SIGUSR1) {
                const uint64_t figure = sd_mem_refresh();
                printf("allocated=%zu figure=%llu kernel=%llu counted=%llu", allocated_now() + file_hash_mapped_bytes(),
                       static_cast<unsigned long long>(figure), static_cast<unsigned long long>(mem_acct_kernel()),
                       static_cast<unsigned long long>(mem_acct_total()));
                for (uint32_t i = 1; mem_acct_t* a = mem_acct_at(i); ++i) {
                    uint64_t bytes = 0;
                    uint32_t n = 0;
                    os_child_mem_of(a, &bytes, &n);
                    printf(" %s=%llu:%llu:%u", mem_acct_name(a), static_cast<unsigned long long>(mem_acct_held(a)),
                           static_cast<unsigned long long>(bytes), n);
                }
                printf("\n");
                fflush(stdout);
                continue;
            }
            const bool refuse = g_refuse_later && !g_refusing.load() && !g_refusing_all.load();
            g_refusing = refuse && g_refuse_every > 0;
            g_refusing_all = refuse && g_refuse_all_every > 0;
            log_info("%s\n", refuse ? "allocations refused again" : "allocations served again");
        }
        log_info("signal %d: stopping\n", sig);
    }
    kxsd_stop_server();
    release_qemu_opens();
    libkxsd_exit();
    libnet_exit();
    bd_exit();
    raid_claim_set_linger(0);  // the claims kept for sets opened again go with it
    return status;
}
