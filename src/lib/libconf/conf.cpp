// Gives one interface to configuration stores that are read and written by drivers. A load picks
// the first driver that accepts the name, or the one of the wanted type for text in memory, and
// wraps its instance and function table in a handle; the basic calls then just forward to that
// table. Typed getters, "section:key" paths, numbered lists and one-shot file operations are built
// on those basic calls. Changes stay in the instance until conf_save, except for
// conf_file_set_strings, which works without a handle. Section and key vectors belong to the
// caller, who frees them.
#define LOG_TAG "conf"

#include "libconf/conf.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libconf/ini/ini_conf.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/str_size.h"
#include "libpal/value/str_num.h"
#include "liblog/liblog.h"

namespace {

// Slots without a driver stay null, so each loop over g_drivers skips null entries.
constexpr int kDriverSlots = 4;
constexpr size_t kSectionMax = 8191;  // characters of a path's section part used
constexpr int kListMax = 65536;

// The driver registry: filled once, on first use, and never changed after.
const conf_ops_t* g_drivers[kDriverSlots];
std::once_flag g_registered;

// Has to run before g_drivers is read. call_once also makes the filled table visible to the other
// threads that come through here.
void register_drivers() {
    std::call_once(g_registered, [] {
        for (auto& slot : g_drivers) {
            if (!slot) {
                slot = &g_ini_conf_ops;
                break;
            }
        }
    });
}

// The handle of a loaded instance; NULL with errno ENOMEM (the instance
// freed) when memory ran out.
conf_t* handle_new(const conf_ops_t* ops, void* inst) {
    // errno is left as the driver's load set it.
    if (!inst) return nullptr;
    auto* c = static_cast<conf_t*>(os_malloc(sizeof(conf_t)));
    if (!c) {
        // Freed before errno is set, because the driver's free may change errno.
        ops->free(inst);
        errno = ENOMEM;
        return nullptr;
    }
    c->inst = inst;
    c->ops = ops;
    return c;
}

// A driver's load: NULL when it fails, with errno ENOMEM when memory ran
// out, whether the driver said so or threw it.
template <typename F>
conf_t* load_with(const conf_ops_t* ops, F load) {
    // Cleared so that an ENOMEM left over from an earlier call is not taken for this load's
    // result.
    errno = 0;
    void* inst = nullptr;
    try {
        inst = load();
    } catch (const std::bad_alloc&) {
        log_error("memory allocation failure\n");
        // Set after logging, which may itself change errno.
        errno = ENOMEM;
        return nullptr;
    }
    return handle_new(ops, inst);
}

// Getters pass CONF_NOT_EXIST_VAL as the default to learn whether a key exists. The comparison is
// by content, so a stored value with that same text also reads as absent.
bool is_absent(const char* v) { return !v || strcmp(v, CONF_NOT_EXIST_VAL) == 0; }

// "section:key" or section, TAB, key: split at the first TAB, else at the
// first ":". False when the path has neither.
bool split_path(const char* path, std::string* section, const char** key) {
    if (!path) return false;
    // The TAB form allows a ":" inside the section name: "a:b", TAB, "c" gives section "a:b" and
    // key "c", while "a:b:c" gives section "a" and key "b:c". The key is not copied; it points
    // into path and lives only as long as path does.
    const char* sep = strchr(path, '\t');
    if (!sep) sep = strchr(path, ':');
    if (!sep) return false;
    const size_t n = static_cast<size_t>(sep - path);
    section->assign(path, n < kSectionMax ? n : kSectionMax);
    *key = sep + 1;
    return true;
}

// Leading zeros are allowed, so "007" counts as a list key; an empty key, "-1" and "1a" do not.
bool is_list_key(const char* key) {
    if (!key || !*key) return false;
    for (const char* p = key; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Writes the items as the keys "0" to "n-1" and removes every other
// all-digit key, so the list is dense from "0" afterwards. 0 or -1.
int list_rewrite(conf_t* conf, const char* section, const str_vector_t* items) {
    int r = 0;
    for (uint32_t i = 0; i < items->count; ++i) {
        char key[16];
        snprintf(key, sizeof key, "%u", i);
        if (conf_set_string(conf, section, key, items->items[i]) != 0) r = -1;
    }
    // Listed after the writes, so it holds the new keys as well as the stale ones.
    str_vector_t* keys = conf_get_keys(conf, section);
    if (!keys) return -1;
    for (uint32_t i = 0; i < keys->count; ++i) {
        const char* k = keys->items[i];
        if (!is_list_key(k)) continue;
        char canon[16];
        const unsigned long n = strtoul(k, nullptr, 10);
        snprintf(canon, sizeof canon, "%lu", n);
        // Keeps only the plain spelling of an index in range. With two items, "0" and "1" stay,
        // while "2" is past the end and "01" differs from its canonical "1", so both are removed.
        // The length test sends keys of 16 or more digits, which could not fit in canon, straight
        // to removal.
        if (strlen(k) < sizeof canon && strcmp(canon, k) == 0 && n < items->count) continue;
        conf_unset_key(conf, section, k);
    }
    str_vector_free(keys);
    return r;
}

}  // namespace

// ---- opening and closing ----------------------------------------------------------------------

conf_t* conf_load_imp(const char* name, int create) {
    if (!name) {
        log_error("expr[%s]: chk_assert failed\n", "name != NULL");
        pl_dump_stack();
        return nullptr;
    }
    register_drivers();
    for (const conf_ops_t* ops : g_drivers) {
        if (!ops || ops->probe(name) != 0) continue;
        return load_with(ops, [&] { return ops->load(name, create); });
    }
    return nullptr;
}

conf_t* conf_load(const char* name) { return conf_load_imp(name, 0); }

conf_t* conf_load_strict(const char* name, conf_line_proc_t proc, void* arg, conf_mark_proc_t mark) {
    if (!name || !proc) return nullptr;
    register_drivers();
    for (const conf_ops_t* ops : g_drivers) {
        if (!ops || ops->probe(name) != 0) continue;
        // A driver without a strict load gives NULL instead of falling back to the plain load,
        // which would skip the caller's proc unnoticed.
        if (!ops->load_strict) return nullptr;
        return load_with(ops, [&] { return ops->load_strict(name, proc, arg, mark); });
    }
    return nullptr;
}

conf_t* conf_create_load(const char* name) { return conf_load_imp(name, 1); }

// edits may be null only when count is 0. errno is EINVAL for bad arguments and ENOTSUP when no
// driver accepts the name or the one that does cannot edit files.
int conf_file_set_strings(const char* name, const conf_edit_t* edits, size_t count) {
    if (!name || (!edits && count)) {
        errno = EINVAL;
        return -1;
    }
    register_drivers();
    for (const conf_ops_t* ops : g_drivers) {
        if (!ops || ops->probe(name) != 0) continue;
        if (ops->edit_file) return ops->edit_file(name, edits, count);
        break;
    }
    errno = ENOTSUP;
    return -1;
}

// There is no name to probe here, so the driver is chosen by its type code.
conf_t* conf_load_str(const char* text, int type) {
    register_drivers();
    for (const conf_ops_t* ops : g_drivers) {
        if (!ops || ops->type != type) continue;
        if (!text) return nullptr;
        return load_with(ops, [&] { return ops->load_str(text); });
    }
    return nullptr;
}

int conf_free(conf_t* conf) {
    if (!conf) return 0;
    // The instance goes first, because the handle holds the table needed to free it.
    conf->ops->free(conf->inst);
    os_free(conf);
    return 0;
}

// ---- text access ------------------------------------------------------------------------------

const char* conf_get_string(conf_t* conf, const char* section, const char* key, const char* def) {
    if (!conf) return def;
    return conf->ops->get(conf->inst, section, key, def);
}

int conf_set_string(conf_t* conf, const char* section, const char* key, const char* value) {
    if (!conf) return -1;
    return conf->ops->set(conf->inst, section, key, value);
}

str_vector_t* conf_get_sections(conf_t* conf) { return conf ? conf->ops->sections(conf->inst) : nullptr; }

str_vector_t* conf_get_keys(conf_t* conf, const char* section) {
    return conf ? conf->ops->keys(conf->inst, section) : nullptr;
}

str_vector_t* conf_get_sections_glob(conf_t* conf, const char* pattern) {
    str_vector_t* all = conf_get_sections(conf);
    if (!all) return nullptr;
    // Copies the names, since the vector they come from is freed before returning.
    str_vector_t* out = str_vector_new(PL_MODE_COPY_KEY);
    // Testing out in the condition covers both a failed allocation and a failed push, and all is
    // still freed in either case.
    for (uint32_t i = 0; out && i < all->count; ++i) {
        if (!pl_glob_match_list(all->items[i], pattern ? pattern : "")) continue;
        if (str_vector_push_back(out, all->items[i]) != 0) {
            str_vector_free(out);
            out = nullptr;
        }
    }
    str_vector_free(all);
    return out;
}

int conf_unset_section(conf_t* conf, const char* section) {
    return conf ? conf->ops->unset_section(conf->inst, section) : -1;
}

int conf_unset_key(conf_t* conf, const char* section, const char* key) {
    return conf ? conf->ops->unset_key(conf->inst, section, key) : -1;
}

int conf_rename_section(conf_t* conf, const char* old_name, const char* new_name) {
    return conf ? conf->ops->rename_section(conf->inst, old_name, new_name) : -1;
}

int conf_rename_key(conf_t* conf, const char* section, const char* old_key, const char* new_key) {
    return conf ? conf->ops->rename_key(conf->inst, section, old_key, new_key) : -1;
}

int conf_save(conf_t* conf) { return conf ? conf->ops->save(conf->inst) : -1; }

char* conf_dump_str(conf_t* conf) {
    // dump is optional for a driver. The returned text is the caller's to release with os_free, as
    // conf_dump does.
    if (!conf || !conf->ops->dump) return nullptr;
    return conf->ops->dump(conf->inst);
}

int conf_dump(conf_t* conf) {
    char* text = conf_dump_str(conf);
    if (!text) return -1;
    fputs(text, stdout);
    fflush(stdout);
    os_free(text);
    return 0;
}

// ---- typed getters and setters ---------------------------------------------------------------

const char* conf_get_string_path(conf_t* conf, const char* path, const char* def) {
    std::string section;
    const char* key;
    // key has no value until split_path succeeds, so it must not be used on the failure path.
    if (!split_path(path, &section, &key)) return def;
    return conf_get_string(conf, section.c_str(), key, def);
}

int conf_get_int(conf_t* conf, const char* section, const char* key, int def) {
    // An int default cannot be handed down as text, so the marker is passed instead and def is
    // chosen afterwards. That keeps a stored "0" apart from a missing key.
    const char* v = conf_get_string(conf, section, key, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : str_atoi(v);
}

int conf_get_int_path(conf_t* conf, const char* path, int def) {
    const char* v = conf_get_string_path(conf, path, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : str_atoi(v);
}

uint32_t conf_get_size(conf_t* conf, const char* section, const char* key, uint32_t def) {
    const char* v = conf_get_string(conf, section, key, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : static_cast<uint32_t>(str_parse_size(v));
}

uint32_t conf_get_size_path(conf_t* conf, const char* path, uint32_t def) {
    const char* v = conf_get_string_path(conf, path, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : static_cast<uint32_t>(str_parse_size(v));
}

// existed tells whether a value was present, not whether it was valid: text that is no boolean
// sets it to 1 and still returns def.
int conf_get_boolean(const char* text, int* existed, int def) {
    if (existed) *existed = 0;
    if (is_absent(text)) return def;
    if (existed) *existed = 1;
    const int b = str_parse_bool(text);
    if (b < 0) {
        log_warn("Invalid boolean value (%s), default value returned", text);
        return def;
    }
    return b;
}

// Three results, so that callers can tell "off" from nonsense: "YES" gives 1, "Off" gives 0, and
// "2" or null gives -1.
int conf_switch_value(const char* text) {
    if (!text) return -1;
    for (const char* on : {"1", "yes", "true", "on"})
        if (strcasecmp(text, on) == 0) return 1;
    for (const char* off : {"0", "no", "false", "off"})
        if (strcasecmp(text, off) == 0) return 0;
    return -1;
}

int conf_get_boolean_key(conf_t* conf, const char* section, const char* key, int* existed, int def) {
    return conf_get_boolean(conf_get_string(conf, section, key, CONF_NOT_EXIST_VAL), existed, def);
}

int conf_get_boolean_path(conf_t* conf, const char* path, int* existed, int def) {
    return conf_get_boolean(conf_get_string_path(conf, path, CONF_NOT_EXIST_VAL), existed, def);
}

int conf_set_string_path(conf_t* conf, const char* path, const char* value) {
    std::string section;
    const char* key;
    if (!split_path(path, &section, &key)) return -1;
    return conf_set_string(conf, section.c_str(), key, value);
}

int conf_set_int(conf_t* conf, const char* section, const char* key, int n) {
    // Enough for the longest int, "-2147483648", which takes 11 characters and the terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return conf_set_string(conf, section, key, buf);
}

int conf_set_int_path(conf_t* conf, const char* path, int n) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return conf_set_string_path(conf, path, buf);
}

int conf_has_section(conf_t* conf, const char* section) {
    str_vector_t* v = conf_get_sections(conf);
    if (!v) return 0;
    const int found = section && str_vector_find(v, section) >= 0;
    str_vector_free(v);
    return found;
}

int conf_has_key(conf_t* conf, const char* section, const char* key) {
    str_vector_t* v = conf_get_keys(conf, section);
    if (!v) return 0;
    const int found = key && str_vector_find(v, key) >= 0;
    str_vector_free(v);
    return found;
}

str_map_t* conf_get_section_map(conf_t* conf, const char* section) {
    str_vector_t* keys = conf_get_keys(conf, section);
    if (!keys) return nullptr;
    // Keys and values are copied, so the map stays valid after the key vector is freed and the
    // configuration changes.
    str_map_t* m = str_map_new(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    for (uint32_t i = 0; m && i < keys->count; ++i) {
        const char* v = conf_get_string(conf, section, keys->items[i], "");
        if (str_map_add(m, keys->items[i], v ? v : "") != 0) {
            str_map_free(m);
            m = nullptr;
        }
    }
    str_vector_free(keys);
    return m;
}

// ---- numbered lists ----------------------------------------------------------------------------

str_vector_t* conf_get_list_string(conf_t* conf, const char* section) {
    str_vector_t* keys = conf_get_keys(conf, section);
    if (!keys) return nullptr;
    // The copies matter to conf_add_list_string and conf_del_list_string: they write these items
    // back over the very keys the values were read from.
    str_vector_t* out = str_vector_new(PL_MODE_COPY_KEY | PL_MODE_SKIP_EMPTY | PL_MODE_NO_DUP);
    // Items follow the order in which the driver lists the keys; they are not sorted by number
    // here.
    for (uint32_t i = 0; out && i < keys->count; ++i) {
        if (!is_list_key(keys->items[i])) continue;
        const char* v = conf_get_string(conf, section, keys->items[i], nullptr);
        if (v && str_vector_push_back(out, v) != 0) {
            str_vector_free(out);
            out = nullptr;
        }
    }
    str_vector_free(keys);
    return out;
}

// A value already in the list gives 0 and leaves the stored keys untouched. Otherwise the whole
// list is renumbered: with distinct values under "0" and "5", adding a third leaves the keys "0",
// "1" and "2".
int conf_add_list_string(conf_t* conf, const char* section, const char* value) {
    if (!value) return -1;
    str_vector_t* list = conf_get_list_string(conf, section);
    if (!list) return -1;
    int r = 0;
    if (str_vector_find(list, value) < 0) {
        r = str_vector_push_back(list, value);
        if (r == 0) r = list_rewrite(conf, section, list);
    }
    str_vector_free(list);
    return r;
}

// Removing a value that is not there succeeds with 0. Otherwise the gap closes: taking b out of
// 0=a, 1=b, 2=c leaves 0=a, 1=c, and key "2" is removed.
int conf_del_list_string(conf_t* conf, const char* section, const char* value) {
    if (!value) return -1;
    str_vector_t* list = conf_get_list_string(conf, section);
    if (!list) return -1;
    int r = 0;
    if (str_vector_find(list, value) >= 0) {
        str_vector_remove(list, value);
        r = list_rewrite(conf, section, list);
    }
    str_vector_free(list);
    return r;
}

// Only all-digit keys are removed, so named keys in the same section survive.
int conf_clear_list_string(conf_t* conf, const char* section) {
    str_vector_t* keys = conf_get_keys(conf, section);
    if (!keys) return -1;
    for (uint32_t i = 0; i < keys->count; ++i)
        if (is_list_key(keys->items[i])) conf_unset_key(conf, section, keys->items[i]);
    str_vector_free(keys);
    return 0;
}

// values ends with a null pointer; a null values only clears the list. After a failed write the
// loop carries on with the remaining items and the result is -1.
int conf_set_list_string(conf_t* conf, const char* section, const char* const* values) {
    const int cleared = conf_clear_list_string(conf, section);
    if (cleared < 0) return cleared;
    if (!values) return 0;
    int r = 0;
    int i = 0;
    for (; i < kListMax && values[i]; ++i) {
        char key[16];
        snprintf(key, sizeof key, "%d", i);
        if (conf_set_string(conf, section, key, values[i]) != 0) r = -1;
    }
    // Exactly 65536 items are fine, since the entry after them is the null end mark. With more,
    // the first 65536 stay written and the result is -1.
    if (i == kListMax && values[i]) {
        log_error("conf_set_list_string: val_zz is too long, max %d", kListMax);
        r = -1;
    }
    return r;
}

// ---- one-shot file operations ------------------------------------------------------------------

char* conf_file_get_string(const char* file, const char* path, const char* def, char* buf, size_t size) {
    conf_t* conf = conf_load_imp(file, 0);
    const char* v = conf ? conf_get_string_path(conf, path, def) : def;
    // Copied before conf_free, because v may point into the configuration. A null def gives an
    // empty string.
    str_safecopy(buf, size, v ? v : "");
    conf_free(conf);
    return buf;
}

int conf_file_get_int(const char* file, const char* path, int def) {
    conf_t* conf = conf_load_imp(file, 0);
    if (!conf) return def;
    const int n = conf_get_int_path(conf, path, def);
    conf_free(conf);
    return n;
}

// Updates file_a with file_b's values, but only for keys that both have. With x=1, y=2 in the
// first and y=5, z=9 in the second, the first ends as x=1, y=5 and gets no z. file_b is only read.
int conf_merge_file(const char* file_a, const char* file_b) {
    conf_t* a = conf_load(file_a);
    if (!a) return -1;
    conf_t* b = conf_load(file_b);
    str_vector_t* sections = b ? conf_get_sections(a) : nullptr;
    // Null either because file_b did not load or because the sections could not be listed;
    // conf_free accepts a null b.
    if (!sections) {
        conf_free(b);
        conf_free(a);
        return -1;
    }
    int copied = 0;
    bool failed = false;
    for (uint32_t i = 0; i < sections->count; ++i) {
        const char* sec = sections->items[i];
        str_vector_t* keys = conf_get_keys(a, sec);
        for (uint32_t j = 0; keys && j < keys->count; ++j) {
            const char* key = keys->items[j];
            if (!conf_has_key(b, sec, key)) continue;
            const char* v = conf_get_string(b, sec, key, "");
            if (conf_set_string(a, sec, key, v ? v : "") == 0) {
                ++copied;
            } else {
                failed = true;
            }
        }
        str_vector_free(keys);
    }
    str_vector_free(sections);
    // Without a copied key the file is not rewritten. If some writes failed, the successful ones
    // are still saved, but the result is -1.
    int r = copied ? conf_save(a) : 0;
    if (failed && r == 0) r = -1;
    conf_free(b);
    conf_free(a);
    return r;
}
