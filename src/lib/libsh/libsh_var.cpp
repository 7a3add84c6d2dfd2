// Aliases and shell variables. Both live under the shell's state mutex;
// readers get copies.
#define LOG_TAG "mish"
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh_imp.h"

namespace {

constexpr unsigned kBuckets = 39;
// Longest name and value of an assignment.
constexpr size_t kAssignMax = 255;

// One link of a bucket's chain. It owns both texts: set_locked stores copies made with os_strdup,
// and free_entry releases them with the link.
struct alias_entry {
    alias_entry* next;
    char* name;
    char* value;
    int flags;
};

struct alias_table {
    alias_entry* buckets[kBuckets];
};

constexpr const char* kDefaultAliases[][2] = {
    {"a", "alias"},        {"c", "call"},         {"e", "exit"},         {"s", "show"},
    {"q", "quit"},         {"sc", "show config"}, {"sd", "show dvar"},   {"si", "show info"},
    {"sl", "show llog"},   {"sm", "show memory"},
};

// Under g_libsh_lock.
alias_table* g_alias = nullptr;
// The array and its texts belong to this unit, and a text is replaced or freed only under the
// lock, so readers outside it need a copy.
char** g_envv = nullptr;  // "name=value" copies, NULL-terminated
size_t g_envc = 0;

// The first byte counts 17 times, 16 before the loop and once inside it: "s" (115) gives 1840 +
// 115 = 1955, and 1955 % 39 is bucket 5. Reading the bytes as unsigned keeps those above 127 from
// lowering the sum.
unsigned bucket_of(const char* name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    unsigned sum = p[0] * 16u;
    for (; *p; ++p) sum += *p;
    return sum % kBuckets;
}

// Gives the address of the pointer that leads to the entry, or of the NULL that ends the chain.
// Callers can thus replace, unlink or append through it without tracking a predecessor. The table
// must exist.
alias_entry** find_slot(const char* name) {
    alias_entry** slot = &g_alias->buckets[bucket_of(name)];
    while (*slot && strcmp((*slot)->name, name) != 0) slot = &(*slot)->next;
    return slot;
}

void free_entry(alias_entry* e) {
    os_free(e->name);
    os_free(e->value);
    os_free(e);
}

void clear_locked() {
    for (alias_entry*& head : g_alias->buckets) {
        while (alias_entry* e = head) {
            // The head moves on before the entry is freed, since next lies inside that entry.
            head = e->next;
            free_entry(e);
        }
    }
}

// 0, -1 (no name or no table) or VERR_NO_MEMORY (nothing changed).
int set_locked(const char* name, const char* value) {
    if (!g_alias || !name || !name[0]) return -1;
    alias_entry** slot = find_slot(name);
    // The value is copied before the table is touched, so a failed allocation leaves an existing
    // alias with its old value. A NULL value is stored as an empty text.
    char* copy = os_strdup(value ? value : "");
    if (!copy) return VERR_NO_MEMORY;
    if (*slot) {
        os_free((*slot)->value);
        (*slot)->value = copy;
        return 0;
    }
    // next is not assigned below, so the end of the chain rests on this memory being zeroed.
    auto* e = static_cast<alias_entry*>(os_malloc0(sizeof(alias_entry)));
    char* own = e ? os_strdup(name) : nullptr;
    if (!own) {
        os_free(e);
        os_free(copy);
        return VERR_NO_MEMORY;
    }
    e->name = own;
    e->value = copy;
    *slot = e;
    return 0;
}

// Index of the variable name, or g_envc.
size_t env_find(const char* name, size_t len) {
    // The '=' test after the matching bytes demands the whole name: looking for "PA" does not stop
    // at "PATH=x", where byte 2 is 'T'.
    for (size_t i = 0; i < g_envc; ++i)
        if (strncmp(g_envv[i], name, len) == 0 && g_envv[i][len] == '=') return i;
    return g_envc;
}

void env_free_locked() {
    for (size_t i = 0; i < g_envc; ++i) os_free(g_envv[i]);
    os_free(g_envv);
    // Pointer and count are reset together, so a later push starts from an empty array.
    g_envv = nullptr;
    g_envc = 0;
}

// Appends text (owned) to the variables: 0, or VERR_NO_MEMORY (text
// freed, the variables as they were).
int env_push_locked(char* text) {
    // Room for the old pointers, the new one and the closing NULL: with 3 variables 5 slots are
    // taken, the text going to index 3 and NULL to index 4. A separate block keeps the old array
    // intact if this fails.
    auto* grown = static_cast<char**>(os_malloc((g_envc + 2) * sizeof(char*)));
    if (!grown) {
        os_free(text);
        return VERR_NO_MEMORY;
    }
    if (g_envc) memcpy(grown, g_envv, g_envc * sizeof(char*));
    os_free(g_envv);
    g_envv = grown;
    g_envv[g_envc++] = text;
    g_envv[g_envc] = nullptr;
    return 0;
}

}  // namespace

// ---- aliases ---------------------------------------------------------------------------

int alias_init() {
    os_mutex_guard guard(&g_libsh_lock);
    // A repeated call keeps the table as it is, including aliases changed or deleted since the
    // first.
    if (g_alias) return 0;
    g_alias = static_cast<alias_table*>(safe_malloc(sizeof(alias_table)));
    for (const auto& row : kDefaultAliases) set_locked(row[0], row[1]);
    return 0;
}

int alias_set(const char* name, const char* value) {
    os_mutex_guard guard(&g_libsh_lock);
    return set_locked(name, value);
}

char* alias_get(const char* name) {
    os_mutex_guard guard(&g_libsh_lock);
    if (!g_alias || !name || !name[0]) return nullptr;
    alias_entry* e = *find_slot(name);
    // Copied while the lock is held, because a later set or delete frees the stored value. The
    // caller owns the copy.
    return e ? os_strdup(e->value) : nullptr;
}

int alias_del(const char* name) {
    os_mutex_guard guard(&g_libsh_lock);
    if (!g_alias || !name || !name[0]) return -1;
    alias_entry** slot = find_slot(name);
    alias_entry* e = *slot;
    if (!e) return -1;
    *slot = e->next;
    free_entry(e);
    return 0;
}

// Empties the chains but keeps the table, so aliases can still be set afterwards; after alias_exit
// that takes a new alias_init.
void alias_clear() {
    os_mutex_guard guard(&g_libsh_lock);
    if (g_alias) clear_locked();
}

int alias_exit() {
    os_mutex_guard guard(&g_libsh_lock);
    if (!g_alias) return 0;
    clear_locked();
    os_free(g_alias);
    g_alias = nullptr;
    return 0;
}

// "%s=%s\n" per alias, bucket by bucket in chain order, as a new text
// (os_free; NULL when there is none).
char* libsh_alias_dump() {
    str_buf_t* out = str_buf_new();
    if (!out) return nullptr;
    os_mutex_guard guard(&g_libsh_lock);
    for (unsigned b = 0; g_alias && b < kBuckets; ++b)
        for (const alias_entry* e = g_alias->buckets[b]; e; e = e->next) str_buf_printf(out, "%s=%s\n", e->name, e->value);
    return str_buf_detach(out);
}

// ---- shell variables --------------------------------------------------------------------

int init_envv(char** env) {
    os_mutex_guard guard(&g_libsh_lock);
    // The new list replaces the old one rather than adding to it; a NULL env just leaves no
    // variables.
    env_free_locked();
    for (char** p = env; p && *p; ++p) {
        char* copy = os_strdup(*p);
        if (!copy || env_push_locked(copy) != 0) {
            log_error("strdup error\n");
            break;
        }
    }
    return 0;
}

int libsh_parse_assign(const char* statement) {
    const char* eq = nullptr;
    for (const char* p = statement; *p; ++p) {
        // Blanks count only before the '=': "A=b c" is an assignment, while "echo a=b" is not. A
        // second '=' also refuses the statement.
        if (!eq && (*p == ' ' || *p == '\t')) return -1;
        if (*p == '=') {
            if (eq) return -1;
            eq = p;
        }
    }
    if (!eq) return -1;
    const size_t name_len = static_cast<size_t>(eq - statement);
    const size_t value_len = strlen(eq + 1);
    if (name_len == 0 || value_len == 0 || name_len > kAssignMax || value_len > kAssignMax) return -1;
    char name[kAssignMax + 1];
    memcpy(name, statement, name_len);
    name[name_len] = '\0';
    return libsh_setenv(name, eq + 1);
}

int libsh_setenv(const char* name, const char* value) {
    if (!name) return -1;
    const size_t len = strlen(name);
    const size_t vlen = value ? strlen(value) : 0;
    // Two extra bytes hold the '=' and the final zero: "AB" and "xy" take 6 bytes, with '=' at 2,
    // the value at 3 and the zero at 5.
    auto* text = static_cast<char*>(os_malloc(len + vlen + 2));
    if (!text) return VERR_NO_MEMORY;
    memcpy(text, name, len);
    text[len] = '=';
    if (vlen) memcpy(text + len + 1, value, vlen);
    text[len + 1 + vlen] = '\0';
    os_mutex_guard guard(&g_libsh_lock);
    const size_t i = env_find(name, len);
    if (i < g_envc) {
        os_free(g_envv[i]);
        // The new text takes the old one's slot, so the variable keeps its place in the dump.
        g_envv[i] = text;
        return 0;
    }
    return env_push_locked(text);
}

char* libsh_getenv(const char* name) {
    if (!name) return nullptr;
    const size_t len = strlen(name);
    os_mutex_guard guard(&g_libsh_lock);
    const size_t i = env_find(name, len);
    return i < g_envc ? os_strdup(g_envv[i] + len + 1) : nullptr;
}

int libsh_unsetenv(const char* name) {
    if (!name) return 0;
    const size_t len = strlen(name);
    os_mutex_guard guard(&g_libsh_lock);
    const size_t i = env_find(name, len);
    if (i == g_envc) return 0;
    os_free(g_envv[i]);
    // The count includes the closing NULL: removing index 1 of 4 moves 3 pointers, those at 2 and
    // 3 and the NULL at 4.
    memmove(g_envv + i, g_envv + i + 1, (g_envc - i) * sizeof(char*));
    --g_envc;
    return 0;
}

int libsh_env_free() {
    os_mutex_guard guard(&g_libsh_lock);
    env_free_locked();
    return 0;
}

// "%s\n" per variable as a new text (os_free; NULL when there is none).
char* libsh_env_dump() {
    str_buf_t* out = str_buf_new();
    if (!out) return nullptr;
    os_mutex_guard guard(&g_libsh_lock);
    for (size_t i = 0; i < g_envc; ++i) str_buf_printf(out, "%s\n", g_envv[i]);
    return str_buf_detach(out);
}
