// Process environment.
#define LOG_TAG "pal"
#include "libpal/env/os_env.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/str_size.h"
#include "libpal/value/str_num.h"

namespace {

constexpr size_t kPath = PL_PATH_MAX;

// Serialises the short stays of the process in another directory
// (os_realpath_in_dir).
os_mutex_t* g_dir_lock = nullptr;

// Copies a result into the caller's buffer; 0, or -1 (logged, out emptied)
// when it does not fit.
int copy_out(char* out, size_t size, const char* text) { return str_safecopy(out, size, text) == 0 ? 0 : -1; }

// Any kind outside the list, OS_COLOR_NONE included, gives plain white; os_console_puts_color
// filters that one out before it asks here.
const char* color_escape(int kind) {
    switch (kind) {
        case OS_COLOR_REVERSE: return "\033[07;37m";
        case OS_COLOR_GREEN: return "\033[32m";
        case OS_COLOR_CYAN: return "\033[36m";
        case OS_COLOR_YELLOW: return "\033[01;33m";
        case OS_COLOR_RED: return "\033[01;31m";
        case OS_COLOR_RED_REV: return "\033[01;07;31m";
        default: return "\033[37m";
    }
}

}  // namespace

// ---- executable and command line --------------------------------------------

int os_get_exe_path(char* out, size_t size) {
    if (!out || size == 0) return -1;
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    const ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n < 0) return os_exe_get_path(out, size);
    out[n] = '\0';
    return 0;
}

// Rebuilds the path from the first argument. With "/home/u" as current directory and "bin/app" as
// argument, work becomes "/home/u/bin/app", is cut at its last "/", and only "/home/u/bin" is
// resolved before "/app" is put back. A link in the last part therefore stays unresolved here.
int os_exe_get_path(char* out, size_t size) {
    char* text = os_cat("/proc/self/cmdline");
    if (!text) {
        log2_at(LOG_VERB | LOG_ERRNO, "os_cat /proc/self/cmdline error: ");
        return -1;
    }
    // The text ends at the first NUL: the first argument.
    std::string arg = text;
    os_free(text);
    if (arg.starts_with("/")) return copy_out(out, size, arg.c_str());

    char work[kPath];
    if (!os_getcwd(work, sizeof work)) {
        log2_at(LOG_VERB | LOG_ERRNO, "getcwd error:");
        return -1;
    }
    if (str_safecat(work, sizeof work, "/") != 0 || str_safecat(work, sizeof work, arg.c_str()) != 0) return -1;
    char* sep = strrchr(work, '/');  // present: a "/" was appended
    *sep = '\0';
    // Points into work just behind the cut, so work must stay unchanged until the name has been
    // appended to out.
    const char* file = sep + 1;
    char real[kPath];
    if (!path_realpath(work, real)) {
        log2_at(LOG_VERB | LOG_ERRNO, "realpath [%s] error:", work);
        return -1;
    }
    if (copy_out(out, size, real) != 0) return -1;
    if (str_safecat(out, size, "/") != 0 || str_safecat(out, size, file) != 0) return -1;
    return 0;
}

// The full path is written to out and then cut in place, so the buffer must have room for the file
// name too, not just for the directory.
int os_exe_get_dir(char* out, size_t size) {
    if (os_get_exe_path(out, size) != 0) {
        log2_at(LOG_VERB | LOG_ERRNO, "os_exe_get_path error:");
        return -1;
    }
    path_get_dir(out);
    return 0;
}

int os_exe_get_name(char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (os_get_exe_path(out, size) != 0) {
        log2_at(LOG_VERB | LOG_ERRNO, "os_exe_get_path error:");
        return -1;
    }
    const char* sep = strrchr(out, '/');
    // Source and target overlap in the same buffer, hence memmove. For "/usr/bin/app" it moves 4
    // bytes, "app" and its terminator, to the front.
    if (sep)
        memmove(out, sep + 1, strlen(sep + 1) + 1);
    else
        out[0] = '\0';
    return 0;
}

int os_exe_get_name_no_ext(char* out, size_t size) {
    const int ret = os_exe_get_name(out, size);
    if (ret == 0) path_cut_ext(out);
    return ret;
}

char* os_cmdline_text(int argc, char** argv, char* out, size_t size) {
    char work[kPath];
    str_argv_to_cmdline(argc, argv, work, sizeof work);
    str_safecopy(out, size, work);
    return out;
}

// ---- current directories ----------------------------------------------------

char* realpath_mt(const char* dir, const char* name, char* out, size_t size) {
    // The compares and cuts below work on local copies, so the caller's dir and name stay as they
    // were.
    char d[kPath];
    char n[kPath];
    path_unix_form_buf(dir, d, sizeof d);
    path_unix_form_buf(name, n, sizeof n);
    if (strcmp(n, ".") == 0) {
        str_safecopy(out, size, d);
    } else if (strcmp(n, "..") == 0) {
        // The root is its own parent, so ".." stays there and "/" never reaches the tail cut
        // below.
        if (strcmp(d, "/") == 0) {
            str_safecopy(out, size, "/");
        } else {
            // A held directory ends with "/": drop it so that the cut
            // leaves the parent.
            path_del_sep_tail(d);
            str_safecopy(out, size, path_get_dir(d));
        }
    } else {
        path_resolve_unix(n, d, out, size);
    }
    return out;
}

// Moves only the directory text held by the caller; the process stays where it is, so threads can
// each hold their own. On success the text ends with "/". A name that leads to a file selects the
// directory holding that file.
int os_chdir_mt(char* cwd, size_t size, const char* name) {
    char r[kPath];
    realpath_mt(cwd, name, r, sizeof r);
    if (strcmp(r, "/") == 0) return copy_out(cwd, size, "/");

    const uint32_t type = r[0] ? os_get_path_type(r) : PL_FTYPE_NONE;
    if (type == PL_FTYPE_FILE) {
        path_get_dir(r);
    } else if (type != PL_FTYPE_DIR) {
        verr_set_errno(-103);
        return -1;
    }
    // The held directory changes only when the new text (with its "/")
    // fits.
    const size_t len = strlen(r);
    // Room for the text, a "/" if it has none yet, and the terminator: "/a/b" needs 4 + 1 + 1 = 6
    // bytes, "/a/b/" needs 5 + 0 + 1 = 6.
    const size_t need = len + (len && r[len - 1] == '/' ? 0 : 1) + 1;
    if (need > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    str_safecopy(cwd, size, r);
    path_add_sep_not_exist_tail2(cwd, size, '/');
    return 0;
}

// The current directory belongs to the whole process, so without the lock two callers could return
// to each other's dir. A failed realpath empties out, but when the current directory cannot be
// opened or dir cannot be entered, out keeps what the caller put there.
char* os_realpath_in_dir(const char* name, const char* dir, char* out, size_t size) {
    mutex_lock(g_dir_lock);
    // A descriptor finds the way back even if the directory is renamed meanwhile, and O_PATH needs
    // no read permission on it.
    const int saved = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (saved >= 0) {
        if (chdir(dir) == 0) {
            char real[kPath];
            if (realpath(name, real))
                str_safecopy(out, size, real);
            else if (size)
                out[0] = '\0';
            if (fchdir(saved) != 0) log2_at(LOG_ERR | LOG_ERRNO, "fchdir back from [%s] error: ", dir);
        }
        close(saved);
    }
    mutex_unlock(g_dir_lock);
    return out;
}

// Unlike os_chdir_mt this moves the process itself, which changes the meaning of relative paths in
// every thread.
int os_chdir_exe_dir() {
    char dir[kPath];
    if (os_exe_get_dir(dir, sizeof dir) != 0) return -1;
    return chdir(dir);
}

// One static buffer serves all callers, so the next call overwrites the text returned earlier.
const char* os_getcwd_static() {
    static char buf[kPath];
    os_getcwd(buf, sizeof buf);
    return buf;
}

// Has to run before the first os_realpath_in_dir. A repeated call keeps the existing lock, but the
// test itself is unguarded, so call it while no other thread can do the same.
int os_env_lock_init() {
    if (!g_dir_lock) g_dir_lock = mutex_malloc();
    return g_dir_lock ? 0 : -1;
}

// No os_realpath_in_dir may still be running. Clearing the pointer lets a later os_env_lock_init
// create a new lock.
int os_env_lock_exit() {
    mutex_free(g_dir_lock);
    g_dir_lock = nullptr;
    return 0;
}

// ---- environment variables --------------------------------------------------

const char* os_getenv(const char* name) { return getenv(name); }

// The copy stays valid when the variable is changed later, and the caller has to release it. NULL
// means unset; a variable set to nothing gives an empty string.
char* os_getenv_dup(const char* name) {
    const char* v = getenv(name);
    return v ? os_strdup(v) : nullptr;
}

char* str_var_any(const char* /*name*/) { return os_strdup("?*"); }

// With overwrite 0 an existing value stays and the call still reports success.
int os_setenv(const char* name, const char* value, int overwrite) { return setenv(name, value, overwrite); }

int os_setenv_fmt(const char* name, const char* fmt, ...) {
    // At most 255 characters of formatted text can reach the variable.
    char value[256];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s(value, sizeof value, fmt, ap);
    va_end(ap);
    return setenv(name, value, 1);
}

int os_unsetenv(const char* name) { return unsetenv(name); }

// An unset variable and one holding "0" both give 0.
int os_getenv_int(const char* name) {
    const char* v = getenv(name);
    return v ? str_atoi(v) : 0;
}

uint32_t os_getenv_size(const char* name) {
    const char* v = getenv(name);
    return v ? static_cast<uint32_t>(str_parse_size(v)) : 0;
}

// ---- other services ---------------------------------------------------------

namespace {

// The temporary folder's path into out; the variable that named it, NULL
// for the default.
const char* temp_dir(char* out, size_t size) {
    // The first variable with a non-empty value wins. With TMPDIR empty and TMP="/var/tmp/", out
    // becomes "/var/tmp" and "TMP" is returned, a literal that needs no release.
    const char* dir = "/tmp";
    const char* named = nullptr;
    for (const char* var : {"TMPDIR", "TMP", "TEMP"}) {
        const char* v = getenv(var);
        if (v && *v) {
            dir = v;
            named = var;
            break;
        }
    }
    str_safecopy(out, size, dir);
    path_del_sep_tail(out);
    return named;
}

}  // namespace

int os_get_temp_dir(char* out, size_t size) {
    temp_dir(out, size);
    return 0;
}

int os_temp_dir_open(char* out, size_t size, const char** var, pl_err_t* errp) {
    // The variable's name is handed over before the checks, so a caller can mention it in its
    // message even when the open fails.
    const char* named = temp_dir(out, size);
    if (var) *var = named;
    // A relative name means another folder in each current directory.
    if (out[0] != '/') {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "[%s] is no absolute path: it names another folder in each "
                   "current directory", out);
        errno = EINVAL;
        return -1;
    }
    return os_own_dir_open(out, 0, errp);
}

int os_which(const char* name, char* out, size_t size) {
    char real[kPath];
    if (path_is_absolute(name)) {
        if (path_realpath(name, real)) return copy_out(out, size, real);
        str_safecopy(out, size, name);
        return -1;
    }
    // -1 is no match, 0 a match copied to out, 1 a match whose path is too long for out. Only the
    // first of these puts the plain name into out.
    int found = -1;
    if (const char* path = getenv("PATH")) {
        str_vector_t dirs;
        str_vector_init(&dirs, PL_MODE_SKIP_EMPTY);
        str_split(path, ":", &dirs);
        for (uint32_t i = 0; i < dirs.count; i++) {
            char candidate[kPath];
            const int len = str_sprintf_s(candidate, sizeof candidate, "%s%s%s%s", dirs.items[i], "/", name, "");
            if (len < 0 || static_cast<size_t>(len) >= sizeof candidate) continue;
            if (access(candidate, X_OK) != 0 || !path_realpath(candidate, real)) continue;
            // The first match ends the search even if it does not fit, since going on could return
            // a different program of the same name. It leaves by break so that dirs is still
            // destroyed.
            found = copy_out(out, size, real) == 0 ? 0 : 1;
            break;
        }
        str_vector_destroy(&dirs);
    }
    if (found == 1) return -1;  // found, but its path does not fit out
    if (found != 0) {
        str_safecopy(out, size, name);
        return -1;
    }
    return 0;
}

int os_which_cmd(const char* cmdline, char* out, size_t size) {
    char work[kPath];
    if (str_safecopy(work, sizeof work, cmdline) != 0) {
        str_safecopy(out, size, cmdline);
        return -1;
    }
    // Taken before the cut, which shortens work. For "ls -l" len is 5 and the cut lies at 2, so
    // rest starts at 3 with "-l"; a cut at len itself means there are no arguments.
    const size_t len = strlen(work);
    const char* cut = str_cut_first_arg(work);
    // A quoted word may end the line: its terminator is the line's own.
    const char* rest = cut && static_cast<size_t>(cut - work) < len ? cut + 1 : "";

    std::string word = work;
    // A lone quote mark is both front and back of the word; the length test leaves it alone.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
    if (path_is_absolute(word.c_str())) return copy_out(out, size, cmdline);

    char prog[kPath];
    if (os_which(word.c_str(), prog, sizeof prog) != 0) {
        str_safecopy(out, size, cmdline);
        return -1;
    }
    path_quote_dq(prog, sizeof prog);
    if (copy_out(out, size, prog) != 0) return -1;
    // A command without its arguments could do something else, so out is emptied rather than left
    // half built.
    if (*rest && strcat_printf(out, size, " %s", rest) < 0) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

char* os_gets_stdin(char* buf, size_t size) {
    if (!buf || size == 0) return nullptr;
    return fgets(buf, static_cast<int>(size > INT32_MAX ? INT32_MAX : size), stdin);
}

// Escape sequences are meant for terminals only, so files and pipes get plain text. An empty
// NO_COLOR does not count as set.
int os_stream_color_ok(FILE* stream) {
    const char* no = getenv("NO_COLOR");
    if (!stream || (no && *no)) return 0;
    const int fd = fileno(stream);
    return fd >= 0 && isatty(fd) ? 1 : 0;
}

int os_console_puts_color(FILE* stream, int kind, const char* text) {
    if (kind == OS_COLOR_NONE || !os_stream_color_ok(stream))
        fputs(text, stream);
    else
        fprintf(stream, "%s%s%s", color_escape(kind), text, "\033[0m");
    return 0;
}

int os_console_printf_color(FILE* stream, int kind, const char* fmt, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s2(text, sizeof text, fmt, ap);
    va_end(ap);
    return os_console_puts_color(stream, kind, text);
}

// Without ICANON a key arrives before Enter is pressed, and without ECHO it is not shown. The key
// is only waited for, not read, so it remains for the next reader of standard input.
void os_wait_key() {
    termios saved{};
    const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) break;  // readable, at its end or failed: stop waiting
    }
    // Restored only if the settings were really read; otherwise saved is just zeros.
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// ---- dynamic loading --------------------------------------------------------

void* os_dlopen(const char* name) {
    // dlopen would take a null name for the main program; here it is refused.
    PL_CHK_ASSERT(name, nullptr);
    return dlopen(name, RTLD_LAZY);
}

void* os_dlopen2(const char* name) {
    log_verb("dll=%s\n", name ? name : "(null)");
    void* h = os_dlopen(name);
    if (!h) log2_at(LOG_VERB | LOG_ERRNO, "os_dlopen %s error: ", name ? name : "(null)");
    return h;
}

void* os_dlsym(void* h, const char* name) {
    PL_CHK_ASSERT(h && name, nullptr);
    return dlsym(h, name);
}

// The handle is not handed out, so the caller cannot unload the library and the returned address
// stays usable.
void* os_dlopen_sym(const char* name, const char* symbol) {
    void* h = os_dlopen(name);
    return h ? os_dlsym(h, symbol) : nullptr;
}

int os_dlclose(void* h) {
    PL_CHK_ASSERT(h, -1);
    (void)dlerror();  // an earlier failure's message is not this close's
    const int ret = dlclose(h);
    PL_ASSERT(!dlerror());
    return ret;
}

// Reading the message also clears it: a second call gives NULL until another failure occurs.
const char* os_dlerror() { return dlerror(); }
