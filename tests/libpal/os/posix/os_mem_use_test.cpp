// The system's bounds on the process's memory, the kernel's figure against
// a limit, and children whose memory counts to an account.
#include "libpal/os/posix/os_mem_use.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_child_group.h"
#include "libpal/os/posix/os_child_mem.h"
#include "libpal/os/posix/os_pid.h"
#include "support/sanitizers.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

// The machine's memory is always a bound; the figure is at least what the
// process holds resident, and a limit near a bound's room moves it.
TEST(OsMemUse, BoundsAndTheFigure) {
    os_mem_bounds_t b{};
    ASSERT_EQ(os_mem_bounds_find(&b), 0);
    char source[256] = "";
    int which = -1;
    const uint64_t tightest = os_mem_bounds_tightest(&b, source, sizeof source, &which);
    ASSERT_GT(tightest, 0u);
    ASSERT_GE(which, 0);
    EXPECT_STREQ(source, b.bound[which].what);
    bool machine = false;
    for (int i = 0; i < b.count; ++i) {
        machine |= b.bound[i].kind == OS_MEM_MACHINE;
        uint64_t used = 0;
        EXPECT_TRUE(os_mem_bound_used(&b.bound[i], 0, &used)) << b.bound[i].what;
    }
    EXPECT_TRUE(machine);
    const uint64_t anon = os_mem_anon(0);
    EXPECT_GT(anon, 0u);
    EXPECT_GE(os_mem_figure(&b, 64 * kMiB, 0) + 4 * kMiB, anon);
    EXPECT_GE(os_mem_figure(&b, 64 * kMiB, 100 * kMiB), 100 * kMiB);
    // A limit as large as the tightest bound: the figure is that bound's
    // usage at least.
    uint64_t used = 0;
    ASSERT_TRUE(os_mem_bound_used(&b.bound[which], 0, &used));
    EXPECT_GE(os_mem_figure(&b, tightest, 0) + 16 * kMiB, used);
    os_mem_bounds_close(&b);
    EXPECT_EQ(b.count, 0);
}

// Under an address-space limit, the figure is the address space the
// process uses against it.
TEST(OsMemUse, AnAddressSpaceLimitCountsTheAddressSpace) {
#if defined(KX_TEST_ASAN) || defined(KX_TEST_TSAN)
    GTEST_SKIP() << "a sanitizer's process reserves more address space than a limit worth setting here";
#endif
    const pid_t pid = fork();
    if (pid == 0) {
        const uint64_t space = os_mem_address_space();
        const rlimit as{space + (256ull << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(2);
        os_mem_bounds_t b{};
        os_mem_bounds_find(&b);
        char source[256] = "";
        const uint64_t limit = os_mem_bounds_tightest(&b, source, sizeof source);
        if (limit != as.rlim_cur || strcmp(source, "the address-space limit") != 0) _exit(3);
        // 64 MiB more of address space, untouched: the figure follows it.
        const uint64_t before = os_mem_figure(&b, limit, 0);
        void* p = malloc(64 << 20);
        const uint64_t after = os_mem_figure(&b, limit, 0);
        free(p);
        _exit(p && before >= space && after >= before + (60 << 20) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child's resident memory counts to the account it is watched for, and
// goes back when it is forgotten.
TEST(OsChildMem, AChildsMemoryCountsToItsAccount) {
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        // Kept where the compiler cannot see it unused (an optimised
        // build would drop the block and its filling).
        static char* volatile block;
        block = static_cast<char*>(malloc(48 << 20));
        if (block) memset(block, 1, 48 << 20);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        char c;
        (void)!read(hold[0], &c, 1);
        _exit(block ? 0 : 1);
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    mem_acct_t* a = mem_acct_of("child-mem-user");
    const uint64_t before = mem_acct_held(a);
    os_child_mem_t* w = os_child_mem_watch(pid, a, nullptr, 0, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mem_acct_held(a), before);
    const uint64_t total = os_child_mem_refresh();
    uint64_t bytes = 0;
    uint32_t children = 0;
    os_child_mem_of(a, &bytes, &children);
    EXPECT_GE(total, 48 * kMiB);
    EXPECT_EQ(children, 1u);
    EXPECT_GE(bytes, 48 * kMiB);
    EXPECT_GE(mem_acct_held(a), before + 48 * kMiB);
    EXPECT_GE(mem_acct_outside(a), 48 * kMiB);
    os_child_mem_forget(w);
    EXPECT_EQ(mem_acct_held(a), before);
    os_child_mem_of(a, &bytes, &children);
    EXPECT_EQ(children, 0u);
    close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(ready[0]);
}

// Starts /bin/sh -c script in the group g (its cgroup.procs written by the
// child first); its exit status as waitpid gives it.
int run_in_group(const os_child_group_t& g, const char* script) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (write(g.procs_fd, "0", 1) != 1) _exit(126);
        execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// A child's group of its own under ours: its limit bounds what the child
// may hold (one that holds more is ended by the kernel in the group, which
// the group's count of kills says), its usage is what the child's watch
// charges, and it goes once the child was reaped; the groups an ended run
// left go at a sweep, never one of a run that goes on.
TEST(OsChildGroup, ALimitEndsTheChildInItsGroupAndTheGroupGoes) {
    char base[4096] = "";
    if (!os_child_group_base(base, sizeof base, nullptr))
        GTEST_SKIP() << "no memory group of a child's own can be made here";
    os_child_group_t g;
    ASSERT_EQ(os_child_group_make(32 * kMiB, &g), 0);
    EXPECT_EQ(std::string(g.dir).rfind(std::string(base) + "/kxsd-child-", 0), 0u) << g.dir;
    EXPECT_EQ(os_child_group_oom_kills(&g), 0u);
    // Within its limit, and past it.
    EXPECT_EQ(run_in_group(g, "exec /usr/bin/python3 -c 'b = bytearray(1 << 20)'"), 0);
    const int past = run_in_group(g, "exec /usr/bin/python3 -c 'b = bytearray(64 << 20)'");
    EXPECT_TRUE(WIFSIGNALED(past) && WTERMSIG(past) == SIGKILL) << past;
    EXPECT_GE(os_child_group_oom_kills(&g), 1u);
    const std::string dir = g.dir;
    os_child_group_remove(&g);
    struct stat st{};
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(g.dir[0], '\0');
    EXPECT_EQ(g.procs_fd, -1);

    // A group an ended run left, and one of this run.
    const pid_t ended = fork();
    if (ended == 0) {
        pause();
        _exit(0);
    }
    char run[64] = "";
    ASSERT_EQ(os_pid_identity(ended, run, sizeof run), 0);
    kill(ended, SIGKILL);
    waitpid(ended, nullptr, 0);
    const std::string left = std::string(base) + "/kxsd-child-" + run + "-1";
    ASSERT_EQ(mkdir(left.c_str(), 0755), 0) << left;
    os_child_group_t ours;
    ASSERT_EQ(os_child_group_make(UINT64_MAX, &ours), 0);
    EXPECT_GE(os_child_group_sweep(), 1);
    EXPECT_NE(stat(left.c_str(), &st), 0);
    EXPECT_EQ(stat(ours.dir, &st), 0);
    os_child_group_remove(&ours);
}

}  // namespace
