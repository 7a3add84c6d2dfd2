// Platform start and stop. Both change the whole process (limits, file-mode
// mask, signals, the logger closed for good), so every run happens in a
// child process that reports what it found on standard error.
#include "libpal/basic/pl_init.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_host.h"
#include "libpal/os/file_test_util.h"
#include "libpal/tframe/app.h"
#include "support/death_test.h"
#include "support/log_capture.h"

namespace {

// Collects the findings of a child; the child ends with status 0 when there
// are none, else prints them and ends with status 1.
class Findings {
public:
    template <class A, class B>
    void eq(const char* what, const A& got, const B& want) {
        if (!(got == want)) out_ << what << ": got [" << got << "] want [" << want << "]\n";
    }
    void check(const char* what, bool ok) {
        if (!ok) out_ << what << "\n";
    }
    [[noreturn]] void finish() {
        const std::string text = out_.str();
        fputs(text.empty() ? "all findings good\n" : text.c_str(), stderr);
        fflush(stderr);
        _exit(text.empty() ? 0 : 1);
    }

private:
    std::ostringstream out_;
};

std::string tool_line(const char* cmd) {
    std::string out;
    file_test::run(cmd, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

int64_t proc_stat_btime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            int64_t v = 0;
            in >> v;
            return v;
        }
    }
    return 0;
}

bool limit_raised(int resource) {
    struct rlimit rl = {};
    if (getrlimit(static_cast<__rlimit_resource_t>(resource), &rl) != 0) return false;
    return rl.rlim_cur == rl.rlim_max;
}

bool sigpipe_ignored() {
    struct sigaction sa = {};
    sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler == SIG_IGN;
}

// The first values of both plain generators after seeding from some second
// in [t0, t1], as the platform start does.
bool seeded_from_clock(int64_t t0, int64_t t1, int first_rand, uint32_t first_xorshift) {
    for (int64_t s = t0; s <= t1; s++) {
        srand(static_cast<unsigned>(s));
        pl_xorshift_seed(static_cast<uint32_t>(s));
        if (rand() == first_rand && pl_xorshift() == first_xorshift) return true;
    }
    return false;
}

void start_and_stop() {
    Findings f;
    // A state that the start must change.
    umask(077);
    signal(SIGPIPE, SIG_DFL);
    struct rlimit rl = {};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max > 64) {
        rl.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    const std::string machine = tool_line("uname -m");
    std::string host = tool_line("hostname");
    if (host.empty() || host == "(none)") host = "none";

    const int64_t t0 = time(nullptr);
    const uint64_t ms0 = os_time_ms();
    LogCapture cap;
    f.eq("pl_init", pl_init(), 0);
    const uint64_t ms1 = os_time_ms();
    // time() reads the coarse clock, which may lag the precise one that
    // start_time comes from by a tick: the bracket ends on the precise one.
    const int64_t t1 = os_time_sec();
    const int first_rand = rand();
    const uint32_t first_xorshift = pl_xorshift();

    // Process environment.
    const mode_t mask = umask(0);
    umask(mask);
    f.eq("umask", mask, static_cast<mode_t>(022));
    f.check("open files limit raised", limit_raised(RLIMIT_NOFILE));
    f.check("file size limit raised", limit_raised(RLIMIT_FSIZE));
    f.check("file locks limit raised", limit_raised(RLIMIT_LOCKS));
    f.check("SIGPIPE ignored", sigpipe_ignored());
    f.check("random generators seeded from the clock", seeded_from_clock(t0, t1, first_rand, first_xorshift));
    f.check("start logged", cap.contains("==>"));

    // Memory figures and the descriptor layer.
    f.eq("page size", g_mem_page_size, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
    f.eq("page shift", uint64_t{1} << g_mem_page_shift, static_cast<uint64_t>(g_mem_page_size));
    f.eq("physical memory", g_mem_phys_size, os_mem_total());
    f.check("pagesize logged", cap.contains("pagesize=" + std::to_string(g_mem_page_size)));
    f.check("standard output numbered", pl_fd_get(1) != nullptr);

    // Platform fields of the application descriptor.
    f.eq("os_name", std::string(g_app.os_name ? g_app.os_name : "(null)"), "linux");
    f.eq("os_id", int{g_app.os_id}, 2);
    f.eq("arch_name", std::string(g_app.arch_name ? g_app.arch_name : "(null)"), machine);
    f.eq("arch_id", int{g_app.arch_id}, int{pl_arch_id_of_machine(machine.c_str())});
    if (machine == "x86_64") f.eq("arch_id of x86_64", int{g_app.arch_id}, 2);
    f.eq("host_name", std::string(g_app.host_name), host);
    f.eq("host_id", g_app.host_id, os_host_id());
    const int64_t btime = proc_stat_btime();
    f.check("boot_time within 2 s of btime", llabs(static_cast<long long>(g_app.boot_time) - btime) <= 2);
    f.check("start_time within the call", g_app.start_time >= t0 && g_app.start_time <= t1);
    f.check("start_ms within the call", g_app.start_ms >= ms0 && g_app.start_ms <= ms1);
    f.eq("app_id", int{g_app.app_id}, 0);
    f.eq("flags", g_app.flags, 1u);

    // A second start does nothing but log.
    const app_t before = g_app;
    umask(077);
    cap.clear();
    f.eq("second pl_init", pl_init(), 0);
    f.check("second start logged", cap.contains("==>"));
    const mode_t mask2 = umask(022);
    f.eq("umask after second start", mask2, static_cast<mode_t>(077));
    f.eq("start_ms after second start", g_app.start_ms, before.start_ms);

    // Stop: thread names forgotten, logger closed, descriptors released.
    os_thread_name_set("pl_init_test");
    char name[64];
    f.check("thread name before stop",
            std::string(os_thread_name_get(name, sizeof name)).find("pl_init_test") != std::string::npos);
    f.eq("pl_exit", pl_exit(), 0);
    f.check("thread name forgotten",
            std::string(os_thread_name_get(name, sizeof name)).find("pl_init_test") == std::string::npos);
    f.check("logger closed", g_log2_disabled.load());
    f.eq("log call after stop", log2_printf(nullptr, LOG_ERR, "pal", __FILE__, __LINE__, __func__, "late\n"), -1);
    f.check("standard output released", pl_fd_get(1) == nullptr);
    f.eq("second pl_exit", pl_exit(), 0);
    f.eq("pl_init after stop", pl_init(), 0);
    f.check("no restart after stop", pl_fd_get(1) == nullptr);
    f.finish();
}

class PlInitDeathTest : public ThreadsafeDeathTest {};

TEST_F(PlInitDeathTest, StartsOnceFillsPlatformFieldsAndStopsOnce) {
    EXPECT_EXIT(start_and_stop(), testing::ExitedWithCode(0), "all findings good");
}

TEST(PlArchIdOfMachine, MachinesOfTheArchitectureTable) {
    struct Case {
        const char* machine;
        int code;
    } cases[] = {
        {"x86_64", 2},      {"i686", 1},     {"aarch64", 10}, {"s390x", 27},
        {"loongarch64", 25}, {"riscv64", 0}, {"", 0},         {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pl_arch_id_of_machine(c.machine), c.code) << (c.machine ? c.machine : "(null)");
}

}  // namespace
