// The memory of the users' work as the server bounds it: the room an
// account's new work has under its bound and the daemon's high mark, the
// words of a refusal, and the limit the system sets.
#include "libkxsd/sd_mem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "support/sanitizers.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

void keep(void* p) { asm volatile("" : : "g"(p) : "memory"); }

class SdMemTest : public ::testing::Test {
protected:
    void SetUp() override { kxsd_conf_init(&conf_); }
    void TearDown() override {
        conf_.max_mem = 64ull << 30;
        sd_mem_start(&conf_);
        mem_acct_set_ceiling(0);
        kxsd_conf_free(&conf_);
    }
    // The server's start with a limit of max_mem bytes.
    void start(uint64_t max_mem) {
        conf_.max_mem = max_mem;
        sd_mem_start(&conf_);
    }
    sd_conf conf_{};
};

// A user's account takes max_user_mem as its bound (none: the largest, so
// that the daemon's marks still hold her); her new work fits while she is
// under it and the daemon under its high mark, and the refusal names the
// bound or the mark.
TEST_F(SdMemTest, NewWorkFitsUnderTheBoundAndTheHighMark) {
    start(64ull << 30);
    EXPECT_EQ(sd_mem_limit(), 64ull << 30);
    EXPECT_STREQ(sd_mem_limit_source(), "max_mem");
    EXPECT_EQ(sd_mem_high_mark(), 48ull << 30);
    EXPECT_EQ(mem_acct_ceiling(), 56ull << 30);

    conf_.max_user_mem = 0;
    mem_acct_t* open_ended = sd_mem_account(&conf_, "mem-open");
    EXPECT_EQ(mem_acct_bound(open_ended), UINT64_MAX);
    conf_.max_user_mem = 8 * kMiB;
    mem_acct_t* carol = sd_mem_account(&conf_, "mem-carol");
    ASSERT_NE(carol, nullptr);
    EXPECT_EQ(mem_acct_bound(carol), 8 * kMiB);

    pl_err_t err{};
    EXPECT_EQ(sd_mem_room(carol, &err), 1);
    EXPECT_EQ(sd_mem_room(nullptr, &err), 1);
    // Past her bound (a block she kept while the bound was larger).
    void* held = nullptr;
    {
        mem_acct_set_bound(carol, 64 * kMiB);
        const mem_acct_scope scope(carol);
        held = malloc(12 * kMiB);
        keep(held);
    }
    mem_acct_set_bound(carol, 8 * kMiB);
    EXPECT_EQ(sd_mem_room(carol, &err), 0);
    EXPECT_EQ(err.eno, VERR_NO_MEMORY);
    EXPECT_NE(strstr(err.emsg, "user [mem-carol] holds at most 8 MiB (max_user_mem)"), nullptr) << err.emsg;
    EXPECT_TRUE(sd_mem_past(carol, &err));
    free(held);
    EXPECT_FALSE(sd_mem_past(carol, &err));

    // A daemon past its high mark (it holds a block of its own of more
    // than its whole limit): bounded accounts wait, others go on.
    start(kMiB);
    void* own = malloc(2 * kMiB);
    keep(own);
    EXPECT_EQ(sd_mem_room(carol, &err), 0);
    EXPECT_NE(strstr(err.emsg, "three quarters of its limit of 1 MiB (max_mem)"), nullptr) << err.emsg;
    EXPECT_EQ(sd_mem_room(open_ended, &err), 0);
    EXPECT_EQ(sd_mem_room(mem_acct_of("mem-unbounded"), &err), 1);
    free(own);
}

// A step that failed because the allocator refused its account a block
// says so, naming the bound; a step that failed otherwise keeps its words.
TEST_F(SdMemTest, ARefusedAllocationIsToldAsTheBound) {
    start(64ull << 30);
    conf_.max_user_mem = 4 * kMiB;
    mem_acct_t* dave = sd_mem_account(&conf_, "mem-dave");
    pl_err_t err{};
    PL_ERR_SET(&err, VERR_GENERAL, "the library's own words");
    uint64_t before = mem_acct_refused();
    void* p = nullptr;
    {
        const mem_acct_scope scope(dave);
        p = malloc(16 * kMiB);
    }
    EXPECT_EQ(p, nullptr);
    sd_mem_refusal(dave, before, &err);
    EXPECT_EQ(err.eno, VERR_NO_MEMORY);
    EXPECT_NE(strstr(err.emsg, "user [mem-dave] holds at most 4 MiB (max_user_mem)"), nullptr) << err.emsg;

    PL_ERR_SET(&err, VERR_GENERAL, "the library's own words");
    before = mem_acct_refused();
    sd_mem_refusal(dave, before, &err);
    EXPECT_EQ(err.eno, VERR_GENERAL);
    EXPECT_STREQ(err.emsg, "the library's own words");
}

// The limit the system sets: the address-space limit where it is the
// tightest, else a control group's or the machine's memory.
TEST(SdAdmitMemLimit, TheTightestLimitAndItsSource) {
    char source[256] = "";
    const uint64_t machine = sd_admit_mem_limit(source, sizeof source);
    EXPECT_GT(machine, 0u);
    EXPECT_NE(source[0], 0);
#if defined(KX_TEST_ASAN) || defined(KX_TEST_TSAN)
    GTEST_SKIP() << "a sanitizer's process holds more address space than a limit worth setting here";
#endif
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit as{512ull << 20, RLIM_INFINITY};
        char seen[256] = "";
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(2);
        const bool ok = sd_admit_mem_limit(seen, sizeof seen) == (512ull << 20) &&
                        strcmp(seen, "the address-space limit") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
