// The session pool: ids, pins against the check timer and the end of a
// connection, keeping sessions and the stop.
#include "libkxsd/sd_ctx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "libkxsd/sd_conf.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"

namespace {

class CtxTest : public ::testing::Test {
protected:
    void SetUp() override {
        kxsd_conf_init(&conf_);
        conf_.ctx_keep_ms = 1000;
        conf_.ctx_check_ms = 3600000;  // the round at start, then those a test calls
        ctx_init(&conf_);
    }
    void TearDown() override { ctx_exit(); }
    sd_ctx* session(const char* user, int dispose = 1) {
        sd_ctx* c = malloc_ctx();
        EXPECT_NE(c, nullptr);
        ctx_login(c, user, nullptr, 0);
        ctx_set_dispose(c, dispose);
        return c;
    }
    static void age(sd_ctx* c, uint64_t ms) { __atomic_store_n(&c->last_active_ms, os_time_ms() - ms, __ATOMIC_RELAXED); }

    sd_conf conf_{};
};

TEST_F(CtxTest, IdsAreNonZeroAndUnique) {
    std::set<uint64_t> ids;
    for (int i = 0; i < 200; ++i) {
        sd_ctx* c = malloc_ctx();
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->id, 0u);
        EXPECT_EQ(ctx_is_valid(c->id), 1);
        ids.insert(c->id);
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(ctx_count(), 200u);
    EXPECT_EQ(ctx_is_valid(0), 0);
}

// A kept session lives until the timer finds it idle past the keep time;
// a pin holds it through a timer round.
TEST_F(CtxTest, TimerFreesIdleKeptSessionsOnlyWhenUnpinned) {
    sd_ctx* cur = session("alice");
    sd_ctx* kept = session("alice", 0);
    sd_ctx* fresh = session("alice", 0);
    const uint64_t kept_id = kept->id;
    EXPECT_EQ(ctx_free_fix(kept), -1);
    EXPECT_EQ(ctx_free_fix(fresh), -1);
    // Pinned before it ages: the timer's own first round may still come.
    sd_ctx* pinned = ctx_lookup(cur, kept_id, nullptr);
    ASSERT_EQ(pinned, kept);
    age(kept, 5000);
    os_timer_task_func();
    EXPECT_EQ(ctx_is_valid(kept_id), 1) << "pinned through the round";
    ctx_unpin(cur, pinned);
    os_timer_task_func();
    EXPECT_EQ(ctx_is_valid(kept_id), 0);
    EXPECT_EQ(ctx_is_valid(fresh->id), 1) << "not idle long enough";
}

// A connection that ends while another thread holds its session pinned
// leaves the session to the last unpin (checked by the sanitizer).
TEST_F(CtxTest, EndWhilePinnedFreesOnLastUnpin) {
    sd_ctx* cur = session("alice");
    sd_ctx* other = session("alice");
    const uint64_t id = other->id;
    int running = 1;
    sd_ctx* p = ctx_lookup(cur, id, &running);
    ASSERT_EQ(p, other);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(ctx_free_fix(other), 0);
    EXPECT_EQ(ctx_is_valid(id), 0) << "ended";
    EXPECT_EQ(ctx_lookup(cur, id, nullptr), nullptr);
    EXPECT_EQ(p->id, id) << "still allocated";
    ctx_unpin(cur, p);
    EXPECT_EQ(ctx_count(), 1u);
}

// A session that looks up its own id (103, 106, 107 naming itself) is not
// pinned by it: its end still frees it.
TEST_F(CtxTest, LookupOfItsOwnIdLeavesNoPin) {
    sd_ctx* cur = session("alice");
    const uint64_t id = cur->id;
    for (int i = 0; i < 3; ++i) {
        int running = 1;
        ASSERT_EQ(ctx_lookup(cur, id, &running), cur);
        ctx_unpin(cur, cur);
    }
    EXPECT_EQ(ctx_free_fix(cur), 0);
    EXPECT_EQ(ctx_is_valid(id), 0);
    EXPECT_EQ(ctx_count(), 0u) << "freed, not left to a pin";
}

// Lookups answer only the live, certified sessions of the same user.
TEST_F(CtxTest, LookupRefusesOtherUsersAndUncertified) {
    sd_ctx* alice = session("alice");
    sd_ctx* bob = session("bob");
    sd_ctx* anon = malloc_ctx();
    ASSERT_NE(anon, nullptr);
    for (const uint64_t id : {bob->id, anon->id, uint64_t{0}, uint64_t{12345}}) {
        alice->err = {};
        EXPECT_EQ(ctx_lookup(alice, id, nullptr), nullptr);
        EXPECT_EQ(alice->err.eno, VERR_INVALID_PARAMETER);
    }
    sd_ctx* k = nullptr;
    EXPECT_EQ(srv_attach_ctx_check(alice, bob->id, &k), -1);
    EXPECT_EQ(srv_attach_ctx_check(alice, alice->id, &k), -1);
}

// After the stop began, no session is made.
TEST_F(CtxTest, ExitFreesEverythingAndRefusesNewSessions) {
    session("alice");
    session("bob", 0);
    EXPECT_EQ(ctx_exit(), 0);
    EXPECT_EQ(ctx_count(), 0u);
    EXPECT_EQ(malloc_ctx(), nullptr);
}

}  // namespace
