// Registries of settable, callable and show variables.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/value/var_mgr.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"

namespace {

// Keeps three kinds of descriptor in plain pointer vectors and turns them into lookups, calls and
// text listings. Shared templates do the searching, name collecting and registering, and a thin
// set of wrappers per kind picks the descriptor type and says what makes one usable. The
// registration checks carry the later calls: functions and show variables are invoked without
// testing the pointer again. The listings and dumps walk a registry in registration order, build
// their text in a str_buf_t, stop at the first failed append and hand over through finish.
const char* nz(const char* s) { return s ? s : ""; }

// Two allocations are involved, the vector header and whatever ptr_vector_init sets up, so a
// failed init has to give the header back.
ptr_vector_t* mgr_new() {
    auto* v = static_cast<ptr_vector_t*>(os_malloc0(sizeof(ptr_vector_t)));
    if (!v) return nullptr;
    if (ptr_vector_init(v, 0) != 0) {
        os_free(v);
        return nullptr;
    }
    return v;
}

int mgr_free(ptr_vector_t* v) {
    if (!v) return 0;
    ptr_vector_exit(v);
    os_free(v);
    return 0;
}

// Descriptors of every kind begin with their name.
template <typename T>
T* mgr_find(ptr_vector_t* v, const char* name) {
    // A null registry or name counts as not found, which lets the wrappers pass their arguments on
    // unchecked.
    if (!v || !name) return nullptr;
    // A linear scan with strcmp, so the cost of a lookup, and of the duplicate check in each
    // registration, grows with the number of entries.
    for (uint32_t i = 0; i < v->count; i++) {
        T* var = static_cast<T*>(v->items[i]);
        if (var && var->name && strcmp(var->name, name) == 0) return var;
    }
    return nullptr;
}

// A null registry gives an empty array, while NULL means an allocation failed. The array refers to
// the descriptors' own name strings, so these must outlive it.
template <typename T>
str_array_t* mgr_names(ptr_vector_t* v) {
    str_array_t* a = str_array_new(v ? v->count : 0, 0);
    if (!a || !v) return a;
    for (uint32_t i = 0; i < v->count; i++) {
        if (str_array_push_back(a, static_cast<T*>(v->items[i])->name) != 0) {
            str_array_free(a);
            return nullptr;
        }
    }
    return a;
}

// Registration shared by the three kinds: usable tells whether the
// descriptor has what its kind needs (a settable variable is refused with
// its own message).
template <typename T>
int mgr_add(ptr_vector_t* v, T* var, bool usable) {
    PL_CHK_ASSERT(v != nullptr && var != nullptr && var->name != nullptr, -1);
    // Checked before usable: a second descriptor with a known name is reported as a duplicate even
    // if it also lacks its function. The first registration stays in force.
    if (mgr_find<T>(v, var->name)) {
        log_error("error: var=%s already exists\n", var->name);
        return -1;
    }
    if (!usable) {
        if constexpr (std::is_same_v<T, dvar_t>)
            log_error("var=%s set error\n", var->name);
        else
            log_error("var=%s init error\n", var->name);
        return -1;
    }
    // Callers see only 0 or -1; a non-negative result of ptr_vector_add is folded to 0.
    return ptr_vector_add(v, var) < 0 ? -1 : 0;
}

// The built text for the caller: NULL when building failed or nothing was
// written.
char* finish(str_buf_t* b, bool ok) {
    // The builder is consumed on both paths, so callers must not touch b afterwards.
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    return str_buf_detach(b);
}

// An int holding 0 is a legitimate setting, hence the test on the type. For the rest the whole
// 64-bit word is examined, so a null int pointer in a zeroed descriptor counts as no value.
bool has_value(const value2_t& v) { return v.type == VALUE_TYPE_INT || v.u64 != 0; }

// Appends text JSON-escaped.
bool append_json(str_buf_t* b, const char* text) {
    if (!text || !*text) return true;
    // The first pass has no output buffer and only yields the size to reserve; the second fills
    // it. The size has to cover the terminator, because out is then appended as a C string.
    std::vector<char> out(str_escape_json_imp(text, strlen(text), nullptr, 0));
    str_escape_json(text, out.data(), out.size());
    return str_buf_append_str(b, out.data()) == 0;
}

// The head goes in unescaped and must end with the opening quote; the closing one is added here.
// Head {"desc":" with text a"b gives {"desc":"a\"b", and null text gives an empty string value.
bool append_json_pair(str_buf_t* b, const char* head, const char* text) {
    return str_buf_append_str(b, head) == 0 && append_json(b, text) && str_buf_append_chr(b, '"') == 0;
}

bool append_json_var(str_buf_t* b, const dvar_t* var, char* value) {
    // The result is ignored on purpose of the output: a variable that cannot be read still gets
    // its object, with whatever text was left in value.
    dvar_mgr_get(var, value);
    const bool is_enum = var->type == DVAR_TYPE_ENUM;
    bool ok = append_json_pair(b, "{\"desc\":\"", var->description) &&
              append_json_pair(b, ",\"name\":\"", var->name) && append_json_pair(b, ",\"value\":\"", value) &&
              append_json_pair(b, ",\"type\":\"", is_enum ? "enum" : "string");
    if (ok && is_enum) {
        // The value buffer is reused for the range, which is possible only because the value
        // itself has already been appended. The copy also leaves the descriptor's range untouched
        // by the replacement: on|off is shown as on/off.
        str_safecopy_trunc(value, DVAR_VALUE_SIZE, nz(var->range));
        std::replace(value, value + strlen(value), '|', '/');
        ok = append_json_pair(b, ",\"range\":\"", value);
    }
    return ok && str_buf_append_str(b, "},") == 0;
}

}  // namespace

// ---- settable variables -------------------------------------------------------

ptr_vector_t* dvar_mgr_new() { return mgr_new(); }

int dvar_mgr_free(ptr_vector_t* mgr) { return mgr_free(mgr); }

dvar_t* dvar_mgr_find(ptr_vector_t* mgr, const char* name) { return mgr_find<dvar_t>(mgr, name); }

int dvar_mgr_exists(ptr_vector_t* mgr, const char* name) { return dvar_mgr_find(mgr, name) ? 1 : 0; }

int dvar_mgr_add(ptr_vector_t* mgr, dvar_t* var) {
    // The null test only protects the member accesses; mgr_add then refuses the null descriptor
    // itself.
    return mgr_add(mgr, var, var && (var->set || has_value(var->value)));
}

int dvar_mgr_set(ptr_vector_t* mgr, const char* name, const char* value, char* err) {
    char scratch[DVAR_ERR_SIZE];
    // Set functions can thus write their message without testing err, even when the caller wants
    // none.
    if (!err) err = scratch;
    err[0] = '\0';
    dvar_t* var = dvar_mgr_find(mgr, name);
    if (!var) {
        str_sprintf_s2(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", nz(name));
        return VERR_NOT_IMPLEMENTED;
    }
    // The set function takes precedence over stored value, and a null value reaches either one as
    // an empty string.
    if (var->set) return var->set(nz(value), err);
    if (has_value(var->value)) return value2_set_str(&var->value, nz(value));
    return -1;
}

int dvar_mgr_get(const dvar_t* var, char* buf) {
    PL_CHK_ASSERT(var != nullptr && buf != nullptr, -1);
    buf[0] = '\0';
    if (var->get) {
        const int r = var->get(buf, DVAR_VALUE_SIZE);
        // Terminates the text whatever the get function wrote, which is why buf must really have
        // DVAR_VALUE_SIZE bytes even for short values.
        buf[DVAR_VALUE_SIZE - 1] = '\0';
        return r;
    }
    if (has_value(var->value)) return value2_get_str(&var->value, buf, DVAR_VALUE_SIZE);
    str_safecopy(buf, DVAR_VALUE_SIZE, "error: not support");
    log_error("error: var.name %s get=NULL error\n", nz(var->name));
    return -1;
}

char* dvar_mgr_list(ptr_vector_t* mgr) {
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    bool ok = true;
    for (uint32_t i = 0; ok && mgr && i < mgr->count; i++) {
        const auto* var = static_cast<const dvar_t*>(mgr->items[i]);
        ok = str_buf_printf(b, "set %s [%s] -- %s\n", var->name, nz(var->range), nz(var->description)) >= 0;
    }
    return finish(b, ok);
}

str_array_t* dvar_mgr_names(ptr_vector_t* mgr) { return mgr_names<dvar_t>(mgr); }

str_array_t* dvar_mgr_range_list(ptr_vector_t* mgr, const char* name) {
    const dvar_t* var = dvar_mgr_find(mgr, name);
    if (!var) return nullptr;
    // An empty array tells a known variable without a range from an unknown name, which gives
    // NULL.
    if (!var->range) return str_array_new(0, PL_MODE_COPY_KEY);
    return str_array_split(var->range, "|");
}

char* dvar_mgr_dump(ptr_vector_t* mgr) {
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    std::vector<char> value(DVAR_VALUE_SIZE);
    // Room for 8191 value characters, two quotes and the terminator: 8194 bytes.
    std::vector<char> quoted(DVAR_VALUE_SIZE + 2);
    bool ok = true;
    for (uint32_t i = 0; ok && mgr && i < mgr->count; i++) {
        const auto* var = static_cast<const dvar_t*>(mgr->items[i]);
        dvar_mgr_get(var, value.data());
        str_quote_sq_if_blank(value.data(), quoted.data(), quoted.size());
        ok = str_buf_printf(b, "%s=%s\n", var->name, quoted.data()) >= 0;
    }
    return finish(b, ok);
}

char* dvar_mgr_dump_json(ptr_vector_t* mgr) {
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    std::vector<char> value(DVAR_VALUE_SIZE);
    bool ok = str_buf_append_chr(b, '[') == 0;
    for (uint32_t i = 0; ok && mgr && i < mgr->count; i++)
        ok = append_json_var(b, static_cast<const dvar_t*>(mgr->items[i]), value.data());
    // Each object ends with a comma, so the last one is blanked before the bracket closes. Without
    // variables the last character is the opening bracket and nothing changes; that bracket also
    // keeps len - 1 from underflowing.
    if (ok && b->data[b->len - 1] == ',') b->data[b->len - 1] = ' ';
    ok = ok && str_buf_append_chr(b, ']') == 0;
    return finish(b, ok);
}

// ---- callable functions -------------------------------------------------------

ptr_vector_t* fvar_mgr_new() { return mgr_new(); }

int fvar_mgr_free(ptr_vector_t* mgr) { return mgr_free(mgr); }

fvar_t* fvar_mgr_find(ptr_vector_t* mgr, const char* name) { return mgr_find<fvar_t>(mgr, name); }

int fvar_mgr_exists(ptr_vector_t* mgr, const char* name) { return fvar_mgr_find(mgr, name) ? 1 : 0; }

int fvar_mgr_add(ptr_vector_t* mgr, fvar_t* var) {
    return mgr_add(mgr, var, var && var->func);
}

str_array_t* fvar_mgr_names(ptr_vector_t* mgr) { return mgr_names<fvar_t>(mgr); }

char* fvar_mgr_list(ptr_vector_t* mgr, const char* prefix) {
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    bool ok = true;
    for (uint32_t i = 0; ok && mgr && i < mgr->count; i++) {
        const auto* var = static_cast<const fvar_t*>(mgr->items[i]);
        ok = str_buf_printf(b, "%s %s -- %s\n", nz(prefix), var->name, nz(var->description)) >= 0;
    }
    return finish(b, ok);
}

int fvar_mgr_call(ptr_vector_t* mgr, const char* name, void* ctx, int argc, char** argv) {
    const fvar_t* var = fvar_mgr_find(mgr, name);
    if (!var) return VERR_NOT_IMPLEMENTED;
    // No test of func is needed, since fvar_mgr_add refuses a descriptor without one. The
    // function's own result is passed through, so a function returning VERR_NOT_IMPLEMENTED looks
    // like an unknown name.
    return var->func(ctx, argc, argv);
}

// ---- show variables -----------------------------------------------------------

ptr_vector_t* rvar_mgr_new() { return mgr_new(); }

int rvar_mgr_free(ptr_vector_t* mgr) { return mgr_free(mgr); }

rvar_t* rvar_mgr_find(ptr_vector_t* mgr, const char* name) { return mgr_find<rvar_t>(mgr, name); }

int rvar_mgr_exists(ptr_vector_t* mgr, const char* name) { return rvar_mgr_find(mgr, name) ? 1 : 0; }

int rvar_mgr_add(ptr_vector_t* mgr, rvar_t* var) {
    return mgr_add(mgr, var, var && var->func);
}

str_array_t* rvar_mgr_names(ptr_vector_t* mgr) { return mgr_names<rvar_t>(mgr); }

char* rvar_mgr_list(ptr_vector_t* mgr) {
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    bool ok = true;
    for (uint32_t i = 0; ok && mgr && i < mgr->count; i++) {
        const auto* var = static_cast<const rvar_t*>(mgr->items[i]);
        ok = str_buf_printf(b, "show %s -- %s\n", var->name, nz(var->description)) >= 0;
    }
    return finish(b, ok);
}

char* rvar_mgr_get(ptr_vector_t* mgr, const char* name) {
    const rvar_t* var = rvar_mgr_find(mgr, name);
    // NULL covers both an unknown name and a function that had nothing to give; a caller that must
    // tell them apart asks rvar_mgr_exists.
    return var ? var->func() : nullptr;
}
