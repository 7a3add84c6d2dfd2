// Who holds the memory, as the administrator sees it: the lines of the
// shell's "show users" and the web console's JSON (read by Python's json),
// the names in their inert form, and the figures taken from the accounts
// and the sessions of a started pool.
#include "libkxsd/sd_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_mem.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_acct.h"
#include "support/text_oracle.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

std::string own_text(char* text) {
    std::string s = text ? text : "(null)";
    os_free(text);
    return s;
}

// Two users who hold memory, one of whom is named to drive a terminal and
// forge a line of her own; limits set.
struct TwoUsers {
    sd_status_user users[2] = {};
    sd_status_t st{};
    TwoUsers() {
        snprintf(users[0].name, sizeof users[0].name, "%s", "carol");
        users[0].held = 48 * kMiB + kMiB / 2;
        users[0].outside = kMiB / 4;
        users[0].bound = 1024 * kMiB;
        users[0].sessions = 3;
        users[0].kept = 1;
        users[0].threads = 5;
        users[0].children = 1;
        users[0].children_mem = 7 * kMiB;
        snprintf(users[1].name, sizeof users[1].name, "%s", "ev\x1b]0;x\x07il\nuser=[root]");
        users[1].held = kMiB;
        users[1].sessions = 1;
        users[1].threads = 1;
        st.figure = 200 * kMiB;
        st.kernel = 200 * kMiB;
        st.allocator = 150 * kMiB;
        st.unheld = 50 * kMiB;
        st.counter = "allocator";
        st.users = users[0].held + users[1].held;
        st.own = st.allocator - st.users;
        st.limit = 1920 * kMiB;
        snprintf(st.source, sizeof st.source, "%s", "max_mem");
        st.high_mark = 1440 * kMiB;
        st.ceiling = 1680 * kMiB;
        st.users_list = users;
        st.count = 2;
    }
};

TEST(SdStatus, LinesForTheShell) {
    TwoUsers two;
    const std::string text = own_text(sd_status_text(&two.st));
    EXPECT_EQ(text,
              "memory: figure=200.0MiB kernel=200.0MiB allocator=150.0MiB users=49.5MiB own=100.5MiB "
              "unheld=50.0MiB\n"
              "memory: limit=1920.0MiB source=[max_mem] high_mark=1440.0MiB ceiling=1680.0MiB\n"
              "user=[carol] held=48.5MiB outside=0.2MiB bound=1024.0MiB sessions=3 kept=1 threads=5 children=1 "
              "children_mem=7.0MiB\n"
              "user=[ev\\x1b]0;x\\x07il\\nuser=[root]] held=1.0MiB outside=0.0MiB bound=none sessions=1 kept=0 "
              "threads=1 children=0 children_mem=0.0MiB\n");
    // No user, no limit found.
    sd_status_t none{};
    none.counter = "sanitizer";
    snprintf(none.source, sizeof none.source, "%s", "none found");
    EXPECT_EQ(own_text(sd_status_text(&none)),
              "memory: figure=0.0MiB kernel=0.0MiB allocator=0.0MiB users=0.0MiB own=0.0MiB unheld=0.0MiB\n"
              "memory: limit=none source=[none found] high_mark=none ceiling=none\n"
              "no user's work holds memory\n");
}

TEST(SdStatus, JsonForTheWebConsoleAsPythonReadsIt) {
    TwoUsers two;
    const std::string json = own_text(sd_status_json(&two.st));
    // Python's json module reads it, and gives back every field.
    const char* script =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "k = d['daemon']\n"
        "print(k['figure'], k['kernel'], k['allocator'], k['counter'], k['users'], k['own'], k['unheld'],\n"
        "      k['limit'],\n"
        "      k['limit_source'], k['high_mark'], k['ceiling'])\n"
        "for u in d['users']:\n"
        "    print(repr(u['name']), u['held'], u['outside'], u['bound'], u['sessions'], u['kept'], u['threads'],\n"
        "          u['children'], u['children_mem'])\n";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, json, &out)) << json;
    const std::vector<std::string> lines = text_oracle::split_lines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], std::to_string(200 * kMiB) + " " + std::to_string(200 * kMiB) + " " +
                            std::to_string(150 * kMiB) + " allocator " + std::to_string(two.st.users) + " " +
                            std::to_string(two.st.own) + " " + std::to_string(50 * kMiB) + " " +
                            std::to_string(1920 * kMiB) + " max_mem " +
                            std::to_string(1440 * kMiB) + " " + std::to_string(1680 * kMiB));
    EXPECT_EQ(lines[1], "'carol' " + std::to_string(two.users[0].held) + " " + std::to_string(kMiB / 4) + " " +
                            std::to_string(1024 * kMiB) + " 3 1 5 1 " + std::to_string(7 * kMiB));
    // The name in the same inert form as in the lines: escapes, no control byte.
    EXPECT_EQ(lines[2], "'ev\\\\x1b]0;x\\\\x07il\\\\nuser=[root]' " + std::to_string(kMiB) + " 0 0 1 0 1 0 0");
}

// Taken from a started pool: the accounts of two users who hold memory
// (charges outside the allocator here), their sessions with the kept ones,
// a session of the administrator's (root's on this machine) under the name
// it logged in as, bounded by none, and no line for a user who has no
// session and holds nothing, or less than her line would show.
TEST(SdStatus, TakesEachAccountsSessionsAndMemory) {
    sd_conf conf{};
    kxsd_conf_init(&conf);
    conf.ctx_check_ms = 3600000;
    conf.max_user_mem = 512 * kMiB;
    ctx_init(&conf);
    const char* names[] = {"status-alice", "status-bob"};
    std::vector<sd_ctx*> sessions;
    for (const int who : {0, 0, 1}) {
        sd_ctx* c = malloc_ctx();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(ctx_login(c, names[who], nullptr, 0), 0);
        sessions.push_back(c);
    }
    sd_ctx* root = malloc_ctx();
    ASSERT_NE(root, nullptr);
    root->admin = 1;
    ASSERT_EQ(ctx_login(root, "status-root", nullptr, 0), 0);
    sessions.push_back(root);
    mem_acct_t* alice = sd_mem_account(&conf, names[0]);
    mem_acct_t* bob = sd_mem_account(&conf, names[1]);
    ASSERT_TRUE(mem_acct_charge(alice, 40 * kMiB));
    ASSERT_TRUE(mem_acct_charge(bob, 3 * kMiB));
    ASSERT_NE(mem_acct_of("status-idle"), nullptr);
    mem_acct_t* crumb = mem_acct_of("status-crumb");
    ASSERT_TRUE(mem_acct_charge(crumb, 1024));

    sd_status_t st;
    ASSERT_EQ(sd_status_take(&st), 0);
    const sd_status_user* found[2] = {};
    const sd_status_user* admin = nullptr;
    for (uint32_t i = 0; i < st.count; ++i) {
        EXPECT_STRNE(st.users_list[i].name, "status-idle");
        EXPECT_STRNE(st.users_list[i].name, "status-crumb");
        for (int k = 0; k < 2; ++k) {
            if (strcmp(st.users_list[i].name, names[k]) == 0) found[k] = &st.users_list[i];
        }
        if (strcmp(st.users_list[i].name, "status-root") == 0) admin = &st.users_list[i];
        if (i) {
            EXPECT_GE(st.users_list[i - 1].held, st.users_list[i].held) << "the most held first";
        }
    }
    ASSERT_NE(found[0], nullptr);
    ASSERT_NE(found[1], nullptr);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->bound, 0u) << "the administrator's sessions are bounded by none";
    EXPECT_EQ(admin->sessions, 1u);
    EXPECT_GE(found[0]->held, 40 * kMiB);
    EXPECT_EQ(found[0]->outside, 40 * kMiB);
    EXPECT_EQ(found[0]->bound, 512 * kMiB);
    EXPECT_EQ(found[0]->sessions, 2u);
    EXPECT_EQ(found[0]->kept, 2u) << "no connection thread: kept";
    EXPECT_EQ(found[1]->sessions, 1u);
    EXPECT_EQ(found[1]->outside, 3 * kMiB);
    EXPECT_GE(st.users, found[0]->held + found[1]->held);
    EXPECT_GE(st.allocator, st.users);
    EXPECT_EQ(st.own, st.allocator - st.users);
    EXPECT_GE(st.figure, st.allocator);
    sd_status_free(&st);
    EXPECT_EQ(st.users_list, nullptr);

    // Her sessions ended and her memory given back: she is no longer listed.
    EXPECT_EQ(ctx_end_user(names[1], nullptr), 1);
    mem_acct_uncharge(bob, 3 * kMiB);
    ASSERT_EQ(sd_status_take(&st), 0);
    for (uint32_t i = 0; i < st.count; ++i) EXPECT_STRNE(st.users_list[i].name, names[1]);
    sd_status_free(&st);

    mem_acct_uncharge(alice, 40 * kMiB);
    mem_acct_uncharge(crumb, 1024);
    ctx_exit();
    kxsd_conf_free(&conf);
}

}  // namespace
