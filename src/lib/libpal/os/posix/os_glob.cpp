#define LOG_TAG "pal"
#include "libpal/os/posix/os_glob.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_path.h"

namespace {

// What a pattern holds, as glob reads it: a wildcard ("*", "?", a bracket
// class that closes), or only escapes and brackets, or nothing of these.
enum : int { kPlain = 0, kWild = 1, kEscapes = 2, kBracket = 4 };

int pattern_kind(const char* p, size_t n) {
    int kind = kPlain;
    for (size_t i = 0; i < n; ++i) {
        switch (p[i]) {
        case '?':
        case '*':
            return kWild;
        case '\\':
            if (i + 1 < n) ++i;
            kind |= kEscapes;
            break;
        case '[':
            kind |= kBracket;
            break;
        case ']':
            if (kind & kBracket) return kWild;
            break;
        default:
            break;
        }
    }
    return kind;
}

// Appends an own copy of text. 0 or VERR_NO_MEMORY.
int push(os_glob_t* g, const char* text) {
    if (g->count == g->cap) {
        const size_t cap = g->cap ? g->cap * 2 : 16;
        auto* grown = static_cast<char**>(os_realloc(g->paths, cap * sizeof(char*)));
        if (!grown) return VERR_NO_MEMORY;
        g->paths = grown;
        g->cap = cap;
    }
    char* copy = os_strdup(text);
    if (!copy) return VERR_NO_MEMORY;
    g->paths[g->count++] = copy;
    return 0;
}

// dir and name joined as glob joins them: the name alone in the current
// directory (dir empty), no doubled "/" after the root. false when it does
// not fit a path.
bool join(const char* dir, const char* name, char* out) {
    const char* sep = !*dir || strcmp(dir, "/") == 0 ? "" : "/";
    const int n = snprintf(out, PL_PATH_MAX, "%s%s%s", dir, sep, name);
    return n >= 0 && static_cast<size_t>(n) < PL_PATH_MAX;
}

// A text without its escapes ("\x" is "x"), in place.
void unescape(char* text) {
    char* w = text;
    for (const char* r = text; *r; ++r) {
        if (*r == '\\' && r[1]) ++r;
        *w++ = *r;
    }
    *w = '\0';
}

// The names of dir (empty: the current directory) that pattern (one
// component) matches, joined to dir, into out. 0 or VERR_NO_MEMORY.
int match_in_dir(const char* pattern, const char* dir, os_glob_t* out) {
    auto* full = static_cast<char*>(os_malloc(PL_PATH_MAX));
    if (!full) return VERR_NO_MEMORY;
    int rc = 0;
    if (pattern_kind(pattern, strlen(pattern)) == kPlain) {
        // A plain name is there or not: no listing needed.
        struct stat st;
        if (join(dir, pattern, full) && (lstat(full, &st) == 0 || errno == EOVERFLOW)) rc = push(out, full);
        os_free(full);
        return rc;
    }
    DIR* d = opendir(*dir ? dir : ".");
    if (!d) {
        os_free(full);
        return errno == ENOMEM ? VERR_NO_MEMORY : 0;  // a directory that cannot be read has no matches
    }
    while (const dirent* e = readdir(d)) {
        errno = 0;
        const int m = fnmatch(pattern, e->d_name, FNM_PERIOD);
        if (m != 0) {
            if (m != FNM_NOMATCH && errno == ENOMEM) rc = VERR_NO_MEMORY;
            if (rc) break;
            continue;
        }
        if (join(dir, e->d_name, full) && (rc = push(out, full)) != 0) break;
    }
    closedir(d);
    os_free(full);
    return rc;
}

// Every match of pattern (n bytes) into out, unsorted. 0 or VERR_NO_MEMORY.
int expand(const char* pattern, size_t n, os_glob_t* out) {
    auto* text = static_cast<char*>(os_malloc(n + 1));
    if (!text) return VERR_NO_MEMORY;
    memcpy(text, pattern, n);
    text[n] = '\0';
    char* slash = strrchr(text, '/');
    const char* name = slash ? slash + 1 : text;
    int rc = 0;
    if (!slash) {
        rc = match_in_dir(name, "", out);
    } else if (slash == text) {
        rc = match_in_dir(name, "/", out);
    } else {
        *slash = '\0';
        const size_t dir_len = static_cast<size_t>(slash - text);
        const int kind = pattern_kind(text, dir_len);
        if (kind == kWild) {
            // The directories the first part matches, each searched for the
            // last part (what is no directory does not open: no match).
            os_glob_t dirs;
            rc = expand(text, dir_len, &dirs);
            for (size_t i = 0; rc == 0 && i < dirs.count; ++i) rc = match_in_dir(name, dirs.paths[i], out);
            os_glob_free(&dirs);
        } else {
            if (kind & kEscapes) unescape(text);
            rc = match_in_dir(name, text, out);
        }
    }
    os_free(text);
    return rc;
}

int by_collation(const void* a, const void* b) {
    return strcoll(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

}  // namespace

int os_glob(const char* pattern, os_glob_t* out) {
    os_glob_free(out);
    if (!pattern || !*pattern) return 0;
    const int rc = expand(pattern, strlen(pattern), out);
    if (rc != 0) {
        os_glob_free(out);
        return rc;
    }
    if (out->count > 1) qsort(out->paths, out->count, sizeof(char*), by_collation);
    return 0;
}

void os_glob_free(os_glob_t* g) {
    for (size_t i = 0; i < g->count; ++i) os_free(g->paths[i]);
    os_free(g->paths);
    g->paths = nullptr;
    g->count = g->cap = 0;
}

os_glob_t::~os_glob_t() { os_glob_free(this); }
