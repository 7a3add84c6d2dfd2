/*
 * Builds Landlock rule sets through raw system calls and puts them in force. The parent creates a
 * set, adds rules by path or descriptor, and the child restricts itself last. The kernel's ABI
 * version shapes both the rights a set handles and those a rule may grant, so the two stay
 * consistent.
 */
#include "libpal/os/posix/os_landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Rights of the first ABI, then those each later one added (file-system
// rights only).
constexpr uint64_t kAbi1 = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                           LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
// The rights that apply to a non-directory; the kernel refuses a rule on a file that carries
// others.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

// Asking for a right the kernel does not know fails the whole creation, hence the steps by
// version. kRefer is handled but granted by no rule here, so moving or linking files between
// directories stays denied.
uint64_t handled() {
    const int abi = os_landlock_abi();
    uint64_t h = kAbi1;
    if (abi >= 2) h |= kRefer;
    if (abi >= 3) h |= kTruncate;
    if (abi >= 5) h |= kIoctlDev;
    return h;
}

uint64_t access_of(uint32_t rights, bool dir) {
    uint64_t a = 0;
    // A file read is also a device's controls (the size of a disk).
    if (rights & OS_LANDLOCK_READ) a |= LANDLOCK_ACCESS_FS_READ_FILE | (dir ? LANDLOCK_ACCESS_FS_READ_DIR : kIoctlDev);
    if (rights & OS_LANDLOCK_EXEC) a |= LANDLOCK_ACCESS_FS_EXECUTE;
    if (rights & OS_LANDLOCK_WRITE) a |= LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate;
    if (rights & OS_LANDLOCK_SOCKET) a |= LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_REMOVE_FILE;
    // A rule may not name rights its set does not handle: on ABI 2, a write grant loses kTruncate
    // and keeps WRITE_FILE.
    a &= handled();
    return dir ? a : a & kFileRights;
}

}  // namespace

int os_landlock_abi() {
    // With this flag the call only reports the version and creates no descriptor.
    const long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
}

int os_landlock_ruleset_new() {
    if (os_landlock_abi() == 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    landlock_ruleset_attr attr = {};
    attr.handled_access_fs = handled();
    return static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
}

int os_landlock_allow_fd(int ruleset, int fd, uint32_t rights) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    landlock_path_beneath_attr rule = {};
    rule.allowed_access = access_of(rights, S_ISDIR(st.st_mode));
    rule.parent_fd = fd;
    // The kernel rejects an empty rule, so nothing to grant counts as success, such as
    // OS_LANDLOCK_SOCKET alone on a regular file.
    if (rule.allowed_access == 0) return 0;
    return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 ? 0 : -1;
}

int os_landlock_allow_path(int ruleset, const char* path, uint32_t rights) {
    // O_PATH needs no read permission on the file itself. A symbolic link is followed, so the rule
    // lands on its target.
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    const int r = os_landlock_allow_fd(ruleset, fd, rights);
    // Kept because close may overwrite the errno the caller is to see.
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

int os_landlock_restrict_self(int ruleset) {
    // Must come first: without it the kernel refuses the restriction to an unprivileged process.
    // It cannot be undone, even if the next call fails.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return syscall(SYS_landlock_restrict_self, ruleset, 0) == 0 ? 0 : -1;
}
