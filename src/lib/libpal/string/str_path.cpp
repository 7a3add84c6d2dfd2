// Paths: normalising, resolving, joining and taking apart path texts.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/str_path.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pl_err.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "X:" at the start of the text.
bool has_drive(const char* p) { return is_drive_letter(p[0]) && p[1] == ':'; }

// The last separator of the text, or NULL.
const char* last_sep(const char* p) {
    const char* found = nullptr;
    for (; *p; ++p)
        if (is_sep(*p)) found = p;
    return found;
}

bool is_scheme_char(char c) {
    return is_drive_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Home directory: "HOME", else the password database, else "". 0, or the
// strict copy's error when it does not fit.
int home_dir(char* out, size_t size) {
    out[0] = '\0';
    const char* home = getenv("HOME");
    if (home) return str_safecopy(out, size, home);
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[PL_PATH_MAX];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
        return str_safecopy(out, size, res->pw_dir);
    return 0;
}

// The path full, normalised as file names are before opening
// (path_normalize) and with its dots resolved, lies within its first
// prefix_len bytes (the directory) normalised the same way. With as_is the
// path is taken as names opened as they are see it: only its dots and
// repeated slashes resolved, its blanks, quotes and backslashes kept.
bool stays_under(const char* full, size_t prefix_len, bool as_is) {
    char d[PL_PATH_MAX];
    char n[PL_PATH_MAX];
    char dn[PL_PATH_MAX];
    char nn[PL_PATH_MAX];
    if (str_safecopy_n(d, sizeof d, full, prefix_len) != 0 || str_safecopy(n, sizeof n, full) != 0) return false;
    if (!as_is) {
        path_normalize(d);
        path_normalize(n);
    }
    if (!path_normalize_imp(dn, sizeof dn, d) || !path_normalize_imp(nn, sizeof nn, n)) return false;
    // What follows the directory must not climb (a relative directory keeps
    // its own ".." components at its head: ".." then "../.." climbs).
    const char* rest;
    if (strcmp(dn, ".") == 0) {
        if (nn[0] == '/') return false;
        rest = nn;
    } else {
        const size_t len = strlen(dn);
        if (strncmp(nn, dn, len) != 0) return false;
        if (dn[len - 1] == '/') {
            rest = nn + len;  // the root
        } else if (nn[len] == '\0') {
            return true;
        } else if (nn[len] == '/') {
            rest = nn + len + 1;
        } else {
            return false;
        }
    }
    return strcmp(rest, "..") != 0 && strncmp(rest, "../", 3) != 0;
}

}  // namespace

// ---- tests -------------------------------------------------------------------

int path_is_absolute(const char* path) {
    PL_CHK_ASSERT(path, 0);
    if (is_sep(path[0]) || has_drive(path)) return 1;
    return strstr(path, "://") || strstr(path, ":\\\\") ? 1 : 0;
}

int path_is_relative(const char* path) {
    if (!path) return 0;
    if (is_sep(path[0])) return 0;
    if (has_drive(path) && is_sep(path[2])) return 0;
    const char* p = path;
    while (is_scheme_char(*p)) ++p;
    if (p > path && strncmp(p, "://", 3) == 0) return 0;
    return 1;
}

int path_is_win_form(const char* path) {
    if (!path) return 0;
    return (path[0] && path[1] == ':') || path[0] == '\\' ? 1 : 0;
}

int path_is_name(const char* path) { return path && !last_sep(path) ? 1 : 0; }

int path_has_sep_tail(const char* path) {
    if (!path || !path[0]) return 0;
    return is_sep(path[strlen(path) - 1]) ? 1 : 0;
}

int path_has_sep_head(const char* path) { return path && is_sep(path[0]) ? 1 : 0; }

int path_is_root(const char* path) {
    if (!path) return 0;
    static const char* const roots[] = {"//./", "//?/", "///", "//", "/"};
    for (const char* root : roots) {
        size_t i = 0;
        for (; root[i] && path[i]; ++i)
            if ((path[i] == '\\' ? '/' : path[i]) != root[i]) break;
        if (!root[i] && !path[i]) return 1;
    }
    return 0;
}

int path_is_same_dir(const char* a, const char* b) {
    if (!a || !b) return 0;
    char da[PL_PATH_MAX];
    char db[PL_PATH_MAX];
    if (str_safecopy(da, sizeof da, a) != 0 || str_safecopy(db, sizeof db, b) != 0) return 0;
    path_normalize(path_get_dir(da));
    path_normalize(path_get_dir(db));
    return strcmp(da, db) == 0 ? 1 : 0;
}

// ---- taking paths apart ------------------------------------------------------

const char* path_get_name(const char* path) {
    if (!path) return nullptr;
    const char* s = last_sep(path);
    return s ? s + 1 : path;
}

char* path_get_name(char* path) { return const_cast<char*>(path_get_name(static_cast<const char*>(path))); }

const char* path_get_ext(const char* path) {
    if (!path) return "";
    const char* name = path_get_name(path);
    const char* dot = strrchr(name, '.');
    // No dot, a dot first in the text or first in the name (.profile).
    if (!dot || dot == name) return path + strlen(path);
    return dot + 1;
}

char* path_get_ext(char* path) {
    if (!path) return nullptr;
    return const_cast<char*>(path_get_ext(static_cast<const char*>(path)));
}

char* path_get_name_no_ext(const char* path, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!path) return out;
    char work[PL_PATH_MAX];
    if (str_safecopy(work, sizeof work, path) != 0) return out;
    path_normalize(work);
    char* name = path_get_name(work);
    path_cut_ext(name);
    str_safecopy_trunc(out, size, name);
    return out;
}

char* path_get_dir(char* path) {
    if (!path) return nullptr;
    const char* s = last_sep(path);
    path[s ? s - path + 1 : 0] = '\0';
    return path;
}

char* path_get_dir_static(const char* path) {
    static char buf[PL_PATH_MAX];
    buf[0] = '\0';
    if (path && str_safecopy(buf, sizeof buf, path) == 0) path_get_dir(buf);
    return buf;
}

char* path_cut_name(char* path) {
    if (!path) return nullptr;
    const char* s = last_sep(path);
    if (s) path[s - path] = '\0';
    return path;
}

char* path_cut_ext(char* path) {
    if (!path) return nullptr;
    char* dot = strrchr(path_get_name(path), '.');
    if (dot) *dot = '\0';
    return path;
}

char* path_del_sep_tail(char* path) {
    if (!path) return nullptr;
    const size_t len = strlen(path);
    if (len > 1 && is_sep(path[len - 1])) path[len - 1] = '\0';
    return path;
}

int path_count_sep(const char* path) {
    int n = 0;
    for (const char* p = path; p && *p; ++p)
        if (is_sep(*p)) ++n;
    return n;
}

// ---- normalising and resolving -----------------------------------------------

char* path_normalize(char* path) {
    if (!path) return nullptr;
    str_trim_quotes(path);
    str_replace_chr(path, '\\', '/');
    if (path[0] && str_is_all_chr(path, '/')) {
        path[1] = '\0';
        return path;
    }
    if (strncmp(path, "file://", 7) == 0) memmove(path, path + 7, strlen(path + 7) + 1);
    path_squeeze_slash(path);
    str_trim(path);
    return path;
}

char* path_normalize_buf(const char* path, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!path) {
        out[0] = '\0';
        return out;
    }
    if (path != out && str_safecopy(out, size, path) != 0) return out;
    return path_normalize(out);
}

char* path_squeeze_sep(char* path, char sep) {
    if (!path) return nullptr;
    if (sep == '/') str_replace_chr(path, '\\', '/');
    if (sep == '\\') str_replace_chr(path, '/', '\\');
    return str_squeeze_chr(path, sep);
}

char* path_squeeze_slash(char* path) { return path_squeeze_sep(path, '/'); }

char32_t* path_squeeze_sep_w(char32_t* path) {
    if (!path) return nullptr;
    char32_t* w = path;
    for (const char32_t* r = path; *r; ++r) {
        const char32_t c = *r == U'/' ? U'\\' : *r;
        if (c == U'\\' && w > path && w[-1] == U'\\') continue;
        *w++ = c;
    }
    *w = U'\0';
    return path;
}

char* path_normalize_imp(char* out, size_t size, const char* src) {
    if (!out || !src || size == 0) return nullptr;
    struct Rec {
        size_t pos;   // output length before the component and its separator
        bool dotdot;  // a kept ".."
    };
    Rec stack[PL_PATH_MAX_DEPTH];
    size_t depth = 0;
    size_t o = 0;
    // Writes n bytes when they leave room for the terminating zero.
    auto put = [&](const char* p, size_t n) {
        if (n >= size - o) return false;
        memcpy(out + o, p, n);
        o += n;
        return true;
    };
    // A component goes on the stack and into the output, after a separator
    // unless it starts the output or follows the root. The separator is
    // written only in front of a component, so a result that fits is never
    // refused for a trailing separator of the source.
    auto push = [&](const char* p, size_t n, bool dotdot) {
        if (depth == PL_PATH_MAX_DEPTH) return false;
        stack[depth++] = {o, dotdot};
        return (o == 0 || out[o - 1] == '/' || put("/", 1)) && put(p, n);
    };
    const bool absolute = src[0] == '/';
    if (absolute && !put("/", 1)) return nullptr;
    const char* p = src;
    for (;;) {
        while (*p == '/') ++p;
        if (!*p) break;
        const char* e = p;
        while (*e && *e != '/') ++e;
        const size_t n = static_cast<size_t>(e - p);
        if (n == 1 && p[0] == '.') {
            // skipped
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (depth > 0 && !stack[depth - 1].dotdot)
                o = stack[--depth].pos;            // drops the component before
            else if (!absolute && !push(p, n, true))  // kept at the head of a relative path
                return nullptr;
            // an absolute path has nothing above its root: dropped
        } else if (!push(p, n, false)) {
            return nullptr;
        }
        p = e;
    }
    if (o == 0 && !put(".", 1)) return nullptr;
    out[o] = '\0';
    return out;
}

char* path_resolve_mode(int mode, const char* path, const char* base, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!path) return out;
    char work[PL_PATH_MAX];
    work[0] = '\0';
    int rc = 0;
    if (path_is_absolute(path)) {
        const bool bare_drive = has_drive(path) && path[2] == '\0';
        const bool unc = is_sep(path[0]) && is_sep(path[1]) && path[0] == path[1];
        if (bare_drive || unc) {
            str_safecopy(out, size, path);
            return out;
        }
        rc = str_safecopy(work, sizeof work, path);
    } else if (path[0] == '~') {
        rc = home_dir(work, sizeof work);
        if (rc == 0) rc = str_safecat(work, sizeof work, path + 1);
    } else {
        char cwd[PL_PATH_MAX];
        if (!base) base = os_getcwd(cwd, sizeof cwd) ? cwd : "";
        path_join(work, sizeof work, base, path);
        rc = work[0] ? 0 : -1;
    }
    // A text that did not fit was logged by the bounded copy; resolving the
    // emptied work text would give "." (the current directory).
    if (rc != 0) return out;

    char* done;
    if (mode == 1) {
        path_unix_form(work, sizeof work);
        done = path_normalize_imp(out, size, work);
    } else {
        path_normalize(work);
        if (has_drive(work)) {
            done = size > 2 ? path_normalize_imp(out + 2, size - 2, work + 2) : nullptr;
            if (done) memcpy(out, work, 2);
        } else {
            done = path_normalize_imp(out, size, work);
        }
    }
    if (!done) {
        out[0] = '\0';
        log_error("path_normalize_imp [%s] error\n", work);
        pl_dump_stack();
    }
    return out;
}

char* path_resolve(const char* path, const char* base, char* out, size_t size) {
    return path_resolve_mode(0, path, base, out, size);
}

char* path_resolve_unix(const char* path, const char* base, char* out, size_t size) {
    return path_resolve_mode(1, path, base, out, size);
}

char* path_unix_form(char* path, size_t size) {
    if (!path || size == 0) return path;
    str_trim(path);
    path_squeeze_slash(path);
    if (path[0] == '/' && path[1] && path[2] == ':') {
        path[2] = '_';
    } else if (path[0] && path[1] == ':') {
        const size_t len = strlen(path);
        if (len + 2 > size) {
            log_error("buf_size=%zu need_size=%zu head=[%s]\n", size, len + 2, path);
            pl_dump_stack();
            path[0] = '\0';
            return path;
        }
        memmove(path + 1, path, len + 1);
        path[0] = '/';
        path[2] = '_';
    }
    return path;
}

char* path_unix_form_buf(const char* path, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!path) {
        out[0] = '\0';
        return out;
    }
    if (path != out && str_safecopy(out, size, path) != 0) return out;
    return path_unix_form(out, size);
}

char* path_clean(char* out, size_t size, const char* path) {
    if (!out || size == 0) return out;
    char work[PL_PATH_MAX];
    work[0] = '\0';
    if (path && str_safecopy(work, sizeof work, path) == 0) path_unix_form(work, sizeof work);
    if (!path_normalize_imp(out, size, work)) str_safecopy(out, size, "/");
    return out;
}

char* path_del_dot_tail(char* path) {
    if (!path) return nullptr;
    const size_t len = strlen(path);
    const bool rooted = is_sep(path[0]);
    size_t cut;
    if (len >= 2 && is_sep(path[len - 2]) && path[len - 1] == '.') {
        cut = len - 2;
    } else if (len >= 3 && is_sep(path[len - 3]) && path[len - 2] == '.' && path[len - 1] == '.') {
        cut = len - 3;
        path[cut] = '\0';
        // The component before goes too, unless it is the drive itself.
        if (!(has_drive(path) && path[2] == '\0')) {
            const char* s = last_sep(path);
            cut = s ? static_cast<size_t>(s - path) : 0;
        }
    } else {
        return path;
    }
    path[cut] = '\0';
    if (has_drive(path) && path[2] == '\0') {
        path[2] = '/';  // the drive root C:/
        path[3] = '\0';
    } else if (path[0] == '\0') {
        path[0] = rooted ? '/' : '.';
        path[1] = '\0';
    }
    return path;
}

char* path_realpath(const char* path, char* out) {
    if (!path || !out) return nullptr;
    return realpath(path, out);
}

// ---- building ----------------------------------------------------------------

char* path_append_imp(char* path, size_t size, const char* comp) {
    if (!path || size == 0 || !comp) return path;
    if (!path_has_sep_tail(path)) {
        str_safecat(path, size, "/");
        if (!path[0]) return path;
    }
    str_safecat(path, size, is_sep(comp[0]) ? comp + 1 : comp);
    return path;
}

char* path_append(char* path, size_t size, const char* comp) { return path_append_imp(path, size, comp); }

char* path_append2(char* path, size_t size, const char* comp) { return path_append_imp(path, size, comp); }

char* path_append_list(char* path, size_t size, ...) {
    if (!path || size == 0) return path;
    va_list ap;
    va_start(ap, size);
    // Every append leaves at least "/"; an empty path is an overflow, and
    // appending after it would give a path from the root.
    for (const char* comp; (comp = va_arg(ap, const char*)) != nullptr;) {
        path_append_imp(path, size, comp);
        if (!path[0]) break;
    }
    va_end(ap);
    return path;
}

char* path_join(char* out, size_t size, const char* base, const char* comp) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (base && base[0] && str_safecopy(out, size, base) != 0) return out;
    return path_append_imp(out, size, comp);
}

char* path_join2(char* out, size_t size, const char* base, const char* comp) {
    return path_join(out, size, base, comp);
}

int path_add_sep_not_exist_tail2(char* path, size_t size, char sep) {
    if (!path) return -1;
    const size_t len = strlen(path);
    if (path_has_sep_tail(path)) return 0;
    const size_t olen = size;
    PL_CHK_ASSERT(len+2<=olen, -1);
    path[len] = sep;
    path[len + 1] = '\0';
    return 0;
}

int path_add_sep_not_exist_tail(char* path, size_t size) { return path_add_sep_not_exist_tail2(path, size, '/'); }

char* path_build_unescape_name(char* out, size_t size, const char* dir, const char* escaped_name) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!dir) dir = "";
    if (str_safecopy(out, size, dir) != 0 || !escaped_name || !escaped_name[0]) return out;
    if (!path_has_sep_tail(out) && str_safecat(out, size, "/") != 0) return out;

    char name[PL_PATH_MAX];
    size_t name_size = 0;  // decoded length + 1
    str_unescape_cstr_buf(escaped_name, name, sizeof name, &name_size);
    const size_t name_len = name_size > 0 ? name_size - 1 : 0;
    if (name_len == 0) {
        out[0] = '\0';
        return out;
    }
    // The decoded name must stay a name under dir: no NUL byte to cut it
    // short, and no ".." (nor a blank that trimming turns into one) that
    // takes the normalised path out of the normalised directory.
    const size_t used = strlen(out);
    bool valid = memchr(name, '\0', name_len) == nullptr;
    if (valid) {
        const char* add = is_sep(name[0]) ? name + 1 : name;
        const size_t add_len = strlen(add);
        if (used + add_len + 1 > size) {
            out[0] = '\0';
            log_error("path=[%s] escape_name=[%s] error: too long!!\n", dir, escaped_name);
            pl_dump_stack();
            return out;
        }
        memcpy(out + used, add, add_len + 1);
        // Opened either way (normalised, or as it is: blanks and
        // backslashes kept in names), the path stays under dir.
        valid = stays_under(out, used, false) && stays_under(out, used, true);
    }
    if (!valid) {
        out[0] = '\0';
        log_error("path=[%s] escape_name=[%s] error: invalid name!!\n", dir, escaped_name);
        pl_dump_stack();
    }
    return out;
}

char* path_temp_name(const char* path, char* out) {
    if (!out) return out;
    out[0] = '\0';
    if (!path || str_safecopy(out, PL_PATH_MAX, path) != 0) return out;
    path_cut_ext(out);
    char guid[PL_GUID_MAX_STR];
    // Without a GUID the name would be the path itself cut of its extension,
    // which may well be an existing file.
    if (!guid_new_str(guid, sizeof guid)) {
        out[0] = '\0';
        return out;
    }
    str_safecat(out, PL_PATH_MAX, guid);
    return out;
}

int path_cmp_imp(const char* a, const char* b, int icase) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    char na[PL_PATH_MAX];
    char nb[PL_PATH_MAX];
    // A text too long for a path is compared as it stands rather than cut
    // (two long texts with a common head would compare equal).
    if (strlen(a) < sizeof na && strlen(b) < sizeof nb) {
        path_normalize(strcpy(na, a));
        path_normalize(strcpy(nb, b));
        a = na;
        b = nb;
    }
    return icase ? strcasecmp(a, b) : strcmp(a, b);
}

int path_cmp(const char* a, const char* b) { return path_cmp_imp(a, b, 0); }

int path_casecmp(const char* a, const char* b) { return path_cmp_imp(a, b, 1); }

char* path_quote_dq(char* path, size_t size) {
    if (!path || size == 0) return path;
    char work[PL_PATH_MAX];
    if (str_safecopy(work, sizeof work, path) != 0) return path;
    return str_quote_dq_if_blank(work, path, size);
}

char* path_quote_dq_buf(const char* path, char* out, size_t size) {
    if (!out || size == 0) return out;
    return str_quote_dq_if_blank(path, out, size);
}
