// The session pool: ids, pins against the check timer and the end of a
// connection, keeping sessions and the stop.
#include "libkxsd/sd_ctx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "libkxsd/sd_conf.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libnet/net_sock.h"

namespace {

// Rights records are only compared: any distinct addresses stand for users.
char g_alice_rec, g_bob_rec;
sd_rights* rights_of(char* rec) { return reinterpret_cast<sd_rights*>(rec); }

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
    // A session of a user with the rights record rec.
    static sd_ctx* user_session(char* rec, const char* name) {
        sd_ctx* c = malloc_ctx();
        EXPECT_NE(c, nullptr);
        c->rights = rights_of(rec);
        EXPECT_EQ(ctx_login(c, name, nullptr, 0), 0);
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

// The tasks of a session's children count in its user's thread budget,
// with every session of that user, until they are given back; another
// user's and the administrator's sessions are not held by them.
TEST_F(CtxTest, ChildTasksCountAgainstTheUsersThreads) {
    conf_.max_user_threads = 20;
    conf_.max_user_sessions = 0;
    sd_ctx* a = user_session(&g_alice_rec, "alice");
    sd_ctx* a2 = user_session(&g_alice_rec, "alice");
    sd_ctx* b = user_session(&g_bob_rec, "bob");
    pl_err_t err{};
    EXPECT_EQ(ctx_tasks_take(a, 8, &err), 0);
    EXPECT_EQ(ctx_tasks_take(a2, 8, &err), 0);
    EXPECT_EQ(ctx_tasks_take(a, 8, &err), -1);
    EXPECT_EQ(err.eno, VERR_TRY_AGAIN);
    EXPECT_NE(strstr(pl_err_msg(&err), "holds 16 in its sessions, jobs and image children, 8 more are asked "
                                       "(max_user_threads=20)"), nullptr) << pl_err_msg(&err);
    EXPECT_EQ(ctx_thread_room(a2, 8, &err), 0);
    EXPECT_EQ(ctx_tasks_take(b, 8, &err), 0);
    ctx_tasks_give(a, 8);
    EXPECT_EQ(ctx_tasks_take(a2, 8, &err), 0);
    // The administrator's session counts its own and passes.
    sd_ctx* root = malloc_ctx();
    ASSERT_NE(root, nullptr);
    root->admin = 1;
    root->rights = rights_of(&g_alice_rec);
    EXPECT_EQ(ctx_login(root, "alice", nullptr, 0), 0);
    EXPECT_EQ(ctx_tasks_take(root, 100, &err), 0);
    EXPECT_EQ(root->child_tasks, 100);
}

// The files a session's devices open inside them (a set's members, at
// any depth) count as its handles and its user's, with every session of
// that user, until they are given back; the next handle of the session is
// judged with them. The administrator's session counts its own and passes.
TEST_F(CtxTest, MemberFilesCountAgainstTheHandles) {
    conf_.max_session_handles = 10;
    conf_.max_user_handles = 16;
    conf_.max_user_sessions = 0;
    sd_ctx* a = user_session(&g_alice_rec, "alice");
    sd_ctx* a2 = user_session(&g_alice_rec, "alice");
    sd_ctx* b = user_session(&g_bob_rec, "bob");
    pl_err_t err{};
    EXPECT_EQ(ctx_files_take(a, 10, &err), 0);
    EXPECT_EQ(ctx_files_take(a, 1, &err), -1);
    EXPECT_EQ(err.eno, VERR_TOO_MANY_OPEN_FILES);
    EXPECT_NE(strstr(pl_err_msg(&err), "this session holds 10 (max_session_handles=10)"), nullptr) << pl_err_msg(&err);
    EXPECT_EQ(ctx_handle_room(a, &err), 0);
    EXPECT_EQ(ctx_files_take(a2, 6, &err), 0);
    EXPECT_EQ(ctx_files_take(a2, 1, &err), -1);
    EXPECT_NE(strstr(pl_err_msg(&err), "user [alice] holds 16 in its sessions (max_user_handles=16)"), nullptr)
        << pl_err_msg(&err);
    EXPECT_EQ(ctx_files_take(b, 10, &err), 0);
    ctx_files_give(a, 4);
    EXPECT_EQ(ctx_handle_room(a, &err), 1);
    EXPECT_EQ(ctx_files_take(a2, 4, &err), 0);
    EXPECT_EQ(a2->member_files, 10);
    sd_ctx* root = malloc_ctx();
    ASSERT_NE(root, nullptr);
    root->admin = 1;
    root->rights = rights_of(&g_alice_rec);
    EXPECT_EQ(ctx_login(root, "alice", nullptr, 0), 0);
    EXPECT_EQ(ctx_files_take(root, 100, &err), 0);
    EXPECT_EQ(root->member_files, 100);
}

// A connection of the daemon's own client counts as the session it was
// made for: its client and address, and its user, whatever user it logs
// in as; a session that has ended, or is not logged in, has none.
TEST_F(CtxTest, OwnClientConnectionsCountAsTheAskingSession) {
    conf_.max_user_sessions = 2;
    sd_ctx* asking = malloc_ctx();
    ASSERT_NE(asking, nullptr);
    snprintf(asking->who.key, sizeof asking->who.key, "uid=65534");
    asking->who.uid = 65534;
    snprintf(asking->as_ip, sizeof asking->as_ip, "127.0.0.1");
    asking->rights = rights_of(&g_alice_rec);
    ASSERT_EQ(ctx_login(asking, "alice", nullptr, 0), 0);
    sd_ctx* anon = malloc_ctx();
    ASSERT_NE(anon, nullptr);
    sd_admit_who who{};
    char ip[SD_IP_SIZE] = "";
    const sd_rights* charge = nullptr;
    mem_acct_t* acct = nullptr;
    EXPECT_EQ(ctx_own_client_as(anon->id, &who, ip, &charge, &acct), -1);
    EXPECT_EQ(ctx_own_client_as(12345, &who, ip, &charge, &acct), -1);
    ASSERT_EQ(ctx_own_client_as(asking->id, &who, ip, &charge, &acct), 0);
    EXPECT_STREQ(who.key, "uid=65534");
    EXPECT_EQ(who.admin, 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(charge, rights_of(&g_alice_rec));
    // Its memory counts to the asking session's user.
    EXPECT_EQ(acct, mem_acct_of("alice"));
    EXPECT_EQ(acct, ctx_mem_acct(asking));
    const auto own_session = [&] {
        sd_ctx* c = malloc_ctx();
        EXPECT_NE(c, nullptr);
        c->who = who;
        memcpy(c->as_ip, ip, sizeof c->as_ip);
        c->own_client = 1;
        c->charge = charge;
        c->rights = rights_of(&g_bob_rec);  // its URL logs in as bob
        return c;
    };
    sd_ctx* first = own_session();
    EXPECT_EQ(ctx_login(first, "bob", nullptr, 0), 0);
    char why[256] = "";
    EXPECT_EQ(ctx_login(own_session(), "bob", why, sizeof why), -1);
    EXPECT_NE(strstr(why, "(max_user_sessions=2)"), nullptr) << why;
    char id[OS_LOGIN_ID_SIZE];
    EXPECT_STREQ(ctx_login_id(first, id, sizeof id), "127.0.0.1 uid=65534");
    // bob's own sessions are bob's: none of those counts for him.
    sd_ctx* bob = malloc_ctx();
    ASSERT_NE(bob, nullptr);
    bob->rights = rights_of(&g_bob_rec);
    EXPECT_EQ(ctx_login(bob, "bob", nullptr, 0), 0);
}

// A connection thread as the request loop runs it: it serves until its
// stop word is set, then ends its connection (ctx_free_fix) and leaves.
int serve_until_stopped(void* arg) {
    auto* c = static_cast<sd_ctx*>(arg);
    while (!net_req_stop_get(&c->nc)) os_msleep(2);
    ctx_free_fix(c);
    ctx_thread_done();
    return 0;
}

bool ends_within(uint64_t id, uint64_t ms) {
    for (const uint64_t end = os_time_ms() + ms; os_time_ms() < end; os_msleep(2))
        if (!ctx_is_valid(id)) return true;
    return !ctx_is_valid(id);
}

// The administrator ends a user's sessions: the connected one stops at its
// next wait and its end frees it although it asked to be kept; the kept
// ones are freed at once, or by the last unpin of one a lookup holds;
// another user's sessions go on, and a user without sessions ends none.
TEST_F(CtxTest, EndUserEndsEveryOneOfHerSessions) {
    sd_ctx* connected = session("alice", 0);
    const uint64_t connected_id = connected->id;
    ASSERT_EQ(ctx_start_thread(connected, serve_until_stopped), 0);
    sd_ctx* kept = session("alice", 0);
    const uint64_t kept_id = kept->id;
    EXPECT_EQ(ctx_free_fix(kept), -1) << "kept without its connection";
    sd_ctx* held = session("alice", 0);
    EXPECT_EQ(ctx_free_fix(held), -1);
    const uint64_t held_id = held->id;
    sd_ctx* bob = session("bob");
    sd_ctx* other = session("alice");
    const uint64_t other_id = other->id;
    ASSERT_EQ(ctx_lookup(other, held_id, nullptr), held) << "pinned, as by a lookup or a re-attach";
    int n_kept = -1;
    EXPECT_EQ(ctx_end_user("alice", &n_kept), 4);
    EXPECT_EQ(n_kept, 3) << "every session without a connection thread";
    for (const uint64_t id : {kept_id, held_id, other_id}) EXPECT_EQ(ctx_is_valid(id), 0);
    EXPECT_TRUE(ends_within(connected_id, 120000)) << "the connected session ends at its next wait";
    // Its thread frees it once its connection is closed, after it ended.
    for (const uint64_t end = os_time_ms() + 120000; ctx_count() > 2 && os_time_ms() < end;) os_msleep(2);
    EXPECT_EQ(ctx_count(), 2u) << "bob's, and the pinned one, ended";
    ctx_unpin(other, held);  // other is gone: only compared
    EXPECT_EQ(ctx_count(), 1u) << "the last unpin freed it";
    EXPECT_EQ(ctx_is_valid(bob->id), 1);
    EXPECT_EQ(ctx_end_user("alice", &n_kept), 0);
    EXPECT_EQ(n_kept, 0);
    EXPECT_EQ(ctx_end_user("nobody", nullptr), 0);
    EXPECT_EQ(ctx_end_user("", nullptr), 0);
    EXPECT_EQ(ctx_end_user(nullptr, nullptr), 0);
}

// A login as another user takes that user's rights only when it passes:
// a session refused by its new user's limit keeps the rights and the
// login it had, and counts for its old user still.
TEST_F(CtxTest, LoginAsTakesTheRightsOnlyWhenItPasses) {
    conf_.max_user_sessions = 1;
    user_session(&g_bob_rec, "bob");
    sd_ctx* a = user_session(&g_alice_rec, "alice");
    char why[256] = "";
    EXPECT_EQ(ctx_login_as(a, "bob", rights_of(&g_bob_rec), why, sizeof why), -1);
    EXPECT_NE(strstr(why, "(max_user_sessions=1)"), nullptr) << why;
    EXPECT_EQ(a->rights, rights_of(&g_alice_rec));
    EXPECT_STREQ(a->user, "alice");
    sd_ctx* a2 = malloc_ctx();
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(ctx_login_as(a2, "alice", rights_of(&g_alice_rec), why, sizeof why), -1) << "alice holds a";
    EXPECT_EQ(a2->rights, nullptr);
    sd_ctx* c = malloc_ctx();
    ASSERT_NE(c, nullptr);
    char carol_rec = 0;
    ASSERT_EQ(ctx_login_as(c, "carol", rights_of(&carol_rec), nullptr, 0), 0);
    EXPECT_EQ(c->rights, rights_of(&carol_rec));
    EXPECT_STREQ(c->user, "carol");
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
