// Process ids: wait statuses, timed waits, /proc readings and stopping a
// process's children (checked with real child processes).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/os/posix/os_pid.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// Polls pred until it holds or ms passed on the clock; whether it held.
template <typename Pred>
bool poll_until(int ms, Pred pred) {
    // The end is fixed once on the steady clock, so a change of the wall clock cannot stretch or
    // cut the wait. The predicate is tested before the time, so it runs at least once, even with
    // ms 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(1000);
    }
}

TEST(OsPid, WaitStatusesBecomeCodes) {
    // W_EXITCODE(3, 0) is 0x300, an exit with 3; with SIGTERM in the low bits it is a death by
    // signal 15. 0xffff counts as neither exited, killed nor stopped, hence -1.
    struct Case {
        int status;
        pid_t pid;
        int expected;
        // Null means that nothing at all may be logged; a kill with pid 0 still gives its code but
        // stays silent.
        const char* log;
    } cases[] = {
        {W_EXITCODE(3, 0), 42, 3, nullptr},
        {W_EXITCODE(0, SIGTERM), 0, SIGTERM, nullptr},
        {W_EXITCODE(0, SIGTERM), 42, SIGTERM, "[tag] pid=42 killed by the 15 signal"},
        {W_STOPCODE(SIGSTOP), 42, SIGSTOP, "[tag] pid=42 stop by the 19 signal"},
        {0xffff, 42, -1, "[tag] pid=42 wait_ret status=0xffff"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that an earlier case's text cannot satisfy or spoil this
        // one.
        LogCapture cap;
        EXPECT_EQ(os_waitpid_status_2_eno(c.pid, c.status, "tag"), c.expected) << c.status;
        if (c.log)
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        else
            EXPECT_EQ(cap.text(), "");
    }
    EXPECT_EQ(os_waitpid_status_2_eno(0, W_EXITCODE(7, 0), nullptr), 7);
}

TEST(OsPid, TimedWaitTimesOutThenSeesTheEnd) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    // A value no outcome here produces: the timed-out wait must leave it untouched.
    int code = 99;
    const uint64_t t0 = os_time_ms();
    EXPECT_EQ(os_waitpid_timeout(pid, 30, &code), -2);
    EXPECT_GE(os_time_ms() - t0, 30u);
    EXPECT_EQ(code, 99);
    kill(pid, SIGKILL);
    // The status of a killed process holds no exit code, so the signal number, 9, comes back
    // instead. This wait also reaps the child, which is why the next one fails.
    EXPECT_EQ(os_waitpid_timeout(pid, -1, &code), 0);
    EXPECT_EQ(code, SIGKILL);
    EXPECT_EQ(os_waitpid_timeout(pid, 0, &code), -1);  // already reaped
}

TEST(OsPid, ProcReadings) {
    EXPECT_EQ(os_getpid(), getpid());
    EXPECT_EQ(os_pid_exists(getpid()), 1);
    // This number is above the highest pid Linux can hand out (4194304), so no process can have
    // it.
    EXPECT_EQ(os_pid_exists(0x3ffffff0), 0);

    char exe[PATH_MAX], self[PATH_MAX];
    // readlink adds no terminator; one byte is held back for the one written at self[n].
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(os_pid_get_exe(getpid(), exe, sizeof exe), 0);
    EXPECT_STREQ(exe, self);
    // Four bytes hold three characters and the terminator. A cut path still counts as success
    // here, unlike a cut identity or command line.
    char tiny[4];
    ASSERT_EQ(os_pid_get_exe(getpid(), tiny, sizeof tiny), 0);
    EXPECT_EQ(std::string(tiny), std::string(self).substr(0, 3));
    EXPECT_EQ(os_pid_get_exe(0x3ffffff0, exe, sizeof exe), -1);
    // A failure must empty the buffer, which still held the path of the earlier call.
    EXPECT_STREQ(exe, "");
}

// A child running argv (execv), ended and reaped when the object goes.
class Child {
public:
    // The argv entries point into the strings of args_, so they are built from the member and not
    // from the moved-from parameter. All of it is ready before the fork, leaving the child only
    // execv to call.
    explicit Child(std::vector<std::string> args) : args_(std::move(args)) {
        std::vector<char*> argv;
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit keeps the copied test process from running its
            // exit handlers and the remaining tests.
            _exit(127);
        }
    }
    ~Child() {
        // pid_ is -1 after a failed fork or a successful wait(); kill(-1) would signal every
        // process this one may reach.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits until the child runs its program (its command line has changed).
    bool executed() const {
        // Between fork and execv the child still shows this test's own command line, so a
        // successful reading is not enough: it must begin with args_[0].
        return poll_until(30000, [&] {
            char buf[4096];
            return os_pid_get_cmdline(pid_, buf, sizeof buf) == 0 && std::string(buf).rfind(args_[0], 0) == 0;
        });
    }
    // Waits for the end at most ms; the wait status, or -1.
    int wait(int ms) {
        int status = -1;
        // WNOHANG gives 0 while the child runs, so only its own pid counts as the end. On a
        // timeout pid_ is kept and the destructor still kills the child. The -1 returned then
        // passes neither WIFEXITED nor WIFSIGNALED, so the callers' checks fail.
        if (!poll_until(ms, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        // Once reaped, the pid may be given to another process; forgetting it keeps the destructor
        // from killing that one.
        pid_ = -1;
        return status;
    }

private:
    std::vector<std::string> args_;
    pid_t pid_ = -1;
};

// The identity of a run: pid, start and boot as Python reads them from
// /proc (the start after the last ")" of the command name, which here holds
// blanks and parentheses); another process's differs, an ended one's is
// gone.
TEST(OsPid, IdentityNamesOneRun) {
    // The pipe holds the child alive while it is examined: its read blocks until the last write
    // end is closed.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "a) b (c");
        // Without this the child would hold a write end itself, and its read would never see the
        // end of the pipe.
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    ASSERT_GT(child, 0);
    std::string name;
    // fork can return here before the child has renamed itself, so the name is awaited, for about
    // a second at most.
    for (int i = 0; i < 1000 && name.find("a) b (c") == std::string::npos; i++) {
        name = text_oracle::read_file("/proc/" + std::to_string(child) + "/comm");
        usleep(1000);
    }
    // The text after the last ")" starts with field 3 of stat, the state, so index 19 is field 22,
    // the start time in ticks since boot. Splitting the whole line would miscount because of the
    // blanks in the name.
    const char* oracle =
        "import sys\n"
        "boot = open('/proc/sys/kernel/random/boot_id').read().replace('-', '')[:8]\n"
        "for pid in sys.argv[1:]:\n"
        "    s = open('/proc/%s/stat' % pid).read()\n"
        "    print('%s-%s-%s' % (pid, s[s.rindex(')') + 2:].split()[19], boot))\n";
    std::string want;
    ASSERT_TRUE(text_oracle::run_python_status(oracle, "", &want,
                                               std::to_string(getpid()) + " " + std::to_string(child)) == 0);
    char mine[64], theirs[64];
    ASSERT_EQ(os_pid_identity(getpid(), mine, sizeof mine), 0);
    ASSERT_EQ(os_pid_identity(child, theirs, sizeof theirs), 0);
    EXPECT_EQ(want, std::string(mine) + "\n" + theirs + "\n");
    char again[64];
    ASSERT_EQ(os_pid_identity(getpid(), again, sizeof again), 0);
    EXPECT_STREQ(again, mine);
    // Ends the child's read. It must also be reaped before the next check, since a zombie keeps
    // its /proc entry.
    close(gate[1]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    errno = 0;
    EXPECT_EQ(os_pid_identity(child, theirs, sizeof theirs), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_STREQ(theirs, "");
    for (pid_t bad : {0, -1}) {
        errno = 0;
        EXPECT_EQ(os_pid_identity(bad, theirs, sizeof theirs), -1);
        EXPECT_EQ(errno, ESRCH);
    }
    // Too small a buffer is an error that leaves an empty string: a shortened identity could match
    // another run.
    char tiny[4];
    errno = 0;
    EXPECT_EQ(os_pid_identity(getpid(), tiny, sizeof tiny), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(tiny, "");
}

// A process's start on the wall clock lies between the readings of the
// clock taken before and after its fork, within one tick; an ended one has
// none.
TEST(OsPid, StartIsTheWallClockTimeOfTheFork) {
    const auto wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const int64_t before = wall_ms();
    // The pauses keep the fork clear of both clock readings. With a step of 10 and a reading of
    // 1000 before it, any start from 990 on is accepted.
    usleep(30000);
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    usleep(30000);
    const int64_t after = wall_ms();
    int64_t started = 0;
    int32_t step = 0;
    ASSERT_EQ(os_pid_start_ms(child, &started, &step), 0);
    EXPECT_GT(step, 0);
    EXPECT_GE(started, before - step);
    EXPECT_LE(started, after + step);
    int64_t mine = 0;
    // The step may be left out with a null pointer. This process forked the child, so its own
    // start cannot be later.
    ASSERT_EQ(os_pid_start_ms(getpid(), &mine, nullptr), 0);
    EXPECT_LE(mine, started);
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    errno = 0;
    EXPECT_EQ(os_pid_start_ms(child, &started, &step), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(OsPid, CommandLineIsQuotedWhereNeeded) {
    // The shell takes the arguments after the script as $0, $1 and so on, and the script uses
    // none: they are there only to be quoted.
    Child child({"/bin/sh", "-c", "sleep 5", "x", "a b", "c\"d\\e", "it's", "tab\there"});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.executed());
    char buf[4096];
    ASSERT_EQ(os_pid_get_cmdline(child.pid(), buf, sizeof buf), 0);
    // Plain words stay bare. A blank, tab, quote, apostrophe or backslash puts the word in double
    // quotes, inside which only the double quote and the backslash are escaped; the tab stays as
    // it is.
    EXPECT_STREQ(buf, "/bin/sh -c \"sleep 5\" x \"a b\" \"c\\\"d\\\\e\" \"it's\" \"tab\there\"");
    char small[8];
    EXPECT_EQ(os_pid_get_cmdline(child.pid(), small, sizeof small), -1);
    EXPECT_EQ(os_pid_get_cmdline(0x3ffffff0, buf, sizeof buf), -1);
}

TEST(OsPid, FindByExecutable) {
    Child child({"/bin/sleep", "5"});
    ASSERT_TRUE(child.executed());
    pl_int_array_t* pids = os_pid_find_by_exe("sleep");
    ASSERT_NE(pids, nullptr);
    // Other sleep processes may be running on the machine, so the list is searched for this child
    // instead of being counted.
    EXPECT_GE(pl_int_array_find(pids, child.pid()), 0);
    EXPECT_LT(pl_int_array_find(pids, getpid()), 0);
    pl_int_array_free(pids);
    // No match gives null, not an empty list.
    EXPECT_EQ(os_pid_find_by_exe("kx-no-such-program"), nullptr);
}

// A listening socket of this process on a port the system chose: its
// port, or 0 when the family is not there.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int family) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        ss.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_loopback;
        // The address was zeroed, so bind asks for port 0 and the system picks one, which
        // getsockname then reads back. Any failure leaves port at 0, and the destructor still
        // closes the socket.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return;
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

TEST(OsPid, FindByTcpListener) {
    for (int family : {AF_INET, AF_INET6}) {
        Listener l(family);
        if (!l.port) {
            // A host without IPv6 is accepted; one without IPv4 loopback fails the test.
            EXPECT_EQ(family, AF_INET6) << "no IPv4 listener";
            continue;
        }
        EXPECT_EQ(os_pid_find_by_tcp_listen(l.port), getpid()) << family;
        // A connected socket on another port is no listener.
        const int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ASSERT_EQ(getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
        // The kernel completes the connection from the listen backlog, so no accept is needed.
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&ss), len), 0);
        sockaddr_storage mine{};
        socklen_t mine_len = sizeof mine;
        ASSERT_EQ(getsockname(c, reinterpret_cast<sockaddr*>(&mine), &mine_len), 0);
        const int client_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&mine)->sin_port);
        EXPECT_EQ(os_pid_find_by_tcp_listen(client_port), 0);
        close(c);
    }
    for (int port : {0, -1, 65536}) EXPECT_EQ(os_pid_find_by_tcp_listen(port), 0) << port;
}

TEST(OsPid, KillChildrenTermsEveryDirectChild) {
    // The shell waits for its two children; it ends once both got SIGTERM.
    Child shell({"/bin/sh", "-c", "sleep 5 & sleep 5 & wait; exit 7"});
    ASSERT_TRUE(shell.executed());
    // Until pgrep sees both children.
    poll_until(30000, [&] {
        std::string count;
        text_oracle::run_status("pgrep -c -P " + std::to_string(shell.pid()), {}, &count);
        return atoi(count.c_str()) == 2;
    });
    // The result is 1 although two children are signalled: it is no count.
    EXPECT_EQ(os_kill_children(shell.pid()), 1);
    const int status = shell.wait(30000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Code 7 is reached only if the shell itself outlives the call; a SIGTERM sent to it too would
    // have ended it by signal.
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(OsPid, PowerControlRefusesUnknownCodes) {
    // Only codes outside 0-2: the known ones would act on the machine.
    EXPECT_EQ(os_power_ctl(3), 0);
    EXPECT_EQ(os_power_ctl(-1), 0);
    // For kill(), pid 0 means the caller's whole process group, this test included, so it must be
    // refused.
    EXPECT_EQ(os_pid_kill9(0), 0);
    Child child({"/bin/sleep", "5"});
    ASSERT_TRUE(child.executed());
    EXPECT_EQ(os_pid_kill9(child.pid()), 1);
    const int status = child.wait(30000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
