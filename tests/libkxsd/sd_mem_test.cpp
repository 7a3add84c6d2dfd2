// The memory of the users' work as the server bounds it: the room an
// account's new work has under its bound and the daemon's high mark, the
// words of a refusal, and the limit the system sets.
#include "libkxsd/sd_mem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/basic/os_time.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_mem_use.h"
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
    char source[320] = "";
    sd_mem_limit_source(source, sizeof source);
    EXPECT_STREQ(source, "max_mem");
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

    // A daemon past its high mark as the kernel counts it: bounded accounts
    // wait, others go on; at its limit, everyone waits.
    const uint64_t total = mem_acct_total();
    sd_mem_pin_kernel(total + (50ull << 30));
    pl_err_t high_carol{};
    pl_err_t high_open{};
    pl_err_t high_free{};
    const int carol_high = sd_mem_room(carol, &high_carol);
    const int open_high = sd_mem_room(open_ended, &high_open);
    const int free_high = sd_mem_room(mem_acct_of("mem-unbounded"), &high_free);
    sd_mem_pin_kernel(total + (70ull << 30));
    pl_err_t limit_free{};
    pl_err_t limit_own{};
    const int free_limit = sd_mem_room(mem_acct_of("mem-unbounded"), &limit_free);
    const int own_limit = sd_mem_room(nullptr, &limit_own);
    sd_mem_pin_kernel(0);
    EXPECT_EQ(carol_high, 0);
    EXPECT_NE(strstr(high_carol.emsg, "new work of user [mem-carol] waits"), nullptr) << high_carol.emsg;
    EXPECT_NE(strstr(high_carol.emsg, "three quarters of its limit of 65536 MiB (max_mem)"), nullptr)
        << high_carol.emsg;
    EXPECT_EQ(open_high, 0);
    EXPECT_EQ(free_high, 1);
    EXPECT_EQ(free_limit, 0);
    EXPECT_EQ(limit_free.eno, VERR_NO_MEMORY);
    EXPECT_NE(strstr(limit_free.emsg, "user [mem-unbounded] is refused"), nullptr) << limit_free.emsg;
    EXPECT_NE(strstr(limit_free.emsg, "at its limit of 65536 MiB (max_mem)"), nullptr) << limit_free.emsg;
    EXPECT_EQ(own_limit, 0);
    EXPECT_NE(strstr(limit_own.emsg, "memory for the administrator's or the daemon's own work is refused"), nullptr) << limit_own.emsg;
}

// An image child is admitted with the room its opener's account has: what
// her bound leaves and, for a confined account, what the daemon has below
// its high mark (below its limit for the administrator's, the daemon's
// own), the smaller, named in words; it is granted half of it (all of it
// when half is below its floor), which is reserved for it until given
// back; a room below the child's floor refuses it with -8, naming the
// user and the room.
TEST_F(SdMemTest, AChildsRoomIsWhatItsAccountAndTheDaemonHave) {
    start(64ull << 30);
    conf_.max_user_mem = 256 * kMiB;
    mem_acct_t* user = sd_mem_account(&conf_, "mem-child");
    ASSERT_NE(user, nullptr);
    const uint64_t total = mem_acct_total();
    struct row {
        const char* what;
        bool confined;
        uint64_t figure;  // the daemon's, as the kernel counts it (0: what the allocator counts)
        uint64_t floor;
        uint64_t room;  // about, the room there is (0: refused)
        uint64_t granted;  // about
        const char* says;
    } const rows[] = {
        {"her bound", true, 0, 16 * kMiB, 256 * kMiB, 128 * kMiB,
         "MiB left for image children (the work of user [mem-child] holds at most 256 MiB (max_user_mem)"},
        {"the high mark", true, (48ull << 30) - 100 * kMiB, 16 * kMiB, 100 * kMiB, 50 * kMiB,
         "of the 49152 MiB, three quarters of its limit of 65536 MiB (max_mem)"},
        {"the limit", false, (48ull << 30) - 100 * kMiB, 16 * kMiB, (16ull << 30) + 100 * kMiB,
         (8ull << 30) + 50 * kMiB, "of its limit of 65536 MiB (max_mem)"},
        {"all of a room below twice the floor", true, (48ull << 30) - 24 * kMiB, 16 * kMiB, 24 * kMiB, 24 * kMiB,
         "the daemon holds"},
        {"the floor under the mark", true, (48ull << 30) - 10 * kMiB, 16 * kMiB, 0, 0,
         "an image child of user [mem-child] needs at least 16 MiB, 10 MiB are left: the daemon holds"},
        {"the floor under her bound", true, 0, 512 * kMiB, 0, 0,
         "an image child of user [mem-child] needs at least 512 MiB, 256 MiB are left: the work of user [mem-child] "
         "holds at most 256 MiB (max_user_mem)"},
        {"the floor under the limit", false, (64ull << 30) - 10 * kMiB, 16 * kMiB, 0, 0,
         "an image child of the administrator's or the daemon's own work needs at least 16 MiB"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sd_mem_pin_kernel(r.figure ? r.figure : total);
        mem_acct_t* acct = r.confined ? user : nullptr;
        const uint64_t held = mem_acct_held(user);
        uint64_t room = 0;
        char why[320] = "";
        pl_err_t err{};
        const int admitted = sd_mem_child_room(acct, r.floor, &room, why, sizeof why, &err);
        const uint64_t reserved = sd_mem_children_reserved();
        const uint64_t held_then = mem_acct_held(user);
        if (admitted) sd_mem_child_release(acct, room);
        sd_mem_pin_kernel(0);
        if (!r.room) {
            EXPECT_EQ(admitted, 0);
            EXPECT_EQ(err.eno, VERR_NO_MEMORY);
            EXPECT_NE(strstr(err.emsg, r.says), nullptr) << err.emsg;
            EXPECT_EQ(reserved, 0u);
            continue;
        }
        EXPECT_EQ(admitted, 1) << err.emsg;
        // What the count grew by meanwhile (this test's own blocks) is in it.
        EXPECT_LE(room, r.granted);
        EXPECT_GE(room, r.granted - 8 * kMiB);
        EXPECT_NE(strstr(why, r.says), nullptr) << why;
        // Reserved while granted: counted to her, and given back.
        EXPECT_EQ(reserved, room);
        if (r.confined) {
            EXPECT_GE(held_then, held + room);
        }
        EXPECT_EQ(sd_mem_children_reserved(), 0u);
        EXPECT_LT(mem_acct_held(user), held + kMiB);
    }
}

// Children started together share the room: each grant sees the
// reservations before it, in the account's bound and in the daemon's
// figure, until they are given back; a child whose bound is lowered gives
// back part of its reservation.
TEST_F(SdMemTest, ChildrenStartedTogetherShareTheRoom) {
    start(64ull << 30);
    conf_.max_user_mem = 0;
    mem_acct_t* user = sd_mem_account(&conf_, "mem-children");
    ASSERT_NE(user, nullptr);
    // 160 MiB below the high mark: children of 80, 40, 20 and 20 MiB, and
    // then none.
    sd_mem_pin_kernel((48ull << 30) - 160 * kMiB);
    const uint64_t figure = sd_mem_refresh();
    const uint64_t held = mem_acct_held(user);
    std::vector<uint64_t> grants;
    pl_err_t err{};
    for (;;) {
        uint64_t room = 0;
        char why[320] = "";
        if (!sd_mem_child_room(user, 16 * kMiB, &room, why, sizeof why, &err)) break;
        grants.push_back(room);
        ASSERT_LE(grants.size(), 8u);
    }
    uint64_t sum = 0;
    for (const uint64_t g : grants) sum += g;
    EXPECT_EQ(grants.size(), 4u);
    EXPECT_GE(grants[0], 76 * kMiB);
    EXPECT_LE(sum, 160 * kMiB);
    EXPECT_EQ(err.eno, VERR_NO_MEMORY);
    // Refused as the room is gone: below the floor, or at the mark itself.
    EXPECT_NE(strstr(err.emsg, "user [mem-children]"), nullptr) << err.emsg;
    EXPECT_NE(strstr(err.emsg, "three quarters of its limit of 65536 MiB (max_mem)"), nullptr) << err.emsg;
    EXPECT_EQ(sd_mem_children_reserved(), sum);
    EXPECT_GE(mem_acct_held(user), held + sum);
    // The figure holds them, after a fresh look too.
    EXPECT_GE(mem_acct_figure(), figure + sum - kMiB);
    sd_mem_pin_kernel((48ull << 30) - 160 * kMiB);
    EXPECT_GE(sd_mem_refresh(), figure + sum - kMiB);
    // Part of the first given back: room for one more of that part.
    sd_mem_child_release(user, grants[0] - 20 * kMiB);
    uint64_t room = 0;
    char why[320] = "";
    EXPECT_EQ(sd_mem_child_room(user, 16 * kMiB, &room, why, sizeof why, &err), 1) << err.emsg;
    EXPECT_GE(room, 16 * kMiB);
    sd_mem_child_release(user, room);
    sd_mem_child_release(user, 20 * kMiB);
    for (size_t i = 1; i < grants.size(); ++i) sd_mem_child_release(user, grants[i]);
    sd_mem_pin_kernel(0);
    EXPECT_EQ(sd_mem_children_reserved(), 0u);
    EXPECT_LT(mem_acct_held(user), held + kMiB);
}

// The settings against what the system sets: a max_mem below what the
// daemon can serve with, or above the system's tightest bound, or a user's
// bound below what one request of hers holds, stops the start with a line
// naming the key and the bound; a user's bound above the limit is warned,
// naming the daemon's limit and where it comes from; the default limit is
// 15/16 of the system's bound, and a user's bound left unwritten is 1 GiB
// or that limit, the lower.
TEST_F(SdMemTest, TheSettingsAreJudgedAgainstTheSystem) {
    char source[320] = "";
    const uint64_t system = sd_admit_mem_limit(source, sizeof source);
    ASSERT_GT(system, SD_MEM_MIN * 4);
    struct row {
        uint64_t max_mem;
        uint64_t max_user_mem;
        int fault;
        const char* why;   // in the fault's line
        const char* warn;  // in the warning
    };
    const std::string fifteenths = std::string("(15/16 of ") + source + ")";
    const row rows[] = {
        {0, 32ull << 20, 0, "", ""},
        {10, 32ull << 20, 1, "max_mem=10 bytes is below 64 MiB", ""},
        {1024, 32ull << 20, 1, "too little for the daemon to serve", ""},
        {system + (1ull << 30), 32ull << 20, 1, "the kernel would end the daemon", ""},
        {system, 32ull << 20, 0, "", ""},
        {128ull << 20, 1ull << 30, 0, "", "max_user_mem=1024 MiB is above the daemon's limit of 128 MiB (max_mem)"},
        {0, UINT64_MAX / 2, 0, "", fifteenths.c_str()},
        {0, 0, 0, "", ""},
        {0, 1024, 1, "max_user_mem=1024 bytes is below 32 MiB", ""},
        {128ull << 20, (32ull << 20) - 1, 1, "set it to 32M or more", ""},
    };
    for (const row& r : rows) {
        conf_.max_mem = r.max_mem;
        conf_.max_user_mem = r.max_user_mem;
        char why[768];
        char warn[768];
        EXPECT_EQ(sd_mem_judge(&conf_, why, warn, sizeof why), r.fault) << r.max_mem;
        EXPECT_NE(strstr(why, r.why), nullptr) << r.max_mem << ": " << why;
        EXPECT_NE(strstr(warn, r.warn), nullptr) << r.max_mem << ": " << warn;
        if (r.fault) {
            const bool limit_fault = (r.max_mem && r.max_mem < SD_MEM_MIN) || r.max_mem > system;
            EXPECT_NE(strstr(why, limit_fault ? "max_mem" : "max_user_mem"), nullptr) << why;
        }
    }
    conf_.max_mem = 0;
    char seen[320] = "";
    EXPECT_EQ(sd_mem_limit_of(&conf_, seen, sizeof seen), system / 16 * 15);
    EXPECT_EQ(std::string(seen), std::string("15/16 of ") + source);
    // A user's bound left unwritten: 1 GiB, or the daemon's limit below it.
    for (const uint64_t max_mem : {uint64_t{0}, uint64_t{512} << 20, uint64_t{2} << 30}) {
        conf_.max_mem = max_mem;
        const uint64_t limit = max_mem ? max_mem : system / 16 * 15;
        EXPECT_EQ(sd_mem_user_default(&conf_), std::min(limit, SD_USER_MEM_DEFAULT)) << max_mem;
    }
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

// A refused allocation names the line it passed, judged as the allocator
// judged it: her bound when it leaves her the less room, else the
// daemon's seven-eighths ceiling (for an account with a bound) or its
// limit (for one without), with her name, whatever the block's size.
TEST_F(SdMemTest, ARefusalNamesTheLineThatRefused) {
    start(64ull << 30);
    const uint64_t ceiling = mem_acct_ceiling();
    const uint64_t limit = sd_mem_limit();
    ASSERT_EQ(ceiling, 56ull << 30);
    struct row {
        const char* what;
        uint64_t bound;   // max_user_mem (0: an account without a bound)
        uint64_t figure;  // the daemon's as the kernel counts it (0: what the allocator counts)
        size_t block;
        const char* says;
    } const rows[] = {
        {"the ceiling with her bound far away", 1024 * kMiB, ceiling - 2 * kMiB, 16 << 20,
         "memory for user [mem-line] is refused: the daemon holds"},
        {"the ceiling, a block larger than her room", 1024 * kMiB, ceiling - 2 * kMiB, 64 << 20,
         "seven eighths of its limit of 65536 MiB (max_mem)"},
        {"her bound with the ceiling far away", 4 * kMiB, 0, 16 << 20,
         "the work of user [mem-line] holds at most 4 MiB (max_user_mem)"},
        {"her bound nearer than the ceiling", 4 * kMiB, ceiling - 32 * kMiB, 16 << 20,
         "the work of user [mem-line] holds at most 4 MiB (max_user_mem)"},
        {"the limit, for an account without a bound", 0, limit - 2 * kMiB, 16 << 20,
         "memory for user [mem-free] is refused: the daemon holds"},
    };
    const uint64_t total = mem_acct_total();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mem_acct_t* a = mem_acct_of(r.bound ? "mem-line" : "mem-free");
        ASSERT_NE(a, nullptr);
        mem_acct_set_bound(a, r.bound);
        sd_mem_pin_kernel(r.figure ? r.figure : total);
        pl_err_t err{};
        PL_ERR_SET(&err, VERR_GENERAL, "the step's own words");
        const uint64_t before = mem_acct_refused();
        void* p = nullptr;
        {
            const mem_acct_scope scope(a);
            p = malloc(r.block);
            keep(p);
        }
        const bool refused = p == nullptr;
        free(p);
        sd_mem_refusal(a, before, &err);
        sd_mem_pin_kernel(0);
        EXPECT_TRUE(refused);
        EXPECT_EQ(err.eno, VERR_NO_MEMORY);
        EXPECT_NE(strstr(err.emsg, r.says), nullptr) << err.emsg;
        if (r.bound > 4 * kMiB) {
            EXPECT_EQ(strstr(err.emsg, "max_user_mem"), nullptr) << err.emsg;
        }
    }
}

// A mark that the kernel's figure passes while the count stays below it
// refuses only what is left once the daemon gave back what it could: new
// work fits when the give-back brings the figure under the mark, is
// refused when it does not, and what the kernel counts past the count
// after it is memory that no account holds.
TEST_F(SdMemTest, TheKernelsFigureIsJudgedAfterAGiveBack) {
    start(64ull << 30);
    conf_.max_user_mem = 8 * kMiB;
    mem_acct_t* erin = sd_mem_account(&conf_, "mem-erin");
    ASSERT_NE(erin, nullptr);
    const uint64_t high = sd_mem_high_mark();
    const uint64_t total = mem_acct_total();
    struct row {
        const char* what;
        uint64_t figure;      // as the kernel counts it before a give-back
        uint64_t given_back;  // after it (0: the same)
        int fits;
        uint64_t unheld;  // about, what no account holds after it
    } const rows[] = {
        {"given back under the mark", high + kMiB, total + 100 * kMiB, 1, 100 * kMiB},
        {"still past the mark after it", high + kMiB, 0, 0, high + kMiB - total},
        {"under the mark", high - 200 * kMiB, 0, 1, high - 200 * kMiB - total},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sd_mem_pin_kernel(r.figure, r.given_back);
        pl_err_t err{};
        const int fits = sd_mem_room(erin, &err);
        const uint64_t unheld = sd_mem_unheld();
        sd_mem_pin_kernel(0);
        EXPECT_EQ(fits, r.fits) << err.emsg;
        if (!r.fits) {
            EXPECT_NE(strstr(err.emsg, "new work of user [mem-erin] waits"), nullptr) << err.emsg;
        }
        // What the count grew by meanwhile (this test's own blocks) is out of it.
        EXPECT_LE(unheld, r.unheld);
        EXPECT_GE(unheld, r.unheld - 8 * kMiB);
    }
}

// An address-space limit changed while the daemon runs (as prlimit changes
// it from outside): the watcher reads it again, and the limit, the marks
// and the allocator's ceiling and limit follow it, max_mem while the bound
// is at least that, else 15/16 of the bound.
TEST_F(SdMemTest, TheLimitFollowsAnAddressSpaceLimitChangedWhileItRuns) {
#if defined(KX_TEST_ASAN) || defined(KX_TEST_TSAN)
    GTEST_SKIP() << "a sanitizer's process holds more address space than a limit worth setting here";
#endif
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &was), 0);
    ASSERT_EQ(was.rlim_max, RLIM_INFINITY);
    const uint64_t space = os_mem_address_space();
    ASSERT_GT(space, 0u);
    const uint64_t max_mem = (space / kMiB + 1024) * kMiB;
    char found[320] = "";
    conf_.max_mem = 0;
    const uint64_t unset = sd_mem_limit_of(&conf_, found, sizeof found);
    struct row {
        uint64_t max_mem;   // set at the start
        rlim_t as;          // then set
        uint64_t limit;     // followed
        std::string source;
    } const rows[] = {
        {max_mem, space + 256 * kMiB, (space + 256 * kMiB) / 16 * 15,
         "15/16 of the address-space limit, which max_mem=" + std::to_string(max_mem / kMiB) + " MiB is above"},
        {max_mem, RLIM_INFINITY, max_mem, "max_mem"},
        {max_mem, max_mem + 512 * kMiB, max_mem, "max_mem"},
        {0, space + 512 * kMiB, (space + 512 * kMiB) / 16 * 15, "15/16 of the address-space limit"},
        {0, RLIM_INFINITY, unset, found},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.source);
        if (r.max_mem != conf_.max_mem) start(r.max_mem);
        const rlimit as{r.as, RLIM_INFINITY};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &as), 0);
        const uint64_t deadline = os_time_ms() + 20000;
        while (sd_mem_limit() != r.limit && os_time_ms() < deadline) usleep(10000);
        EXPECT_EQ(sd_mem_limit(), r.limit);
        EXPECT_EQ(sd_mem_high_mark(), r.limit / 4 * 3);
        EXPECT_EQ(mem_acct_ceiling(), r.limit / 8 * 7);
        EXPECT_EQ(mem_acct_limit(), r.limit);
        char source[320] = "";
        sd_mem_limit_source(source, sizeof source);
        EXPECT_EQ(std::string(source), r.source);
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &was), 0);
}

// A bound the system changed while the daemon runs: the limit follows it,
// max_mem while the bound is at least that, else 15/16 of the bound, which
// the words say.
TEST(SdMemLimitFor, TheLimitFollowsTheSystemsBound) {
    constexpr uint64_t kGiB = 1ull << 30;
    struct row {
        uint64_t max_mem;
        uint64_t system;
        uint64_t limit;
        const char* source;
    } const rows[] = {
        {0, 1 * kGiB, 960 * kMiB, "15/16 of the group"},
        {0, 200 * kMiB, 187 * kMiB + kMiB / 2, "15/16 of the group"},
        {0, 0, 0, "none found"},
        {512 * kMiB, 1 * kGiB, 512 * kMiB, "max_mem"},
        {512 * kMiB, 512 * kMiB, 512 * kMiB, "max_mem"},
        {512 * kMiB, 0, 512 * kMiB, "max_mem"},
        {512 * kMiB, 200 * kMiB, 187 * kMiB + kMiB / 2, "15/16 of the group, which max_mem=512 MiB is above"},
    };
    for (const row& r : rows) {
        char source[320] = "";
        EXPECT_EQ(sd_mem_limit_for(r.max_mem, r.system, "the group", source, sizeof source), r.limit)
            << r.max_mem << " " << r.system;
        EXPECT_STREQ(source, r.source);
    }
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
