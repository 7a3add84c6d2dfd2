// Path rules: input = the allow text, a NUL, the deny text, a NUL, one flag
// byte, then paths one a line. The rule set is built and dumped; each path
// is normalised and judged as it stands (debug lines on and off), resolved
// to its real form as the checks do (links followed, a missing rest with
// no ".."), and resolved and judged as a session of a user with these rules
// does it: what is allowed was judged, and is what the descriptor holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_vector.h"

namespace {

// The parts of the input between NULs (at most n; the last takes the rest).
std::vector<std::string> split_nul(const uint8_t* data, size_t size, size_t n) {
    std::vector<std::string> out;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (out.size() + 1 < n) {
        const char* z = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
        if (!z) break;
        out.emplace_back(p, z);
        p = z + 1;
    }
    out.emplace_back(p, end);
    return out;
}

// A directory rule is stored without its trailing slashes; nothing empty
// but the one rule that covers every path.
void check_list(const str_vector_t* list, bool dir) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const char* r = list->items[i];
        const size_t n = strlen(r);
        if (dir ? (n > 0 && r[n - 1] == '/') : n == 0) abort();
        if (strchr(r, '\\')) abort();
    }
}

void judge_path(sd_ctx* ctx, sd_rights* rights, std::string path, int flags) {
    if (path.size() >= PL_PATH_MAX) return;
    char buf[PL_PATH_MAX];
    memcpy(buf, path.c_str(), path.size() + 1);
    path_normalize(buf);
    rights->path_rule_debug_enable = static_cast<uint8_t>(flags & 1);
    const int as_is = check_rule_judge(ctx, buf);
    char real[PL_PATH_MAX];
    const bool resolved = sd_path_real(buf, flags & 2, real, sizeof real) == 0;
    if (resolved && real[0] != '/') abort();
    pl_err_t err{};
    memcpy(buf, path.c_str(), path.size() + 1);
    sd_path judged;
    const int ok = sd_path_resolve(ctx, buf, SD_CHECK_PATH | (flags & 2 ? SD_CHECK_LINK : 0), &judged, &err);
    if (ok != 0 && ok != 1) abort();
    // What is allowed was judged, and is what the descriptor holds.
    if (ok && check_rule_judge(ctx, judged.real) != 1) abort();
    char now[PL_PATH_MAX];
    if (ok && judged.obj >= 0 && (sd_fd_real(judged.obj, now, sizeof now) != 0 || strcmp(now, judged.real) != 0))
        abort();
    if (!ok && err.eno == 0) abort();
    (void)as_is;
    (void)resolved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > 1 << 16) return 0;
    const std::vector<std::string> parts = split_nul(data, size, 3);
    if (parts.size() < 3 || parts[2].empty()) return 0;
    const int flags = static_cast<uint8_t>(parts[2][0]);
    rule_set* rules = rule_set_new(parts[0].c_str(), parts[1].c_str());
    if (!rules) return 0;
    check_list(rules->file.include, false);
    check_list(rules->file.exclude, false);
    check_list(rules->dir.include, true);
    check_list(rules->dir.exclude, true);
    if (char* dump = rule_set_dump(rules, "fuzz")) os_free(dump);

    static sd_ctx* ctx = static_cast<sd_ctx*>(calloc(1, sizeof(sd_ctx)));
    sd_rights rights{};
    rights.rules = rules;
    ctx->rights = &rights;
    const std::string& paths = parts[2];
    for (size_t at = 1; at < paths.size();) {
        size_t nl = paths.find('\n', at);
        if (nl == std::string::npos) nl = paths.size();
        judge_path(ctx, &rights, paths.substr(at, nl - at), flags);
        at = nl + 1;
    }
    ctx->rights = nullptr;
    rule_set_free(rules);
    return 0;
}
