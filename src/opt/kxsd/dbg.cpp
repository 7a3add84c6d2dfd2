// The daemon's debug items in the command shell: show, set and call items,
// the administrator's commands, two aliases, and the exit hook.
#define LOG_TAG "main"

#include <cstdio>
#include <cstring>
#include <string>

#include "kxsd.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_status.h"
#include "liblsblk/lsblk.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_child_mem.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/string/str_escape.h"
#include "libpal/value/var_mgr.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"
#include "libsmctl/smctl.h"
#include "liblog/liblog.h"

namespace {

// ---- set: log.ftrace, the server's request tracing

int ftrace_set(const char* value, char* err) {
    // The whole text must be exactly "0" or "1": a null, an empty text, "01" or "1 " gets -2 with
    // the reason in err, and the flag keeps its value.
    if (!value || (strcmp(value, "0") != 0 && strcmp(value, "1") != 0)) {
        snprintf(err, DVAR_ERR_SIZE, "invalid value [%s], range 0|1", value ? value : "");
        return -2;
    }
    // The check above leaves a single character, so value[0] alone decides. The flag carries no
    // other data with it, so a relaxed store is enough; ftrace_get loads it the same way, and -s
    // trace_file_access fills the same field.
    __atomic_store_n(&g_sd_conf.trace_file_access_enable, value[0] == '1' ? 1 : 0, __ATOMIC_RELAXED);
    return 0;
}

int ftrace_get(char* buf, size_t size) {
    snprintf(buf, size, "%d", __atomic_load_n(&g_sd_conf.trace_file_access_enable, __ATOMIC_RELAXED));
    return 0;
}

// The lambda starts from a zeroed dvar_t, so a field not named here is zero. The object is static
// because app_dbg_init registers its address.
dvar_t g_ftrace = [] {
    dvar_t v{};
    v.name = "log.ftrace";
    v.type = DVAR_TYPE_ENUM;
    v.range = "0|1";
    v.description = "Set trace file access";
    v.set = ftrace_set;
    v.get = ftrace_get;
    return v;
}();

// ---- show

rvar_t g_shows[] = {
    {"config", "View configuration parameters", kxsd_conf_dump},
    {"ctx", "View open file ip etc.", ctx_dump},
    {"users", "View who holds the memory: the daemon's figures, limit and marks, each user's memory, sessions, "
              "threads and image children", sd_status_show},
    {"block", "View system block devices", vdev_add},
};

// ---- call

int call_smctl(void*, int, char**) {
    log_debug("os_system [%s -v]\n", smctl_path());
    char* out = nullptr;
    char* err = nullptr;
    // Starts as a failure, so the call does not report 0 when smctl_exec leaves it untouched.
    int ret = -1;
    pl_err_t perr{};
    if (smctl_exec("-v", &out, &err, &ret, &perr) != 0) log_debug("e:[%s]", pl_err_msg(&perr));
    if (err && *err) log_debug("e:[%s]", err);
    if (out && *out) log_debug("o:[%s]", out);
    log_debug("ret=%d\n", ret);
    // Both texts are released here after a failed run as well; a return added above this point
    // would leak them.
    os_free(out);
    os_free(err);
    return ret;
}

int call_update(void*, int, char**) { return kxsd_srv_update(nullptr); }

int call_tcrc32c(void*, int, char**) {
    hash_crc32c_test();
    return 0;
}

int call_trecycle(void*, int, char**) {
    const int ret = os_rmdir_recursive("d:\\temp\\1", 0, 0);
    log_verb("ret=%d <==", ret);
    return ret;
}

// After a rotation: what logrotate's postrotate runs through kxsd -e, so
// that it reaches this daemon only.
int call_log_reopen(void*, int, char**) { return kxsd_logs_reopen("call log_reopen"); }

// The names are what is typed after "call". A rotation script sends log_reopen through kxsd -e, so
// renaming that entry breaks the script.
fvar_t g_calls[] = {
    {"log_reopen", "Open the log files again (after a rotation)", call_log_reopen},
    {"smctl", "test smctl", call_smctl},
    {"update", "test update", call_update},
    {"tcrc32c", "test crc32c", call_tcrc32c},
    {"trecycle", "test trecycle", call_trecycle},
};

// ---- the administrator's commands

constexpr const char* kKickUsage =
    "kick USER\n%s\n"
    "\tEvery session logged in as USER ends, kept ones too: its connection is closed (a request in flight gets\n"
    "\tno answer), its jobs stop, its handles close and its image children end, as at the end of any session.\n"
    "\tkick answers once they have ended and what they held is back (10 s at most): then she is gone from\n"
    "\tshow users.\n"
    "\t-h Display this help\n";

// How long kick waits for the sessions it ended to be over.
constexpr uint64_t kKickWaitMs = 10000;

// The sessions of user the pool still holds, and whether her image
// children are reaped (what her sessions held is back once both are so).
uint32_t left_of(const char* user, bool* children_gone) {
    uint64_t bytes = 0;
    uint32_t children = 0;
    // A user without a memory account keeps the count at 0 and so passes as having no children
    // left.
    if (const mem_acct_t* acct = mem_acct_of(user)) os_child_mem_of(acct, &bytes, &children);
    *children_gone = children == 0;
    return ctx_user_sessions(user);
}

int kick_cmd(libsh_ctx* ctx, int argc, char** argv) {
    // argv[0] is the command itself, so exactly one argument is taken. "kick -h" prints the usage
    // with 0; "kick" or "kick a b" prints it with -1.
    if (argc != 2 || strcmp(argv[1], "-h") == 0) {
        ctx->printf_fn(ctx->io, kKickUsage, libsh_cmd_help("kick"));
        return argc == 2 ? 0 : -1;
    }
    const char* user = argv[1];
    int kept = 0;
    const int ended = ctx_end_user(user, &kept);
    // Lookups use the raw name; the messages use this escaped copy, so control characters typed in
    // a name do not reach the terminal.
    const std::string name = str_escape_ctl_str(user);
    bool gone = false;
    uint32_t left = 0;
    if (ended > 0) {
        const uint64_t end = os_time_ms() + kKickWaitMs;
        // The state is read before the clock, so left and gone hold at least one reading, and the
        // messages below report the last one. With 20 ms pauses the 10 s allow at most about 500
        // rounds, during which the calling shell thread is held.
        while ((left = left_of(user, &gone)) != 0 || !gone) {
            if (os_time_ms() >= end) break;
            os_msleep(20);
        }
    }
    const auto waited = static_cast<unsigned long long>(kKickWaitMs / 1000);
    // Sessions are tested before children because both may be outstanding: with ended=2, left=1
    // and gone=false, the text speaks of the one session still busy. When nothing was ended the
    // loop never ran and gone is still false, hence the ended > 0 in each of the first three
    // cases.
    if (ended > 0 && left)
        ctx->printf_fn(ctx->io,
                       "kick: ended %d session%s of user [%s] (%d kept); after %llu s %u of them still finish a "
                       "request (their connections are closed: they answer nothing more), and what they hold goes "
                       "back when it is over\n",
                       ended, ended == 1 ? "" : "s", name.c_str(), kept, waited, left);
    else if (ended > 0 && !gone)
        ctx->printf_fn(ctx->io,
                       "kick: ended %d session%s of user [%s] (%d kept); after %llu s some of her image children "
                       "still end, and what they hold goes back when they are reaped\n",
                       ended, ended == 1 ? "" : "s", name.c_str(), kept, waited);
    else if (ended > 0)
        ctx->printf_fn(ctx->io, "kick: ended %d session%s of user [%s] (%d kept)\n", ended, ended == 1 ? "" : "s",
                       name.c_str(), kept);
    else if (g_sd_conf.pwd && libpwd_user_exists(g_sd_conf.pwd, user))
        ctx->printf_fn(ctx->io, "kick: user [%s] has no session: none ended\n", name.c_str());
    else
        ctx->printf_fn(ctx->io, "kick: no user [%s] is known: no session ended\n", name.c_str());
    // A timeout or an unknown user also gives 0; only the text tells these outcomes apart.
    return 0;
}

// The table is passed without a count, and the empty last entry marks its end.
const libsh_cmd g_cmds[] = {
    {.name = "kick", .func = kick_cmd,
     .help = "End every session of a user, kept ones too, with its jobs, handles and children", .admin = true},
    {},
};

// This only asks for the stop. The servers are closed by app_stop_server on the main thread once
// its loop returns, so a shell session that runs exit does not tear down its own server.
void exit_hook() { app_request_stop(); }

}  // namespace

int app_dbg_init() {
    // The reference matters: the address registered is that of the table's element, where a loop
    // copy would be gone after each round.
    for (rvar_t& item : g_shows) libsh_show_add(&item);
    libsh_set_add(&g_ftrace);
    for (fvar_t& item : g_calls) libsh_call_add(&item);
    libsh_set_app_cmds(g_cmds);
    // The aliases reach entries of g_shows by name, so renaming "block" or "ctx" there must be
    // followed here.
    alias_set("sb", "show block");
    alias_set("st", "show ctx");
    libsh_set_exit_proc(exit_hook);
    return 0;
}
