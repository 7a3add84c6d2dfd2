// Who holds the daemon's memory: the figures of sd_mem and the allocator,
// each account's share, and the sessions, threads and image children that
// hold it.
#define LOG_TAG "sdsrv"
#include "libkxsd/sd_status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_mem.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/os_child_mem.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace {

// A size for people: MiB with one decimal.
std::string mib(uint64_t bytes) {
    // The largest input, 2^64 - 1, prints as 17592186044416.0MiB, 19 characters, so the text
    // always fits.
    char text[48];
    snprintf(text, sizeof text, "%.1fMiB", static_cast<double>(bytes) / (1u << 20));
    return text;
}

// For the figures where 0 stands for no bound. A small bound that is not 0 still shows as 0.0MiB,
// not as "none".
std::string mib_or_none(uint64_t bytes) { return bytes ? mib(bytes) : "none"; }

// A name as it is shown: inert (str_escape_ctl).
std::string shown(const char* name) { return str_escape_ctl_str(name); }

std::string json_text(const std::string& text) {
    char* escaped = str_escape_json_alloc(text.c_str());
    // A null result for a text that is not empty is taken as lack of memory and thrown, so the
    // writers return null instead of showing an empty name.
    if (!escaped && !text.empty()) throw std::bad_alloc();
    std::string out = escaped ? escaped : "";
    os_free(escaped);
    return out;
}

std::string num(uint64_t n) { return std::to_string(n); }

// The least a line shows as held: a tenth of a MiB, as mib() rounds.
constexpr uint64_t kShown = (1u << 20) / 20;

// Collects the accounts into a list sorted for display and adds up what the listed ones hold.
// Throws std::bad_alloc when memory runs out; sd_status_take catches it and releases the list.
void take_users(sd_status_t* st) {
    const uint32_t n = mem_acct_count();
    std::vector<mem_acct_t*> accts;
    accts.reserve(n);
    // Account numbers start at 1, and a number without an account is skipped.
    for (uint32_t i = 1; i <= n; ++i)
        if (mem_acct_t* a = mem_acct_at(i)) accts.push_back(a);
    // Runs parallel to accts: use[i] describes accts[i], so neither may be reordered before the
    // loop below is done.
    std::vector<ctx_acct_use_t> use(accts.size());
    ctx_acct_use(accts.data(), static_cast<uint32_t>(accts.size()), use.data());
    std::vector<sd_status_user> users;
    for (size_t i = 0; i < accts.size(); ++i) {
        sd_status_user u{};
        u.held = mem_acct_held(accts[i]);
        u.sessions = use[i].sessions;
        os_child_mem_of(accts[i], &u.children_mem, &u.children);
        // Listed while she has sessions or children, or holds what her
        // line shows (a tenth of a MiB).
        if (u.sessions == 0 && u.children == 0 && u.held < kShown) continue;
        str_safecopy_trunc(u.name, sizeof u.name, mem_acct_name(accts[i]));
        u.outside = mem_acct_outside(accts[i]);
        // The administrator's sessions (root's, the configuration owner's
        // on this machine) count to no account and are bounded by none.
        const bool admin = use[i].admin && use[i].admin == use[i].sessions;
        // 0 means no bound. An account counts as the administrator's only if all its sessions are:
        // 2 of 2 gives 0, 1 of 2 keeps the account's own bound. One with children but no sessions
        // is not the administrator's, since admin must also be nonzero.
        u.bound = admin || mem_acct_bound(accts[i]) == UINT64_MAX ? 0 : mem_acct_bound(accts[i]);
        u.kept = use[i].kept;
        u.threads = use[i].threads;
        users.push_back(u);
    }
    // The largest holder comes first; equal holders are ordered by name, so the order does not
    // depend on the account numbers.
    std::sort(users.begin(), users.end(), [](const sd_status_user& a, const sd_status_user& b) {
        return a.held != b.held ? a.held > b.held : strcmp(a.name, b.name) < 0;
    });
    if (!users.empty()) {
        // A plain allocation, released by sd_status_free. With no user listed the pointer stays
        // null and the count 0.
        st->users_list = static_cast<sd_status_user*>(os_malloc(users.size() * sizeof(sd_status_user)));
        if (!st->users_list) throw std::bad_alloc();
        std::copy(users.begin(), users.end(), st->users_list);
    }
    st->count = static_cast<uint32_t>(users.size());
    // Only listed users are summed. What the accounts left out above hold therefore ends up in the
    // daemon's own share.
    for (const sd_status_user& u : users) st->users += u.held;
}

}  // namespace

// Overwrites st without releasing a list it may hold, so a status that was taken before must be
// freed first. After 0 the caller frees the list; after -1 there is none.
int sd_status_take(sd_status_t* st) {
    *st = {};
    // After a give-back, as a refusal would judge them.
    sd_mem_unheld();
    st->figure = sd_mem_refresh();
    st->kernel = mem_acct_kernel();
    st->allocator = mem_acct_total();
    // Unsigned figures, so the difference is held at 0: a kernel figure of 100 MiB against 120 MiB
    // in the allocator gives 0, not a wrapped huge number.
    st->unheld = st->kernel > st->allocator ? st->kernel - st->allocator : 0;
    st->counter = mem_acct_counter();
    st->limit = sd_mem_limit();
    sd_mem_limit_source(st->source, sizeof st->source);
    st->high_mark = sd_mem_high_mark();
    st->ceiling = mem_acct_ceiling();
    try {
        take_users(st);
    } catch (const std::bad_alloc&) {
        sd_status_free(st);
        return -1;
    }
    // Must follow take_users, which sets the sum. With 100 MiB in the allocator and 60 MiB held by
    // users, 40 MiB are the daemon's own.
    st->own = st->allocator > st->users ? st->allocator - st->users : 0;
    return 0;
}

// Releases the list only; the totals stay. The count is reset with the pointer because the writers
// walk the list by it.
void sd_status_free(sd_status_t* st) {
    os_free(st->users_list);
    st->users_list = nullptr;
    st->count = 0;
}

// Two lines for the daemon, then one per user. The text is a copy that belongs to the caller and
// does not depend on st; null means memory ran out.
char* sd_status_text(const sd_status_t* st) {
    try {
        std::string t = "memory: figure=" + mib(st->figure) + " kernel=" + mib(st->kernel) +
                        " allocator=" + mib(st->allocator) + " users=" + mib(st->users) + " own=" + mib(st->own) +
                        " unheld=" + mib(st->unheld) + "\n";
        t += "memory: limit=" + mib_or_none(st->limit) + " source=[" + shown(st->source) +
             "] high_mark=" + mib_or_none(st->high_mark) + " ceiling=" + mib_or_none(st->ceiling) + "\n";
        for (uint32_t i = 0; i < st->count; ++i) {
            const sd_status_user& u = st->users_list[i];
            t += "user=[" + shown(u.name) + "] held=" + mib(u.held) + " outside=" + mib(u.outside) +
                 " bound=" + mib_or_none(u.bound) + " sessions=" + num(u.sessions) + " kept=" + num(u.kept) +
                 " threads=" + num(u.threads) + " children=" + num(u.children) +
                 " children_mem=" + mib(u.children_mem) + "\n";
        }
        if (st->count == 0) t += "no user's work holds memory\n";
        return os_strdup(t.c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The same status as raw byte counts, where a missing limit or bound is 0 and not "none".
char* sd_status_json(const sd_status_t* st) {
    try {
        std::string j = "{\"daemon\":{\"figure\":" + num(st->figure) + ",\"kernel\":" + num(st->kernel) +
                        ",\"allocator\":" + num(st->allocator) + ",\"counter\":\"" +
                        json_text(st->counter ? st->counter : "") + "\",\"users\":" + num(st->users) +
                        ",\"own\":" + num(st->own) + ",\"unheld\":" + num(st->unheld) + ",\"limit\":" +
                        num(st->limit) + ",\"limit_source\":\"" +
                        json_text(shown(st->source)) + "\",\"high_mark\":" + num(st->high_mark) +
                        ",\"ceiling\":" + num(st->ceiling) + "},\"users\":[";
        for (uint32_t i = 0; i < st->count; ++i) {
            const sd_status_user& u = st->users_list[i];
            // The comma goes before each entry but the first, so no users gives an empty array.
            if (i) j += ",";
            // The name is made inert first and then escaped for JSON, so a JSON reader gets back
            // the same form that the text report shows.
            j += "{\"name\":\"" + json_text(shown(u.name)) + "\",\"held\":" + num(u.held) +
                 ",\"outside\":" + num(u.outside) + ",\"bound\":" + num(u.bound) +
                 ",\"sessions\":" + num(u.sessions) + ",\"kept\":" + num(u.kept) + ",\"threads\":" + num(u.threads) +
                 ",\"children\":" + num(u.children) + ",\"children_mem\":" + num(u.children_mem) + "}";
        }
        j += "]}";
        return os_strdup(j.c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// The status can be freed before the return because the writer's text is a copy of its own. Null
// when either the taking or the writing fails.
char* show_with(char* (*write)(const sd_status_t*)) {
    sd_status_t st;
    if (sd_status_take(&st) != 0) return nullptr;
    char* text = write(&st);
    sd_status_free(&st);
    return text;
}

}  // namespace

char* sd_status_show() { return show_with(sd_status_text); }

char* sd_status_show_json() { return show_with(sd_status_json); }
