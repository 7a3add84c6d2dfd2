// Signal handling and crash-dump housekeeping. Handlers and limits change
// the whole process: those cases run in re-executed death-test children.
#include "libpal/os/posix/os_panic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/os/file_test_util.h"
#include "libpal/tframe/app.h"
#include "support/death_test.h"

namespace {

using file_test::TempDir;

TEST(OsPanic, StopSignalsAreExactlyThree) {
    for (int sig = 1; sig < 32; sig++)
        EXPECT_EQ(os_is_stop_signal(sig), sig == SIGTERM || sig == SIGINT || sig == SIGQUIT ? 1 : 0) << sig;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OsPanic, OldDumpsBeyondTheLastTenByNameAreDeleted) {
    TempDir d;
    for (int i = 1; i <= 15; i++) {
        char name[32];
        snprintf(name, sizeof name, "/%02d.core", i);
        ASSERT_TRUE(file_test::write_file(d.path() + name, "x"));
    }
    // Not dump files: kept whatever their names.
    ASSERT_EQ(mkdir(d.file("00.core").c_str(), 0755), 0);
    ASSERT_EQ(symlink("01.core", d.file("000.core").c_str()), 0);
    ASSERT_TRUE(file_test::write_file(d.file("00.txt"), "x"));

    EXPECT_EQ(os_panic_clean_dumps(d.path().c_str()), 5);
    std::vector<std::string> want = {"00.core", "00.txt", "000.core"};
    for (int i = 6; i <= 15; i++) want.push_back((i < 10 ? "0" : "") + std::to_string(i) + ".core");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(d.path()), want);

    // Ten or fewer: nothing to do.
    EXPECT_EQ(os_panic_clean_dumps(d.path().c_str()), 0);
    EXPECT_EQ(os_panic_clean_dumps(d.file("missing").c_str()), -1);
}

using OsPanicDeath = ThreadsafeDeathTest;

// Waits up to 2 s for the signal thread to act, then ends with 0.
[[noreturn]] void linger() {
    for (int i = 0; i < 200; i++) usleep(10000);
    _exit(0);
}

void mark_ready(bool ready) {
    g_app.flags = ready ? APP_FLAG_PLATFORM_READY : 0;
}

std::atomic<int> usr1_seen{0};
// Declines stop signals; counts SIGUSR1.
int count_usr1(int sig) {
    if (sig != SIGUSR1) return -1;
    usr1_seen++;
    return 0;
}

TEST_F(OsPanicDeath, StopSignalBeforePlatformReadyIsIgnored) {
    EXPECT_EXIT(
        {
            mark_ready(false);
            g_app.sig_proc = count_usr1;
            os_panic_install_handlers();
            raise(SIGTERM);
            // Handed over in order: a stop let through would end the
            // process before SIGUSR1 is seen.
            raise(SIGUSR1);
            for (int i = 0; i < 500 && usr1_seen == 0; i++) usleep(2000);
            _exit(usr1_seen == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OsPanicDeath, StopSignalAfterPlatformReadyEndsWith253) {
    EXPECT_EXIT(
        {
            log_to_stderr();
            mark_ready(true);
            os_panic_install_handlers();
            raise(SIGINT);
            linger();
        },
        ::testing::ExitedWithCode(253), "signo=2 \\[Interrupt\\] now exit!!");
}

std::atomic<int> handled_count{0};
int handle_all(int) {
    handled_count++;
    return 0;
}

TEST_F(OsPanicDeath, HandledStopSignalHasNoFrameAction) {
    EXPECT_EXIT(
        {
            mark_ready(true);
            g_app.sig_proc = handle_all;
            os_panic_install_handlers();
            raise(SIGTERM);
            for (int i = 0; i < 200 && handled_count == 0; i++) usleep(10000);
            _exit(handled_count == 1 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(OsPanicDeath, FaultWithoutDumpDirectoryEndsWith254) {
    EXPECT_EXIT(
        {
            mark_ready(true);
            g_app.app_ver = "9.9";
            os_panic_install_handlers();
            os_assert_fatal();
        },
        ::testing::ExitedWithCode(254), "signo=11 \\[Segmentation fault\\]\nInfo: os=.* app_ver=9.9\n");
}

TEST_F(OsPanicDeath, AbortWithoutDumpDirectoryEndsWith254) {
    EXPECT_EXIT(
        {
            os_panic_install_handlers();
            abort();
        },
        ::testing::ExitedWithCode(254), "signo=6 \\[Aborted\\]");
}

TEST_F(OsPanicDeath, ChildExitIsReapedWhenTheApplicationCatchesIt) {
    EXPECT_EXIT(
        {
            mark_ready(true);
            os_panic_install_handlers();
            struct sigaction sa = {};
            sa.sa_handler = app_sig_handler;
            sa.sa_flags = SA_RESTART;
            sigaction(SIGCHLD, &sa, nullptr);
            const pid_t child = fork();
            if (child == 0) _exit(3);
            // Reaped by the handler's thread: our own wait finds no child.
            for (int i = 0; i < 200; i++) {
                usleep(10000);
                if (waitpid(child, nullptr, WNOHANG) < 0 && errno == ECHILD) _exit(0);
            }
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The child runs in this process's copy (no re-execution), so that it shares
// the test's temporary paths.
class OsPanicForked : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(OsPanicForked, DumpSetupWritesThePatternToItsFile) {
    if (geteuid() != 0) GTEST_SKIP() << "raising the core limit needs the super-user";
    TempDir d;
    const std::string pattern = d.file("core_pattern");
    ASSERT_TRUE(file_test::write_file(pattern, "old"));
    ASSERT_EQ(mkdir(d.file("dumps").c_str(), 0700), 0);
    // The core limit changes with the set-up: in a child process.
    EXPECT_EXIT(
        {
            os_panic_set_core_pattern_file(pattern.c_str());
            if (os_panic_init_core_dump("|/bin/false") != -1) _exit(2);
            if (os_panic_init_core_dump((d.path() + "/dumps").c_str()) != 0) _exit(3);
            struct rlimit rl = {};
            getrlimit(RLIMIT_CORE, &rl);
            if (rl.rlim_cur != RLIM_INFINITY) _exit(4);
            if (std::string(os_panic_get_dump_dir()) != d.path() + "/dumps") _exit(5);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(file_test::read_file(pattern), d.path() + "/dumps/%e-%p-%t-%c.core");
}

// The pattern is the whole host's: a folder that cannot hold dumps leaves
// it alone (no dump directory is set), and the pattern found is written
// back at the stop, unless it was one of the set-up's own form (left by a
// program killed before its stop) or someone changed it meanwhile.
TEST_F(OsPanicForked, ThePatternFoundIsWrittenBackAtTheStop) {
    if (geteuid() != 0) GTEST_SKIP() << "raising the core limit needs the super-user";
    TempDir d;
    const std::string pattern = d.file("core_pattern");
    const std::string dumps = d.file("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    ASSERT_TRUE(file_test::write_file(d.file("plain"), "x"));
    const std::string ours = dumps + "/%e-%p-%t-%c.core";
    const std::string pipe = "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h";
    const struct {
        const char* name;
        std::string dir;
        std::string found;     // before the set-up
        int result;            // of the set-up
        std::string during;    // after it
        std::string meanwhile; // written by someone else before the stop, "" for none
        std::string after;     // after the stop
    } cases[] = {
        {"a missing folder", d.file("none"), "core\n", -1, "core\n", "", "core\n"},
        {"a missing folder's parent", d.file("none/dumps"), "core\n", -1, "core\n", "", "core\n"},
        {"a file", d.file("plain"), "core\n", -1, "core\n", "", "core\n"},
        {"a folder", dumps, "core\n", 0, ours, "", "core"},
        {"a pipe to a program", dumps, pipe + "\n", 0, ours, "", pipe},
        {"a killed daemon's pattern", dumps, "/var/crash/%e-%p-%t-%c.core\n", 0, ours, "", ours},
        {"changed meanwhile", dumps, "core\n", 0, ours, "theirs", "theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(file_test::write_file(pattern, c.found));
        EXPECT_EXIT(
            {
                os_panic_set_core_pattern_file(pattern.c_str());
                if (os_panic_init_core_dump(c.dir.c_str()) != c.result) _exit(2);
                if (file_test::read_file(pattern) != c.during) _exit(3);
                if ((*os_panic_get_dump_dir() != '\0') != (c.result == 0)) _exit(4);
                if (!c.meanwhile.empty() && !file_test::write_file(pattern, c.meanwhile)) _exit(5);
                if (os_panic_restore_core_pattern() != 0) _exit(6);
                // Once: a second stop writes nothing.
                if (!file_test::write_file(pattern, file_test::read_file(pattern) + "x")) _exit(7);
                const std::string later = file_test::read_file(pattern);
                if (os_panic_restore_core_pattern() != 0 || file_test::read_file(pattern) != later) _exit(8);
                if (!file_test::write_file(pattern, later.substr(0, later.size() - 1))) _exit(9);
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(file_test::read_file(pattern), c.after);
    }
}

TEST(OsPanic, OwnPatternsAreTheSetUpsForm) {
    EXPECT_EQ(os_panic_pattern_is_own("/var/crash/kxsd/%e-%p-%t-%c.core"), 1);
    EXPECT_EQ(os_panic_pattern_is_own("/%e-%p-%t-%c.core"), 0);
    EXPECT_EQ(os_panic_pattern_is_own("core"), 0);
    EXPECT_EQ(os_panic_pattern_is_own("%e-%p-%t-%c.core"), 0);
    EXPECT_EQ(os_panic_pattern_is_own("|/usr/bin/x /a/%e-%p-%t-%c.core"), 0);
    EXPECT_EQ(os_panic_pattern_is_own("/var/crash/%e.core"), 0);
    EXPECT_EQ(os_panic_pattern_is_own(nullptr), 0);
}

TEST(OsPanic, DumpDirectoryNeedsTheSuperUser) {
    if (geteuid() != 0) {
        EXPECT_EQ(os_painc_set_dump_dir("/tmp", "t"), -1);
        return;
    }
    EXPECT_EXIT(
        {
            if (seteuid(65534) != 0) _exit(2);
            _exit(os_painc_set_dump_dir("/nonexistent", "t") == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OsPanicForked, FaultWithDumpDirectoryEndsByTheSignal) {
    if (geteuid() != 0) GTEST_SKIP() << "raising the core limit needs the super-user";
    TempDir d;
    const std::string pattern = d.file("core_pattern");
    const std::string dumps = d.file("a/b");
    ASSERT_TRUE(file_test::write_file(pattern, ""));
    ASSERT_TRUE(std::filesystem::create_directories(dumps));
    // Sent from outside the process: it still ends, by the signal; the
    // folder, removed after the set-up, is made again for the kernel.
    EXPECT_EXIT(
        {
            os_panic_install_handlers();
            os_panic_set_core_pattern_file(pattern.c_str());
            if (os_panic_init_core_dump(dumps.c_str()) != 0) _exit(2);
            std::filesystem::remove_all(d.file("a"));
            struct rlimit rl = {};
            setrlimit(RLIMIT_CORE, &rl);
            kill(getpid(), SIGBUS);
            linger();
        },
        ::testing::KilledBySignal(SIGBUS), "signo=7 \\[Bus error\\]");
    struct stat st;
    EXPECT_EQ(stat(dumps.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
