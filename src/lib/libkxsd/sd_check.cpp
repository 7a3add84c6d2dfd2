// Rights, path rules and the transfer-rate limiter.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libkxcli/kx_conf.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_path.h"
#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kBlockedByRule = "Permission denied (blocked by rule)";
constexpr const char* kBlockedByConfig = "Permission denied (blocked by config)";
constexpr uint32_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;
constexpr const char* kUserAttrs = "user.";
constexpr int kMaxLinks = 40;
constexpr uint64_t kPauseSliceMs = 50;

const sd_conf* conf_of(const sd_ctx* ctx) { return ctx->conf ? ctx->conf : &g_sd_conf; }
const sd_rights* rights_of(const sd_ctx* ctx) { return ctx->rights; }

// ---- rule sets

str_vector_t* new_list() { return str_vector_new(PL_MODE_COPY_KEY | PL_MODE_NO_DUP); }

void add_items(rule_set* rules, const char* text, bool include) {
    if (!text || !*text) return;
    str_vector_t items;
    str_vector_init(&items, 0);
    str_split(text, ",", &items);
    for (uint32_t i = 0; i < items.count; ++i) {
        std::string item = items.items[i];
        for (char& c : item)
            if (c == '\\') c = '/';
        const size_t b = item.find_first_not_of(" \t");
        const size_t e = item.find_last_not_of(" \t");
        item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
        if (item.empty()) continue;
        const bool dir = item.back() == '/';
        while (!item.empty() && item.back() == '/') item.pop_back();
        rule_view& view = dir ? rules->dir : rules->file;
        str_vector_push_back(include ? view.include : view.exclude, item.c_str());
    }
    str_vector_destroy(&items);
}

void set_flags(rule_view* v) { v->flags = (v->include->count ? 0x1u : 0u) | (v->exclude->count ? 0x2u : 0u); }

void dump_list(std::string* out, const str_vector_t* list, const char* user, const char* name) {
    out->append("[").append(user).append("_").append(name).append("]\n");
    for (uint32_t i = 0; i < list->count; ++i)
        out->append(std::to_string(i)).append("=[").append(list->items[i]).append("]\n");
    out->append("\n");
}

// ---- decisions

// How a list compares: allow rules with case, since on a file system that
// tells case apart a name that differs only by case is another file (a
// rule /srv/alice/ must not open /srv/ALICE/); deny rules without regard to
// case, since they only narrow what the allow rules give.
enum class rule_case { exact, ignored };

// A directory rule covers the directory and what lies below it.
bool dir_covers(const char* rule, const char* path, rule_case how) {
    const size_t n = strlen(rule);
    if (n == 0) return true;
    const int cmp = how == rule_case::exact ? strncmp(path, rule, n) : strncasecmp(path, rule, n);
    return cmp == 0 && (path[n] == 0 || path[n] == '/');
}

bool glob_matches(const char* rule, const char* path, rule_case how) {
    return (how == rule_case::exact ? pl_glob_match_list(path, rule) : pl_glob_match_list_nocase(path, rule)) == 1;
}

// The first rule of the list that matches, NULL when none.
const char* first_match(const str_vector_t* list, const char* path, bool dir, rule_case how) {
    for (uint32_t i = 0; i < list->count; ++i)
        if (dir ? dir_covers(list->items[i], path, how) : glob_matches(list->items[i], path, how))
            return list->items[i];
    return nullptr;
}

void log_rule(bool debug, const char* label, bool dir, char kind, const char* rule, const char* path) {
    if (!debug) return;
    if (dir)
        log_debug("[%s] %c_istartwith rule=[%s] path=[%s]", label, kind, rule, url_safe_text(path).text);
    else
        log_debug("[%s] %c_imatch path=[%s] rule=[%s]", label, kind, url_safe_text(path).text, rule);
}

// 1 allowed, 0 refused; *matched tells whether a rule decided.
int rule_match(const rule_view& v, const char* path, bool dir, bool* matched, bool debug) {
    const char* label = dir ? "dir" : "file";
    *matched = false;
    if (v.flags & 0x2) {
        if (const char* rule = first_match(v.exclude, path, dir, rule_case::ignored)) {
            log_rule(debug, label, dir, 'E', rule, path);
            *matched = true;
            return 0;
        }
    }
    if (v.flags & 0x1) {
        if (const char* rule = first_match(v.include, path, dir, rule_case::exact)) {
            log_rule(debug, label, dir, 'I', rule, path);
            *matched = true;
            return 1;
        }
    }
    if (debug) {
        static constexpr const char* kWhy[] = {"D_need", "I_drop", "E_need", "X_drop"};
        log_debug("%s %s path=[%s]", label, kWhy[v.flags & 0x3], url_safe_text(path).text);
    }
    return (v.flags & 0x1) ? 0 : 1;
}

int rules_allow(const rule_set* rules, const char* path, bool debug) {
    bool matched = false;
    if (rules->file.flags) {
        const int ok = rule_match(rules->file, path, false, &matched, debug);
        if (matched || !rules->dir.flags) return ok;
    }
    return rules->dir.flags ? rule_match(rules->dir, path, true, &matched, debug) : 1;
}

// dir covers path: the same text or a directory above it, by whole
// components and with case (real forms).
bool path_within(const char* path, const char* dir) {
    const size_t n = strlen(dir);
    if (n == 0 || strncmp(path, dir, n) != 0) return false;
    return path[n] == '\0' || path[n] == '/' || dir[n - 1] == '/';
}

// Write caches belong to their users: below the cache directory a user
// with rules reaches its own directory only (kx_conf_get_user_cache_dir),
// and only once it is marked as the user's (kx_conf_user_cache_marked: a
// directory of that name left by an older version holds anyone's caches),
// never another user's caches and descriptions, nor what the cache
// directory itself holds. Real forms are compared, as the rules judge them.
// A cache directory that cannot be resolved protects nothing (no cache can
// be made in it either).
bool cache_dir_allows(const sd_ctx* ctx, const char* real) {
    std::vector<char> mem(3 * PL_PATH_MAX);
    char* dir = mem.data();
    char* real_cache = dir + PL_PATH_MAX;
    char* real_own = real_cache + PL_PATH_MAX;
    kx_conf_get_cache_dir(dir, PL_PATH_MAX);
    if (!dir[0] || sd_path_real(dir, 0, real_cache, PL_PATH_MAX) != 0 || !path_within(real, real_cache)) return true;
    return kx_conf_get_user_cache_dir(ctx->user, dir, PL_PATH_MAX) == 0 &&
           sd_path_real(dir, 0, real_own, PL_PATH_MAX) == 0 && path_within(real, real_own) &&
           kx_conf_user_cache_marked(dir, nullptr) == 1;
}

// A right of the user's record, named by its key; the refusal goes into
// the session's err.
int flag_allowed(sd_ctx* ctx, uint8_t sd_rights::*flag, const char* key) {
    pl_err_clear(&ctx->err);
    const sd_rights* rights = rights_of(ctx);
    if (rights && rights->*flag) return 1;
    sd_refuse_by_config(&ctx->err, VERR_PERMISSION_DENIED, key);
    return 0;
}

// SD_CHECK_CONTENT for an open that can write into the file or truncates
// it, as the system's open takes the flags.
int content_flag(os_file_flag_t flags) {
    const int native = os_pf2oflag(flags);
    return ((native & O_ACCMODE) != O_RDONLY || (native & O_TRUNC)) ? SD_CHECK_CONTENT : 0;
}

// ---- real paths

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        const size_t j = path.find('/', i);
        const size_t end = j == std::string::npos ? path.size() : j;
        if (end > i) out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// Pushes the components of text so that the first is taken next.
void push_front(std::vector<std::string>* todo, const std::string& text) {
    const std::vector<std::string> parts = components(text);
    todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// ---- the limiter's real clock

uint64_t real_now() { return os_time_us(); }

void real_pause(sd_ctx* ctx, uint64_t ms) {
    const uint64_t end = os_time_ms() + ms;
    for (uint64_t now = os_time_ms(); now < end && !net_req_stop_get(&ctx->nc); now = os_time_ms())
        os_msleep(static_cast<int32_t>(std::min(end - now, kPauseSliceMs)));
}

// The block layer's check of a local path an open of the session reaches:
// resolved and judged as the open check does, opened through what was
// judged (use), which stays held until the open is over. 0 allowed.
int nested_check(void* arg, const char* path, os_file_flag_t flags, char* use, os_file_flag_t* add, void** held,
                 pl_err_t* errp) {
    char text[PL_PATH_MAX];
    if (str_safecopy(text, sizeof text, path) != 0) {
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "%s", kBlockedByRule);
        return -1;
    }
    // The judged record (its descriptors) is the open's once handed over in
    // *held; memory that runs out before gives it back and answers -8.
    std::unique_ptr<sd_path> judged(new (std::nothrow) sd_path);
    if (!judged) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    const bool creates = (flags & (CREAT | WO | RW)) != 0;
    const int made = (flags & CREAT) ? SD_CHECK_PARENTS : 0;
    const int how = (flags & BD_CHECK_NAME) ? SD_CHECK_LINK | made : creates ? SD_CHECK_CREATE | SD_CHECK_PARENTS : 0;
    const os_file_flag_t open_flags = flags & ~(NAME_NO_FMT | BD_CHECK_NAME);
    try {
        if (!sd_path_resolve(static_cast<sd_ctx*>(arg), text, check_open_flags(open_flags) | how, judged.get(), errp))
            return -1;
        sd_write_gather::note(open_flags, *judged);
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    str_safecopy(use, PL_PATH_MAX, judged->use);
    *add = judged->created ? OS_FILE_FLAG_EXCL : 0;
    *held = judged.release();
    return 0;
}

void nested_done(void*, void* held) { delete static_cast<sd_path*>(held); }

// The gathering of this thread's device open, if any (sd_write_gather).
thread_local sd_write_gather* t_gather = nullptr;

constexpr sd_speed_clock kRealClock = {.now_us = real_now, .pause_ms = real_pause};
const sd_speed_clock* g_clock = &kRealClock;

}  // namespace

// ---- rule sets -------------------------------------------------------------------------

rule_set* rule_set_new(const char* allow, const char* deny) {
    auto* rules = static_cast<rule_set*>(os_malloc0(sizeof(rule_set)));
    if (!rules) return nullptr;
    for (rule_view* v : {&rules->file, &rules->dir}) {
        v->include = new_list();
        v->exclude = new_list();
        if (!v->include || !v->exclude) {
            rule_set_free(rules);
            return nullptr;
        }
    }
    add_items(rules, allow, true);
    add_items(rules, deny, false);
    set_flags(&rules->file);
    set_flags(&rules->dir);
    return rules;
}

void rule_set_free(rule_set* rules) {
    if (!rules) return;
    for (rule_view* v : {&rules->file, &rules->dir}) {
        if (v->include) str_vector_free(v->include);
        if (v->exclude) str_vector_free(v->exclude);
    }
    os_free(rules);
}

char* rule_set_dump(const rule_set* rules, const char* user) {
    if (!rules) return nullptr;
    std::string out;
    dump_list(&out, rules->file.include, user, "file_include_rule");
    dump_list(&out, rules->file.exclude, user, "file_exclude_rule");
    dump_list(&out, rules->dir.include, user, "dir_include_rule");
    dump_list(&out, rules->dir.exclude, user, "dir_exclude_rule");
    return os_strdup(out.c_str());
}

void sd_rights_free(sd_rights* rights) {
    if (!rights) return;
    rule_set_free(rights->rules);
    os_free(rights);
}

// ---- checks ------------------------------------------------------------------------------

int check_write_allowed_2(sd_ctx* ctx, pl_err_t* errp) {
    if (kxsd_conf_readonly(conf_of(ctx))) {
        PL_ERR_SET(errp, VERR_WRITE_PROTECT, "kxsd config is in read-only mode");
        return 0;
    }
    const sd_rights* rights = rights_of(ctx);
    if (rights && rights->write_enable) return 1;
    sd_refuse_by_config(errp, VERR_WRITE_PROTECT, "write_enable=1");
    return 0;
}

void sd_refuse_by_config(pl_err_t* errp, int code, const char* keys) {
    PL_ERR_SET(errp, code, "%s: %s is not set for this user", kBlockedByConfig, keys);
}

int check_write_allowed(sd_ctx* ctx) {
    pl_err_clear(&ctx->err);
    return check_write_allowed_2(ctx, &ctx->err);
}

int sd_has_rules(const sd_ctx* ctx) {
    const sd_rights* rights = rights_of(ctx);
    return rights && rights->rules ? 1 : 0;
}

int check_smart_device(void* arg, const char* word, char* use, size_t size, pl_err_t* errp) {
    auto* ctx = static_cast<sd_ctx*>(arg);
    char path[PL_PATH_MAX];
    if (!sd_has_rules(ctx)) {
        if (str_safecopy(use, size, word) == 0) return 0;
        PL_ERR_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return -1;
    }
    pl_err_clear(errp);
    sd_path judged;
    struct stat st;
    if (str_safecopy(path, sizeof path, word) == 0 && sd_path_resolve(ctx, path, SD_CHECK_PATH, &judged, errp) &&
        judged.obj >= 0 && fstat(judged.obj, &st) == 0 && S_ISBLK(st.st_mode) &&
        str_safecopy(use, size, judged.real) == 0)
        return 0;
    if (errp->eno != VERR_PERMISSION_DENIED)
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "smartctl device [%s] is not allowed", word);
    return -1;
}

int sd_mode_allowed(const sd_ctx* ctx, uint32_t made, uint32_t* mode, pl_err_t* errp) {
    if (!sd_has_rules(ctx)) return 1;
    const bool special = (*mode & kSpecialBits) != 0;
    const bool kind = made == S_IFREG || made == S_IFDIR || made == 0;
    if (!kind || (made == 0 && special)) {
        if (errp) PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "%s", kBlockedByRule);
        return 0;
    }
    *mode &= S_IFMT | 0777;
    return 1;
}

int sd_write_mode(const sd_ctx* ctx, uint32_t* mode) { return sd_has_rules(ctx) ? sd_setid_drop(mode) : 0; }

int sd_setid_drop(uint32_t* mode) {
    if (!S_ISREG(*mode)) return 0;
    const uint32_t drop = S_ISUID | ((*mode & S_IXGRP) ? S_ISGID : 0u);
    if (!(*mode & drop)) return 0;
    *mode &= ~drop;
    return 1;
}

int sd_xattr_allowed(const sd_ctx* ctx, const char* name, pl_err_t* errp) {
    if (!sd_has_rules(ctx) || strncmp(name, kUserAttrs, strlen(kUserAttrs)) == 0) return 1;
    if (errp) PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "%s", kBlockedByRule);
    return 0;
}

int sd_name_list_allowed(const sd_ctx* ctx, const char* list, pl_err_t* errp) {
    const char* items[OS_FILE_NAME_ITEMS] = {};
    const int n = os_file_name_items(list, items, nullptr);
    if (n < 2 || strcmp(items[1], "X") != 0) return 1;
    return sd_xattr_allowed(ctx, n >= 3 ? items[2] : "", errp);
}

int check_rule_judge(sd_ctx* ctx, const char* real) {
    const sd_rights* rights = rights_of(ctx);
    if (!rights || !rights->rules) return 1;
    if (!cache_dir_allows(ctx, real)) {
        if (rights->path_rule_debug_enable)
            log_debug("[%s] the cache directory outside the user's own", url_safe_text(real).text);
        return 0;
    }
    return rules_allow(rights->rules, real, rights->path_rule_debug_enable != 0) == 1 ? 1 : 0;
}

int check_rule_real(sd_ctx* ctx, const char* real, pl_err_t* errp) {
    const int ok = check_rule_judge(ctx, real);
    const sd_rights* rights = rights_of(ctx);
    if (rights && rights->path_rule_debug_enable)
        log_debug("[%s] %s", url_safe_text(real).text, ok ? "Allow" : "No Allow");
    if (!ok) PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "%s", kBlockedByRule);
    return ok;
}

int check_rule_allowed_2(sd_ctx* ctx, char* path, int flags, pl_err_t* errp) {
    return sd_path_judge(ctx, path, flags, errp);
}

int check_rule_allowed(sd_ctx* ctx, char* path, int flags) { return check_rule_allowed_2(ctx, path, flags, &ctx->err); }

int check_open_flags(os_file_flag_t flags) {
    return SD_CHECK_PATH | (os_pf_is_write(flags) ? SD_CHECK_WRITE : 0) | ((flags & NAME_NO_FMT) ? SD_CHECK_NORMAL : 0) |
           content_flag(flags);
}

int check_wopen_flags(uint32_t access, uint32_t disposition, uint32_t flags_attrs) {
    return SD_CHECK_PATH | (os_nt_access_is_write(access, disposition, flags_attrs) ? SD_CHECK_WRITE : 0) |
           content_flag(os_nt_flag2pf(access, disposition));
}

int check_open_allowed(sd_ctx* ctx, char* path, os_file_flag_t flags, pl_err_t* errp) {
    return check_rule_allowed_2(ctx, path, check_open_flags(flags), errp);
}

int check_wopen_allowed(sd_ctx* ctx, char* path, uint32_t access, uint32_t disposition, uint32_t flags_attrs,
                        pl_err_t* errp) {
    return check_rule_allowed_2(ctx, path, check_wopen_flags(access, disposition, flags_attrs), errp);
}

const bd_path_check_t* sd_bd_check(sd_ctx* ctx) {
    // Whatever the open starts counts as the session's: the tasks of the
    // children that serve its devices, the tables its images keep, and the
    // connections of the daemon's own client (to this daemon itself, say).
    const auto take = [](void* arg, int32_t n, pl_err_t* errp) {
        return ctx_tasks_take(static_cast<sd_ctx*>(arg), n, errp);
    };
    const auto give = [](void* arg, int32_t n) { ctx_tasks_give(static_cast<sd_ctx*>(arg), n); };
    const auto mem = [](void* arg, uint64_t n, pl_err_t* errp) {
        return ctx_mem_take(static_cast<sd_ctx*>(arg), n, errp);
    };
    const auto mem_done = [](void* arg, uint64_t n) { ctx_mem_give(static_cast<sd_ctx*>(arg), n); };
    // And the files its devices open inside them (the members of a set, at
    // any depth), as its handles.
    const auto files = [](void* arg, int32_t n, pl_err_t* errp) {
        return ctx_files_take(static_cast<sd_ctx*>(arg), n, errp);
    };
    const auto files_done = [](void* arg, int32_t n) { ctx_files_give(static_cast<sd_ctx*>(arg), n); };
    // And the memory of the children that serve its devices, which counts
    // to the account of the thread that starts them: each is admitted and
    // bounded by a share of the room that account and the daemon have,
    // reserved for it until it is given back.
    const auto child_mem = [](void*, mem_acct_t* acct, uint64_t floor, uint64_t* room, char* why, size_t size,
                              pl_err_t* errp) {
        return sd_mem_child_room(acct, floor, room, why, size, errp) ? 0 : -1;
    };
    const auto child_mem_done = [](void*, mem_acct_t* acct, uint64_t n) { sd_mem_child_release(acct, n); };
    if (!sd_has_rules(ctx)) {
        // No judgement: the user alone, whose write caches the open makes.
        ctx->path_check = {.arg = ctx, .driver = bd_reach_any, .user = ctx->user, .tasks = take, .tasks_done = give,
                           .mem = mem, .mem_done = mem_done, .owner = ctx->id, .files = files,
                           .files_done = files_done, .child_mem = child_mem,
                           .child_mem_done = child_mem_done};
        return &ctx->path_check;
    }
    // A user with rules reaches local files only, each judged by them: no
    // network, child-process or memory back end, at any depth of an open.
    ctx->path_check = {.check = nested_check, .done = nested_done, .arg = ctx, .driver = bd_reach_local_only,
                       .user = ctx->user, .tasks = take, .tasks_done = give, .mem = mem, .mem_done = mem_done,
                       .owner = ctx->id, .files = files, .files_done = files_done, .child_mem = child_mem,
                       .child_mem_done = child_mem_done};
    return &ctx->path_check;
}

sd_write_gather::sd_write_gather() : outer_(t_gather) { t_gather = this; }

sd_write_gather::~sd_write_gather() {
    t_gather = outer_;
    for (const int fd : held_) close(fd);
    for (const auto& m : made_) close(m.first);
}

void sd_write_gather::note(os_file_flag_t flags, const sd_path& judged) {
    sd_write_gather* g = t_gather;
    if (!g || !(flags & (WO | RW))) return;
    // The object judged, or what the judged name holds now (a name judged
    // as such is opened without following a link).
    int fd = judged.obj >= 0 ? fcntl(judged.obj, F_DUPFD_CLOEXEC, 0)
             : judged.dir >= 0 && !judged.created ? openat(judged.dir, judged.name, O_PATH | O_NOFOLLOW | O_CLOEXEC)
                                                  : -1;
    // A descriptor whose entry cannot be made (memory) is closed before the
    // failure goes on.
    const auto keep = [fd](auto&& add) {
        try {
            add();
        } catch (...) {
            close(fd);
            throw;
        }
    };
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        keep([&] { g->held_.push_back(fd); });
        return;
    }
    if (fd >= 0) close(fd);
    if (judged.obj < 0 && judged.dir >= 0 && (fd = fcntl(judged.dir, F_DUPFD_CLOEXEC, 0)) >= 0)
        keep([&] { g->made_.emplace_back(fd, judged.name); });
}

int sd_write_gather::take(int** fds, uint32_t* n) {
    *fds = nullptr;
    *n = 0;
    for (const auto& [dir, name] : made_) {
        const int fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
            try {
                held_.push_back(fd);
            } catch (const std::bad_alloc&) {
                close(fd);
                return -1;
            }
        } else if (fd >= 0) {
            close(fd);
        }
    }
    if (held_.empty()) return 0;
    auto* out = static_cast<int*>(os_malloc(held_.size() * sizeof(int)));
    if (!out) return -1;
    std::copy(held_.begin(), held_.end(), out);
    *fds = out;
    *n = static_cast<uint32_t>(held_.size());
    held_.clear();
    return 0;
}

int check_lsblk_allowed(sd_ctx* ctx) { return flag_allowed(ctx, &sd_rights::lsblk_enable, "lsblk_enable=1"); }
int check_shell_allowed(sd_ctx* ctx) { return flag_allowed(ctx, &sd_rights::shell_enable, "shell_enable=1"); }

// ---- real paths ----------------------------------------------------------------------------

int sd_path_real(const char* path, int link_itself, char* out, size_t size) {
    std::string abs;
    if (path[0] != '/') {
        char cwd[PL_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        abs = cwd;
        abs += '/';
    }
    abs += path;
    std::vector<std::string> todo;
    push_front(&todo, abs);
    std::string last;  // the link itself, kept unresolved
    if (link_itself && !todo.empty() && todo.front() != "." && todo.front() != "..") {
        last = todo.front();
        todo.erase(todo.begin());
    }
    std::string done;  // "" is the root
    bool missing = false;
    int links = 0;
    while (!todo.empty()) {
        const std::string c = todo.back();
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            if (missing) return -1;
            done.erase(done.empty() ? 0 : done.rfind('/'));
            continue;
        }
        const std::string next = std::string(done).append("/").append(c);
        if (next.size() >= size) return -1;
        struct stat st;
        if (missing || lstat(next.c_str(), &st) != 0) {
            missing = true;
            done = next;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        char target[PL_PATH_MAX];
        const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
        if (n <= 0 || ++links > kMaxLinks) return -1;
        target[n] = 0;
        if (target[0] == '/') done.clear();
        push_front(&todo, target);
    }
    if (!last.empty()) done.append("/").append(last);
    if (done.empty()) done.assign(1, '/');
    return str_safecopy(out, size, done.c_str()) == 0 ? 0 : -1;
}

int sd_ip_is_loopback(const char* ip) { return os_ip_cstr_is_loopback(ip); }

// ---- the limiter -----------------------------------------------------------------------------

void srv_speed_set_clock(const sd_speed_clock* clock) { g_clock = clock ? clock : &kRealClock; }

// The rate is kept in 64 bits (a fast local transfer exceeds 4 GB/s) and
// bounded before the integer conversion; the clock counts microseconds, so
// that transfers shorter than a millisecond are measured too.
void srv_speed_limit(sd_ctx* ctx, uint64_t bytes, int direction) {
    ctx_touch(ctx);
    const uint64_t now = g_clock->now_us();
    const double seconds = static_cast<double>(now - ctx->last_xfer_us) / 1e6;
    constexpr double kMaxRate = 9e18;
    const double rate_d = seconds > 0 ? std::min(static_cast<double>(bytes) / seconds, kMaxRate) : kMaxRate;
    const auto rate = static_cast<uint64_t>(rate_d);
    const sd_rights* rights = rights_of(ctx);
    const uint32_t limit = !rights ? 0 : direction == 1 ? rights->upload_max_rate : rights->download_max_rate;
    if (limit != 0 && rate >= limit) {
        const double pause = (static_cast<double>(rate / limit) - 1.0) * seconds;
        const double whole = std::floor(pause);
        const auto ms = static_cast<uint64_t>(whole) * 1000 + static_cast<uint64_t>((pause - whole) * 1000.0);
        if (ms) g_clock->pause_ms(ctx, ms);
    }
    ctx->last_xfer_us = g_clock->now_us();
}
