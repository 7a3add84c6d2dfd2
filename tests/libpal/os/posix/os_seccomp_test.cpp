// The filter against set-id files: a forked process puts itself under it
// and makes the kernel's own calls, each answered as the filter says
// (refused, or done as without it); the files left are looked at with
// stat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/os_seccomp.h"

namespace {

// Runs each call in a child under the filter; "what: result" for each,
// the result 0 or the name of the error.
struct call {
    const char* what;
    std::function<long()> run;
    const char* want;
};

std::string under_filter(const std::vector<call>& calls) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        umask(0);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || os_seccomp_apply(os_seccomp_no_setid()) != 0) _exit(1);
        for (const call& c : calls) {
            errno = 0;
            const long rc = c.run();
            const std::string line = std::string(c.what) + ": " + (rc < 0 ? strerrorname_np(errno) : "0") + "\n";
            if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child ended with " + std::to_string(status) + "\n";
    return out;
}

std::string wanted(const std::vector<call>& calls) {
    std::string out;
    for (const call& c : calls) out += std::string(c.what) + ": " + c.want + "\n";
    return out;
}

// Every entry of dir whose mode holds a set-id bit.
std::vector<std::string> set_id_files(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = d ? readdir(d) : nullptr) {
        struct stat st{};
        if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)))
            out.emplace_back(e->d_name);
    }
    if (d) closedir(d);
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A change of mode or a creation whose mode holds S_ISUID or S_ISGID is
// refused (EPERM), by every call that takes a mode; the same calls with
// other modes (the sticky bit too) and an open that makes nothing run as
// before; openat2 and io_uring_setup are absent (ENOSYS); so are the
// calls of the x32 ABI.
TEST(OsSeccomp, NoCallMakesASetIdFile) {
    ASSERT_NE(nullptr, os_seccomp_no_setid()) << "no filter for this architecture";
    file_test::TempDir dir;
    const std::string d = dir.path();
    for (const char* name : {"a", "b", "c", "x32"}) ASSERT_TRUE(file_test::write_file(d + "/" + name, "x"));
    for (const char* name : {"a", "b", "c", "x32"}) ASSERT_EQ(0, chmod((d + "/" + name).c_str(), 0644));
    const int dfd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    const int cfd = open((d + "/c").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(cfd, 0);
    const std::string a = d + "/a";
    const auto path = [&](const char* name) { return d + "/" + name; };
    const std::vector<call> calls = {
        {"chmod u+s", [&] { return syscall(SYS_chmod, a.c_str(), 04755); }, "EPERM"},
        {"chmod g+s", [&] { return syscall(SYS_chmod, a.c_str(), 02755); }, "EPERM"},
        {"chmod 0755", [&] { return syscall(SYS_chmod, a.c_str(), 0755); }, "0"},
        {"chmod 01777", [&] { return syscall(SYS_chmod, a.c_str(), 01777); }, "0"},
        {"fchmod u+s", [&] { return syscall(SYS_fchmod, cfd, 04700); }, "EPERM"},
        {"fchmod 0600", [&] { return syscall(SYS_fchmod, cfd, 0600); }, "0"},
        {"fchmodat g+s", [&] { return syscall(SYS_fchmodat, dfd, "b", 02755); }, "EPERM"},
        {"fchmodat 0640", [&] { return syscall(SYS_fchmodat, dfd, "b", 0640); }, "0"},
        {"fchmodat2 u+s", [&] { return syscall(452, dfd, "b", 04755, 0); }, "EPERM"},
        {"open O_CREAT 04755", [&] { return syscall(SYS_open, path("o1").c_str(), O_CREAT | O_WRONLY, 04755); },
         "EPERM"},
        {"open O_CREAT 0644", [&] { return syscall(SYS_open, path("o2").c_str(), O_CREAT | O_WRONLY, 0644); }, "0"},
        {"open 04755 without O_CREAT", [&] { return syscall(SYS_open, path("o2").c_str(), O_RDONLY, 04755); }, "0"},
        {"openat O_CREAT 02755", [&] { return syscall(SYS_openat, dfd, "o3", O_CREAT | O_EXCL | O_RDWR, 02755); },
         "EPERM"},
        {"openat O_TMPFILE 04755", [&] { return syscall(SYS_openat, dfd, ".", O_TMPFILE | O_RDWR, 04755); }, "EPERM"},
        {"creat 06755", [&] { return syscall(SYS_creat, path("o4").c_str(), 06755); }, "EPERM"},
        {"mknod S_ISUID", [&] { return syscall(SYS_mknod, path("n1").c_str(), S_IFREG | 04755, 0); }, "EPERM"},
        {"mknodat S_ISGID", [&] { return syscall(SYS_mknodat, dfd, "n2", S_IFREG | 02644, 0); }, "EPERM"},
        {"mknod fifo 0644", [&] { return syscall(SYS_mknod, path("n3").c_str(), S_IFIFO | 0644, 0); }, "0"},
        {"mkdir g+s", [&] { return syscall(SYS_mkdir, path("d1").c_str(), 02755); }, "EPERM"},
        {"mkdirat u+s", [&] { return syscall(SYS_mkdirat, dfd, "d2", 04755); }, "EPERM"},
        {"mkdirat 01777", [&] { return syscall(SYS_mkdirat, dfd, "d3", 01777); }, "0"},
        {"openat2",
         [&] {
             open_how how{};
             how.flags = O_RDONLY;
             return syscall(SYS_openat2, dfd, "a", &how, sizeof how);
         },
         "ENOSYS"},
        {"io_uring_setup",
         [&] {
             io_uring_params p{};
             return syscall(SYS_io_uring_setup, 4, &p);
         },
         "ENOSYS"},
#ifdef __x86_64__
        // The x32 ABI's chmod (where the kernel has that ABI at all).
        {"x32 chmod u+s", [&] { return syscall(0x40000000 | SYS_chmod, path("x32").c_str(), 04755); }, "ENOSYS"},
#endif
    };
    EXPECT_EQ(wanted(calls), under_filter(calls));
    close(dfd);
    close(cfd);
    EXPECT_EQ(std::vector<std::string>{}, set_id_files(d));
    EXPECT_EQ(S_IFREG | 01777u, mode_of(a));
    EXPECT_EQ(S_IFREG | 0600u, mode_of(d + "/c"));
    EXPECT_EQ(S_IFREG | 0640u, mode_of(d + "/b"));
    EXPECT_EQ(S_IFREG | 0644u, mode_of(d + "/o2"));
    EXPECT_EQ(S_IFIFO | 0644u, mode_of(d + "/n3"));
    EXPECT_EQ(S_IFDIR | 01777u, mode_of(d + "/d3"));
    for (const char* gone : {"o1", "o3", "o4", "n1", "n2", "d1", "d2"}) EXPECT_EQ(0u, mode_of(d + "/" + gone)) << gone;
}

#ifdef __x86_64__
// A call of the i386 ABI (int 0x80), whose numbers mean other calls (15
// is chmod there), is absent. A kernel without that ABI ends the caller
// with a signal instead: nothing to judge then.
TEST(OsSeccomp, CallsOfAnotherAbiAreAbsent) {
    file_test::TempDir dir;
    const std::string f = dir.file("f");
    ASSERT_TRUE(file_test::write_file(f, "x"));
    ASSERT_EQ(0, chmod(f.c_str(), 0644));
    // The i386 ABI reads 32-bit pointers: the path in the low 4 GiB.
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(MAP_FAILED, low);
    ASSERT_LT(f.size(), 4096u);
    memcpy(low, f.c_str(), f.size() + 1);
    const auto chmod_i386 = [low](bool filtered) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (filtered &&
                (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || os_seccomp_apply(os_seccomp_no_setid()) != 0))
                _exit(100);
            // A kernel without the ABI faults the call: the default
            // action ends the child by the signal (the sanitizer's handler
            // would end it with a status of its own).
            signal(SIGSEGV, SIG_DFL);
            long rc = 15;  // chmod
            const long mode = 04755;
            asm volatile("int $0x80" : "+a"(rc) : "b"(low), "c"(mode) : "memory", "r8", "r9", "r10", "r11");
            _exit(rc == 0 ? 0 : rc == -ENOSYS ? 38 : 101);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    const int status = chmod_i386(true);
    if (WIFSIGNALED(status)) GTEST_SKIP() << "no i386 system-call ABI here";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(38, WEXITSTATUS(status));
    EXPECT_EQ(S_IFREG | 0644u, mode_of(f));
    // The same call without the filter makes the file set-user-id: the
    // probe reaches the kernel's chmod.
    const int plain = chmod_i386(false);
    ASSERT_TRUE(WIFEXITED(plain)) << plain;
    EXPECT_EQ(0, WEXITSTATUS(plain));
    EXPECT_EQ(S_IFREG | 04755u, mode_of(f));
    munmap(low, 4096);
}
#endif

}  // namespace
