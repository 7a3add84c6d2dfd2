#include "librdir/librdir.h"
#include "librdir/mfile.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/alloc_hooks.h"

namespace {

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// The descriptors once the closed job's thread has let go of what it
// listed (it ends on its own after the close), waited for up to a minute.
int settled_descriptors(int want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int n = open_descriptors();
    while (n != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = open_descriptors();
    }
    return n;
}

// A listing job whose open runs out of memory, at each of its allocations
// in turn (C++ ones by std::bad_alloc), gives back the root it opened and
// the job it made: the open answers -8, or the job opens and closes; no
// descriptor is left.
TEST(Rdir, AnOpenWithoutMemoryGivesEverythingBack) {
    char tmpl[] = "/tmp/rdir_open_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const int before = open_descriptors();
    bool refused = false;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        pl_err_t err{};
        rdir_open_t opt{};
        opt.hash_algo = "md5";
        opt.errp = &err;
        rdir_job_t* job = nullptr;
        bool reached_all = false;
        {
            alloc_hooks::FailAlloc f(nth, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
            job = librdir_open(root.c_str(), &opt);
            reached_all = !f.refused();
        }
        if (job) {
            librdir_close(job);
        } else {
            EXPECT_EQ(err.eno, -8);
            refused = true;
        }
        EXPECT_EQ(settled_descriptors(before), before);
        if (reached_all) break;
    }
    EXPECT_TRUE(refused);
    rmdir(root.c_str());
}

// A multi-file read whose job runs out of memory, at each allocation in
// turn (its thread's C++ ones by std::bad_alloc, which end the job's
// work), closes every file it opened: once the job is closed, no
// descriptor is left.
TEST(Mfile, AReadWithoutMemoryClosesItsFiles) {
    char tmpl[] = "/tmp/mfile_read_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    std::string list;
    for (const char* name : {"a", "b", "c"}) {
        FILE* f = fopen((base + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("some bytes to read\n", f);
        fclose(f);
        list += std::string(name) + "\t10\n";
    }
    const int before = open_descriptors();
    bool refused = false;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        mfile_open_t opt;
        opt.buf_size = 65536;
        opt.result_timeout = 100;
        mfile_job_t* job = libmfile_open(&opt);
        ASSERT_NE(job, nullptr);
        bool reached_all = false;
        {
            alloc_hooks::FailAlloc f(nth, alloc_hooks::Reallocs::counted, alloc_hooks::News::let_through);
            f.count_news_of_threads("mfile_cmder");
            if (libmfile_call_cmd(job, MFILE_CMD_READ, base.c_str(), list.c_str()) == 0) {
                char out[4096];
                libmfile_get_list_ret(job, out, sizeof out, "test", nullptr);
            }
            reached_all = !f.refused();
        }
        refused = refused || !reached_all;
        libmfile_close(job);
        EXPECT_EQ(settled_descriptors(before), before);
        if (reached_all) break;
    }
    EXPECT_TRUE(refused);
    for (const char* name : {"a", "b", "c"}) unlink((base + "/" + name).c_str());
    rmdir(base.c_str());
}

}  // namespace
