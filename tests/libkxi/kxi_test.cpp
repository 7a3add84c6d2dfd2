// kxi images through the block layer: write caches over a raw image file
// ("wcache" URLs and ".kxi" descriptions) checked against the reference
// reader and writer of cache files (kxi_ref.py, struct only) and sha256sum,
// the descriptions written beside caches, the one-writer rule across handles
// and processes, RAID descriptions, and the paths a caller's rules judge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "libconf/conf.h"
#include "libkxi/fcache.h"
#include "libkxi/kxi.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_path.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"

namespace {

using text_oracle::run_status;
using text_oracle::TempDir;
using text_oracle::write_file;

constexpr uint64_t MiB = 1 << 20;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// The whole file in one read (images of some MiB, many times per test).
std::string read_file(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        if (fseek(f, 0, SEEK_END) == 0) s.resize(static_cast<size_t>(std::max(0L, ftell(f))));
        rewind(f);
        s.resize(fread(s.data(), 1, s.size(), f));
        fclose(f);
    }
    return s;
}

std::string sha256(const std::string& path) {
    std::string out;
    run_status("sha256sum '" + path + "'", "", &out);
    return out.substr(0, 64);
}

std::string mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "none";
    char m[8];
    snprintf(m, sizeof m, "%o", st.st_mode & 0777);
    return m;
}

int run_ref(const std::string& args, std::string* out = nullptr) {
    return run_status(std::string("/usr/bin/python3 ") + KX_KXI_REF + " " + args, "", out);
}

class Kxi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bd_drivers_init(nullptr); }

    void SetUp() override {
        dir_ = tmp_.path().string();
        cache_dir_ = dir_ + "/cache";
        env_ = std::make_unique<EnvScope>("KX_CACHE", cache_dir_);
        make_device(3 * MiB);
    }

    void make_device(uint64_t size) {
        device_ = random_bytes(size, 48);
        dev_ = dir_ + "/dev.img";
        write_file(dev_, device_);
        dev_sha_ = sha256(dev_);
    }

    bd_dev* open(const std::string& path, os_file_flag_t flags, const bd_path_check_t* check = nullptr) {
        err_ = {};
        return bd_open3s(path.c_str(), flags | BDEV, nullptr, check, &err_);
    }

    // What the cache shows over the device, as the reference reader builds it.
    std::string ref_image(const std::string& cache) {
        const std::string out = dir_ + "/ref.img";
        EXPECT_EQ(run_ref("image '" + cache + "' '" + dev_ + "' '" + out + "'"), 0);
        return read_file(out);
    }

    std::string ref_check(const std::string& cache) {
        std::string out;
        EXPECT_EQ(run_ref("check '" + cache + "' '" + dev_ + "'", &out), 0);
        return out;
    }

    static std::string read_all(bd_dev* dev) {
        std::string s(bd_size(dev), '\0');
        EXPECT_EQ(bd_pread(dev, s.data(), static_cast<uint32_t>(s.size()), 0), static_cast<int>(s.size()));
        return s;
    }

    static int put(bd_dev* dev, std::string* model, uint64_t off, const std::string& data) {
        model->replace(off, data.size(), data);
        std::string copy = data;
        return bd_pwrite(dev, copy.data(), static_cast<uint32_t>(copy.size()), off);
    }

    TempDir tmp_;
    std::string dir_, cache_dir_, dev_, device_, dev_sha_;
    std::unique_ptr<EnvScope> env_;
    pl_err_t err_ = {};
};

// The first write to a block copies it from the device into the cache file,
// after the header and map that the first write of a new cache stores; the
// reference reader rebuilds what the device shows, and the image file is
// unchanged. The description written beside the cache reopens the same
// image; both files are private to their owner.
TEST_F(Kxi, WritesLandInTheCacheAndTheImageFileStaysUnchanged) {
    const std::string cache = cache_dir_ + "/w.cache";
    bd_dev* dev = open(dev_ + "?wcache=w.cache&flags=sync", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_STREQ(bd_driver_name(dev), "kxi");
    EXPECT_EQ(bd_size(dev), 3 * MiB);
    std::string model = device_;
    ASSERT_EQ(put(dev, &model, MiB + 4096, std::string(512, 'A')), 512);
    EXPECT_EQ(std::filesystem::file_size(cache), 24 + 3 * 8 + MiB);
    ASSERT_EQ(put(dev, &model, MiB - 4096, random_bytes(8192, 1)), 8192);  // also block 0
    ASSERT_EQ(put(dev, &model, MiB + 4096, std::string(1024, 'B')), 1024);  // a rewrite adds nothing
    EXPECT_EQ(std::filesystem::file_size(cache), 24 + 3 * 8 + 2 * MiB);
    EXPECT_EQ(read_all(dev), model);
    EXPECT_EQ(bd_fsync(dev), 0);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(ref_check(cache), "blocks=3 copies=2 end=48\n");
    EXPECT_EQ(ref_image(cache), model);
    EXPECT_EQ(sha256(dev_), dev_sha_);
    const std::string desc = cache_dir_ + "/w.kxi";
    EXPECT_EQ(mode_of(cache), "600");
    EXPECT_EQ(mode_of(desc), "600");
    char type[32];
    ASSERT_EQ(kxi_get_type(desc.c_str(), type, sizeof type), 0);
    EXPECT_STREQ(type, "cache_wfile");
    conf_t* c = conf_load(desc.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(conf_get_string(c, "cache_wfile", "raw_file", "")), dev_);  // without flags and wcache
    EXPECT_STREQ(conf_get_string(c, "cache_wfile", "cache_file", ""), "w.cache");
    conf_free(c);
    dev = open(desc, RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(read_all(dev), model);
    bd_close(dev);
}

// A device of 1.5 MiB has a map of two entries; the copy of its last block
// holds the device's half block, then zeros.
TEST_F(Kxi, TheLastBlockOfAnOddSizedDeviceIsPaddedWithZeros) {
    make_device(MiB + MiB / 2);
    const std::string cache = dir_ + "/odd.cache";
    bd_dev* dev = open(dev_ + "?wcache=" + cache, RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    std::string model = device_;
    ASSERT_EQ(put(dev, &model, MiB + 512, std::string(512, 'z')), 512);
    EXPECT_EQ(read_all(dev), model);
    bd_close(dev);
    EXPECT_EQ(ref_check(cache), "blocks=2 copies=1 end=40\n");
    const std::string file = read_file(cache);
    ASSERT_EQ(file.size(), 40 + MiB);
    EXPECT_EQ(file.substr(40 + MiB / 2), std::string(MiB / 2, '\0'));
    EXPECT_EQ(ref_image(cache), model);
}

// Blocks that are only read come from the device; with wcache_read they
// are copied too, up to wcache_max_size bytes per open, also when the
// cache file already exists. Read-only opens cache nothing.
TEST_F(Kxi, ReadsAreCachedOnlyWhenAskedAndWithinTheLimit) {
    const std::string cache = cache_dir_ + "/r.cache";
    struct Step {
        const char* query;
        os_file_flag_t flags;
        uint64_t off, len;
        const char* after;  // the reference's summary, "" for a file still new
    };
    const Step steps[] = {
        {"", RW, 2 * MiB, 4096, ""},
        {"&wcache_read=1&wcache_max_size=1M", RW, 0, 2 * MiB, "blocks=3 copies=1 end=48\n"},
        {"&wcache_read=1", RO, 2 * MiB, MiB, "blocks=3 copies=1 end=48\n"},
        {"&wcache_read=1&wcache_max_size=1M", RW, 0, 3 * MiB, "blocks=3 copies=2 end=48\n"},
        {"&wcache_read=1", RW, 0, 3 * MiB, "blocks=3 copies=3 end=48\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.query);
        bd_dev* dev = open(dev_ + "?wcache=r.cache" + s.query, s.flags);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        std::string got(s.len, '\0');
        ASSERT_EQ(bd_pread(dev, got.data(), static_cast<uint32_t>(s.len), s.off), static_cast<int>(s.len));
        EXPECT_EQ(got, device_.substr(s.off, s.len));
        bd_close(dev);
        if (*s.after) {
            EXPECT_EQ(ref_check(cache), s.after);
        } else {
            EXPECT_EQ(std::filesystem::file_size(cache), 0u);
        }
    }
    EXPECT_EQ(ref_image(cache), device_);
}

// "memory" keeps everything in memory: no file is made, and a new open
// sees the device again.
TEST_F(Kxi, AMemoryCacheMakesNoFile) {
    bd_dev* dev = open(dev_ + "?wcache=memory", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    std::string model = device_;
    ASSERT_EQ(put(dev, &model, 2 * MiB - 512, std::string(4096, 'm')), 4096);
    EXPECT_EQ(read_all(dev), model);
    EXPECT_EQ(bd_fsync(dev), 0);
    bd_close(dev);
    EXPECT_FALSE(std::filesystem::exists(cache_dir_));
    dev = open(dev_ + "?wcache=memory", RW);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(read_all(dev), device_);
    bd_close(dev);
}

// A read-only open whose cache file does not exist reads the device only,
// makes no cache file and refuses writes; its sync has nothing to do.
TEST_F(Kxi, AReadOnlyOpenWithoutACacheFileReadsTheDevice) {
    bd_dev* dev = open(dev_ + "?wcache=ro/none.cache", RO);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(read_all(dev), device_);
    std::string w(512, 'w');
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 0), -1);
    EXPECT_EQ(bd_errno(dev), VERR_WRITE_PROTECT);
    EXPECT_EQ(bd_fsync(dev), 0);
    bd_close(dev);
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/ro/none.cache"));
}

// Caches written by the reference writer: little- and big-endian files open
// and read as the reference reads them, and a write keeps the file's byte
// order; damaged files are refused with their codes.
TEST_F(Kxi, CachesOfTheReferenceWriterOpenAndDamagedOnesAreRefused) {
    for (const char* kind : {"kxi0", "kxi1"}) {
        SCOPED_TRACE(kind);
        const std::string cache = dir_ + "/" + kind + ".cache";
        ASSERT_EQ(run_ref(std::string("make ") + kind + " '" + dev_ + "' '" + cache + "'"), 0);
        std::string model = ref_image(cache);
        bd_dev* dev = open(dev_ + "?wcache=" + cache, RW);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        EXPECT_EQ(read_all(dev), model);
        ASSERT_EQ(put(dev, &model, MiB + 1536, std::string(2048, 'e')), 2048);
        ASSERT_EQ(put(dev, &model, 512, std::string(512, 'f')), 512);
        bd_close(dev);
        EXPECT_EQ(ref_check(cache), "blocks=3 copies=3 end=48\n");
        EXPECT_EQ(ref_image(cache), model);
        EXPECT_EQ(read_file(cache).substr(0, 4), std::string("KXI") + kind[3]);
    }
    const std::map<std::string, int> damaged = {
        {"block-size-0", -147},  {"sector-1000", -147},      {"sector-8192", -147},     {"sector-256", -147},
        {"block-not-multiple", -147}, {"entry-misaligned", -147}, {"entry-in-map", -147}, {"entry-past-end", -147},
        {"entry-half-copy", -147}, {"short-head", -147},      {"short-map", -147},       {"bad-magic", -3},
        {"size-mismatch", -11},
    };
    ASSERT_EQ(run_ref("damaged '" + dev_ + "' '" + dir_ + "'"), 0);
    for (const auto& [kind, code] : damaged) {
        SCOPED_TRACE(kind);
        const std::string cache = dir_ + "/" + kind + ".cache";
        const std::string before = read_file(cache);
        for (os_file_flag_t flags : {RW, RO}) {
            EXPECT_EQ(open(dev_ + "?wcache=" + cache, flags), nullptr);
            EXPECT_EQ(err_.eno, code) << err_.emsg;
        }
        EXPECT_EQ(read_file(cache), before);
    }
    EXPECT_EQ(open(dev_ + "?wcache=" + dir_ + "/size-mismatch.cache", RW), nullptr);
    EXPECT_EQ(std::string(err_.emsg), "[" + dir_ + "/size-mismatch.cache] mismatch file_size");
}

// One writer per cache file: a second read-write open fails with -114
// while the first is open, in this process and in another one (flock);
// readers may look on.
TEST_F(Kxi, ACacheFileHasOneWriter) {
    const std::string url = dev_ + "?wcache=one.cache";
    bd_dev* first = open(url, RW);
    ASSERT_NE(first, nullptr) << err_.emsg;
    EXPECT_EQ(open(url, RW), nullptr);
    EXPECT_EQ(err_.eno, VERR_SHARING_VIOLATION);
    EXPECT_EQ(open(cache_dir_ + "/one.kxi", RW), nullptr);  // the same file through its description
    EXPECT_EQ(err_.eno, VERR_SHARING_VIOLATION);
    bd_dev* reader = open(url, RO);
    EXPECT_NE(reader, nullptr) << err_.emsg;
    bd_close(reader);
    bd_close(first);
    bd_dev* again = open(url, RW);
    ASSERT_NE(again, nullptr) << err_.emsg;
    bd_close(again);

    PeerProcess holder({"/usr/bin/python3", "-c",
                        "import fcntl, sys\nf = open(sys.argv[1], 'r+b')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                        "print('locked', flush=True)\nsys.stdin.read()\n",
                        cache_dir_ + "/one.cache"});
    ASSERT_NE(holder.read_until("locked", 20000).find("locked"), std::string::npos);
    EXPECT_EQ(open(url, RW), nullptr);
    EXPECT_EQ(err_.eno, VERR_SHARING_VIOLATION);
    holder.close_input();
    holder.stop();
    again = open(url, RW);
    EXPECT_NE(again, nullptr) << err_.emsg;
    bd_close(again);
}

// Descriptions: relative paths count from the description's directory, and
// %name% references in cache_file come from the environment; RAID types open
// sets; an unknown type, a missing file and a description that names itself
// are refused.
TEST_F(Kxi, DescriptionsOpenCachesAndRaidSets) {
    std::filesystem::create_directories(dir_ + "/d/sub");
    EnvScope where("KXI_TEST_SUB", "sub");
    write_file(dir_ + "/d/a.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=../dev.img\n"
                                  "cache_file=%KXI_TEST_SUB%/a.cache\n");
    bd_dev* dev = open(dir_ + "/d/a.kxi", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    std::string model = device_;
    ASSERT_EQ(put(dev, &model, 4096, std::string(4096, 'd')), 4096);
    bd_close(dev);
    EXPECT_EQ(ref_image(dir_ + "/d/sub/a.cache"), model);

    write_file(dir_ + "/m0.img", random_bytes(64 * 1024, 1));
    write_file(dir_ + "/m1.img", random_bytes(32 * 1024, 2));
    write_file(dir_ + "/set.kxi", "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n0=m0.img\n1=m1.img\n");
    dev = open(dir_ + "/set.kxi", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(bd_size(dev), 96u * 1024);
    os_file_info_t info = {};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(std::string(info.model).rfind("raw jbod", 0), 0u) << info.model;
    std::string w(1024, 'r');
    ASSERT_EQ(bd_pwrite(dev, w.data(), 1024, 64 * 1024 - 512), 1024);
    bd_close(dev);
    EXPECT_EQ(read_file(dir_ + "/m1.img").substr(0, 512), std::string(512, 'r'));

    struct Bad {
        const char* name;
        const char* text;  // NULL: no file
        int code;
        const char* msg;
    };
    const Bad bad[] = {
        {"t.kxi", "[base]\ntype=vmdk\n", VERR_INVALID_PARAMETER, "Unsupported type=[vmdk]"},
        {"none.kxi", nullptr, VERR_FILE_NOT_FOUND, nullptr},
        {"self.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=self.kxi\ncache_file=memory\n",
         VERR_INVALID_PARAMETER, "images nested deeper than 4"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        if (b.text) write_file(dir_ + "/" + b.name, b.text);
        EXPECT_EQ(open(dir_ + "/" + b.name, RW), nullptr);
        EXPECT_EQ(err_.eno, b.code) << err_.emsg;
        if (b.msg) {
            EXPECT_STREQ(err_.emsg, b.msg);
        }
    }
}

// The description beside a cache keeps the caller's path without the keys
// the layer applies above the image and without secrets; log lines show
// URLs in their safe form. A value with a control character, a login whose
// password cannot be taken out, or one that would not read back, leaves no
// description.
TEST_F(Kxi, TheDescriptionBesideACacheIsWrittenOnlyWhenItReadsBack) {
    const std::string key = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a000102030405060708090a0b0c0d0e0f";
    {
        LogCapture log;
        bd_dev* dev = open(dev_ + "?passwd=hunter2&wcache=p.cache&alg=aes&key=" + key, RW);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        bd_close(dev);
        EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find(key), std::string::npos);
    }
    conf_t* c = conf_load((cache_dir_ + "/p.kxi").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(conf_get_string(c, "cache_wfile", "raw_file", "")), dev_);
    conf_free(c);
    EXPECT_EQ(read_file(cache_dir_ + "/p.kxi").find("hunter2"), std::string::npos);

    char text[256];
    pl_err_t err = {};
    EXPECT_EQ(kxi_wcache_proj_text("/a b;c#d", "x y.cache", text, sizeof text, &err), 0);
    EXPECT_STREQ(text, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=\"/a b;c#d\"\ncache_file=\"x y.cache\"\n");
    EXPECT_EQ(kxi_wcache_proj_text("kxp://u:hunter2@h:1/d?x=1", "x.cache", text, sizeof text, &err), 0);
    EXPECT_STREQ(text, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=kxp://u@h:1/d?x=1\ncache_file=x.cache\n");
    for (const char* raw : {"/a\nb", "/a\tb", "/a\x7f", "\"/a\" b\"", "kxp://u:1/hunter2@h/d"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(kxi_wcache_proj_text(raw, "x.cache", text, sizeof text, &err), -1);
    }
    std::filesystem::copy_file(dev_, dir_ + "/tab\tdev.img");
    bd_dev* dev = open(dir_ + "/tab\tdev.img?wcache=t.cache", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    bd_close(dev);
    EXPECT_TRUE(std::filesystem::exists(cache_dir_ + "/t.cache"));
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/t.kxi"));
    // A cache named as its own description gets none.
    dev = open(dev_ + "?wcache=c.kxi", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    std::string w(512, 'c');
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 0), 512);
    bd_close(dev);
    EXPECT_EQ(read_file(cache_dir_ + "/c.kxi").substr(0, 4), "KXI0");
}

// ---- a caller's path rules ---------------------------------------------------------

// A check that records what it is asked and allows paths under its root
// only (as written: the test's paths hold no links but the one it makes);
// like a session's, it makes the directories above a name to be created.
struct Rules {
    std::string root;
    std::vector<std::pair<std::string, os_file_flag_t>> asked;
    bd_path_check_t check;

    explicit Rules(std::string r) : root(std::move(r)) {
        check.arg = this;
        check.check = [](void* arg, const char* path, os_file_flag_t flags, char* use, os_file_flag_t* add, void**,
                         pl_err_t* errp) {
            auto* self = static_cast<Rules*>(arg);
            self->asked.emplace_back(path, flags);
            char norm[PL_PATH_MAX];
            if (!path_normalize_imp(norm, sizeof norm, path) || std::string(norm).rfind(self->root + "/", 0) != 0) {
                PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
                return -1;
            }
            if (flags & CREAT) std::filesystem::create_directories(std::filesystem::path(norm).parent_path());
            snprintf(use, PL_PATH_MAX, "%s", path);
            *add = 0;
            return 0;
        };
    }
    os_file_flag_t flags_of(const std::string& path) const {
        for (const auto& [p, f] : asked)
            if (p == path) return f;
        return 0;
    }
};

// A caller's memory budget (bd_path_check_t::mem) with a bound: what the
// devices it opens hold now.
struct Budget {
    uint64_t bound;
    uint64_t held = 0;
    bd_path_check_t check;

    explicit Budget(uint64_t b) : bound(b) {
        check.arg = this;
        check.driver = bd_reach_any;
        check.mem = [](void* arg, uint64_t n, pl_err_t* errp) {
            auto* self = static_cast<Budget*>(arg);
            if (self->held + n > self->bound) {
                PL_ERR_SET(errp, VERR_NO_MEMORY, "the test's budget holds at most %llu bytes",
                           static_cast<unsigned long long>(self->bound));
                return -1;
            }
            self->held += n;
            return 0;
        };
        check.mem_done = [](void* arg, uint64_t n) { static_cast<Budget*>(arg)->held -= n; };
    }
};

// What a write cache holds in memory is charged to its caller and given
// back at its close: a memory cache's copies (1 MiB each), a write past the
// caller's budget answering -8 with the budget's message and leaving the
// cache as it was; a file cache's map page alone (the copies are in the
// file), also when it reopens the file.
TEST_F(Kxi, WhatACacheHoldsIsChargedToItsCaller) {
    Budget budget(2 * MiB + 64 * 1024);
    bd_dev* dev = open(dev_ + "?wcache=memory", RW, &budget.check);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(budget.held, 0u);
    std::string model = device_;
    ASSERT_EQ(put(dev, &model, 512, std::string(4096, 'a')), 4096);
    ASSERT_EQ(put(dev, &model, MiB, std::string(MiB, 'b')), static_cast<int>(MiB));
    EXPECT_GE(budget.held, 2 * MiB);
    std::string c(512, 'c');
    EXPECT_EQ(bd_pwrite(dev, c.data(), 512, 2 * MiB + 512), -1);
    EXPECT_EQ(bd_errno(dev), VERR_NO_MEMORY);
    EXPECT_STREQ(bd_errstr(dev), "the test's budget holds at most 2162688 bytes");
    EXPECT_TRUE(read_all(dev) == model);
    bd_close(dev);
    EXPECT_EQ(budget.held, 0u);

    model = device_;
    const std::string url = dev_ + "?wcache=" + dir_ + "/charged.cache";
    for (int round = 0; round < 2; ++round) {
        dev = open(url, RW, &budget.check);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        ASSERT_EQ(put(dev, &model, 2 * MiB, std::string(MiB, 'd')), static_cast<int>(MiB));
        EXPECT_GT(budget.held, 0u);
        EXPECT_LE(budget.held, 8192u);
        EXPECT_TRUE(read_all(dev) == model);
        bd_close(dev);
        EXPECT_EQ(budget.held, 0u);
    }
}

// Every local path is judged: the image (read), the cache file and its
// description (write intent, as names the driver makes), the members of a
// set; a refusal ends the open.
TEST_F(Kxi, EveryPathIsJudgedByTheCallersRules) {
    Rules rules(dir_);
    bd_dev* dev = open(dev_ + "?wcache=j.cache", RW, &rules.check);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    bd_close(dev);
    EXPECT_EQ(rules.flags_of(dev_) & (RW | WO | RO), RO);
    EXPECT_EQ(rules.flags_of(cache_dir_ + "/j.cache"), RW | CREAT | BD_CHECK_NAME);
    EXPECT_EQ(rules.flags_of(cache_dir_ + "/j.kxi"), RW | CREAT | BD_CHECK_NAME);

    write_file(dir_ + "/hosts.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=/etc/hosts\ncache_file=memory\n");
    write_file(dir_ + "/out.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=dev.img\ncache_file=/tmp/x.cache\n");
    write_file(dir_ + "/set.kxi", "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n0=dev.img\n1=/etc/hosts\n");
    for (const char* name : {"hosts.kxi", "out.kxi", "set.kxi"}) {
        SCOPED_TRACE(name);
        rules.asked.clear();
        EXPECT_EQ(open(dir_ + "/" + name, RW, &rules.check), nullptr);
        EXPECT_EQ(err_.eno, VERR_PERMISSION_DENIED) << err_.emsg;
        EXPECT_EQ(rules.flags_of(dir_ + "/" + name) & (RW | WO | RO), RO);  // the description itself
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/x.cache"));
}

// BD_CHECK_NAME marks the checks a driver makes of the names it makes and
// opens itself (the cache and its description); given with an open, it
// reaches none of the open's other checks, which judge what a name leads
// to: the image and the members of a set.
TEST_F(Kxi, AnOpensFlagsCarryNoMarkOfTheChecks) {
    Rules rules(dir_);
    bd_dev* dev = open(dev_ + "?wcache=j.cache", RW | BD_CHECK_NAME, &rules.check);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    bd_close(dev);
    EXPECT_EQ(rules.flags_of(dev_) & BD_CHECK_NAME, 0u);
    EXPECT_EQ(rules.flags_of(cache_dir_ + "/j.cache"), RW | CREAT | BD_CHECK_NAME);
    write_file(dir_ + "/set.kxi", "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n0=dev.img\n");
    rules.asked.clear();
    dev = open(dir_ + "/set.kxi", RO | BD_CHECK_NAME, &rules.check);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    bd_close(dev);
    ASSERT_FALSE(rules.asked.empty());
    for (const auto& [path, flags] : rules.asked) EXPECT_EQ(flags & BD_CHECK_NAME, 0u) << path;
    EXPECT_NE(rules.flags_of(dev_), 0u);
}

// Under rules a "wcache" value names a file inside the cache directory
// only: no absolute path, no "..", no %name% expansion, and a link in the
// directory cannot lead out of it.
TEST_F(Kxi, UnderRulesAWcacheStaysInTheCacheDirectory) {
    Rules rules(dir_);
    std::filesystem::create_directories(cache_dir_);
    std::filesystem::create_directories(dir_ + "/outside");
    std::filesystem::create_directory_symlink(dir_ + "/outside", cache_dir_ + "/link");
    EnvScope home("KXI_TEST_DIR", dir_);
    for (const char* value : {"/tmp/x", "../x", "sub/../../x", "..", "file:///tmp/x", "link/x"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(open(dev_ + "?wcache=" + value, RW, &rules.check), nullptr);
        EXPECT_EQ(err_.eno, VERR_PERMISSION_DENIED) << err_.emsg;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/outside"));
    struct Good {
        const char* value;
        const char* file;  // made in the cache directory, "" for none
    };
    for (const Good& g : {Good{"sub/x", "sub/x"}, Good{"%25KXI_TEST_DIR%25/y", "%KXI_TEST_DIR%/y"}, Good{"", nullptr}}) {
        SCOPED_TRACE(g.value);
        bd_dev* dev = open(dev_ + "?wcache=" + g.value, RW, &rules.check);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        std::string w(512, 'g');
        EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 0), 512);
        bd_close(dev);
        if (g.file && *g.file) {
            EXPECT_EQ(mode_of(cache_dir_ + "/" + g.file), "600");
        }
    }
    // A cache in memory would grow the daemon by what the caller writes
    // (or reads, with wcache_read): under rules it is refused like a
    // memory disk, for writers and readers alike, in a message that says
    // whose it is and that a cache file serves instead.
    for (os_file_flag_t flags : {RW, RO}) {
        EXPECT_EQ(open(dev_ + "?wcache=memory&wcache_read=1", flags, &rules.check), nullptr);
        EXPECT_EQ(err_.eno, VERR_PERMISSION_DENIED) << err_.emsg;
        EXPECT_STREQ(err_.emsg, "Permission denied (blocked by rule): a write cache in memory (wcache=memory) is "
                                "for the main user and users without path rules; name a cache file instead "
                                "(wcache=<name>, kept in your own directory of the cache directory)");
    }
    // Without rules the value is the caller's to choose.
    bd_dev* dev = open(dev_ + "?wcache=" + dir_ + "/free.cache", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    bd_close(dev);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/free.cache"));
}

// ---- the caller's user --------------------------------------------------------------

// A caller without rules that names its user (a session's check).
bd_path_check_t user_check(const char* user) {
    bd_path_check_t c;
    c.driver = bd_reach_any;
    c.user = user;
    return c;
}

// A user's "wcache" caches and their descriptions live in its own directory
// of the cache directory, made 0700 (and brought back to it), never a link;
// names that are no safe path component stay one component.
TEST_F(Kxi, EachUserKeepsItsCachesInItsOwnDirectory) {
    const struct {
        const char* user;
        const char* dir;
    } users[] = {{"alice", "alice"}, {"", "%"}, {"..", "%2E."}, {"../bob", "%2E.%2Fbob"}};
    for (const auto& u : users) {
        SCOPED_TRACE(u.user);
        const bd_path_check_t check = user_check(u.user);
        bd_dev* dev = open(dev_ + "?wcache=sub/u.cache", RW, &check);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        std::string model = device_;
        EXPECT_EQ(put(dev, &model, 512, std::string(512, 'u')), 512);
        bd_close(dev);
        const std::string own = cache_dir_ + "/" + u.dir;
        EXPECT_EQ(mode_of(own), "700");
        EXPECT_EQ(mode_of(own + "/sub/u.cache"), "600");
        EXPECT_EQ(mode_of(own + "/sub/u.kxi"), "600");
        EXPECT_EQ(ref_image(own + "/sub/u.cache"), model);
    }
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/sub"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/bob"));
    // A wider mode is brought back; a link in the user's place is refused.
    const bd_path_check_t alice = user_check("alice");
    chmod((cache_dir_ + "/alice").c_str(), 0755);
    bd_dev* dev = open(dev_ + "?wcache=a.cache", RO, &alice);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    bd_close(dev);
    EXPECT_EQ(mode_of(cache_dir_ + "/alice"), "700");
    std::filesystem::create_directories(dir_ + "/elsewhere");
    std::filesystem::create_directory_symlink(dir_ + "/elsewhere", cache_dir_ + "/carol");
    const bd_path_check_t carol = user_check("carol");
    EXPECT_EQ(open(dev_ + "?wcache=c.cache", RW, &carol), nullptr);
    EXPECT_EQ(err_.eno, VERR_PATH_NOT_FOUND) << err_.emsg;
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/elsewhere"));
    // A name that does not fit one component makes no cache.
    const std::string longest(200, '/');
    const bd_path_check_t lengthy = user_check(longest.c_str());
    EXPECT_EQ(open(dev_ + "?wcache=l.cache", RW, &lengthy), nullptr);
    EXPECT_EQ(err_.eno, VERR_FILENAME_TOO_LONG) << err_.emsg;
}

// The folders of the write caches and their marks are the daemon's own: a
// user's folder or a cache directory that another account made (which it
// could rename the daemon's caches in, so that one device reads another's
// cached writes), a folder others can write and a mark another account
// planted are refused, naming the folder and its owner, and nothing is
// made or written in them.
TEST_F(Kxi, CacheFoldersOfAnotherAccountAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another account's folder needs root";
    constexpr uid_t kOther = 65534;  // nobody
    const struct {
        const char* name;
        void (*plant)(const std::string& cache_dir);
        const char* at;  // the refused entry, under the cache directory
        const char* said;
    } cases[] = {
        {"user folder made by another account",
         [](const std::string& c) {
             std::filesystem::create_directories(c + "/alice");
             ASSERT_EQ(chown((c + "/alice").c_str(), kOther, kOther), 0);
         },
         "/alice", "it is owned by uid 65534"},
        {"user folder and mark made by another account",
         [](const std::string& c) {
             std::filesystem::create_directories(c + "/alice");
             write_file(c + "/.alice.owner", "alice\n");
             ASSERT_EQ(chown((c + "/alice").c_str(), kOther, kOther), 0);
             ASSERT_EQ(chown((c + "/.alice.owner").c_str(), kOther, kOther), 0);
         },
         "/alice", "it is owned by uid 65534"},
        {"mark planted by another account",
         [](const std::string& c) {
             std::filesystem::create_directories(c + "/alice");
             chmod((c + "/alice").c_str(), 0700);
             write_file(c + "/.alice.owner", "alice\n");
             ASSERT_EQ(chown((c + "/.alice.owner").c_str(), kOther, kOther), 0);
         },
         "/.alice.owner", "it is owned by uid 65534"},
        {"user folder every account can write",
         [](const std::string& c) {
             std::filesystem::create_directories(c + "/alice");
             chmod((c + "/alice").c_str(), 01777);
         },
         "/alice", "it is writable by every account"},
        {"cache directory made by another account",
         [](const std::string& c) {
             std::filesystem::create_directories(c);
             ASSERT_EQ(chown(c.c_str(), kOther, kOther), 0);
         },
         "", "it is owned by uid 65534"},
    };
    const bd_path_check_t alice = user_check("alice");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cache_dir_);
        c.plant(cache_dir_);
        LogCapture log;
        EXPECT_EQ(open(dev_ + "?wcache=a.cache", RW, &alice), nullptr);
        EXPECT_EQ(err_.eno, VERR_ACCESS_DENIED) << err_.emsg;
        const std::string refusal = "[" + cache_dir_ + c.at + "] is refused: " + c.said;
        EXPECT_NE(std::string(err_.emsg).find(refusal), std::string::npos) << err_.emsg;
        EXPECT_TRUE(log.contains(refusal)) << log.text();
        EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/alice/a.cache"));
        EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/alice/a.kxi"));
    }
}

// The folders on the way to a write cache are judged as well: a cache
// file, its description and a user's folder below a folder that another
// account owns (which it could swap for a link to a root-only folder, where
// the cache would then be made), or that every account can write, are
// refused, naming the folder and its owner, and nothing is made below it.
TEST_F(Kxi, CachesBelowAFolderOfAnotherAccountAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's folder needs root";
    const std::string way = dir_ + "/way";
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* said;
    } folders[] = {
        {"another account's folder", 65534, 0755, "is owned by uid 65534 (nobody), not by root"},
        {"a folder every account can write", 0, 0777, "is writable by every account (mode 0777)"},
    };
    const bd_path_check_t alice = user_check("alice");
    for (const auto& f : folders) {
        std::filesystem::remove_all(way);
        std::filesystem::create_directories(way + "/sub");
        ASSERT_EQ(chmod(way.c_str(), f.mode), 0);
        ASSERT_EQ(chown(way.c_str(), f.owner, f.owner), 0);
        const std::string refusal = "is refused: its folder [" + way + "] " + f.said;
        {
            SCOPED_TRACE(std::string(f.name) + ": a cache file named by the caller");
            LogCapture log;
            EXPECT_EQ(open(dev_ + "?wcache=" + way + "/sub/p.cache", RW), nullptr);
            EXPECT_EQ(err_.eno, VERR_ACCESS_DENIED) << err_.emsg;
            EXPECT_NE(std::string(err_.emsg).find("[" + way + "/sub/p.cache] " + refusal), std::string::npos)
                << err_.emsg;
            EXPECT_TRUE(log.contains(refusal)) << log.text();
        }
        {
            SCOPED_TRACE(std::string(f.name) + ": the cache directory below it");
            EnvScope cache("KX_CACHE", way + "/sub/cache");
            EXPECT_EQ(open(dev_ + "?wcache=a.cache", RW, &alice), nullptr);
            EXPECT_EQ(err_.eno, VERR_ACCESS_DENIED) << err_.emsg;
            EXPECT_NE(std::string(err_.emsg).find(refusal), std::string::npos) << err_.emsg;
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(way + "/sub"), {}), 0);
    }
}

// A cache file, and the description written beside it, are written only
// when they are the daemon's own: a link or a second name planted at the
// name in a folder every account can write, or a file of another account,
// is refused, and the file behind it keeps its bytes.
TEST_F(Kxi, PlantedCacheFilesAreNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another account's file needs root";
    const std::string shared = dir_ + "/shared", victim = dir_ + "/victim";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const struct {
        const char* name;
        void (*plant)(const std::string& victim, const std::string& at);
        const char* said;
    } cases[] = {
        {"link to an empty file", [](const std::string& v, const std::string& at) { symlink(v.c_str(), at.c_str()); },
         "it is a symbolic link"},
        {"second name of an empty file",
         [](const std::string& v, const std::string& at) { ASSERT_EQ(link(v.c_str(), at.c_str()), 0); },
         "it has another name"},
        {"empty file of another account",
         [](const std::string&, const std::string& at) {
             write_file(at, "");
             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         },
         "it is owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(shared + "/p.cache");
        std::filesystem::remove(shared + "/p.kxi");
        write_file(victim, "");
        chmod(victim.c_str(), 0600);
        c.plant(victim, shared + "/p.cache");
        const std::string planted = read_file(shared + "/p.cache");
        EXPECT_EQ(open(dev_ + "?wcache=" + shared + "/p.cache", RW), nullptr);
        EXPECT_NE(std::string(err_.emsg).find(c.said), std::string::npos) << err_.emsg;
        EXPECT_EQ(read_file(victim), "");
        EXPECT_EQ(read_file(shared + "/p.cache"), planted);
    }
    // The description beside a cache: a second name of a file of the
    // daemon's is not emptied and written over.
    std::filesystem::remove(shared + "/p.cache");
    std::filesystem::remove(shared + "/p.kxi");
    write_file(victim, "precious\n");
    chmod(victim.c_str(), 0600);
    ASSERT_EQ(link(victim.c_str(), (shared + "/p.kxi").c_str()), 0);
    LogCapture log;
    bd_dev* dev = open(dev_ + "?wcache=" + shared + "/p.cache", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    bd_close(dev);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_TRUE(log.contains("[" + shared + "/p.kxi] is refused: it has another name")) << log.text();
}

// A cache that the cache directory itself holds (made before each user had
// a directory) stays where it lies for a caller without rules, with the
// writes it holds; a caller with rules gets a new one in its own directory
// and never reaches the old one.
TEST_F(Kxi, ACacheOfTheSharedDirectoryStaysUsableWithoutRules) {
    bd_dev* dev = open(dev_ + "?wcache=old.cache", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    std::string model = device_;
    ASSERT_EQ(put(dev, &model, 0, std::string(4096, 'o')), 4096);
    bd_close(dev);
    const std::string before = read_file(cache_dir_ + "/old.cache");

    const bd_path_check_t admin = user_check("admin");
    {
        LogCapture log;
        dev = open(dev_ + "?wcache=old.cache", RW, &admin);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        EXPECT_NE(log.text().find("kept in the shared cache directory"), std::string::npos) << log.text();
    }
    EXPECT_EQ(read_all(dev), model);
    ASSERT_EQ(put(dev, &model, 8192, std::string(512, 'a')), 512);
    bd_close(dev);
    EXPECT_EQ(ref_image(cache_dir_ + "/old.cache"), model);
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/admin/old.cache"));

    Rules rules(dir_);
    rules.check.user = "bob";
    dev = open(dev_ + "?wcache=old.cache", RW, &rules.check);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(read_all(dev), device_);
    bd_close(dev);
    EXPECT_EQ(rules.flags_of(cache_dir_ + "/bob/old.cache"), RW | CREAT | BD_CHECK_NAME);
    EXPECT_EQ(rules.flags_of(cache_dir_ + "/old.cache"), 0u);
    EXPECT_EQ(mode_of(cache_dir_ + "/bob"), "700");
    EXPECT_NE(read_file(cache_dir_ + "/old.cache"), before);  // the admin's writes, not bob's
    EXPECT_EQ(ref_image(cache_dir_ + "/old.cache"), model);
}

// A description keeps no password: when its device does not open without
// one, the message says why and how to go on.
TEST_F(Kxi, ADescriptionWithoutItsPasswordSaysSo) {
    LogCapture log;
    write_file(dir_ + "/r.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=kxp://someone@127.0.0.1:1/d\n"
                                "cache_file=r.cache\n");
    EXPECT_EQ(open(dir_ + "/r.kxi", RO), nullptr);
    EXPECT_NE(std::string(err_.emsg).find("the description keeps no password"), std::string::npos) << err_.emsg;
    write_file(dir_ + "/s.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=kxp://127.0.0.1:1/d\n"
                                "cache_file=s.cache\n");
    EXPECT_EQ(open(dir_ + "/s.kxi", RO), nullptr);
    EXPECT_EQ(std::string(err_.emsg).find("password"), std::string::npos) << err_.emsg;
}

// The library's own header codec round-trips both byte orders.
TEST(KxiHead, EncodesAndDecodesBothByteOrders) {
    for (const char* magic : {"KXI0", "KXI1"}) {
        libfcache_head h = {};
        memcpy(h.magic, magic, 4);
        h.major = 1;
        h.sector_size = 4096;
        h.block_size = 1 << 20;
        h.size = 0x123456789AULL;
        uint8_t raw[FCACHE_HEAD_SIZE];
        fcache_head_encode(h, raw);
        libfcache_head back = {};
        int swapped = -1;
        ASSERT_EQ(fcache_head_decode(raw, sizeof raw, &back, &swapped), 0);
        EXPECT_EQ(swapped, magic[3] == '1');
        EXPECT_EQ(back.size, h.size);
        EXPECT_EQ(back.sector_size, 4096u);
        EXPECT_EQ(raw[16], magic[3] == '1' ? 0 : 0x9A);
    }
}

}  // namespace
