#define LOG_TAG "test"

#include "liblog/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "liblog/log_test_support.h"
#include "libpal/vfile/kxfile.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace fs = std::filesystem;

namespace {

// The header of a log file line, then what follows it.
std::string line_re(const char* prefix, const char* tag, const std::string& rest) {
    return std::string("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ") + prefix + " " +
           std::to_string(getpid()) + " --- \\[[^]]+\\] " + tag + " " + rest + "$";
}

constexpr uid_t kOther = 65534;  // nobody

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A private logger whose file output is on and whose console is off.
class LogFileTest : public PrivateLogTest {
protected:
    int open(const std::string& path) {
        const int rc = log2_ioctl(ctx_, LOG2_IOCTL_FILE, path.c_str());
        log2_ioctl(ctx_, LOG2_IOCTL_FILE_ON, 1);
        return rc;
    }
    void log(uint32_t level, const char* fmt, const char* arg = "") {
        log2_printf(ctx_, level, "mod", "/src/dir/unit.cpp", 42, "fn", fmt, arg);
    }

    TempDir dir_;
};

TEST_F(LogFileTest, LinesHaveTheFileHeaderInsteadOfTheConsolePrefix) {
    const std::string path = dir_ / "a.log";
    ASSERT_EQ(open(path), 0);
    EXPECT_EQ(std::string(log2_get_file_name(ctx_)), path);
    EXPECT_GE(log2_get_file_fd(ctx_), 0);
    ctx_->flags = 0x1e;  // time, func, file: the console prefix
    log(LOG_INFO, "hello %s", "there");
    log(LOG_WARN, "warned\n");
    ctx_->flags = 0;
    log(LOG_ERR, "plain");

    const auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(full_match(lines[0], line_re("INFO ", "mod", "fn\\(\\): hello there\n"))) << lines[0];
    EXPECT_TRUE(full_match(lines[1], line_re("WARN ", "mod", "fn\\(\\): warned\n"))) << lines[1];
    EXPECT_TRUE(full_match(lines[2], line_re("ERROR", "mod", "plain\n"))) << lines[2];
}

TEST_F(LogFileTest, LevelFilterAndFileSwitch) {
    const std::string path = dir_ / "b.log";
    ASSERT_EQ(open(path), 0);
    ctx_->flags = 0;
    log(LOG_VERB, "filtered");
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_ON, 0);
    log(LOG_INFO, "file off");
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_ON, 1);
    log(LOG_DBG, "kept");
    const auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(full_match(lines[0], line_re("DEBUG", "mod", "kept\n"))) << lines[0];
}

TEST_F(LogFileTest, LongMessageReachesTheFileWhole) {
    const std::string path = dir_ / "long.log";
    ASSERT_EQ(open(path), 0);
    ctx_->flags = 0;
    const std::string big(10000, 'x');
    log(LOG_INFO, "%s", big.c_str());
    const std::string text = read_file(path);
    EXPECT_NE(text.find(" mod " + big + "\n"), std::string::npos);
}

TEST_F(LogFileTest, CapKeepsTheNewestHalfFromALineStart) {
    const std::string path = dir_ / "cap.log";
    ASSERT_EQ(open(path), 0);
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_SIZE, 100);
    EXPECT_EQ(log_file_get_size(&ctx_->file), LOG_FILE_SIZE_MIN);
    ctx_->flags = 0;

    // Lines of about 100 bytes: the header and the text.
    const std::string body(30, 'y');
    size_t line_len = 0, prev = 0;
    int trims = 0;
    const std::string cut_re = line_re("WARN ", "log", "log_file_trim\\(\\): the log file reached its cap of 1024 "
                                                       "bytes: its oldest [0-9]+ bytes were cut .*\n");
    for (int i = 0; i < 60; i++) {
        log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%03d %s", i, body.c_str());
        const std::string text = read_file(path);
        if (line_len == 0) line_len = text.size();
        ASSERT_LE(text.size(), 1024 + line_len) << "line " << i;
        auto lines = split_lines(text);
        if (text.size() < prev) {
            // A cut ends in the line that says so, after the line just
            // logged, and keeps at most half the cap before it.
            trims++;
            ASSERT_TRUE(full_match(lines.back(), cut_re)) << lines.back();
            EXPECT_LE(text.size() - lines.back().size(), 512u) << "line " << i;
            lines.pop_back();
        }
        prev = text.size();
        ASSERT_TRUE(full_match(lines.front(), line_re("INFO ", "mod", "[0-9]{3} y+\n")) ||
                    full_match(lines.front(), cut_re))
            << lines.front();
        char want[8];
        snprintf(want, sizeof want, "%03d ", i);
        const std::string tail = " mod " + std::string(want) + body + "\n";
        ASSERT_GE(lines.back().size(), tail.size());
        EXPECT_EQ(lines.back().substr(lines.back().size() - tail.size()), tail) << lines.back();
    }
    EXPECT_GE(trims, 2);
}

// A trim writes its copy through the descriptor that made the temporary
// file: the name, in a directory others may write, is never opened (a link
// planted under it would be followed).
TEST_F(LogFileTest, TrimNeverOpensItsTemporaryFileByName) {
    static std::string tmp_prefix;
    static std::atomic<int> tmp_opens{0};
    static kxfile_drv_t counting = kxfile_drv_os_file;
    counting.open = [](void* user, const char* name, os_file_flag_t flags) -> void* {
        if (strncmp(name, tmp_prefix.c_str(), tmp_prefix.size()) == 0) tmp_opens++;
        return kxfile_drv_os_file.open(user, name, flags);
    };
    struct DefaultDriver {
        DefaultDriver() { kxfile_set_default_drv(&counting); }
        ~DefaultDriver() { kxfile_set_default_drv(nullptr); }
    } scope;
    const std::string path = dir_ / "trim.log";
    tmp_prefix = path + ".";
    tmp_opens = 0;
    ASSERT_EQ(open(path), 0);
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_SIZE, LOG_FILE_SIZE_MIN);
    ctx_->flags = 0;
    const std::string body(60, 'z');
    for (int i = 0; i < 40; i++) log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%03d %s", i, body.c_str());
    const std::string text = read_file(path);
    EXPECT_LE(text.size(), static_cast<size_t>(LOG_FILE_SIZE_MIN)) << "the file was trimmed";
    EXPECT_NE(text.find(" mod 039 " + body + "\n"), std::string::npos);
    EXPECT_EQ(tmp_opens.load(), 0);
    for (const auto& e : fs::directory_iterator(dir_.str())) EXPECT_EQ(e.path().string(), path) << "no copy left";
}

TEST_F(LogFileTest, ReaderNeverSeesAMissingOrEmptyFileDuringTrims) {
    const std::string path = dir_ / "busy.log";
    ASSERT_EQ(open(path), 0);
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_SIZE, 2048);
    ctx_->flags = 0;
    log(LOG_INFO, "first line");

    std::atomic<bool> stop{false};
    std::atomic<int> missing{0}, empty{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            FILE* f = fopen(path.c_str(), "rb");
            if (!f) {
                missing++;
                continue;
            }
            char buf[64];
            if (fread(buf, 1, sizeof buf, f) == 0) empty++;
            fclose(f);
            reads++;
        }
    });
    const std::string body(80, 'z');
    for (int i = 0; i < 400; i++) log(LOG_INFO, "%s", body.c_str());
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(empty.load(), 0);
    EXPECT_LE(read_file(path).size(), 2048u + 200u);
}

TEST_F(LogFileTest, DeletedFileIsCreatedAgain) {
    const std::string path = dir_ / "gone.log";
    ASSERT_EQ(open(path), 0);
    ctx_->flags = 0;
    log(LOG_INFO, "before");
    ASSERT_EQ(unlink(path.c_str()), 0);
    log(LOG_INFO, "after");
    const auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after"), std::string::npos);
}

// How a file goes away under a running logger: the next line lands in a
// new file under the name (its removed folder made again), and a file
// renamed away keeps what it had.
enum class gone { file, folder, renamed, renamed_and_made };

void make_it_go(const std::string& folder, const std::string& path, gone how) {
    switch (how) {
    case gone::file: ASSERT_EQ(unlink(path.c_str()), 0); break;
    case gone::folder: fs::remove_all(folder); break;
    case gone::renamed: ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0); break;
    case gone::renamed_and_made:
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        std::ofstream(path).close();
        chmod(path.c_str(), 0600);
        break;
    }
}

constexpr gone kGoneWays[] = {gone::file, gone::folder, gone::renamed, gone::renamed_and_made};

TEST_F(LogFileTest, FileThatWentAwayIsFollowedByItsName) {
    for (const gone how : kGoneWays) {
        SCOPED_TRACE(static_cast<int>(how));
        const std::string folder = dir_ / ("f" + std::to_string(static_cast<int>(how)));
        ASSERT_TRUE(fs::create_directory(folder));
        const std::string path = folder + "/kxsd.log";
        ASSERT_EQ(open(path), 0);
        ctx_->flags = 0;
        log(LOG_INFO, "before");
        make_it_go(folder, path, how);
        log(LOG_INFO, "after");
        const auto lines = split_lines(read_file(path));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("after"), std::string::npos);
        if (how == gone::renamed || how == gone::renamed_and_made) {
            const std::string old = read_file(path + ".1");
            EXPECT_NE(old.find("before"), std::string::npos);
            EXPECT_EQ(old.find("after"), std::string::npos);
        }
    }
}

TEST_F(LogFileTest, RenewOpensTheNameAgain) {
    const std::string path = dir_ / "kxsd.log";
    ASSERT_EQ(open(path), 0);
    ctx_->flags = 0;
    log(LOG_INFO, "before");
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    EXPECT_EQ(log2_reopen(ctx_), 0);
    EXPECT_TRUE(fs::exists(path));
    log(LOG_INFO, "after");
    EXPECT_EQ(read_file(path).find("before"), std::string::npos);
    EXPECT_NE(read_file(path).find("after"), std::string::npos);
}

// Memory that runs out while a line reopens the log (after a rotation's
// rename, at a cut) or while SIGHUP's reopen runs costs that line at most:
// every allocation of the call is refused in turn from the nth on (C++
// ones by std::bad_alloc), and then another thread's line is written in
// the file under the name (a lock kept would hold it, a closed stream kept
// would end the process).
enum class short_at { rotated_line, cut_line, sighup_reopen };

struct shortage_case {
    short_at at;
    const char* what;
};

constexpr shortage_case kShortages[] = {
    {short_at::rotated_line, "a line after a rotation"},
    {short_at::cut_line, "a line that reaches the cap"},
    {short_at::sighup_reopen, "the reopen of SIGHUP after a rotation"},
};

// Allocations a line or a reopen makes at most: the sweep goes past them.
constexpr int kSweep = 120;

TEST_F(LogFileTest, MemoryShortAtAReopenCostsALineNeverTheLockOrTheStream) {
    const Watchdog dog(120);
    for (const shortage_case& c : kShortages) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / ("short" + std::to_string(static_cast<int>(c.at)) + ".log");
        ASSERT_EQ(open(path), 0);
        ctx_->flags = 0;
        log2_ioctl(ctx_, LOG2_IOCTL_FILE_SIZE, c.at == short_at::cut_line ? 1024 : LOG_FILE_SIZE_OFF);
        const std::string filler(100, 'f');
        for (int n = 0; n <= kSweep; n++) {
            if (c.at == short_at::cut_line) {
                while (read_file(path).size() < 800) log(LOG_INFO, "%s", filler.c_str());
            } else {
                ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            }
            const std::string shortage = "short " + std::to_string(n) + " " + filler;
            {
                alloc_hooks::AllocLimit limit(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                if (c.at == short_at::sighup_reopen)
                    log2_reopen(ctx_);
                else
                    log(LOG_INFO, "%s", shortage.c_str());
            }
            const std::string after = "after " + std::to_string(n);
            std::thread([&] { log(LOG_INFO, "%s", after.c_str()); }).join();
            ASSERT_NE(read_file(path).find(after), std::string::npos) << "allocations let through: " << n;
        }
        // The sweep reached a call that found all it needed.
        if (c.at != short_at::sighup_reopen) {
            const std::string text = read_file(path) + read_file(path + ".1");
            EXPECT_NE(text.find("short " + std::to_string(kSweep) + " "), std::string::npos);
        }
    }
}

// The controls that open the log, set its folder or prune its old files
// run under the logger's lock (log2_ioctl): memory that runs out in them
// (each allocation refused in turn, C++ ones by std::bad_alloc) fails that
// control at most, and nothing leaves them by an exception; the log is
// opened again afterwards and takes another thread's line.
TEST_F(LogFileTest, MemoryShortInAControlThrowsNothing) {
    const Watchdog dog(120);
    const std::string name = "kx_${KX_LOGFILE_TEST_STAMP}.log";
    const std::string path = dir_ / "kx_005.log";
    setenv("KX_LOGFILE_TEST_STAMP", "005", 1);
    const struct {
        const char* what;
        int (*control)(log_file_t* file, const std::string& dir, const std::string& name);
    } controls[] = {
        {"the open", [](log_file_t* f, const std::string&, const std::string& n) { return log_file_open(f, n.c_str()); }},
        {"the folder", [](log_file_t* f, const std::string& d, const std::string&) { return log_file_set_dir(f, d.c_str()); }},
        {"the pruning", [](log_file_t* f, const std::string&, const std::string&) { return log_file_set_max_num(f, 2); }},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.what);
        for (int n = 0; n <= kSweep; n++) {
            for (const char* old : {"kx_001.log", "kx_002.log", "kx_003.log"}) std::ofstream(dir_ / old) << "x\n";
            log2_ioctl(ctx_, LOG2_IOCTL_FILE_DIR, dir_.str().c_str());
            ASSERT_EQ(open(name), 0);
            bool thrown = false;
            {
                alloc_hooks::AllocLimit limit(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                try {
                    c.control(&ctx_->file, dir_.str(), name);
                } catch (...) {
                    thrown = true;
                }
            }
            EXPECT_FALSE(thrown) << "an exception left the control; allocations let through: " << n;
            const std::string after = "after " + std::to_string(n);
            std::thread([&] {
                open(name);
                log(LOG_INFO, "%s", after.c_str());
            }).join();
            ASSERT_NE(read_file(path).find(after), std::string::npos) << "allocations let through: " << n;
        }
    }
    unsetenv("KX_LOGFILE_TEST_STAMP");
}

// The logger's controls of its file (log2_ioctl) run under the logger's
// lock: memory that runs out in one (every allocation refused from the nth
// on, C++ ones by std::bad_alloc) fails that control at most, a refused
// open's reason included, and nothing leaves it by an exception; another
// thread then opens the log and writes its line (a lock kept would hold
// it).
TEST_F(LogFileTest, MemoryShortInALoggerControlKeepsNoLock) {
    const Watchdog dog(120);
    const std::string good = dir_ / "kept.log";
    const std::string folder = dir_.str();
    const std::string refused = dir_ / "no_such/x.log";
    const struct {
        const char* what;
        std::function<int(log2_ctx_t*)> control;
    } controls[] = {
        {"a refused open", [&](log2_ctx_t* c) { return log2_ioctl(c, LOG2_IOCTL_FILE, refused.c_str()); }},
        {"an open", [&](log2_ctx_t* c) { return log2_ioctl(c, LOG2_IOCTL_FILE, good.c_str()); }},
        {"the folder", [&](log2_ctx_t* c) { return log2_ioctl(c, LOG2_IOCTL_FILE_DIR, folder.c_str()); }},
        {"the pruning", [](log2_ctx_t* c) { return log2_ioctl(c, LOG2_IOCTL_FILE_MAX_NUM, 2); }},
        {"the cap", [](log2_ctx_t* c) { return log2_ioctl(c, LOG2_IOCTL_FILE_SIZE, 4096); }},
        {"the key", [](log2_ctx_t* c) { return log2_ioctl(c, LOG2_IOCTL_FILE_KEY, "k"); }},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.what);
        bool reached_all = false;
        for (int n = 0; n <= kSweep && !reached_all; n++) {
            ASSERT_EQ(open(good), 0);
            bool thrown = false;
            {
                alloc_hooks::AllocLimit limit(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                try {
                    c.control(ctx_);
                } catch (...) {
                    thrown = true;
                }
                reached_all = !limit.refused();
            }
            EXPECT_FALSE(thrown) << "an exception left the control; allocations let through: " << n;
            const std::string after = "after " + std::to_string(n);
            std::thread([&] {
                open(good);
                log(LOG_INFO, "%s", after.c_str());
            }).join();
            ASSERT_NE(read_file(good).find(after), std::string::npos) << "allocations let through: " << n;
        }
        EXPECT_TRUE(reached_all) << "the control needs more allocations than the sweep let through";
    }
}

// The check of a log file's name makes, empties and changes nothing.
TEST(LogFileJudge, SaysWhetherAnOpenWouldWorkAndChangesNothing) {
    TempDir dir;
    const std::string kept = dir / "kept.log";
    std::ofstream(kept) << "lines of a stopped daemon\n";
    chmod(kept.c_str(), 0600);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int result;
        const char* reason;
    } cases[] = {
        {kept, 0, ""},
        {dir / "new.log", 0, ""},
        {"/dev/null", 0, ""},
        {dir / "no_such/x.log", -1, "No such file or directory"},
        {dir / "folder", -1, "not a regular file"},
    };
    const auto before = names_in(dir.str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char why[1024] = "x";
        EXPECT_EQ(log_file_judge(c.path.c_str(), why, sizeof why), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(why, "");
        } else {
            EXPECT_NE(strstr(why, ("[" + c.path + "]").c_str()), nullptr) << why;
            EXPECT_NE(strstr(why, c.reason), nullptr) << why;
        }
    }
    EXPECT_EQ(names_in(dir.str()), before);
    EXPECT_EQ(read_file(kept), "lines of a stopped daemon\n");
}

// The descriptors this process holds.
size_t open_fds() { return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {})); }

// Memory that runs out while a log file's name is checked (each allocation
// refused in turn, C++ ones by std::bad_alloc) fails the check, naming the
// file: nothing leaves it by an exception and no descriptor of its folder
// or file stays open.
TEST(LogFileJudge, MemoryShortFailsTheCheckAndHoldsNoDescriptor) {
    TempDir dir;
    const std::string kept = dir / "kept.log";
    std::ofstream(kept) << "lines of a stopped daemon\n";
    chmod(kept.c_str(), 0600);
    bool reached_all = false;
    for (long n = 1; n <= 200 && !reached_all; ++n) {
        const size_t before = open_fds();
        char why[1024] = "x";
        int rc = -2;
        bool thrown = false;
        {
            alloc_hooks::FailAlloc fail(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
            try {
                rc = log_file_judge(kept.c_str(), why, sizeof why);
            } catch (...) {
                thrown = true;
            }
            reached_all = !fail.refused();
        }
        EXPECT_FALSE(thrown) << "an exception left the check; the allocation refused: " << n;
        EXPECT_EQ(open_fds(), before) << "a descriptor was left open; the allocation refused: " << n;
        if (rc != 0 && !thrown) {
            EXPECT_NE(strstr(why, ("[" + kept + "]").c_str()), nullptr) << why;
        }
    }
    EXPECT_TRUE(reached_all) << "the check needs more allocations than the sweep refused";
}

TEST_F(LogFileTest, ModeAppendKeepsAndModeWriteTruncates) {
    const std::string path = dir_ / "mode.log";
    {
        std::ofstream(path) << "old content\n";
    }
    ASSERT_EQ(log_file_set_mode(&ctx_->file, "a"), 0);
    ASSERT_EQ(open(path), 0);
    ctx_->flags = 0;
    log(LOG_INFO, "appended");
    std::string text = read_file(path);
    EXPECT_EQ(text.rfind("old content\n", 0), 0u);
    EXPECT_NE(text.find("appended\n"), std::string::npos);

    ASSERT_EQ(log_file_set_mode(&ctx_->file, "w"), 0);
    ASSERT_EQ(open(path), 0);
    log(LOG_INFO, "fresh");
    text = read_file(path);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    EXPECT_EQ(split_lines(text).size(), 1u);

    EXPECT_EQ(log_file_set_mode(&ctx_->file, "x"), -1);
    EXPECT_EQ(log_file_set_mode(&ctx_->file, "a+"), -1);
}

// Another logger (a second start, a -e run beside the daemon) opens the
// daemon's log file in mode "w": the daemon's lines stay, the new ones
// follow them, and the daemon's next line lands after both, with no gap of
// zero bytes.
TEST_F(LogFileTest, ModeWriteKeepsTheFileAnotherLoggerHolds) {
    const std::string path = dir_ / "shared.log";
    ASSERT_EQ(open(path), 0);
    ctx_->flags = 0;
    log(LOG_INFO, "daemon before");
    log2_ctx_t* other = log2_ctx_new();
    ASSERT_NE(other, nullptr);
    other->console_on = 0;
    other->flags = 0;
    ASSERT_EQ(log2_ioctl(other, LOG2_IOCTL_FILE, path.c_str()), 0);
    log2_ioctl(other, LOG2_IOCTL_FILE_ON, 1);
    log2_printf(other, LOG_INFO, "mod", "f", 1, "fn", "second start");
    log(LOG_INFO, "daemon after");
    log2_exit(other);

    const std::string text = read_file(path);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_NE(lines[0].find("daemon before\n"), std::string::npos);
    EXPECT_NE(lines[1].find("second start\n"), std::string::npos);
    EXPECT_NE(lines[2].find("daemon after\n"), std::string::npos);

    // Once nobody holds it, mode "w" starts it empty again.
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_ON, 0);
    log_file_close(&ctx_->file);
    ASSERT_EQ(open(path), 0);
    log(LOG_INFO, "fresh");
    EXPECT_EQ(split_lines(read_file(path)).size(), 1u);
}

// Log files and the login log are the daemon's own: made 0600, and an
// existing file of its account loses its group and other bits; a device
// named as the log keeps its mode.
TEST_F(LogFileTest, FilesAreMadePrivate) {
    const mode_t saved = umask(022);
    struct {
        const char* name;
        bool exists;  // made 0644 before
        bool login_log;
    } cases[] = {
        {"new.log", false, false}, {"old.log", true, false}, {"records.pcap", false, false},
        {"old.pcap", true, false}, {"login.log", false, true}, {"old_login.log", true, true},
    };
    for (const auto& c : cases) {
        const std::string path = dir_ / c.name;
        if (c.exists) {
            std::ofstream(path) << "old\n";
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
        if (c.login_log) {
            log_text_file_t* h = log_text_file_open(path.c_str(), nullptr);
            ASSERT_NE(h, nullptr) << c.name;
            log_text_file_write(h, "x\n", 2);
            log_text_file_close(h);
        } else {
            ASSERT_EQ(open(path), 0) << c.name;
            log(LOG_INFO, "line");
            log_file_close(&ctx_->file);
        }
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    }
    // Trimmed at the cap: the new file keeps the mode.
    const std::string capped = dir_ / "capped.log";
    ASSERT_EQ(open(capped), 0);
    log_file_set_size(&ctx_->file, 1024);
    for (int i = 0; i < 50; i++) log(LOG_INFO, "a line of some length to pass the cap soon");
    struct stat st{};
    ASSERT_EQ(stat(capped.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2048);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    log_file_close(&ctx_->file);

    struct stat null_before{}, null_after{};
    ASSERT_EQ(stat("/dev/null", &null_before), 0);
    ASSERT_EQ(open("/dev/null"), 0);
    log(LOG_INFO, "into nothing");
    log_file_close(&ctx_->file);
    ASSERT_EQ(stat("/dev/null", &null_after), 0);
    EXPECT_EQ(null_after.st_mode, null_before.st_mode);
    umask(saved);
}

TEST_F(LogFileTest, NameVariablesAndPruning) {
    // Older files of the same name pattern, and one that does not match.
    for (const char* n : {"kx_001.log", "kx_002.log", "kx_003.log", "kx_004.log", "other.log"})
        std::ofstream(dir_ / n) << "x\n";
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_DIR, dir_.str().c_str());
    setenv("KX_LOGFILE_TEST_STAMP", "005", 1);
    ASSERT_EQ(open("kx_${KX_LOGFILE_TEST_STAMP}.log"), 0);
    unsetenv("KX_LOGFILE_TEST_STAMP");
    EXPECT_EQ(std::string(log2_get_file_name(ctx_)), dir_ / "kx_005.log");
    EXPECT_STREQ(ctx_->file.pattern, "kx_?*.log");

    struct {
        int n;
        std::vector<std::string> left;
    } cases[] = {
        {1, {"kx_001.log", "kx_002.log", "kx_003.log", "kx_004.log", "kx_005.log", "other.log"}},
        {0, {"kx_001.log", "kx_002.log", "kx_003.log", "kx_004.log", "kx_005.log", "other.log"}},
        {3, {"kx_003.log", "kx_004.log", "kx_005.log", "other.log"}},
    };
    for (const auto& c : cases) {
        log2_ioctl(ctx_, LOG2_IOCTL_FILE_MAX_NUM, c.n);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.str())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.left) << "max_num_file " << c.n;
    }
}

// In a log folder open to all (sticky, as /tmp), the files of other
// accounts that match the name pattern are theirs: pruning removes only
// the daemon's own.
TEST_F(LogFileTest, PruningRemovesOnlyTheDaemonsOwnFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's file needs root";
    const std::string shared = dir_ / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    for (const char* n : {"kx_001.log", "kx_002.log", "kx_003.log"}) std::ofstream(shared + "/" + n) << "x\n";
    ASSERT_EQ(chown((shared + "/kx_001.log").c_str(), kOther, kOther), 0);
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_DIR, shared.c_str());
    setenv("KX_LOGFILE_TEST_STAMP", "004", 1);
    ASSERT_EQ(open("kx_${KX_LOGFILE_TEST_STAMP}.log"), 0);
    unsetenv("KX_LOGFILE_TEST_STAMP");
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_MAX_NUM, 2);
    EXPECT_EQ(names_in(shared), (std::vector<std::string>{"kx_001.log", "kx_003.log", "kx_004.log"}));
}

TEST_F(LogFileTest, DirectoryResolution) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.str().c_str()), 0);
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_DIR, "./sub/logs");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(std::string(ctx_->file.dir), dir_ / "sub/logs");
    EXPECT_TRUE(fs::is_directory(dir_ / "sub/logs"));

    // Not beginning with ".": under the executable's directory.
    const std::string exe_dir = fs::canonical("/proc/self/exe").parent_path().string();
    const std::string name = "kx_logdir_test_" + std::to_string(getpid());
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_DIR, name.c_str());
    EXPECT_EQ(fs::path(ctx_->file.dir).lexically_normal(), fs::path(exe_dir + "/" + name).lexically_normal());
    EXPECT_TRUE(fs::is_directory(exe_dir + "/" + name));
    fs::remove_all(exe_dir + "/" + name);

    // An absolute name ignores the directory.
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_DIR, (dir_ / "sub").c_str());
    ASSERT_EQ(open(dir_ / "abs.log"), 0);
    EXPECT_EQ(std::string(log2_get_file_name(ctx_)), dir_ / "abs.log");
    ASSERT_EQ(open("rel.log"), 0);
    EXPECT_EQ(std::string(log2_get_file_name(ctx_)), dir_ / "sub/rel.log");
}

TEST_F(LogFileTest, KeyHasNoCipherAndFileStaysPlain) {
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_FILE_KEY, "k1"), -1);  // no stream yet
    const std::string path = dir_ / "key.log";
    ASSERT_EQ(open(path), 0);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_FILE_KEY, "k2"), -1);  // no cipher installed
    ctx_->flags = 0;
    log(LOG_INFO, "readable");
    EXPECT_NE(read_file(path).find("readable\n"), std::string::npos);
}

TEST_F(LogFileTest, UnopenableFileFails) {
    const std::string path = dir_ / "no/such/dir/x.log";
    EXPECT_EQ(open(path), -1);
    // The reason names the file and gives the system's word for it.
    const std::string why = log_file_get_error(&ctx_->file);
    EXPECT_NE(why.find("[" + path + "]"), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    EXPECT_STREQ(log2_get_file_name(ctx_), "");
    EXPECT_EQ(log2_get_file_fd(ctx_), -1);
    log(LOG_INFO, "nowhere");  // dropped, no crash
}

TEST_F(LogFileTest, PcapFileGetsRecordsOnly) {
    const std::string path = dir_ / "log.pcap";
    ASSERT_EQ(open(path), 0);
    EXPECT_EQ(ctx_->file.kind, LOG_FILE_KIND_PCAP);
    log(LOG_INFO, "one");
    log2_printf(ctx_, LOG_INFO, "bsv", "f", 1, "fn", "no record for this tag");
    log(LOG_VERB, "filtered");
    log(LOG_WARN, "two");
    log2_exit(ctx_);
    ctx_ = log2_ctx_new();

    const std::string data = read_file(path);
    ASSERT_GE(data.size(), 24u);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}));
    uint32_t linktype;
    memcpy(&linktype, p + 20, 4);
    EXPECT_EQ(linktype, 147u);
    // Two packets, each a record from its pid field on.
    size_t off = 24;
    int packets = 0;
    while (off + 16 <= data.size()) {
        uint32_t caplen;
        memcpy(&caplen, p + off + 8, 4);
        uint32_t pid;
        memcpy(&pid, p + off + 16, 4);
        EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
        off += 16 + caplen;
        packets++;
    }
    EXPECT_EQ(off, data.size());
    EXPECT_EQ(packets, 2);
    EXPECT_EQ(data.find("one\n"), std::string::npos);
}

// ---- files that are not the daemon's own -----------------------------------------

// Lines of a private logger's error hook.
std::vector<std::string>& hooked_lines() {
    static std::vector<std::string> lines;
    return lines;
}
void hook_line(int, const char*, const char* line, int len) { hooked_lines().emplace_back(line, len); }

struct planted {
    const char* name;
    void (*plant)(const std::string& victim, const std::string& at);
    const char* said;  // part of the refusal
};

// What others can plant at a log's name in a folder every account can
// write (mode 1777, as /tmp): a link to a file of the daemon's, a file of
// another account, a second name of the daemon's file, and a file of the
// daemon's own that its group can write.
const planted kPlanted[] = {
    {"link to a victim", [](const std::string& victim, const std::string& at) { symlink(victim.c_str(), at.c_str()); },
     "it is a symbolic link"},
    {"file of another account",
     [](const std::string&, const std::string& at) {
         write_file(at, "theirs\n");
         chmod(at.c_str(), 0644);
         ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
     },
     "it is owned by uid 65534"},
    {"hard link to a victim", [](const std::string& victim, const std::string& at) { link(victim.c_str(), at.c_str()); },
     "it has another name (a hard link)"},
    {"file its group can write",
     [](const std::string&, const std::string& at) {
         write_file(at, "theirs\n");
         chmod(at.c_str(), 0620);
     },
     "it is writable by its group"},
};

// A root-only victim beside a folder open to all, and what lies at the
// name after the planting; the checks that nothing of it changed.
struct PlantScene {
    TempDir dir;
    std::string victim = dir / "victim", shared = dir / "shared", at;
    struct stat victim_st{}, at_st{};
    std::string at_text;
    PlantScene(const planted& p, const char* name) {
        at = shared + "/" + name;
        write_file(victim, "precious\n");
        chmod(victim.c_str(), 0600);
        EXPECT_EQ(mkdir(shared.c_str(), 0777), 0);
        EXPECT_EQ(chmod(shared.c_str(), 01777), 0);
        p.plant(victim, at);
        stat(victim.c_str(), &victim_st);
        lstat(at.c_str(), &at_st);
        at_text = read_file(at);
    }
    void expect_untouched() const {
        EXPECT_EQ(read_file(victim), "precious\n");
        struct stat v{}, a{};
        ASSERT_EQ(stat(victim.c_str(), &v), 0);
        EXPECT_EQ(v.st_mode, victim_st.st_mode);
        EXPECT_EQ(v.st_uid, victim_st.st_uid);
        ASSERT_EQ(lstat(at.c_str(), &a), 0);
        EXPECT_EQ(a.st_mode, at_st.st_mode);
        EXPECT_EQ(a.st_uid, at_st.st_uid);
        EXPECT_EQ(read_file(at), at_text);
    }
};

// The log file (text and pcap, in the default mode "w" that empties it)
// and the login log are refused when another account could have planted
// what lies at their name; the refusal names the path and the reason, and
// whatever lies behind the name keeps its content and mode.
TEST_F(LogFileTest, EntriesOthersCouldPlantAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another account's file needs root";
    ctx_->hook_err = hook_line;
    ctx_->hook_info = hook_line;
    for (const planted& p : kPlanted) {
        for (const char* name : {"kxsd.log", "kxsd.pcap", "login.log"}) {
            SCOPED_TRACE(std::string(p.name) + " at " + name);
            PlantScene scene(p, name);
            const std::string refusal = "[" + scene.at + "] is refused: " + p.said;
            hooked_lines().clear();
            if (strcmp(name, "login.log") == 0) {
                LogCapture cap;
                const log_text_file_opt_t opt{0, LOG_TEXT_FILE_TIME};
                EXPECT_EQ(log_text_file_open(scene.at.c_str(), &opt), nullptr);
                EXPECT_TRUE(cap.contains(refusal)) << cap.text();
            } else {
                EXPECT_EQ(open(scene.at), -1);
                EXPECT_EQ(std::string(log_file_get_error(&ctx_->file)).find(refusal), 0u)
                    << log_file_get_error(&ctx_->file);
                EXPECT_STREQ(log2_get_file_name(ctx_), "");
                log(LOG_INFO, "a line for nowhere");
                ASSERT_FALSE(hooked_lines().empty());
                EXPECT_NE(hooked_lines()[0].find("log file " + refusal), std::string::npos) << hooked_lines()[0];
            }
            scene.expect_untouched();
        }
    }
}

// A log file that cannot be written (its folder went away) is opened again
// at the next line, unless another account planted something at its name
// meanwhile: the line is then dropped and the planted entry left alone.
TEST_F(LogFileTest, ReopenRefusesWhatWasPlantedAtTheName) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another account's file needs root";
    for (const planted& p : kPlanted) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        const std::string victim = dir / "victim", sub = dir / "sub", at = sub + "/kxsd.log";
        write_file(victim, "precious\n");
        chmod(victim.c_str(), 0600);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(open(at), 0);
        ctx_->flags = 0;
        log(LOG_INFO, "first");
        ASSERT_EQ(unlink(at.c_str()), 0);
        ASSERT_EQ(rmdir(sub.c_str()), 0);
        log(LOG_INFO, "again");  // the folder and the file are made anew
        ASSERT_NE(log2_get_file_fd(ctx_), -1);
        EXPECT_NE(read_file(at).find("again"), std::string::npos);
        // Gone once more, and another account plants at the name in a
        // folder open to all before the next line.
        ASSERT_EQ(unlink(at.c_str()), 0);
        ASSERT_EQ(rmdir(sub.c_str()), 0);
        ASSERT_EQ(mkdir(sub.c_str(), 01777), 0);
        ASSERT_EQ(chmod(sub.c_str(), 01777), 0);
        p.plant(victim, at);
        const std::string planted_text = read_file(at);
        log(LOG_INFO, "second");
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_EQ(read_file(at), planted_text);
        EXPECT_EQ(log2_get_file_fd(ctx_), -1);
        EXPECT_NE(std::string(log_file_get_error(&ctx_->file)).find(p.said), std::string::npos)
            << log_file_get_error(&ctx_->file);
        log_file_close(&ctx_->file);
    }
}

// ---- the cut at the cap ------------------------------------------------------------

// The two files that a cap cuts, each with and without keep_old.
struct cut_case {
    const char* name;
    bool login_log;
    bool keep_old;
};
const cut_case kCutCases[] = {
    {"log file", false, false},
    {"log file, keep_old", false, true},
    {"login log", true, false},
    {"login log, keep_old", true, true},
};

// A line that says what a cut did: the bytes that went, and where they
// were kept ("" when not), or why not.
struct cut_said {
    std::string level;
    size_t bytes = 0;
    std::string kept;
    std::string not_kept;
};

class LogCutTest : public LogFileTest {
protected:
    void TearDown() override {
        log_text_file_close(login_);
        LogFileTest::TearDown();
    }
    // Opens path as the case's file with the cap (0: none).
    void open_case(const cut_case& c, const std::string& path, int32_t cap) {
        case_ = c;
        path_ = path;
        if (c.login_log) {
            const log_text_file_opt_t opt{cap, LOG_TEXT_FILE_TIME | (c.keep_old ? LOG_TEXT_FILE_KEEP_OLD : 0u)};
            login_ = log_text_file_open(path.c_str(), &opt);
            ASSERT_NE(login_, nullptr);
            return;
        }
        ASSERT_EQ(open(path), 0);
        log2_ioctl(ctx_, LOG2_IOCTL_FILE_SIZE, cap);
        log_file_set_keep_old(&ctx_->file, c.keep_old);
        ctx_->flags = 0;
    }
    void write(int i) {
        const std::string body(40, 'x');
        if (case_.login_log)
            ASSERT_EQ(log_text_file_printf(login_, "\twarn\tadmin\tlogin\tline %03d %s\n", i, body.c_str()), 0);
        else
            log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "line %03d %s", i, body.c_str());
    }
    // The cut line's account, or nullopt when line is none.
    std::optional<cut_said> said(const std::string& line) const {
        const std::string head = case_.login_log ? "^[0-9-]{10} [0-9:]{8} \t(info|warn)\t-\tlog\tthe login log"
                                                 : "^[0-9-]{10} [0-9:.]{15} (INFO |WARN ) [0-9]+ --- \\[[^]]+\\] log "
                                                   "log_file_trim\\(\\): the log file";
        if (!full_match(line, head + " reached its cap of [0-9]+ bytes: its oldest [0-9]+ bytes were cut"
                                     "( and kept in \\[.*\\]|, not kept: .*| \\((login_)?file_keep_old=1 keeps "
                                     "them beside it\\))\n$"))
            return std::nullopt;
        cut_said c;
        c.level = case_.login_log ? line.substr(21, 4) : line.substr(27, 5);
        c.bytes = std::stoul(line.substr(line.find("its oldest ") + 11));
        const std::string kept = " and kept in [", not_kept = ", not kept: ";
        if (const size_t at = line.find(kept); at != std::string::npos)
            c.kept = line.substr(at + kept.size(), line.size() - at - kept.size() - 2);
        if (const size_t at = line.find(not_kept); at != std::string::npos)
            c.not_kept = line.substr(at + not_kept.size(), line.size() - at - not_kept.size() - 1);
        return c;
    }

    cut_case case_{};
    std::string path_;
    log_text_file_t* login_ = nullptr;
};

// At the cap a file keeps its newest half from a line start, then a line
// that says how many bytes went: exactly those before the kept part. With
// keep_old they are in "<name>.old" beside it, byte for byte, so that the
// old part and the file hold every line written since the cut before.
TEST_F(LogCutTest, ACutSaysWhatWentAndKeepsItWhenAsked) {
    for (const cut_case& c : kCutCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "k.log";
        open_case(c, path, 2048);
        int cuts = 0;
        for (int i = 0; i < 120; i++) {
            const std::string before = read_file(path);
            write(i);
            const std::string after = read_file(path);
            if (after.size() >= before.size()) continue;
            cuts++;
            auto lines = split_lines(after);
            ASSERT_GE(lines.size(), 2u);
            const std::optional<cut_said> cut = said(lines.back());
            ASSERT_TRUE(cut) << lines.back();
            // Lines that went without a copy are a warning.
            const bool info = cut->level == "info" || cut->level == "INFO ";
            EXPECT_EQ(info, c.keep_old) << cut->level;
            lines.pop_back();
            const std::string newest = lines.back();
            EXPECT_NE(newest.find(" " + std::to_string(1000 + i).substr(1) + " "), std::string::npos) << newest;
            const std::string whole = before + newest;  // the file when it reached the cap
            const std::string kept = after.substr(0, after.size() - split_lines(after).back().size());
            ASSERT_LT(cut->bytes, whole.size());
            EXPECT_EQ(whole.substr(cut->bytes), kept);
            EXPECT_LE(kept.size(), 1024u);
            EXPECT_EQ(whole[cut->bytes - 1], '\n') << "the kept part starts a line";
            EXPECT_TRUE(cut->not_kept.empty()) << cut->not_kept;
            if (c.keep_old) {
                EXPECT_EQ(cut->kept, path + ".old");
                EXPECT_EQ(read_file(path + ".old"), whole.substr(0, cut->bytes));
                struct stat st{};
                ASSERT_EQ(lstat((path + ".old").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            } else {
                EXPECT_TRUE(cut->kept.empty());
                EXPECT_FALSE(fs::exists(path + ".old"));
            }
        }
        EXPECT_GE(cuts, 2);
        // Nothing but the file and its old part is left in the folder.
        const std::vector<std::string> left = c.keep_old ? std::vector<std::string>{"k.log", "k.log.old"}
                                                         : std::vector<std::string>{"k.log"};
        EXPECT_EQ(names_in(dir.str()), left);
        log_text_file_close(login_);
        login_ = nullptr;
        log_file_close(&ctx_->file);
    }
}

// A cap of 0 (file_size=off) cuts nothing: the file grows as logrotate
// expects.
TEST_F(LogCutTest, CapOffCutsNothing) {
    for (const cut_case& c : kCutCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "k.log";
        open_case(c, path, LOG_FILE_SIZE_OFF);
        if (!c.login_log) {
            EXPECT_EQ(log_file_get_size(&ctx_->file), 0);
        }
        for (int i = 0; i < 200; i++) write(i);
        const std::string text = read_file(path);
        EXPECT_GT(text.size(), 10000u);
        EXPECT_NE(text.find("line 000 "), std::string::npos);
        EXPECT_EQ(text.find("reached its cap"), std::string::npos);
        log_text_file_close(login_);
        login_ = nullptr;
        log_file_close(&ctx_->file);
    }
}

// An old part that is not the daemon's own (planted by another account in
// a folder open to all) is left as it is: the cut goes on, and its line
// says why the part was not kept.
TEST_F(LogCutTest, AnOldPartOthersPlantedIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another account's file needs root";
    for (const planted& p : kPlanted) {
        for (const cut_case& c : {kCutCases[1], kCutCases[3]}) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.name);
            PlantScene scene(p, "k.log.old");
            const std::string path = scene.shared + "/k.log";
            open_case(c, path, 2048);
            std::optional<cut_said> cut;
            for (int i = 0; i < 120 && !cut; i++) {
                write(i);
                cut = said(split_lines(read_file(path)).back());
            }
            ASSERT_TRUE(cut);
            EXPECT_TRUE(cut->kept.empty());
            EXPECT_EQ(cut->not_kept.find("[" + scene.at + "] is refused: " + p.said), 0u) << cut->not_kept;
            EXPECT_LE(read_file(path).size(), 1024u + 300u);
            scene.expect_untouched();
            log_text_file_close(login_);
            login_ = nullptr;
            log_file_close(&ctx_->file);
        }
    }
}

// A name whose variable is not set names it and opens nothing: without
// it the name would be another file (here "/k.log" at the root).
TEST_F(LogFileTest, UnsetVariableInTheNameIsNamed) {
    unsetenv("KX_LOGTEST_UNSET");
    setenv("KX_LOGTEST_SET", dir_.str().c_str(), 1);
    struct {
        const char* name;
        int unset;
        const char* var;
    } cases[] = {
        {"${KX_LOGTEST_SET}/a.log", 0, ""},
        {"${KX_LOGTEST_UNSET}/k.log", 1, "KX_LOGTEST_UNSET"},
        {"$KX_LOGTEST_UNSET/k.log", 1, "KX_LOGTEST_UNSET"},
        {"${KX_LOGTEST_SET}/${KX_LOGTEST_UNSET}.log", 1, "KX_LOGTEST_UNSET"},
        {"plain.log", 0, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        char var[64] = "x";
        EXPECT_EQ(log_file_unset_var(k.name, var, sizeof var), k.unset);
        EXPECT_STREQ(var, k.var);
    }
    EXPECT_EQ(open("${KX_LOGTEST_UNSET}/k.log"), -1);
    EXPECT_STREQ(log_file_get_error(&ctx_->file),
                 "[${KX_LOGTEST_UNSET}/k.log]: names the environment variable KX_LOGTEST_UNSET, which is not set");
    EXPECT_STREQ(log2_get_file_name(ctx_), "");
    EXPECT_FALSE(fs::exists("/k.log"));
    EXPECT_EQ(open("${KX_LOGTEST_SET}/a.log"), 0);
    EXPECT_STREQ(log_file_get_error(&ctx_->file), "");
    unsetenv("KX_LOGTEST_SET");
}

// ---- the folders on the way -------------------------------------------------------

// The three files of the logger, each written until it was trimmed at the
// cap: the log file (text and pcap, through the fixture's logger) and the
// login log.
struct kind_case {
    const char* name;
    bool login_log;
};
const kind_case kKinds[] = {{"kxsd.log", false}, {"kxsd.pcap", false}, {"login.log", true}};

class LogFolderTest : public LogFileTest {
protected:
    // Opens at (cap 1024); true when it was taken. A refusal's reason, for
    // the login log the lines logged, goes to why.
    bool open_kind(const kind_case& k, const std::string& at, std::string* why) {
        if (k.login_log) {
            LogCapture cap;
            const log_text_file_opt_t opt{LOG_FILE_SIZE_MIN, 0};
            login_ = log_text_file_open(at.c_str(), &opt);
            *why = cap.text();
            return login_ != nullptr;
        }
        const int rc = open(at);
        log_file_set_size(&ctx_->file, LOG_FILE_SIZE_MIN);
        *why = log_file_get_error(&ctx_->file);
        return rc == 0;
    }
    // Lines enough to pass the cap a few times (nothing when refused).
    void write_lines(const kind_case& k) {
        ctx_->flags = 0;
        const std::string body(60, 'q');
        for (int i = 0; i < 60; i++) {
            if (k.login_log) {
                if (login_) log_text_file_printf(login_, "%03d %s\n", i, body.c_str());
            } else {
                log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%03d %s", i, body.c_str());
            }
        }
    }
    void close_kind() {
        log_text_file_close(login_);
        login_ = nullptr;
        log_file_close(&ctx_->file);
    }
    void TearDown() override {
        close_kind();
        LogFileTest::TearDown();
    }

    log_text_file_t* login_ = nullptr;
};

// An account owns a folder on the way to the log (its logs folder is
// root's) and swaps the logs folder for a link to a root-only folder
// between two trims: no file is made or replaced there. The path is refused
// at its open, naming the folder and its owner.
TEST_F(LogFolderTest, FolderSwappedForALinkToARootFolderGetsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's folder needs root";
    for (const kind_case& k : kKinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string root_only = dir / "root_only", theirs = dir / "theirs", logs = theirs + "/logs";
        ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
        write_file(root_only + "/" + k.name, "precious\n");
        ASSERT_EQ(chmod((root_only + "/" + k.name).c_str(), 0600), 0);
        ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
        ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);

        std::string why;
        EXPECT_FALSE(open_kind(k, logs + "/" + k.name, &why));
        EXPECT_NE(why.find("[" + logs + "/" + k.name + "] is refused: its folder [" + theirs +
                           "] is owned by uid 65534"),
                  std::string::npos)
            << why;
        write_lines(k);
        // The account swaps its folder's entry for a link.
        ASSERT_EQ(rename(logs.c_str(), (theirs + "/old").c_str()), 0);
        ASSERT_EQ(symlink(root_only.c_str(), logs.c_str()), 0);
        write_lines(k);
        close_kind();
        EXPECT_EQ(names_in(root_only), std::vector<std::string>{k.name});
        EXPECT_EQ(read_file(root_only + "/" + k.name), "precious\n");
    }
}

// The folder is judged once, at the open: a swap of its name afterwards
// (here by root itself, for a link to another folder) changes nothing, and
// every later reopen and trim lands in the folder that was judged.
TEST_F(LogFolderTest, TrimsStayInTheFolderJudgedAtTheOpen) {
    for (const kind_case& k : kKinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string logs = dir / "logs", elsewhere = dir / "elsewhere", at = logs + "/" + k.name;
        ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        std::string why;
        ASSERT_TRUE(open_kind(k, at, &why)) << why;
        write_lines(k);
        ASSERT_EQ(rename(logs.c_str(), (dir / "judged").c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), logs.c_str()), 0);
        write_lines(k);
        if (!k.login_log) log(LOG_INFO, "last");  // the text log reopens a file that went away
        close_kind();
        EXPECT_TRUE(names_in(elsewhere).empty());
        EXPECT_EQ(names_in(dir / "judged"), std::vector<std::string>{k.name});
        const std::string kept = read_file(dir / "judged" + "/" + k.name);
        EXPECT_LE(kept.size(), 2u * LOG_FILE_SIZE_MIN);
        if (strcmp(k.name, "kxsd.pcap") != 0) {
            EXPECT_NE(kept.find("059 q"), std::string::npos);
        }
    }
}

// A folder on the way that another account owns or that its group or
// others can write is refused, naming the folder and its owner; a sticky
// folder open to all (as /tmp) serves, with the folders below it judged.
TEST_F(LogFolderTest, FoldersOthersOwnOrCanWriteAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's folder needs root";
    struct folder_case {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* said;  // nullptr: taken
    };
    const folder_case cases[] = {
        {"another account's", kOther, 0755, "is owned by uid 65534 (nobody), not by root"},
        {"open to every account", 0, 0777, "is writable by every account (mode 0777), owned by uid 0 (root)"},
        {"open to its group", 0, 0770, "is writable by its group (mode 0770), owned by uid 0 (root)"},
        {"sticky, open to all", 0, 01777, nullptr},
    };
    for (const folder_case& c : cases) {
        for (const bool last : {true, false}) {
            for (const kind_case& k : kKinds) {
                SCOPED_TRACE(std::string(c.name) + (last ? " last " : " on the way ") + k.name);
                TempDir dir;
                const std::string folder = dir / "f";
                ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
                ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
                ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
                std::string holder = folder;
                if (!last) {
                    holder += "/own";
                    ASSERT_EQ(mkdir(holder.c_str(), 0700), 0);
                }
                const std::string at = holder + "/" + k.name;
                std::string why;
                const bool taken = open_kind(k, at, &why);
                if (!c.said) {
                    EXPECT_TRUE(taken) << why;
                    write_lines(k);
                    close_kind();
                    EXPECT_GT(read_file(at).size(), 24u);
                    continue;
                }
                EXPECT_FALSE(taken);
                EXPECT_NE(why.find("[" + at + "] is refused: its folder [" + folder + "] " + c.said),
                          std::string::npos)
                    << why;
                close_kind();
                EXPECT_FALSE(fs::exists(at));
            }
        }
    }
}

// /tmp itself as the log's folder: sticky and open to all, it serves; the
// file in it is judged as the daemon's own.
TEST_F(LogFolderTest, TmpAsTheFolderServes) {
    for (const kind_case& k : kKinds) {
        SCOPED_TRACE(k.name);
        const std::string at = "/tmp/kx_logfolder_" + std::to_string(getpid()) + "_" + k.name;
        std::string why;
        EXPECT_TRUE(open_kind(k, at, &why)) << why;
        write_lines(k);
        close_kind();
        EXPECT_GT(read_file(at).size(), 24u);
        unlink(at.c_str());
    }
}

// ---- simple text logger ------------------------------------------------------

TEST(LogTextFile, TimePrefixAndCap) {
    TempDir dir;
    const std::string path = dir / "login.log";
    log_text_file_opt_t opt{1024, LOG_TEXT_FILE_TIME};
    log_text_file_t* h = log_text_file_open(path.c_str(), &opt);
    ASSERT_NE(h, nullptr);
    const std::string stamp = "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    const std::string login_re = stamp + "login [0-9]{2} from 10\\.0\\.0\\.[0-9]+ failed\n$";
    const std::string cut_re = stamp + "\twarn\t-\tlog\tthe login log reached its cap of 1024 bytes: .*\n$";
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(log_text_file_printf(h, "login %02d from 10.0.0.%d failed\n", i, i), 0);
        const std::string text = read_file(path);
        ASSERT_LE(text.size(), 1024u + 60u);
        const auto lines = split_lines(text);
        for (const auto& l : {lines.front(), lines.back()})
            ASSERT_TRUE(full_match(l, login_re) || full_match(l, cut_re)) << l;
    }
    EXPECT_LT(read_file(path).size(), 1024u);
    EXPECT_EQ(log_text_file_get_result(h), 0);
    EXPECT_EQ(log_text_file_close(h), 0);
}

TEST(LogTextFile, FileThatWentAwayIsFollowedByItsName) {
    for (const gone how : kGoneWays) {
        SCOPED_TRACE(static_cast<int>(how));
        TempDir dir;
        const std::string folder = dir / "logins";
        ASSERT_TRUE(fs::create_directory(folder));
        chmod(folder.c_str(), 0700);
        const std::string path = folder + "/login.log";
        log_text_file_t* h = log_text_file_open(path.c_str(), nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(log_text_file_write(h, "before\n", 7), 0);
        make_it_go(folder, path, how);
        ASSERT_EQ(log_text_file_write(h, "after\n", 6), 0);
        EXPECT_EQ(read_file(path), "after\n");
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (how == gone::renamed || how == gone::renamed_and_made) {
            EXPECT_EQ(read_file(path + ".1"), "before\n");
        }
        // A reopen asked for (SIGHUP) takes the name again as well.
        ASSERT_EQ(rename(path.c_str(), (path + ".2").c_str()), 0);
        EXPECT_EQ(log_text_file_reopen(h), 0);
        ASSERT_EQ(log_text_file_write(h, "later\n", 6), 0);
        EXPECT_EQ(read_file(path), "later\n");
        EXPECT_EQ(log_text_file_close(h), 0);
    }
}

TEST(LogTextFile, PlainAppendAndNullHandle) {
    TempDir dir;
    const std::string path = dir / "plain.log";
    std::ofstream(path) << "before\n";
    log_text_file_t* h = log_text_file_open(path.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(log_text_file_write(h, "abc\n", 4), 0);
    EXPECT_EQ(log_text_file_close(h), 0);
    EXPECT_EQ(read_file(path), "before\nabc\n");

    EXPECT_EQ(log_text_file_write(nullptr, "x", 1), -1);
    EXPECT_EQ(log_text_file_close(nullptr), -1);
    EXPECT_EQ(log_text_file_open((dir / "no/dir/x.log").c_str(), nullptr), nullptr);
}

// The login log's writer, when memory runs out while it reopens its name
// (after a rotation's rename, at a cut, or for SIGHUP), loses that line at
// most and keeps neither its lock nor a closed stream: another thread's
// line is written in the file under the name.
TEST(LogTextFile, MemoryShortAtAReopenCostsALineNeverTheLock) {
    const Watchdog dog(120);
    for (const shortage_case& c : kShortages) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "login.log";
        const log_text_file_opt_t opt{c.at == short_at::cut_line ? 1024 : 0, LOG_TEXT_FILE_TIME | LOG_TEXT_FILE_KEEP_OLD};
        log_text_file_t* h = log_text_file_open(path.c_str(), &opt);
        ASSERT_NE(h, nullptr);
        const std::string filler(100, 'f');
        for (int n = 0; n <= kSweep; n++) {
            if (c.at == short_at::cut_line) {
                while (read_file(path).size() < 800) ASSERT_EQ(log_text_file_printf(h, "%s\n", filler.c_str()), 0);
            } else {
                ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            }
            const std::string shortage = "short " + std::to_string(n) + " " + filler + "\n";
            bool thrown = false;
            {
                alloc_hooks::AllocLimit limit(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                try {
                    if (c.at == short_at::sighup_reopen)
                        log_text_file_reopen(h);
                    else
                        log_text_file_write(h, shortage.data(), shortage.size());
                } catch (...) {
                    thrown = true;
                }
            }
            EXPECT_FALSE(thrown) << "an exception left the writer; allocations let through: " << n;
            const std::string after = "after " + std::to_string(n) + "\n";
            int rc = -1;
            std::thread([&] { rc = log_text_file_write(h, after.data(), after.size()); }).join();
            EXPECT_EQ(rc, 0);
            ASSERT_NE(read_file(path).find(after), std::string::npos) << "allocations let through: " << n;
        }
        if (c.at != short_at::sighup_reopen) {
            const std::string text = read_file(path) + read_file(path + ".1") + read_file(path + ".old");
            EXPECT_NE(text.find("short " + std::to_string(kSweep) + " "), std::string::npos);
        }
        EXPECT_EQ(log_text_file_close(h), 0);
    }
}

// ---- crit exit -----------------------------------------------------------------

using LogFileDeath = LogDeathTest;

TEST_F(LogFileDeath, CritLineIsInTheFileAfterTheExit) {
    const std::string path = base_ + "/crit.log";
    EXPECT_EXIT(
        {
            log2_get_ctx(nullptr)->console_on = 0;
            log2_set_file(nullptr, path.c_str());
            log_info("last words before");
            log2_printf(nullptr, LOG_CRIT, "test", "f", 1, "fn", "the crit line");
        },
        ::testing::ExitedWithCode(1), "");
    const std::string text = read_file(path);
    EXPECT_NE(text.find("last words before\n"), std::string::npos);
    EXPECT_NE(text.find("CRIT  "), std::string::npos);
    EXPECT_NE(text.find("fn(): the crit line\n"), std::string::npos);
}

TEST_F(LogFileDeath, CritExitAfterCloseStillExits) {
    const std::string path = base_ + "/closed.log";
    EXPECT_EXIT(
        {
            log2_set_file(nullptr, path.c_str());
            log2_exit(nullptr);
            log2_crit_exit();
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
