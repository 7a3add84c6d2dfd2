// Replaces wildcard arguments by matching directory entries and variable references in a text by
// looked-up values. The argument path collects texts in a vector and packs them into one block,
// handing back the input vector itself when there is nothing to expand. The variable path runs a
// parser with a getter callback, and the environment and glob variants differ just in the getter
// they pass. The fixed-buffer variants run the allocating ones and copy the result through to_buf.
// No state is kept between calls, and getter results and intermediate texts are freed here.
#define LOG_TAG "pal"
#include "libpal/string/str_expand.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

bool has_wildcard(const char* s) { return s && strpbrk(s, "*?[") != nullptr; }

// One os_malloc block: count + 1 pointers, then the texts.
char** pack_argv(const std::vector<std::string>& args) {
    // The pointers come first so that they sit at the aligned start of the block, while the texts
    // after them need no alignment. With 8-byte pointers, "a" and "bc" need 3 * 8 + 2 + 3 = 29
    // bytes.
    size_t bytes = (args.size() + 1) * sizeof(char*);
    for (const auto& a : args) bytes += a.size() + 1;
    auto** block = static_cast<char**>(os_malloc(bytes));
    if (!block) return nullptr;
    char* text = reinterpret_cast<char*>(block + args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        // The size plus one takes the terminating NUL along, as counted in bytes above.
        memcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    block[args.size()] = nullptr;
    return block;
}

// The matches of one wildcard argument; none when nothing matches or the
// directory cannot be listed.
void expand_one(const char* arg, std::vector<std::string>& out) {
    char dir[PL_PATH_MAX];
    // Returning without adding anything is how a failure is told: the caller sees that the vector
    // did not grow and keeps the argument as written.
    if (str_safecopy_trunc(dir, sizeof dir, arg) != 0) return;
    path_get_dir(dir);
    if (!dir[0]) str_safecopy(dir, sizeof dir, ".");
    // The smart pointer closes the listing even when emplace_back below runs out of memory and
    // throws.
    const std::unique_ptr<os_dir_t, decltype(&os_closedir)> d(os_opendir_match(dir, path_get_name(arg)), os_closedir);
    if (!d) return;
    char joined[PL_PATH_MAX];
    while (os_dirent_t* e = os_readdir(d.get())) {
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
        path_join2(joined, sizeof joined, dir, e->name);
        if (joined[0]) out.emplace_back(joined);
    }
}

char* getter_env(const char* name, void*) { return os_getenv_dup(name); }
char* getter_any(const char* name, void*) { return str_var_any(name); }

// Takes ownership of text and releases it on every path, so the _buf functions can pass an
// allocating call straight in. A NULL text, meaning a failed expansion, leaves out empty.
char* to_buf(char* text, char* out, size_t size) {
    if (!out || size == 0) {
        os_free(text);
        return out;
    }
    if (!text)
        out[0] = '\0';
    else
        str_safecopy(out, size, text);
    os_free(text);
    return out;
}

// Characters that end a bare $name.
bool ends_bare_name(char c) { return c == '\\' || c == '-' || c == '/' || c == ':' || c == '=' || c == '$'; }

}  // namespace

// The caller must compare the result with argv before freeing: the same pointer means nothing was
// allocated. On failure *out_count is left alone.
char** str_argv_expand_glob(int count, char** argv, int* out_count) {
    bool any = false;
    for (int i = 0; i < count && argv; ++i) any = any || has_wildcard(argv[i]);
    if (!any) {
        if (out_count) *out_count = count;
        return argv;
    }
    std::vector<std::string> args;
    try {
        for (int i = 0; i < count; ++i) {
            // A NULL entry becomes an empty text in the new vector, because std::string cannot be
            // built from NULL and a NULL pointer would end the packed vector early.
            const char* a = argv[i] ? argv[i] : "";
            // The size before the expansion shows whether anything matched. If it is unchanged,
            // the argument itself is added, which also covers arguments without a wildcard.
            const size_t before = args.size();
            if (has_wildcard(a)) expand_one(a, args);
            if (args.size() == before) args.emplace_back(a);
        }
    } catch (const std::bad_alloc&) {  // the listing's directory is closed on the way out
        return nullptr;
    }
    char** block = pack_argv(args);
    if (block && out_count) *out_count = static_cast<int>(args.size());
    return block;
}

char** str_cmdline_to_argv_glob(const char* line, int* out_count) {
    int slots = 0;
    char** argv = str_cmdline_to_argv(line, &slots);
    if (!argv) return nullptr;
    int n = 0;
    // The slot count includes the closing NULL pointer, so one is taken off: "ls *.c" has 3 slots
    // and 2 arguments.
    char** r = str_argv_expand_glob(slots - 1, argv, &n);
    // Without wildcards r is argv itself and must survive. Otherwise, a failed expansion included,
    // the split vector is no longer needed.
    if (r != argv) os_free(argv);
    if (r && out_count) *out_count = n;
    return r;
}

int str_var_get(const char* whole, str_buf_t* out, str_var_getter_t getter, const char* name, void* user) {
    char* v = getter ? getter(name, user) : nullptr;
    if (v) {
        const int r = str_buf_append_str(out, v);
        os_free(v);
        return r;
    }
    log_error("[%s] var=[%s] get_failed", whole, name);
    // The result of the print is reduced to 0 or -1, since callers compare with 0.
    return str_buf_printf(out, "${%s}", name) < 0 ? -1 : 0;
}

// Walks the text once with three states. For "a$x/b", the "$" writes out "a", "x" gathers as the
// name, and "/" looks x up, is written itself and returns to plain text.
char* str_expand_vars_imp(const char* text, str_var_getter_t getter, void* user) {
    if (!text) text = "";
    str_buf_t* out = str_buf_new();
    if (!out) return nullptr;
    // Freed also when a text below throws (memory short).
    std::unique_ptr<str_buf_t, void (*)(str_buf_t*)> owned(out, str_buf_free);
    enum class St { plain, dollar, braces } st = St::plain;
    std::string pending;  // plain text not yet written, or the name being read
    bool ok = true;
    auto flush = [&] {
        // After the first failure ok stays false and short-circuits later appends and getter
        // calls, so the loop may run on harmlessly until the single check at the end.
        ok = ok && str_buf_append(out, pending.data(), pending.size()) == 0;
        pending.clear();
    };
    auto lookup = [&] {
        ok = ok && str_var_get(text, out, getter, pending.c_str(), user) == 0;
        pending.clear();
    };
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        switch (st) {
        case St::plain:
            if (c == '$') {
                flush();
                st = St::dollar;
            } else {
                pending += c;
            }
            break;
        case St::dollar:
            if (c == '{') {
                st = St::braces;
            } else if (c == '$' && pending.empty()) {
                // "$$": the first one vanishes.
            } else if (ends_bare_name(c)) {
                // A "$" that ends a name also starts the next one, so "$a$b" looks up a and stays
                // in the dollar state. Other ending characters belong to the plain text and are
                // copied.
                if (!pending.empty()) lookup();
                if (c != '$') {
                    ok = ok && str_buf_append_chr(out, c) == 0;
                    st = St::plain;
                }
            } else {
                pending += c;
            }
            break;
        case St::braces:
            if (c == '}') {
                if (!pending.empty()) lookup();
                pending.clear();
                st = St::plain;
            } else {
                pending += c;
            }
            break;
        }
    }
    switch (st) {
    case St::plain:
        flush();
        break;
    case St::dollar:
        if (!pending.empty()) lookup();
        break;
    case St::braces:
        log_error("[%s] syntax error", text);
        // The opening "${" was consumed while reading, so it is put back before the unfinished
        // name: "a${b" comes out unchanged.
        ok = ok && str_buf_append_str(out, "${") == 0;
        flush();
        break;
    }
    if (!ok) return nullptr;
    // The guard gives the buffer up here, so it does not free what the detach call takes over.
    return str_buf_detach_cstr(owned.release());
}

char* str_expand_vars_env(const char* text) { return str_expand_vars_imp(text, getter_env, nullptr); }

char* str_expand_vars_env_buf(const char* text, char* out, size_t size) {
    return to_buf(str_expand_vars_env(text), out, size);
}

char* str_expand_vars_glob(const char* text) { return str_expand_vars_imp(text, getter_any, nullptr); }

char* str_expand_vars_glob_buf(const char* text, char* out, size_t size) {
    return to_buf(str_expand_vars_glob(text), out, size);
}

// Each "%" either opens or closes a name, and pending holds the plain text or the name in between.
// In "a%x%b" the first "%" moves "a" to the output, the second looks up x, and "b" is added after
// the loop.
char* str_expand_pct_vars_imp(const char* text, str_var_getter_t getter, void* user) {
    if (!text) text = "";
    std::string out;
    std::string pending;
    bool in_name = false;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') {
            pending += *p;
            continue;
        }
        if (!in_name) {
            out += pending;
            pending.clear();
            in_name = true;
            continue;
        }
        // An empty name, from "%%", skips the getter and adds nothing.
        if (!pending.empty()) {
            char* v = getter ? getter(pending.c_str(), user) : nullptr;
            if (v) {
                out += v;
                os_free(v);
            } else {
                out += '%';
                out += pending;
                out += '%';
            }
        }
        pending.clear();
        in_name = false;
    }
    // The opening "%" of an unclosed name was swallowed above, so it is restored before the
    // pending text.
    if (in_name) out += '%';
    out += pending;
    return os_strndup(out.c_str(), out.size());
}

char* str_expand_pct_vars_env(const char* text) { return str_expand_pct_vars_imp(text, getter_env, nullptr); }

char* str_expand_pct_vars_env_buf(const char* text, char* out, size_t size) {
    return to_buf(str_expand_pct_vars_env(text), out, size);
}

char* path_dir_form(const char* text, char* out, size_t size) {
    if (!out || size == 0) return out;
    char* expanded = str_expand_vars_env(text);
    // A failed expansion and a value too long for out are treated alike: both leave out empty.
    const bool fits = expanded && str_safecopy(out, size, expanded) == 0;
    os_free(expanded);
    if (!fits) {
        out[0] = '\0';
        return out;
    }
    path_normalize(out);
    // When the closing "/" cannot be added the path is dropped, so a non-empty result can be
    // relied on to end with it.
    if (path_add_sep_not_exist_tail2(out, size, '/') != 0) out[0] = '\0';
    return out;
}
