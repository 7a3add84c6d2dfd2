/*
 * Reads small system files below a configurable root that is put in front of each path.
 * os_sys_path does the joining; the formatted form and os_sys_fopen go through it, and both
 * readers go through os_sys_fopen. The root is process-wide state under a mutex that is held only
 * while the root is copied, not during file access.
 */
#include "libpal/os/posix/os_sys_root.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"

namespace {

constexpr size_t kRootSize = 4096;

std::mutex g_root_mutex;
char g_root[kRootSize];

}  // namespace

int os_sys_root_set(const char* root) {
    if (!root) root = "";
    size_t len = strlen(root);
    if (len >= kRootSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A trailing separator would double the one every path begins with.
    while (len > 1 && root[len - 1] == '/') --len;
    // The loop stops at one character, so "/" needs its own step to become the empty root;
    // "/tmp/t//" is already "/tmp/t".
    if (len == 1 && root[0] == '/') len = 0;
    std::lock_guard<std::mutex> g(g_root_mutex);
    memcpy(g_root, root, len);
    g_root[len] = '\0';
    return 0;
}

int os_sys_path(char* out, size_t size, const char* path) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    size_t root_len;
    {
        std::lock_guard<std::mutex> g(g_root_mutex);
        root_len = strlen(g_root);
        if (root_len >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(out, g_root, root_len + 1);
    }
    const size_t len = strlen(path);
    // Equality is refused too, because the terminator needs a byte: a root of 5 and a path of 10
    // need size 16.
    if (root_len + len >= size) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out + root_len, path, len + 1);
    return 0;
}

int os_sys_path_fmt(char* out, size_t size, const char* fmt, ...) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    char path[kRootSize];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(path, sizeof path, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return os_sys_path(out, size, path);
}

FILE* os_sys_fopen(const char* path) {
    // Holds the longest root, 4095 characters, plus a path of 4096 and the terminator.
    char full[2 * kRootSize];
    if (os_sys_path(full, sizeof full, path) != 0) return nullptr;
    return fopen(full, "re");
}

int os_sys_read_line(const char* path, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    FILE* f = os_sys_fopen(path);
    if (!f) return -1;
    const bool got = fgets(out, static_cast<int>(size < INT32_MAX ? size : INT32_MAX), f) != nullptr;
    fclose(f);
    if (!got) {
        // After a read error the contents left by fgets are not defined.
        out[0] = '\0';
        return -1;
    }
    str_trim(out);
    return 0;
}

long os_sys_read_text(const char* path, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    FILE* f = os_sys_fopen(path);
    if (!f) return -1;
    const size_t n = fread(out, 1, size - 1, f);
    fclose(f);
    out[n] = '\0';
    // strlen instead of n, so the result matches the text: "ab", NUL, "cd" gives 2.
    return static_cast<long>(strlen(out));
}
