// The block device report against lsblk, findmnt and stat -f, with virtual
// test devices standing in where the machine has few disks; the drop list,
// the kernel's partition list, the directory walk and the report lines.
#include "liblsblk/lsblk.h"

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/sys_root_fixture.h"
#include "liblsblk/posix.h"
#include "support/alloc_hooks.h"
#include "support/labelled_volume.h"
#include "support/log_capture.h"
#include "support/vdev_scope.h"

namespace {

using shell_text::chomp;
using shell_text::sq;

using Entry = std::map<std::string, std::string>;  // key -> value of one device

// The report's devices by name, checking that the indexes run 0, 1, ... in
// order and that each name stands once.
std::map<std::string, Entry> parse(const std::string& text, std::vector<std::string>* order = nullptr) {
    std::map<std::string, Entry> devs;
    std::istringstream in(text);
    std::string name;
    int index = -1;
    for (std::string line; std::getline(in, line);) {
        int i = -1;
        char key[32];
        int n = 0;
        EXPECT_EQ(sscanf(line.c_str(), "dev[%d].%31[a-z_]=[%n", &i, key, &n), 2) << line;
        EXPECT_EQ(line.back(), ']') << line;
        const std::string value = line.substr(static_cast<size_t>(n), line.size() - static_cast<size_t>(n) - 1);
        if (std::string(key) == "name") {
            EXPECT_EQ(i, index + 1) << line;
            EXPECT_EQ(devs.count(value), 0u) << value;
            index = i;
            name = value;
            if (order) order->push_back(value);
        }
        EXPECT_EQ(i, index) << line;
        devs[name][key] = value;
    }
    return devs;
}

std::string report() {
    char* text = vdev_add();
    std::string s = text ? text : "";
    os_free(text);
    return s;
}

// NAME -> "SIZE LOG-SEC" of lsblk.
std::map<std::string, std::string> lsblk_devices() {
    std::string out;
    EXPECT_EQ(text_oracle::run_status("lsblk -b -P -o NAME,SIZE,LOG-SEC", {}, &out), 0);
    std::map<std::string, std::string> devs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        char name[256];
        unsigned long long size;
        int sector;
        if (sscanf(line.c_str(), "NAME=\"%255[^\"]\" SIZE=\"%llu\" LOG-SEC=\"%d\"", name, &size, &sector) == 3)
            devs[name] = std::to_string(size) + " " + std::to_string(sector);
    }
    return devs;
}

class Lsblk : public ::testing::Test {
protected:
    void TearDown() override { lsblk_clear_filter(); }
};

// Every device lsblk knows (unchanged over the report, with a size and a
// node) is listed with its size and sector size, also one this process may
// not open; the virtual devices are listed; a mounted volume has findmnt's
// mount lines and the free bytes of stat -f.
TEST_F(Lsblk, ReportAgreesWithLsblkFindmntAndStat) {
    VdevScope devs(R"({"dev": [{"name": "/kxvdev/zero", "type": "zero", "size": "1M", "info": "Zero Model"},
        {"name": "/kxvdev/bad", "type": "bad_zero", "size": "64K", "sector_bytes": 4096},
        {"name": "/kxvdev/rand", "type": "random", "size": "2k"}, {"name": "{dir}/f.img", "type": "file"}]})",
                   {{"f.img", std::string(3000, 'f')}});
    LabelledVolume vol("kxlsblk");
    const auto before = lsblk_devices();
    const std::string text = report();
    const auto after = lsblk_devices();
    const auto listed = parse(text);

    for (const auto& [name, figures] : before) {
        const auto again = after.find(name);
        if (again == after.end() || again->second != figures || figures.rfind("0 ", 0) == 0) continue;
        const std::string path = "/dev/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;  // no node here
        SCOPED_TRACE(path);
        ASSERT_EQ(listed.count(path), 1u) << text;
        const Entry& e = listed.at(path);
        EXPECT_EQ(e.at("len") + " " + e.at("ssize"), figures);
    }
    const Entry& zero = listed.at("/kxvdev/zero");
    EXPECT_EQ(zero, (Entry{{"name", "/kxvdev/zero"}, {"len", "1048576"}, {"ssize", "512"}, {"model", "Zero Model"}}));
    const Entry& bad = listed.at("/kxvdev/bad");
    EXPECT_EQ(bad, (Entry{{"name", "/kxvdev/bad"}, {"len", "65536"}, {"ssize", "4096"}}));
    EXPECT_EQ(listed.at("/kxvdev/rand"), (Entry{{"name", "/kxvdev/rand"}, {"len", "2048"}, {"ssize", "512"}}));
    const std::string file = devs.dir() + "/f.img";
    EXPECT_EQ(listed.at(file), (Entry{{"name", file}, {"len", "3000"}, {"ssize", "512"}}));

    if (!vol.ok()) GTEST_SKIP() << vol.why();
    ASSERT_EQ(listed.count(vol.dev()), 1u) << text;
    const Entry& v = listed.at(vol.dev());
    for (const char* key : {"mnt_dir", "mnt_type"}) {
        const std::string column = std::string(key) == "mnt_dir" ? "TARGET" : "FSTYPE";
        std::string out;
        ASSERT_EQ(text_oracle::run_status("findmnt -n -o " + column + " -S " + sq(vol.dev()) + " | head -1", {}, &out),
                  0);
        EXPECT_EQ(v.at(key), chomp(out));
    }
    std::string st;
    ASSERT_EQ(text_oracle::run_status("stat -f -c '%f %S' " + sq(vol.mount_dir()), {}, &st), 0);
    unsigned long long free_blocks = 0, block = 0;
    ASSERT_EQ(sscanf(st.c_str(), "%llu %llu", &free_blocks, &block), 2);
    const long long diff = std::stoll(v.at("free_bytes")) - static_cast<long long>(free_blocks * block);
    EXPECT_LE(std::llabs(diff), static_cast<long long>(16 * block));
    EXPECT_EQ(v.at("len"), std::to_string(16 << 20));
}

// The drop list is separated by "," as every list of the configuration
// (blanks around each pattern taken), and by "|" as files written for the
// first form have it; a later list replaces the earlier one.
TEST_F(Lsblk, DropListTakesCommasAndBars) {
    VdevScope devs(R"({"dev": [{"name": "/kxvdev/a", "type": "zero", "size": 4096},
        {"name": "/kxvdev/b", "type": "zero", "size": 4096}, {"name": "/kxvdev/c", "type": "zero", "size": 4096},
        {"name": "/keep/d", "type": "zero", "size": 4096}]})");
    const struct {
        const char* filter;
        std::vector<std::string> listed;  // of the four
    } cases[] = {
        {"/kxvdev/a,/KXVDEV/b", {"/kxvdev/c", "/keep/d"}},
        {"/kxvdev/a , /kxvdev/c*, ", {"/kxvdev/b", "/keep/d"}},
        {"/kxvdev/a|/kxvdev/b, /keep/*", {"/kxvdev/c"}},
        {"/none", {"/kxvdev/a", "/kxvdev/b", "/kxvdev/c", "/keep/d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        ASSERT_EQ(lsblk_set_filter(c.filter), 0);
        const auto listed = parse(report());
        std::vector<std::string> ours;
        for (const char* name : {"/kxvdev/a", "/kxvdev/b", "/kxvdev/c", "/keep/d"})
            if (listed.count(name)) ours.push_back(name);
        EXPECT_EQ(ours, c.listed);
    }
}

// Drop patterns ignore case; a dropped name is never opened and takes no
// index.
TEST_F(Lsblk, DropListLeavesNamesOut) {
    VdevScope devs(R"({"dev": [{"name": "/kxvdev/a", "type": "zero", "size": 4096},
        {"name": "/kxvdev/b", "type": "zero", "size": 4096}, {"name": "/keep/c", "type": "zero", "size": 4096}]})");
    ASSERT_EQ(lsblk_set_filter("/KXVDEV/*|/dev/LOOP*|/DEV/RAM*|/kxvdev/*"), 0);
    LogCapture log;
    std::vector<std::string> order;
    const auto listed = parse(report(), &order);
    EXPECT_EQ(listed.count("/kxvdev/a") + listed.count("/kxvdev/b") + listed.count("/dev/ram"), 0u);
    for (const auto& [name, e] : listed) EXPECT_EQ(name.rfind("/dev/loop", 0), std::string::npos) << name;
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "/keep/c");
    const auto lines = log.lines();
    int drops = 0;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        const size_t at = lines[i].find("open [");
        if (at == std::string::npos) continue;
        const std::string path = lines[i].substr(at + 6, lines[i].find(']', at) - at - 6);
        const bool dropped = path.rfind("/kxvdev/", 0) == 0 || path.rfind("/dev/loop", 0) == 0 || path == "/dev/ram";
        if (!dropped) continue;
        drops++;
        EXPECT_NE(lines[i + 1].find("lsblk_filt_drop return!!"), std::string::npos) << path;
        EXPECT_EQ(lines[i + 1].find("type="), std::string::npos) << path;
    }
    EXPECT_GE(drops, 3);

    // Everything dropped: no report.
    lsblk_clear_filter();
    lsblk_set_filter("*");
    char* none = vdev_add();
    EXPECT_EQ(none, nullptr);
    os_free(none);
}

// The kernel's partition list offers "/dev/<name>"; a name offered again
// later keeps its first index and is not listed twice.
TEST_F(Lsblk, PartitionListAndRepeatedNames) {
    VdevScope devs(R"({"dev": [{"name": "/dev/kxtest0", "type": "zero", "size": 8192},
        {"name": "/dev/kxtest1", "type": "zero", "size": 4096}]})");
    SysRootFixture root;
    root.put("/proc/partitions",
             "major minor  #blocks  name\n\n   7        0         8 kxtest1\n   7  1  4 kxnone\nbad line\n"
             " 254 0 8 kxtest0\n");
    std::vector<std::string> order;
    const auto listed = parse(report(), &order);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "/dev/kxtest1");
    EXPECT_EQ(order[1], "/dev/kxtest0");
    EXPECT_EQ(listed.at("/dev/kxtest0").at("len"), "8192");
    EXPECT_EQ(listed.count("/dev/kxnone"), 0u);
}

// The walk lists everything that is no directory under its own path, also
// through links, but never walks a link into a directory.
TEST_F(Lsblk, DirectoryWalk) {
    text_oracle::TempDir tmp;
    const std::string d = tmp.path().string();
    std::filesystem::create_directories(d + "/sub");
    text_oracle::write_file(d + "/one", std::string(100, 'x'));
    text_oracle::write_file(d + "/empty", "");
    text_oracle::write_file(d + "/sub/two", std::string(10, 'y'));
    ASSERT_EQ(symlink((d + "/sub").c_str(), (d + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((d + "/one").c_str(), (d + "/filelink").c_str()), 0);
    lsblk_ctx ctx = {0, str_buf_new()};
    ASSERT_EQ(hd_enmu_dir(&ctx, d.c_str()), 0);
    char* text = str_buf_detach(ctx.text);
    ASSERT_NE(text, nullptr);
    const auto listed = parse(text);
    os_free(text);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.at(d + "/one").at("len"), "100");
    EXPECT_EQ(listed.at(d + "/filelink").at("len"), "100");
    EXPECT_EQ(listed.at(d + "/sub/two").at("len"), "10");
    lsblk_ctx none = {0, str_buf_new()};
    EXPECT_EQ(hd_enmu_dir(&none, (d + "/missing").c_str()), -1);
    str_buf_free(none.text);
}

// A node this process may not open is described from /sys by its numbers:
// the size in 512-byte units, the queue's sector size (a partition's is its
// disk's), the model.
TEST_F(Lsblk, SysfsRecordOfADeviceNotOpened) {
    SysRootFixture root;
    root.put("/sys/devices/vdx/size", "2048\n");
    root.put("/sys/devices/vdx/queue/logical_block_size", "4096\n");
    root.put("/sys/devices/vdx/vdx1/size", "100\n");
    root.put("/sys/block/vdx/device/model", "KX Disk  \n");
    root.put("/sys/dev/block/9:9/size", "not a number\n");
    root.mkdir("/sys/dev/block");
    std::filesystem::create_directory_symlink("../../devices/vdx", root.root() / "sys/dev/block/9:0");
    std::filesystem::create_directory_symlink("../../devices/vdx/vdx1", root.root() / "sys/dev/block/9:1");
    struct {
        unsigned minor;
        const char* path;
        bool found;
        uint64_t size;
        uint32_t sector;
        const char* model;
    } cases[] = {
        {0, "/dev/vdx", true, 2048 * 512, 4096, "KX Disk"},
        {1, "/dev/vdx1", true, 100 * 512, 4096, ""},
        {9, "/dev/vdy", false, 0, 0, ""},
        {7, "/dev/vdz", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        os_file_info_t info{};
        ASSERT_EQ(lsblk_sysfs_dev_info(9, c.minor, c.path, &info), c.found) << c.path;
        if (!c.found) continue;
        EXPECT_EQ(info.type, OS_FILE_TYPE_BLK);
        EXPECT_EQ(info.size, c.size) << c.path;
        EXPECT_EQ(info.sector_size, c.sector) << c.path;
        EXPECT_STREQ(info.model, c.model) << c.path;
    }
    // A path that is no block device has no such record.
    os_file_info_t info{};
    EXPECT_FALSE(lsblk_sysfs_info("/dev/null", &info));
}

// The patterns are expanded as glob(3) expands them (the same names in the
// same sorted order, glob itself the oracle); memory running out while one
// is expanded ends the report with -8 (glob's own failure path freed twice
// and ended the daemon), and no report is given in part.
TEST_F(Lsblk, GlobPatternsInGlobsOrderAndMemoryShortage) {
    text_oracle::TempDir tmp;
    const std::string d = tmp.path().string();
    for (const char* name : {"sdb", "sda", "sdab", "sdz", "sd1", "md127", "md0", "loop3", "loopx"})
        text_oracle::write_file(d + "/" + name, std::string(512, 'x'));
    for (const char* p : {"/sd[a-z]", "/sd[a-z][a-z]", "/md*", "/loop[0-9]*", "/none*"}) {
        const std::string pattern = d + p;
        SCOPED_TRACE(pattern);
        glob_t g = {};
        std::vector<std::string> want;
        if (glob(pattern.c_str(), 0, nullptr, &g) == 0) want.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
        globfree(&g);
        lsblk_ctx ctx = {0, str_buf_new()};
        EXPECT_EQ(lsblk_glob(&ctx, pattern.c_str()), 0);
        char* text = str_buf_detach(ctx.text);
        std::vector<std::string> order;
        parse(text ? text : "", &order);
        os_free(text);
        EXPECT_EQ(order, want);
    }
    const std::string pattern = d + "/sd[a-z]";
    for (long n = 1; n <= 3; ++n) {
        lsblk_ctx ctx = {0, str_buf_new()};
        int rc;
        {
            alloc_hooks::FailAlloc refuse(n);
            rc = lsblk_glob(&ctx, pattern.c_str());
        }
        EXPECT_EQ(rc, VERR_NO_MEMORY) << "n=" << n;
        EXPECT_EQ(ctx.eno, VERR_NO_MEMORY);
        EXPECT_EQ(str_buf_cstr(ctx.text), nullptr) << "n=" << n;
        str_buf_free(ctx.text);
    }
    // The whole report: -8, not a list cut short.
    pl_err_t err{};
    char* text;
    {
        alloc_hooks::AllocLimit none(0);
        text = vdev_add2(&err);
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(err.eno, VERR_NO_MEMORY);
}

TEST_F(Lsblk, DeviceLines) {
    lsblk_ctx ctx = {0, str_buf_new()};
    lsblk_dev all = {1 << 20, 4096, 512, "Model X", "ext4", "/mnt/a b"};
    lsblk_dev plain = {};
    plain.size = 5;
    plain.sector_size = 4096;
    plain.free_bytes = UINT64_MAX;
    EXPECT_EQ(lsblk_add_dev(&ctx, "/dev/sda", &all), 1);
    EXPECT_EQ(lsblk_add_dev(&ctx, "/dev/sda1", &plain), 1);
    EXPECT_EQ(lsblk_add_dev(&ctx, "/dev/sda", &plain), 0);
    EXPECT_STREQ(str_buf_cstr(ctx.text),
                 "dev[0].name=[/dev/sda]\ndev[0].len=[1048576]\ndev[0].ssize=[512]\ndev[0].free_bytes=[4096]\n"
                 "dev[0].mnt_type=[ext4]\ndev[0].mnt_dir=[/mnt/a b]\ndev[0].model=[Model X]\n"
                 "dev[1].name=[/dev/sda1]\ndev[1].len=[5]\ndev[1].ssize=[4096]\n");
    EXPECT_TRUE(lsblk_is_listed(str_buf_cstr(ctx.text), "/dev/sda1"));
    EXPECT_FALSE(lsblk_is_listed(str_buf_cstr(ctx.text), "/dev/sd"));
    EXPECT_FALSE(lsblk_is_listed(nullptr, "/dev/sda"));
    str_buf_free(ctx.text);
}

}  // namespace
