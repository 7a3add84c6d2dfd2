// Include and exclude rules of a listing job.
#define LOG_TAG "rdir"

#include "librdir/filter.h"

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_mode.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"
#include "liblog/liblog.h"

namespace {

// Splits two tab-separated rule lists into one half. On failure it leaves whatever it allocated in
// place, and the caller releases it through filter_rule_free.
bool half_init(filter_half_t* h, const char* inc, const char* exc) {
    h->include = str_vector_new(PL_MODE_COPY_KEY | PL_MODE_NO_DUP | PL_MODE_SKIP_EMPTY);
    h->exclude = str_vector_new(PL_MODE_COPY_KEY | PL_MODE_NO_DUP | PL_MODE_SKIP_EMPTY);
    if (!h->include || !h->exclude) return false;
    if (inc && *inc) str_split(inc, "\t", h->include);
    if (exc && *exc) str_split(exc, "\t", h->exclude);
    // Bit 1 says there are include rules, bit 2 exclude rules. The counts are taken after the
    // split, so a NULL or empty list leaves its bit clear and puts no limit on paths.
    h->mode = (h->include->count ? 1u : 0u) | (h->exclude->count ? 2u : 0u);
    return true;
}

// Accepts a half that was only partly built, or not at all, as long as its unset pointers are
// NULL.
void half_free(filter_half_t* h) {
    if (h->include) str_vector_free(h->include);
    if (h->exclude) str_vector_free(h->exclude);
}

// The first rule of the list that hits the path, NULL when none; *prefix
// tells whether it hit as a prefix of a directory rule.
const char* first_hit(const str_vector_t* list, const char* path, bool dir, bool* prefix) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const char* rule = list->items[i];
        if (!rule[0]) continue;
        // The test asks whether the rule begins with the path, not the reverse. With the include
        // rule "/a/b/c", the directory "/a/b" hits, so the folders leading down to an included one
        // are let through as well.
        if (dir && str_istarts_with(rule, path)) {
            *prefix = true;
            return rule;
        }
        if (pl_glob_match_list_nocase(path, rule) == 1) {
            *prefix = false;
            return rule;
        }
    }
    return nullptr;
}

void log_hit(bool debug, const char* label, char kind, const char* rule, const char* path, bool prefix) {
    if (!debug) return;
    if (prefix)
        log_debug("[%s] %c_istartwith rule=[%s] path=[%s]", label, kind, rule, path);
    else
        log_debug("[%s] %c_imatch path=[%s] rule=[%s]", label, kind, path, rule);
}

// Returns 1 to keep the path and 0 to drop it. Exclude rules are tried first, so a path that hits
// both lists is dropped.
int filter_rule_match(const filter_half_t& h, const char* path, bool dir, bool debug) {
    const char* label = dir ? "dir" : "file";
    bool prefix = false;
    if (h.mode & 2) {
        if (const char* rule = first_hit(h.exclude, path, dir, &prefix)) {
            log_hit(debug, label, 'E', rule, path, prefix);
            return 0;
        }
    }
    if (h.mode & 1) {
        if (const char* rule = first_hit(h.include, path, dir, &prefix)) {
            log_hit(debug, label, 'I', rule, path, prefix);
            return 1;
        }
    }
    // Indexed by the mode bits when no rule hit. With include rules alone the mode is 1, giving
    // "I_drop" and 0; with exclude rules alone it is 2, giving "E_need" and 1.
    static constexpr const char* kWhy[] = {"D_need", "I_drop", "E_need", "X_drop"};
    if (debug) log_debug("[%s] %s path=[%s]", label, kWhy[h.mode & 3], path);
    return (h.mode & 1) ? 0 : 1;
}

}  // namespace

filter_rule_t* filter_rule_new(const char* fil, const char* fel, const char* dil, const char* del) {
    // The zeroed memory matters: if the file half fails, the dir half is never set up, and
    // filter_rule_free then finds NULL pointers there and skips them.
    auto* f = static_cast<filter_rule_t*>(os_malloc0(sizeof(filter_rule_t)));
    if (!f) return nullptr;
    if (!half_init(&f->file, fil, fel) || !half_init(&f->dir, dil, del)) {
        filter_rule_free(f);
        return nullptr;
    }
    return f;
}

void filter_rule_free(filter_rule_t* f) {
    if (!f) return;
    half_free(&f->file);
    half_free(&f->dir);
    os_free(f);
}

int filter_rule_match_item(const filter_rule_t* f, const char* path, int is_dir, int debug) {
    // Without a filter everything is kept, and so is a NULL path.
    if (!f || !path) return 1;
    return filter_rule_match(is_dir ? f->dir : f->file, path, is_dir != 0, debug != 0);
}
