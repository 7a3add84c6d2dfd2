// The system's bounds on the process's memory, the kernel's figure against
// a limit, and children whose memory counts to an account.
#include "libpal/os/posix/os_mem_use.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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
        // A group without a limit now is kept for a limit set later, unread.
        if (b.bound[i].kind == OS_MEM_GROUP && !b.bound[i].limit) continue;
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

// memory.stat as the kernel writes it for a group of the unified hierarchy
// (v2) and of v1's memory hierarchy: the group holds 100 MiB of anonymous
// pages, 64 MiB of a tmpfs's pages (shmem; v2 counts them in "file" too),
// 136 MiB of file pages and, in v2, 40 MiB of reclaimable caches of the
// kernel's objects (dentries, inodes) among 52 MiB of its own memory.
constexpr const char* kStatV2 =
    "anon 104857600\n"
    "file 209715200\n"
    "kernel 54525952\n"
    "kernel_stack 1048576\n"
    "pagetables 2097152\n"
    "sec_pagetables 0\n"
    "percpu 524288\n"
    "sock 0\n"
    "vmalloc 0\n"
    "shmem 67108864\n"
    "zswap 0\n"
    "zswapped 0\n"
    "file_mapped 1048576\n"
    "file_dirty 4096\n"
    "file_writeback 0\n"
    "swapcached 0\n"
    "anon_thp 0\n"
    "file_thp 0\n"
    "shmem_thp 0\n"
    "inactive_anon 150994944\n"
    "active_anon 20971520\n"
    "inactive_file 100663296\n"
    "active_file 41943040\n"
    "unevictable 0\n"
    "slab_reclaimable 41943040\n"
    "slab_unreclaimable 9437184\n"
    "slab 51380224\n"
    "workingset_refault_anon 0\n"
    "workingset_refault_file 12\n"
    "pgscan 0\n"
    "pgfault 51234\n"
    "pgmajfault 3\n";
constexpr const char* kStatV1 =
    "cache 209715200\n"
    "rss 104857600\n"
    "rss_huge 0\n"
    "shmem 67108864\n"
    "mapped_file 1048576\n"
    "dirty 4096\n"
    "writeback 0\n"
    "swap 8388608\n"
    "pgpgin 18504\n"
    "pgpgout 12750\n"
    "pgfault 30184\n"
    "pgmajfault 0\n"
    "inactive_anon 150994944\n"
    "active_anon 20971520\n"
    "inactive_file 100663296\n"
    "active_file 41943040\n"
    "unevictable 0\n"
    "hierarchical_memory_limit 536870912\n"
    "total_cache 209715200\n"
    "total_rss 104857600\n"
    "total_rss_huge 0\n"
    "total_shmem 67108864\n"
    "total_mapped_file 1048576\n"
    "total_dirty 4096\n"
    "total_writeback 0\n"
    "total_swap 8388608\n"
    "total_inactive_anon 150994944\n"
    "total_active_anon 20971520\n"
    "total_inactive_file 100663296\n"
    "total_active_file 41943040\n"
    "total_unevictable 0\n";

// What the kernel cannot reclaim of a group: neither its file pages nor
// the caches of its objects count, a tmpfs's pages do (the kernel cannot
// drop them without swap).
TEST(OsMemUse, AGroupsHeldMemoryLeavesTheKernelsCachesOut) {
    struct row {
        const char* what;
        const char* stat;
        int v2;
        uint64_t usage;
        uint64_t held;
    } const rows[] = {
        // 360 MiB: 100 anonymous + 64 tmpfs + 136 file + 52 the kernel's + 8 other.
        {"v2: the usage less file pages and reclaimable caches", kStatV2, 1, 360 * kMiB, 184 * kMiB},
        {"v2: a usage the caches pass", kStatV2, 1, 100 * kMiB, 0},
        // v1's usage counts the kernel's memory too, which memory.stat does not
        // name: the anonymous, shared and swapped pages are taken.
        {"v1: anonymous, shared and swapped pages", kStatV1, 0, 400 * kMiB, 172 * kMiB},
        {"v1: whatever the usage", kStatV1, 0, 100 * kMiB, 172 * kMiB},
        {"v1 without totals: the usage less file pages", "rss 1\ntotal_active_file 1048576\n", 0, 10 * kMiB,
         9 * kMiB},
        {"an empty text: the usage whole", "", 1, 10 * kMiB, 10 * kMiB},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(os_mem_stat_held(r.stat, r.usage, r.v2), r.held);
    }
}

void write_text(const std::string& dir, const char* name, const char* text) {
    FILE* f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
}

// A group's files as the kernel gives them (here files of the test's own):
// its limit read again follows a change (a number, v2's "max" or v1's
// number near 2^63: none; a file that cannot be read changes nothing), the
// tightest bound with it, and while it has a limit its figure is read
// through its usage and memory.stat, kept open then only.
TEST(OsMemUse, AGroupsLimitIsReadAgain) {
    char dir[] = "/tmp/os_mem_use_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    write_text(dir, "memory.current", "377487360\n");  // 360 MiB
    write_text(dir, "memory.stat", kStatV2);
    write_text(dir, "memory.max", "max\n");
    os_mem_bounds_t b{};
    b.count = 1;
    os_mem_bound_t& g = b.bound[0];
    g.kind = OS_MEM_GROUP;
    g.v2 = 1;
    g.usage_fd = g.stat_fd = -1;
    snprintf(g.what, sizeof g.what, "%s", "the test's group");
    snprintf(g.dir, sizeof g.dir, "%s", dir);
    EXPECT_FALSE(os_mem_bounds_reread(&b));
    EXPECT_EQ(os_mem_bounds_tightest(&b, nullptr, 0), 0u);
    EXPECT_EQ(g.usage_fd, -1);

    struct row {
        const char* text;
        bool changed;
        uint64_t limit;
    } const rows[] = {
        {"1073741824\n", true, 1024 * kMiB},
        {"1073741824\n", false, 1024 * kMiB},
        {"209715200\n", true, 200 * kMiB},
        {"max\n", true, 0},
        {"9223372036854771712\n", false, 0},
        {"536870912\n", true, 512 * kMiB},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        write_text(dir, "memory.max", r.text);
        EXPECT_EQ(os_mem_bounds_reread(&b), r.changed);
        EXPECT_EQ(g.limit, r.limit);
        EXPECT_EQ(os_mem_bounds_tightest(&b, nullptr, 0), r.limit);
        EXPECT_EQ(g.usage_fd >= 0 && g.stat_fd >= 0, r.limit != 0);
        uint64_t used = 0;
        EXPECT_EQ(os_mem_bound_used(&g, 0, &used), r.limit != 0);
        if (r.limit) {
            EXPECT_EQ(used, 184 * kMiB);
        }
    }
    // A limit file that cannot be read leaves the limit as it was.
    unlink((std::string(dir) + "/memory.max").c_str());
    EXPECT_FALSE(os_mem_bounds_reread(&b));
    EXPECT_EQ(g.limit, 512 * kMiB);
    // A daemon's limit of 15/16 of the group's 512 MiB: the figure is the
    // limit less the room the group leaves, 184 MiB less its 32 MiB aside.
    EXPECT_GE(os_mem_figure(&b, 480 * kMiB, 0), 152 * kMiB);
    EXPECT_LE(os_mem_figure(&b, 480 * kMiB, 0), std::max<uint64_t>(152 * kMiB, os_mem_anon(0) + 16 * kMiB));
    os_mem_bounds_close(&b);
    EXPECT_EQ(g.usage_fd, -1);
    for (const char* name : {"memory.current", "memory.stat", "memory.max"})
        unlink((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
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
