// Starts and stops the operating-system layer and wraps small system services. The short link
// functions pass on to their 2s forms, and os_readlink_path2s builds on os_readlink2s, putting the
// link's directory before a relative target. The configuration path and the system description
// come from other libpal calls and have a fallback for when those fail. The only state kept here
// is one static text, filled at first use.
#define LOG_TAG "pal"
#include "libpal/env/os_env_sys.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/vfile/kxfile.h"

namespace {

constexpr size_t kLinkWork = 4096;
constexpr size_t kInfoSize = 256;

}  // namespace

// ---- platform start and stop --------------------------------------------------

int os_env_init() {
    os_env_limits_init();
    const int64_t now = os_time_sec();
    srand(static_cast<unsigned>(now));
    pl_xorshift_seed(static_cast<uint32_t>(now));
    os_env_lock_init();
    os_panic_install_handlers();
    return 0;
}

int os_env_exit() {
    os_env_lock_exit();
    return 0;
}

// ---- symbolic links -------------------------------------------------------------

int os_readlink2s(const char* link, char* out, size_t size, pl_err_t* /*err*/) {
    if (!link || !out || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // readlink refuses an empty buffer: with room for the terminator only,
    // read into a scratch byte to learn whether the link can be read at all.
    char scratch[1];
    // Reading at most size - 1 bytes leaves out[n] free for the terminator, which readlink does
    // not write. With size 8, a target of 12 bytes returns 7, the same as one of exactly 7 bytes.
    const ssize_t n = size > 1 ? readlink(link, out, size - 1) : (readlink(link, scratch, 1) < 0 ? -1 : 0);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int os_readlink(const char* link, char* out, size_t size) { return os_readlink2s(link, out, size, nullptr); }

int os_readlink_path2s(const char* link, char* out, size_t size, pl_err_t* err) {
    if (!out || size == 0) {
        errno = EINVAL;
        return -1;
    }
    out[0] = '\0';
    char target[kLinkWork];
    if (os_readlink2s(link, target, sizeof target, err) < 0) return -1;
    char dir[kLinkWork];
    // path_get_dir works in place and link is const, so the directory is cut out of a copy.
    str_safecopy_trunc(dir, sizeof dir, link);
    path_get_dir(dir);
    if (path_is_absolute(target) || dir[0] == '\0') {
        // An absolute target, or a link in the current directory whose
        // relative target is relative to the current directory too.
        if (strlen(target) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        str_safecopy_trunc(out, size, target);
        return 0;
    }
    path_join(out, size, dir, target);
    if (out[0] == '\0') {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int os_readlink_path(const char* link, char* out, size_t size) {
    return os_readlink_path2s(link, out, size, nullptr);
}

// ---- other wrappers --------------------------------------------------------------

void os_std_flush() {
    if (kx_stdout) kxfile_flush(kx_stdout);
    fflush(stdout);
}

char* os_get_conf_path(char* out, const char* name) {
    char dir[OS_CONF_PATH_SIZE];
    if (os_exe_get_dir(dir, sizeof dir) != 0) {
        str_safecopy(out, OS_CONF_PATH_SIZE, name);
        return out;
    }
    // out first serves as the work buffer for the directory test, so name must not lie inside it.
    path_join(out, OS_CONF_PATH_SIZE, dir, "conf");
    if (os_is_dir(out))
        path_append(out, OS_CONF_PATH_SIZE, name);
    else
        path_join(out, OS_CONF_PATH_SIZE, dir, name);
    return out;
}

void os_exit(int status) { exit(status); }

// _exit does not write out stdio buffers; call os_std_flush first when pending output matters.
void os_exit_fast(int status) { _exit(status); }

const char* os_get_info_cstr() {
    // Filled once; the static initialisation also keeps a concurrent first
    // call from reading a half-written text.
    static char info[kInfoSize];
    // A failed query is not repeated: the text then stays empty for the rest of the process.
    static const bool filled = [] {
        if (os_get_info(info, sizeof info) != 0) info[0] = '\0';
        str_trim(info);
        return true;
    }();
    (void)filled;
    return info;
}

int64_t os_call_ctx_fn(const os_call_ctx_t* rec, void* a, void* b, void* c) { return rec->fn(a, b, rec->ctx, c); }

// With lowest 80 and current 100 the result is 20; a current of 50 then pulls lowest down to 50
// and gives 0. Lowering comes before the unsigned subtraction, which would otherwise wrap. A
// record whose lowest starts at 0 gives 100 for a non-zero current.
double os_value_rise_percent(os_value_rise_t* rec) {
    if (rec->current == 0) return 0.0;
    if (rec->current < rec->lowest) rec->lowest = rec->current;
    return static_cast<double>(rec->current - rec->lowest) / static_cast<double>(rec->current) * 100.0;
}
