#include "libpal/os/posix/os_seccomp.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;  // none known: no filter
#endif

// fchmodat2 has one number on every architecture; headers older than the
// kernel may not name it.
#ifdef __NR_fchmodat2
constexpr long kFchmodat2 = __NR_fchmodat2;
#else
constexpr long kFchmodat2 = 452;
#endif

constexpr uint32_t kSetId = S_ISUID | S_ISGID;
// The flags under which open and openat take a mode: O_TMPFILE's own bit
// (the flag is that bit and O_DIRECTORY).
constexpr uint32_t kMakes = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

// Where the low 32 bits of argument i lie in seccomp_data.
constexpr uint32_t arg_low(int i) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i + 4);
#else
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);
#endif
}

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kAbsent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// The program, built block by block. Each block starts with the call's
// number in A and either returns or jumps to the next block with A as it
// was; so every jump is short and forward.
struct filter {
    static constexpr size_t kMax = 96;
    sock_filter code[kMax] = {};
    unsigned short len = 0;
    bool full = false;
    sock_fprog prog = {};

    void put(sock_filter f) {
        if (len < kMax)
            code[len++] = f;
        else
            full = true;
    }
    // The call nr (when this architecture has it) refused with ENOSYS.
    void absent(long nr) {
        if (nr < 0) return;
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, kAbsent));
    }
    // The call nr refused with EPERM when its argument mode_arg holds a
    // set-id bit.
    void mode(long nr, int mode_arg) {
        if (nr < 0) return;
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(mode_arg)));
        put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetId, 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, kRefuse));
        put(BPF_STMT(BPF_RET | BPF_K, kAllow));
    }
    // The same for an open whose flags (argument flags_arg) make a file.
    void open(long nr, int flags_arg, int mode_arg) {
        if (nr < 0) return;
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 6));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(flags_arg)));
        put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kMakes, 0, 3));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(mode_arg)));
        put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetId, 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, kRefuse));
        put(BPF_STMT(BPF_RET | BPF_K, kAllow));
    }
};

// The numbers this architecture has (-1: not there).
#ifdef __NR_chmod
constexpr long kChmod = __NR_chmod;
#else
constexpr long kChmod = -1;
#endif
#ifdef __NR_open
constexpr long kOpen = __NR_open;
#else
constexpr long kOpen = -1;
#endif
#ifdef __NR_creat
constexpr long kCreat = __NR_creat;
#else
constexpr long kCreat = -1;
#endif
#ifdef __NR_mknod
constexpr long kMknod = __NR_mknod;
#else
constexpr long kMknod = -1;
#endif
#ifdef __NR_mkdir
constexpr long kMkdir = __NR_mkdir;
#else
constexpr long kMkdir = -1;
#endif

bool build(filter* f) {
    if (kArch == 0) return false;
    // Another ABI's calls: their numbers mean other calls.
    f->put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f->put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    f->put(BPF_STMT(BPF_RET | BPF_K, kAbsent));
    f->put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#ifdef __X32_SYSCALL_BIT
    f->put(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
    f->put(BPF_STMT(BPF_RET | BPF_K, kAbsent));
#endif
    f->absent(__NR_openat2);
    f->absent(__NR_io_uring_setup);
    f->mode(kChmod, 1);
    f->mode(__NR_fchmod, 1);
    f->mode(__NR_fchmodat, 2);
    f->mode(kFchmodat2, 2);
    f->mode(kCreat, 1);
    f->mode(kMknod, 1);
    f->mode(__NR_mknodat, 2);
    f->mode(kMkdir, 1);
    f->mode(__NR_mkdirat, 2);
    f->open(kOpen, 1, 2);
    f->open(__NR_openat, 2, 3);
    f->put(BPF_STMT(BPF_RET | BPF_K, kAllow));
    f->prog.len = f->len;
    f->prog.filter = f->code;
    return !f->full;
}

}  // namespace

const sock_fprog* os_seccomp_no_setid() {
    static filter* const built = [] {
        static filter f;
        return build(&f) ? &f : nullptr;
    }();
    return built ? &built->prog : nullptr;
}

int os_seccomp_apply(const sock_fprog* prog) {
    if (!prog) {
        errno = ENOSYS;
        return -1;
    }
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, prog, 0, 0) == 0 ? 0 : -1;
}
