// Keeps a set of filter rules loaded from text and evaluates them against variables to give one
// verdict. Loading expands and compiles each rule into pending lists, then runs the directives,
// which set the mode or pull in one level of included files. Only when that succeeds are the
// pending lists swapped in under the mutex, so a failed load leaves the active lists in place.
// Evaluation holds the same mutex, walks the main rules and then the included ones, and stops at
// the first rule that decides. The mode is an atomic outside that swap, stored as soon as its
// directive runs.
#define LOG_TAG "pal"
#include "libpal/qexpr/qexpr.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/pl_map.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/os_env.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_search.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_time_str.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_text.h"
#include "libpal/value/str_num.h"

namespace {

// ---- rules and rule lists ---------------------------------------------------------

void rule_free(qexpr_rule_t* r) {
    // NULL is accepted because list_copy passes on whatever rule_new returned.
    if (!r) return;
    qexpr_operand_free(&r->operand);
    os_free(r->var);
    os_free(r->value);
    os_free(r);
}

// A new rule with copies of var and value and its operand compiled (strict:
// a bad pattern is refused with the reason in err). NULL on failure; err
// then holds the reason.
qexpr_rule_t* rule_new(int enabled, const char* var, int op, const char* value, int kind, int line, char* err) {
    // The zeroed block lets rule_free clean up at any later step, since fields not yet filled are
    // NULL.
    auto* r = static_cast<qexpr_rule_t*>(os_malloc0(sizeof(qexpr_rule_t)));
    if (!r) {
        qexpr_err_set(err, "expr malloc failed");
        return nullptr;
    }
    r->enabled = enabled ? 1 : 0;
    r->op = kind == QEXPR_KIND_DIRECTIVE ? 0 : op;
    r->kind = kind;
    // NULL becomes an empty copy, so a finished rule always has both texts and run_directives can
    // compare them without a check.
    r->var = os_strdup(var ? var : "");
    r->value = os_strdup(value ? value : "");
    if (!r->var || !r->value) {
        rule_free(r);
        qexpr_err_set(err, "expr malloc failed");
        return nullptr;
    }
    if (kind != QEXPR_KIND_DIRECTIVE && qexpr_operand_make(&r->operand, r->op, r->value, 1, line, err) != 0) {
        // An err that is still empty means no reason was given, which is reported as lack of
        // memory. This works only when err was cleared beforehand, as the loading entry points do.
        if (err && !err[0]) qexpr_err_set(err, "expr malloc failed");
        rule_free(r);
        return nullptr;
    }
    return r;
}

void list_free(ptr_vector_t* list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; i++) rule_free(static_cast<qexpr_rule_t*>(list->items[i]));
    ptr_vector_exit(list);
    os_free(list);
}

// The list is created by the first rule, so an empty list normally stays NULL. On -1 the rule
// still belongs to the caller, who must free it.
int list_add(ptr_vector_t** list, qexpr_rule_t* r) {
    if (!*list) {
        auto* v = static_cast<ptr_vector_t*>(os_malloc0(sizeof(ptr_vector_t)));
        if (!v) return -1;
        if (ptr_vector_init(v, 0) != 0) {
            os_free(v);
            return -1;
        }
        *list = v;
    }
    return ptr_vector_add(*list, r) < 0 ? -1 : 0;
}

uint32_t list_count(const ptr_vector_t* list) { return list ? list->count : 0; }

// There is no check here: list must not be NULL and i must be below list_count.
qexpr_rule_t* list_at(const ptr_vector_t* list, uint32_t i) { return static_cast<qexpr_rule_t*>(list->items[i]); }

void pending_free(qexpr_t* q) {
    list_free(q->pending_main);
    list_free(q->pending_include);
    q->pending_main = nullptr;
    q->pending_include = nullptr;
}

// Relaxed order is enough for a single number read without the mutex; it gives no ordering against
// a change of the lists.
int mode_get(const qexpr_t* q) { return __atomic_load_n(&q->mode, __ATOMIC_RELAXED); }
void mode_put(qexpr_t* q, int mode) { __atomic_store_n(&q->mode, mode, __ATOMIC_RELAXED); }

using MutexGuard = os_mutex_guard;

// ---- loading ------------------------------------------------------------------------

// Values of ${name} in rule values: the context's expansion values, the
// date ranges, then the environment.
char* expand_get(const char* name, void* user) {
    auto* q = static_cast<qexpr_t*>(user);
    if (q && q->ctx && q->ctx->expand_vars) {
        auto* v = static_cast<const char*>(pl_map_get(q->ctx->expand_vars, name));
        if (v) return os_strdup(v);
    }
    char date[32] = "";
    os_get_date_range_str(name, date, sizeof(date));
    if (date[0]) return os_strdup(date);
    const char* env = os_getenv(name);
    return env ? os_strdup(env) : nullptr;
}

// Tests for the name only, so a variable that is present without a value still counts as existing.
bool ctx_has_var(const qexpr_var_ctx_t* ctx, const char* name) {
    return (ctx->text_vars && str_map_find(ctx->text_vars, name) >= 0) ||
           (ctx->typed_vars && str_map_find(ctx->typed_vars, name) >= 0);
}

// The rule step of a load: expand, check the name against the context,
// append to the pending list of the current level.
int add_rule(qexpr_t* q, int enabled, const char* var, int op, const char* value, int expand, int kind, int line,
             char* err) {
    // Without a context no name is checked. The separate result -2 lets callers of qexpr_add_rules
    // tell an unknown variable from the other failures.
    if (q->ctx && kind != QEXPR_KIND_DIRECTIVE && !ctx_has_var(q->ctx, var)) {
        qexpr_err_set(err, "var [%s] does not exist", var);
        return -2;
    }
    char* expanded = nullptr;
    if (expand) {
        // Expansion happens once, at load: a later change of the environment or the context does
        // not alter a rule already loaded.
        expanded = str_expand_vars_imp(value, expand_get, q);
        if (!expanded) {
            qexpr_err_set(err, "expr malloc failed");
            return -1;
        }
    }
    qexpr_rule_t* r = rule_new(enabled, var, op, expanded ? expanded : value, kind, line, err);
    os_free(expanded);
    if (!r) return -1;
    // run_include sets the level around its load, and that alone sends the rules of an included
    // file to the other list.
    if (list_add(q->level == 1 ? &q->pending_include : &q->pending_main, r) != 0) {
        rule_free(r);
        qexpr_err_set(err, "expr malloc failed");
        return -1;
    }
    return 0;
}

// Carries the rule set and the error buffer through the parser's single user pointer.
struct LoadCtx {
    qexpr_t* q;
    char* err;
};

int load_cb(void* user, int enabled, const char* var, int op, const char* value, int expand, int kind, int line) {
    auto* lc = static_cast<LoadCtx*>(user);
    return add_rule(lc->q, enabled, var, op, value, expand, kind, line, lc->err);
}

// Declared ahead because load_level, run_directives and run_include call one another in a circle.
int load_level(qexpr_t* q, const char* text, int level, char* err);

int run_include(qexpr_t* q, const qexpr_rule_t* d, int level, char* err) {
    // This ends the recursion: a main text may include files, but an include directive inside an
    // included file fails the whole load.
    if (level == 1) {
        qexpr_err_set(err, "Only one level of include is supported");
        return -1;
    }
    // Only the directive's value is passed, so the context's expansion values play no part in the
    // path.
    char* path = str_expand_vars_env(d->value);
    if (!path) {
        qexpr_err_set(err, "expr malloc failed");
        return -1;
    }
    // Cleared so that a NULL from os_cat with errno still 0 can be reported as an empty file
    // instead of with a stale error.
    errno = 0;
    char* text = os_cat(path);
    if (!text) {
        int eno = errno;
        qexpr_err_set(err, "include [%s][%s] error: %s", d->value, path, eno ? strerror(eno) : "empty file");
        os_free(path);
        return -1;
    }
    os_free(path);
    // add_rule reads the level to choose its list, so it must be set before the parse and put back
    // to 0 on failure too. The text can be freed afterwards because the rules hold copies.
    q->level = 1;
    int rc = load_level(q, text, 1, err);
    q->level = 0;
    os_free(text);
    return rc;
}

// The enabled directives of the pending list of level, from index first on.
int run_directives(qexpr_t* q, int level, uint32_t first, char* err) {
    ptr_vector_t* list = level == 1 ? q->pending_include : q->pending_main;
    // an include at level 0 appends to the other list, so this one stays put
    for (uint32_t i = first; i < list_count(list); i++) {
        const qexpr_rule_t* d = list_at(list, i);
        if (d->kind != QEXPR_KIND_DIRECTIVE || !d->enabled) continue;
        // Names and values are compared exactly, so "OR" is refused. Mode 0 lets one match decide,
        // mode 1 one miss.
        if (strcmp(d->var, "rule_mode") == 0) {
            if (strcmp(d->value, "or") == 0) {
                mode_put(q, 0);
            } else if (strcmp(d->value, "and") == 0) {
                mode_put(q, 1);
            } else {
                qexpr_err_set(err, "rule_mode = %s error, [or and]", d->value);
                return -1;
            }
        } else if (strcmp(d->var, "include") == 0) {
            if (run_include(q, d, level, err) != 0) return -1;
        } else {
            qexpr_err_set(err, "unsupprot cmd [%s] error", d->var);
            return -1;
        }
    }
    return 0;
}

// Parses text into the pending list of level and runs its directives.
int load_level(qexpr_t* q, const char* text, int level, char* err) {
    // Taken before parsing so that only directives from this text are run. If a first included
    // file left 4 rules, the second starts at index 4 and does not repeat the earlier ones.
    uint32_t first = list_count(level == 1 ? q->pending_include : q->pending_main);
    LoadCtx lc{q, err};
    if (qexpr_parse(text, err, load_cb, &lc) < 0) return -1;
    return run_directives(q, level, first, err);
}

// The old lists are freed after the mutex is released to keep it short. No evaluation can still be
// using them, because it holds the mutex for its whole walk. With nothing pending the set becomes
// empty.
void commit(qexpr_t* q) {
    ptr_vector_t* old_main;
    ptr_vector_t* old_include;
    {
        MutexGuard g(q->mutex);
        old_main = q->main;
        old_include = q->include;
        q->main = q->pending_main;
        q->include = q->pending_include;
        q->pending_main = nullptr;
        q->pending_include = nullptr;
    }
    list_free(old_main);
    list_free(old_include);
}

// Each rule is built anew so that every copy owns its compiled operand; values were expanded at
// load and are not expanded again. NULL is also the result for an empty source, so failure shows
// only in ok, which the caller must preset to true.
ptr_vector_t* list_copy(const ptr_vector_t* src, bool* ok) {
    ptr_vector_t* out = nullptr;
    for (uint32_t i = 0; i < list_count(src); i++) {
        const qexpr_rule_t* r = list_at(src, i);
        qexpr_rule_t* c = rule_new(r->enabled, r->var, r->op, r->value, r->kind, 0, nullptr);
        if (!c || list_add(&out, c) != 0) {
            rule_free(c);
            list_free(out);
            *ok = false;
            return nullptr;
        }
    }
    return out;
}

// ---- evaluation ------------------------------------------------------------------------

bool hex_found(const void* data, size_t len, const qexpr_operand_t* o) {
    // A missing pattern, or data shorter than the pattern, counts as not found, which makes the
    // negated hex operator true.
    if (!o->hex || o->hex_len == 0 || len < o->hex_len) return false;
    if (!o->hex_mask) return mem_search_quick(data, len, o->hex, o->hex_len) != nullptr;
    return mem_search_mask(data, len, o->hex, o->hex_len, o->hex_mask) != nullptr;
}

// Width in bytes of a number type, 0 for a text, -1 for any other type.
int type_width(int32_t type) {
    switch (type) {
    case VALUE_TYPE_U8: return 1;
    case VALUE_TYPE_U16: return 2;
    case VALUE_TYPE_U32: return 4;
    case VALUE_TYPE_U64: return 8;
    case VALUE_TYPE_STRING: return 0;
    default: return -1;
    }
}

// The default reads the 64-bit member, so this may be called only for a width above 0.
uint64_t number_of(const qexpr_var_t* var, int width) {
    switch (width) {
    case 1: return var->value.u8;
    case 2: return var->value.u16;
    case 4: return var->value.u32;
    default: return var->value.u64;
    }
}

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. Width 1 gives
// 0xFF, width 2 gives 0xFFFF.
uint64_t width_mask(int width) { return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1; }

// A pattern that was not compiled counts as no match, so the negated operators 35 and 37 then give
// 1.
bool regex_found(const regex_t* re, const char* t) { return re && regexec(re, t, 0, nullptr, 0) == 0; }

// Operators 2 to 37 on the text t.
int eval_text(const char* t, const qexpr_rule_t* rule, int op) {
    const char* r = rule->value ? rule->value : "";
    const qexpr_operand_t* o = &rule->operand;
    // The codes run in groups of four: a pair that respects case, then the same pair ignoring it.
    // Callers rely on this when they add 2, for example 14 to 16 for "contains"; a new operator
    // must keep the layout.
    switch (op) {
    case 2: return strcmp(t, r) == 0;
    case 3: return strcmp(t, r) != 0;
    case 4: return strcasecmp(t, r) == 0;
    case 5: return strcasecmp(t, r) != 0;
    case 6: return strcmp(t, r) < 0;
    case 7: return strcmp(t, r) > 0;
    case 8: return strcasecmp(t, r) < 0;
    case 9: return strcasecmp(t, r) > 0;
    case 10: return strcmp(t, r) <= 0;
    case 11: return strcmp(t, r) >= 0;
    case 12: return strcasecmp(t, r) <= 0;
    case 13: return strcasecmp(t, r) >= 0;
    case 14: return strstr(t, r) != nullptr;
    case 15: return strstr(t, r) == nullptr;
    case 16: return str_istr(t, r) != nullptr;
    case 17: return str_istr(t, r) == nullptr;
    case 18: return str_find_word(t, r) != nullptr;
    case 19: return str_find_word(t, r) == nullptr;
    case 20: return str_ifind_word(t, r) != nullptr;
    case 21: return str_ifind_word(t, r) == nullptr;
    case 22: return str_starts_with(t, r) != 0;
    case 23: return str_starts_with(t, r) == 0;
    case 24: return str_istarts_with(t, r) != 0;
    case 25: return str_istarts_with(t, r) == 0;
    case 26: return str_ends_with(t, r) != 0;
    case 27: return str_ends_with(t, r) == 0;
    case 28: return str_iends_with(t, r) != 0;
    case 29: return str_iends_with(t, r) == 0;
    case 30: return pl_glob_match_list(t, r) != 0;
    case 31: return pl_glob_match_list(t, r) == 0;
    case 32: return pl_glob_match_list_nocase(t, r) != 0;
    case 33: return pl_glob_match_list_nocase(t, r) == 0;
    case 34: return regex_found(o->re, t);
    case 35: return !regex_found(o->re, t);
    case 36: return regex_found(o->re_icase, t);
    case 37: return !regex_found(o->re_icase, t);
    default: return 0;
    }
}

}  // namespace

int qexpr_eval(const qexpr_var_t* var, const qexpr_rule_t* rule, int op) {
    if (!var || !rule || op < 0 || op >= QEXPR_OP_END) return 0;
    const int width = type_width(var->type);
    // An unsupported type gives 0 for every operator, the negated ones included.
    if (width < 0) return 0;
    const char* t;
    // For a number the text operators work on aux.text, which the caller must fill; otherwise they
    // see an empty text.
    if (width == 0)
        t = var->value.str ? var->value.str : "";
    else
        t = var->aux.text ? var->aux.text : "";

    if (op == QEXPR_OP_FINDHEX || op == QEXPR_OP_NFINDHEX) {
        bool found;
        if (width == 0) {
            // The length comes from strlen, so the search in a text ends at its first NUL.
            found = hex_found(t, strlen(t), &rule->operand);
        } else {
            // the number's bytes as the host holds them
            uint8_t bytes[8];
            const uint64_t v = number_of(var, width);
            if (width == 1) {
                bytes[0] = static_cast<uint8_t>(v);
            } else if (width == 2) {
                // Narrowed before the copy so that the low-order bytes are taken whatever the
                // host's byte order.
                const auto v16 = static_cast<uint16_t>(v);
                memcpy(bytes, &v16, 2);
            } else if (width == 4) {
                const auto v32 = static_cast<uint32_t>(v);
                memcpy(bytes, &v32, 4);
            } else {
                memcpy(bytes, &v, 8);
            }
            found = hex_found(bytes, static_cast<size_t>(width), &rule->operand);
        }
        return op == QEXPR_OP_FINDHEX ? found : !found;
    }

    if (width > 0) {
        const uint64_t mask = width_mask(width);
        // Both sides are cut to the variable's width and compared unsigned. For a U8 variable a
        // rule number of 300 becomes 300 & 0xFF = 44.
        const uint64_t a = number_of(var, width) & mask;
        const uint64_t n = rule->operand.num & mask;
        switch (op) {
        case QEXPR_OP_EQ: return a == n;
        case QEXPR_OP_NE: return a != n;
        case QEXPR_OP_LT: return a < n;
        case QEXPR_OP_GT: return a > n;
        case QEXPR_OP_LE: return a <= n;
        case QEXPR_OP_GE: return a >= n;
        // Every other operator falls through to the number's text, so "contains 80" can match
        // 8080.
        default: break;
        }
    }
    return eval_text(t, rule, op);
}

int qexpr_init() { return 0; }

qexpr_t* qexpr_new(qexpr_var_ctx_t* ctx) {
    auto* q = static_cast<qexpr_t*>(os_malloc0(sizeof(qexpr_t)));
    if (!q) return nullptr;
    q->mutex = mutex_malloc();
    if (!q->mutex) {
        os_free(q);
        return nullptr;
    }
    // The context is kept by pointer and not freed by qexpr_free, so it must outlive the rule set.
    q->ctx = ctx;
    q->mode = 0;
    return q;
}

// Takes no lock and frees the mutex itself, so no other thread may still be using q.
int qexpr_free(qexpr_t* q) {
    if (!q) return 0;
    list_free(q->main);
    list_free(q->include);
    pending_free(q);
    mutex_free(q->mutex);
    os_free(q);
    return 0;
}

int qexpr_load_str(qexpr_t* q, const char* text, char* err) {
    if (err) err[0] = 0;
    if (!q) {
        qexpr_err_set(err, "no rule set");
        return -1;
    }
    q->level = 0;
    if (load_level(q, text, 0, err) != 0) {
        q->level = 0;
        // Drops everything pending, including rules queued earlier through qexpr_add_rules; a
        // successful load commits those along with the text.
        pending_free(q);
        return -1;
    }
    commit(q);
    return 0;
}

int qexpr_load_file(qexpr_t* q, const char* path, char* err) {
    if (err) err[0] = 0;
    char* text = path ? os_cat(path) : nullptr;
    // When os_cat gives no text, the call reports success and the current rules stay active.
    if (!text) return 0;
    // The whole text is checked before the load starts, so a text that fails here touches neither
    // the pending lists nor the mode.
    int rc = qexpr_check_str(text, err);
    if (rc == 0) rc = qexpr_load_str(q, text, err);
    os_free(text);
    return rc;
}

// Queues one rule without activating it: evaluation sees it only after a commit, normally by
// qexpr_load_commit. The result is that of add_rule, so -2 means an unknown variable.
int qexpr_add_rules(qexpr_t* q, int enabled, const char* var, const char* op_name, const char* value, int kind) {
    if (!q || !var) return -1;
    if (!value) value = "";
    if (strlen(var) > QEXPR_NAME_MAX || strlen(value) > QEXPR_VALUE_MAX) {
        log_error("var [%.32s] or its value is too long\n", var);
        return -1;
    }
    int op = 0;
    int expand = 0;
    // A directive has no operator, and its value is queued unexpanded.
    if (kind != QEXPR_KIND_DIRECTIVE) {
        op = qexpr_op_code(op_name);
        if (op < 0) {
            log_error("opcode=[%s] Unsupported", op_name ? op_name : "");
            return -1;
        }
        expand = 1;
    }
    char err[QEXPR_ERR_SIZE] = "";
    int rc = add_rule(q, enabled, var, op, value, expand, kind, 0, err);
    if (rc < 0) log_error("%s\n", err);
    return rc;
}

int qexpr_load_commit(qexpr_t* q, char* err) {
    if (err) err[0] = 0;
    if (!q) return -1;
    // The level is 1 only while an included file is being loaded; a commit in that state would
    // swap in a half-built set, so nothing is done.
    if (q->level != 0) return 0;
    // Starts at index 0 because qexpr_add_rules only queues directives; a rule_mode added that way
    // takes effect here.
    if (run_directives(q, 0, 0, err) != 0) {
        q->level = 0;
        pending_free(q);
        return -1;
    }
    commit(q);
    return 0;
}

int qexpr_load_reset(qexpr_t* q) {
    if (!q) return 0;
    q->level = 0;
    pending_free(q);
    return 0;
}

int qexpr_copy(qexpr_t* dst, const qexpr_t* src) {
    if (!dst || !src) return -1;
    bool ok = true;
    // Both copies are complete before dst is touched, so a failure leaves dst unchanged. The
    // context and pending rules of src are not carried over.
    ptr_vector_t* main = list_copy(src->main, &ok);
    ptr_vector_t* include = ok ? list_copy(src->include, &ok) : nullptr;
    if (!ok) {
        list_free(main);
        return -1;
    }
    list_free(dst->main);
    list_free(dst->include);
    dst->main = main;
    dst->include = include;
    mode_put(dst, mode_get(src));
    return 0;
}

// Gives 1 to drop and 0 to keep. A getter takes precedence over the context's variables; without a
// context, case is ignored.
int qexpr_filter_drop(qexpr_t* q, qexpr_getter_t getter, void* user) {
    if (!q) return 0;
    const qexpr_var_ctx_t* ctx = q->ctx;
    const int ignore_case = ctx ? ctx->ignore_case : 1;
    const int debug = ctx ? ctx->debug : 0;
    const int mode = mode_get(q);
    int counted = 0;
    int result = 0;
    MutexGuard g(q->mutex);
    ptr_vector_t* lists[2] = {q->main, q->include};
    for (ptr_vector_t* list : lists) {
        for (uint32_t i = 0; i < list_count(list); i++) {
            const qexpr_rule_t* rule = list_at(list, i);
            if (!rule->enabled || rule->kind == QEXPR_KIND_DIRECTIVE) continue;
            // Counted before the variable is fetched: a set whose variables are all missing ends
            // with the initial result 0, not with the answer for a set without rules.
            counted++;
            qexpr_var_t var;
            memset(&var, 0, sizeof(var));
            if (getter) {
                if (getter(rule->var, &var, user) < 0) {
                    log_error("var_proc get_arg1 [%s] failed\n", rule->var);
                    continue;
                }
            } else if (!ctx) {
                break;
            } else {
                // A typed variable hides a text variable of the same name.
                void* typed = ctx->typed_vars ? str_map_get(ctx->typed_vars, rule->var) : nullptr;
                if (typed) {
                    var = *static_cast<const qexpr_var_t*>(typed);
                } else if (ctx->text_vars && str_map_find(ctx->text_vars, rule->var) >= 0) {
                    var.type = VALUE_TYPE_STRING;
                    var.value.str = static_cast<const char*>(str_map_get(ctx->text_vars, rule->var));
                } else {
                    continue;
                }
            }
            const int width = type_width(var.type);
            // The largest 64-bit number has 20 digits, so 24 bytes hold it with its terminator.
            // The buffer lives for one pass of the loop, as does var, which points to it.
            char num_text[24];
            if (width > 0 && !var.aux.text) {
                snprintf(num_text, sizeof(num_text), "%" PRIu64, number_of(&var, width));
                var.aux.text = num_text;
            } else if (width == 0) {
                var.aux.num = var.value.str ? str_to_u64(var.value.str) : 0;
            }
            int op = rule->op;
            // Adding 2 selects the case-blind twin, such as 2 to 4 on a text. On numbers the codes
            // below QEXPR_OP_FIND stay as they are, or the comparison would leave the numeric
            // path.
            if (ignore_case && ((width == 0 && op >= 2) || (width > 0 && op >= QEXPR_OP_FIND))) op += 2;
            const int c = qexpr_eval(&var, rule, op);
            if (debug) {
                const char* t = width == 0 ? var.value.str : width > 0 ? var.aux.text : "";
                log_debug("%s%s %s[%s] [%s] = %d\n", rule->kind == QEXPR_KIND_DROP ? "!" : "",
                          qexpr_op_name(rule->op), rule->var, t ? t : "", rule->value, c);
            }
            // A match on a drop rule gives 1, on a keep rule 0; a miss gives the opposite.
            result = rule->kind == QEXPR_KIND_DROP ? c : 1 - c;
            // In "or" mode the first match decides, in "and" mode the first miss. If none decides,
            // the last evaluated rule stands: a lone keep rule that misses in "or" mode gives 1.
            if ((mode == 0 && c == 1) || (mode == 1 && c == 0)) return result;
        }
    }
    // With no enabled rule, "or" has no match and drops, while "and" has no miss and keeps.
    if (counted == 0) return mode == 0 ? 1 : 0;
    return result;
}

int expr_operate_str(const char* var_text, const char* rule_text, int op, int nocase, int debug) {
    if (!var_text) var_text = "";
    if (!rule_text) rule_text = "";
    const int eff = nocase && op > 1 ? op + 2 : op;
    qexpr_rule_t rule;
    memset(&rule, 0, sizeof(rule));
    rule.op = op;
    // The text is borrowed, not copied, so only the operand is freed at the end; rule_free would
    // release the caller's text.
    rule.value = const_cast<char*>(rule_text);
    // A pattern that cannot be compiled gives 0 even for a negated operator.
    if (qexpr_operand_make(&rule.operand, eff, rule_text, 0, 0, nullptr) != 0) return 0;
    qexpr_var_t var;
    memset(&var, 0, sizeof(var));
    var.type = VALUE_TYPE_STRING;
    var.value.str = var_text;
    var.aux.num = str_to_u64(var_text);
    if (debug) log_debug("%s [%s] [%s]\n", qexpr_op_name(op), var_text, rule_text);
    const int c = qexpr_eval(&var, &rule, eff);
    qexpr_operand_free(&rule.operand);
    return c;
}

int qexpr_foreach(qexpr_t* q, qexpr_foreach_fn cb, void* user) {
    if (!q || !cb) return 0;
    // The mutex is held across the callbacks, so the texts stay valid during each call and a
    // commit from another thread waits. Included rules are not visited.
    MutexGuard g(q->mutex);
    for (uint32_t i = 0; i < list_count(q->main); i++) {
        const qexpr_rule_t* r = list_at(q->main, i);
        if (r->kind == QEXPR_KIND_DIRECTIVE)
            cb(r->enabled, 1, r->var, 0, r->value, 0, user);
        else
            cb(r->enabled, 0, r->var, r->op, r->value, r->kind, user);
    }
    return 0;
}

int qexpr_has_rules(qexpr_t* q) {
    if (!q) return 0;
    MutexGuard g(q->mutex);
    for (const ptr_vector_t* list : {q->main, q->include})
        for (uint32_t i = 0; i < list_count(list); i++) {
            const qexpr_rule_t* r = list_at(list, i);
            // The same test as in qexpr_filter_drop, so 0 here means that evaluation would take
            // its no-rule answer.
            if (r->enabled && r->kind != QEXPR_KIND_DIRECTIVE) return 1;
        }
    return 0;
}

int qexpr_main_count(qexpr_t* q) {
    if (!q) return 0;
    MutexGuard g(q->mutex);
    // Counts every entry of the main list, disabled rules and directives too, so it can be above 0
    // while qexpr_has_rules gives 0.
    return static_cast<int>(list_count(q->main));
}

int qexpr_set_mode(qexpr_t* q, int mode) {
    // Reduced to 0 or 1 because evaluation compares the mode with exactly these values.
    if (q) mode_put(q, mode ? 1 : 0);
    return 0;
}

static char* dump_rules(qexpr_t* q, bool full) {
    if (!q) {
        pl_chk_assert_log(__FILE__, __LINE__, __func__, "h!=NULL");
        return nullptr;
    }
    str_buf_t* out = str_buf_new();
    if (!out) return nullptr;
    // Gathers the failures of all appends, so the text is given back complete or not at all.
    int rc = 0;
    {
        MutexGuard g(q->mutex);
        rc |= str_buf_printf(out, "# rule_mode=%s\n", mode_get(q) ? "and" : "or") < 0;
        rc |= str_buf_append_str(out, "#main----------------------\n");
        auto put = [&](const ptr_vector_t* list) {
            for (uint32_t i = 0; i < list_count(list); i++) {
                const qexpr_rule_t* r = list_at(list, i);
                rc |= qexpr_format_rule(out, r->enabled, r->var, r->op, r->value, r->kind, 1);
            }
        };
        put(q->main);
        // Included rules come from a directive in the main list, so without a main list there is
        // no section to write.
        if (full && q->main) {
            rc |= str_buf_append_str(out, "#include-------------------\n");
            put(q->include);
        }
        rc |= str_buf_append_str(out, "#end-----------------------\n");
    }
    if (rc != 0) {
        str_buf_free(out);
        return nullptr;
    }
    // The text passes to the caller, who releases it with os_free as qexpr_rules_crc does.
    return str_buf_detach(out);
}

char* qexpr_dump_main_rules(qexpr_t* q) { return dump_rules(q, false); }

char* qexpr_dump_rules_str(qexpr_t* q) { return dump_rules(q, true); }

// The sum covers the full dump, so a changed mode or rule order changes it as well. A failed dump
// gives 0.
uint64_t qexpr_rules_crc(qexpr_t* q) {
    char* text = qexpr_dump_rules_str(q);
    if (!text) return 0;
    const uint64_t crc = hash_crc64(text, strlen(text), 0);
    os_free(text);
    return crc;
}
