// The server's rights file (named by `user_conf`): one section per user with
// password, path rules, switches and rate limits, loaded into the user
// store; every user's rules then judge a few paths, and the configuration
// dump lists them. A file the start refuses (a line that does not read as
// written, a key a user does not hold, ...) is loaded all the same, but
// judged only when the start would accept it: the model reads the file
// plainly, which is the strict read of the start for such a file alone.
// Each judgement must agree with a plain model of the rules written here: the allow and deny texts split at ",", "\\" read as
// "/", blanks trimmed; items ending in "/" are directory rules (a
// directory and what lies below it; the empty one covers everything), the
// others "|"-separated glob patterns over the whole path; allow rules
// compare with case, deny rules without. The file rules decide first (a
// deny that matches refuses, else an allow that matches allows, else
// refused when there are allows), and only when no file rule matched do
// the directory rules decide the same way. The paths judged are fixed ones
// and ones made from the rule items themselves. The replay of the seeds
// (fuzz_replay_done) checks that allows, denies and both views decided.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libconf/conf.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_vector.h"
#include "libpwd/libpwd.h"

namespace {

enum Reach { FILE_ALLOW, FILE_DENY, DIR_ALLOW, DIR_DENY, NO_RULE_MATCHED, REACH_COUNT };
const char* const kReachNames[] = {"file rule allowed", "file rule refused", "directory rule allowed",
                                   "directory rule refused", "no rule matched"};
unsigned g_reach[REACH_COUNT];

// ---- the model

// A character as a rule compares it: folded to lower case without regard
// to case.
int fold(char c, bool nocase) {
    return nocase ? tolower(static_cast<unsigned char>(c)) : static_cast<unsigned char>(c);
}

bool same_char(char a, char b, bool nocase) { return fold(a, nocase) == fold(b, nocase); }

// A bracket class at p[0] == '[': the end of the class (the index after its
// "]"), or npos when it is unterminated (then "[" is an ordinary character);
// *hit tells whether c lies in it.
size_t glob_class(const std::string& p, size_t at, char c, bool nocase, bool* hit) {
    size_t i = at + 1;
    bool invert = false;
    if (i < p.size() && p[i] == '!') {
        invert = true;
        ++i;
    }
    const int lc = fold(c, nocase);
    bool in = false;
    bool first = true;
    for (;;) {
        if (i >= p.size()) return std::string::npos;
        if (!first && p[i] == ']') break;
        first = false;
        int lo = fold(p[i], nocase), hi = lo;
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            hi = fold(p[i + 2], nocase);
            i += 3;
        } else if (i + 2 >= p.size() && i + 1 < p.size() && p[i + 1] == '-') {
            return std::string::npos;  // a range that runs into the end
        } else {
            ++i;
        }
        if (lo <= lc && lc <= hi) in = true;
    }
    *hit = in != invert;
    return i + 1;
}

// The whole text t (from ti) against the pattern p (from pi), case ignored
// with nocase; memo holds the answers already known (0 unknown, 1 no, 2 yes).
bool glob(const std::string& p, size_t pi, const std::string& t, size_t ti, bool nocase, std::vector<uint8_t>* memo) {
    uint8_t& known = (*memo)[pi * (t.size() + 1) + ti];
    if (known) return known == 2;
    bool yes = false;
    if (pi == p.size()) {
        yes = ti == t.size();
    } else if (p[pi] == '*') {
        yes = glob(p, pi + 1, t, ti, nocase, memo) || (ti < t.size() && glob(p, pi, t, ti + 1, nocase, memo));
    } else if (ti < t.size()) {
        const char c = p[pi];
        bool hit = false;
        const size_t end = c == '[' ? glob_class(p, pi, t[ti], nocase, &hit) : std::string::npos;
        if (c == '?') {
            yes = glob(p, pi + 1, t, ti + 1, nocase, memo);
        } else if (end != std::string::npos) {
            yes = hit && glob(p, end, t, ti + 1, nocase, memo);
        } else {
            size_t at = pi;
            if (c == '\\' && pi + 1 < p.size()) ++at;
            yes = same_char(p[at], t[ti], nocase) && glob(p, at + 1, t, ti + 1, nocase, memo);
        }
    }
    known = yes ? 2 : 1;
    return yes;
}

bool glob(const std::string& p, const std::string& t, bool nocase) {
    std::vector<uint8_t> memo((p.size() + 1) * (t.size() + 1));
    return glob(p, 0, t, 0, nocase, &memo);
}

bool glob_list(const std::string& list, const std::string& path, bool nocase) {
    for (size_t start = 0;;) {
        const size_t bar = list.find('|', start);
        if (glob(list.substr(start, bar == std::string::npos ? std::string::npos : bar - start), path, nocase))
            return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

bool dir_covers(const std::string& rule, const std::string& path, bool nocase) {
    if (path.size() < rule.size()) return false;
    for (size_t i = 0; i < rule.size(); ++i)
        if (!same_char(rule[i], path[i], nocase)) return false;
    return path.size() == rule.size() || path[rule.size()] == '/' || rule.empty();
}

struct View {
    std::vector<std::string> allow, deny;
};

struct Model {
    View file, dir;
};

void add_items(Model* m, const std::string& text, bool allow) {
    for (size_t start = 0; start <= text.size();) {
        const size_t comma = std::min(text.find(',', start), text.size());
        std::string item = text.substr(start, comma - start);
        start = comma + 1;
        for (char& c : item)
            if (c == '\\') c = '/';
        const size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        if (b == std::string::npos) continue;
        item = item.substr(b, e - b + 1);
        const bool is_dir = item.back() == '/';
        while (!item.empty() && item.back() == '/') item.pop_back();
        View& v = is_dir ? m->dir : m->file;
        (allow ? v.allow : v.deny).push_back(item);
    }
}

// 1 allowed, 0 refused, -1 no rule matched and the view allows, -2 no rule
// matched and the view refuses.
int decide(const View& v, const std::string& path, bool dir) {
    auto hit = [&](const std::string& r, bool nocase) {
        return dir ? dir_covers(r, path, nocase) : glob_list(r, path, nocase);
    };
    for (const auto& r : v.deny)
        if (hit(r, true)) return 0;
    for (const auto& r : v.allow)
        if (hit(r, false)) return 1;
    return v.allow.empty() ? -1 : -2;
}

bool has_lists(const View& v) { return !v.allow.empty() || !v.deny.empty(); }

bool model_allows(const Model& m, const std::string& path) {
    if (has_lists(m.file)) {
        const int r = decide(m.file, path, false);
        if (r >= 0) {
            ++g_reach[r ? FILE_ALLOW : FILE_DENY];
            return r == 1;
        }
        if (!has_lists(m.dir)) {
            ++g_reach[NO_RULE_MATCHED];
            return r == -1;
        }
    }
    if (!has_lists(m.dir)) return true;
    const int r = decide(m.dir, path, true);
    if (r >= 0) ++g_reach[r ? DIR_ALLOW : DIR_DENY];
    else ++g_reach[NO_RULE_MATCHED];
    return r == 1 || r == -1;
}

// Paths to judge: fixed ones, and from every rule item the item itself,
// one below it, its wildcards filled in, its upper-case form and its first
// half.
std::vector<std::string> paths_of(const Model& m) {
    std::vector<std::string> out = {"/", "/data", "/data/x.txt", "/srv/tmp/a.KEY", "/dev/sda1", "/database/x", ""};
    for (const View* v : {&m.file, &m.dir})
        for (const auto* list : {&v->allow, &v->deny})
            for (const std::string& r : *list) {
                if (out.size() > 200) return out;
                std::string filled = r, upper = r;
                for (char& c : filled)
                    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '|') c = 'a';
                for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                out.insert(out.end(), {r, r + "/sub", filled, upper, r.substr(0, r.size() / 2)});
            }
    return out;
}

// One file of the process, rewritten for every input.
const char* rights_path() {
    static const std::string path = fuzz_temp_path("kx_rights_fuzz", ".ini");
    return path.c_str();
}

// The rights file read again as the loader reads it, for the model's texts.
void judge_users(sd_conf* conf, const char* path) {
    conf_t* f = conf_load(path);
    if (!f) return;
    static sd_ctx* ctx = static_cast<sd_ctx*>(calloc(1, sizeof(sd_ctx)));
    str_vector_t* users = conf_get_sections(f);
    for (uint32_t i = 0; users && i < users->count; ++i) {
        const char* user = users->items[i];
        ctx->rights = static_cast<sd_rights*>(libpwd_get_user_data(conf->pwd, user));
        Model m;
        add_items(&m, conf_get_string(f, user, "path_allow_rule", ""), true);
        add_items(&m, conf_get_string(f, user, "path_deny_rule", ""), false);
        // A section the store refused leaves no record, or the main user's.
        const bool modelled = ctx->rights && ctx->rights != &conf->main_rights;
        for (const std::string& p : paths_of(m)) {
            const int got = check_rule_judge(ctx, p.c_str());
            if (modelled && got != (model_allows(m, p) ? 1 : 0)) {
                fprintf(stderr, "rights_fuzz: user [%s] path [%s]: the rules say %d, the model the other\n", user,
                        p.c_str(), got);
                abort();
            }
        }
    }
    ctx->rights = nullptr;
    str_vector_free(users);
    conf_free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_small_streams();
    if (size > 65536) return 0;
    const char* path = rights_path();
    FILE* out = fopen(path, "wb");
    if (!out) abort();
    fwrite(data, 1, size, out);
    fclose(out);

    sd_conf conf;
    kxsd_conf_init(&conf);
    conf.user = os_strdup("admin");
    conf.passwd = os_strdup("admin-pass");
    conf.permit_root_login = static_cast<uint8_t>(size & 1);
    if (kxsd_load_user_conf(&conf, path) == 0) {
        if (kxsd_check_user_conf("kxsd.ini", conf.user, path) == 0) judge_users(&conf, path);
        if (char* dump = kxsd_conf_dump_of(&conf)) os_free(dump);
    }
    kxsd_conf_free(&conf);
    unlink(path);
    return 0;
}

// After the seeds: both views allowed and refused, and paths no rule matched.
extern "C" int fuzz_replay_done() { return fuzz_report_unreached("rights_fuzz", g_reach, kReachNames, REACH_COUNT); }
