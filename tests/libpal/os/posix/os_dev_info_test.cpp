// Device models, mount points and volume figures: the model sources over a
// fixture tree of /sys and /proc files, the mount table over fixture tables
// and the real one (findmnt), and the volume figures and labels of real file
// systems on a loop device (stat -f, df, blkid).
#include "libpal/os/posix/os_dev_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/file_test_util.h"
#include "support/alloc_hooks.h"
#include "libpal/os/posix/sys_root_fixture.h"
#include "support/labelled_volume.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

using file_test::run;

using shell_text::chomp;
using shell_text::sq;

// ---- model text ---------------------------------------------------------------------

// A device descriptor on which every disk ioctl fails at once (or a regular
// file, which is no device at all).
class PlainFd {
public:
    // The descriptor is opened here and closed with the object. A failed open leaves -1 in fd_, so
    // the tests check get() before they rely on it.
    explicit PlainFd(const char* path = "/dev/null") : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~PlainFd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct File {
    const char* path;
    const char* text;
};

// The numbers jump from 2 to 12 so that mtd7 and mtd3 have no row, and mtd12 sits beside mtd1 to
// catch a lookup that compares only the start of a name. "u-boot env" has a blank inside its
// quotes and must come out whole.
constexpr const char* kMtdTable =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00010000 \"boot\"\n"
    "mtd1: 00010000 00010000 \"u-boot env\"\n"
    "mtd2: 00400000 00010000 \"kernel\"\n"
    "mtd12: 00400000 00010000 \"rootfs\"\n";
// Partitions count from 1 in a device name and from 0 in this list: /dev/mmcblk1p2 takes index 1,
// "kernel". bml3 takes index 2, "rootfs", whose size is only "-"; bml4 runs past the end and gives
// no text.
constexpr const char* kCmdline = "console=ttyS0,115200 mtdparts=spi0.0:256k(boot),1m(kernel),-(rootfs) rw\n";

// Each row lists the only files its fixture holds, so the expected text shows which source
// answered. The call returns 0 even when nothing is found; an empty model is the one sign of that.
TEST(OsDevModel, SourcesInTurn) {
    struct Case {
        const char* name;
        std::vector<File> files;
        const char* model;
    } cases[] = {
        // sysfs: the first line, trimmed.
        {"/dev/sdz", {{"/sys/block/sdz/device/model", "  QEMU HARDDISK   \nsecond line\n"}}, "QEMU HARDDISK"},
        // "/dev/ram" alone is physical memory; ram0 goes through the search.
        {"/dev/ram0", {{"/sys/block/ram0/device/model", "RAMDISK\n"}}, "RAMDISK"},
        {"/dev/ram", {{"/sys/block/ram/device/model", "RAMDISK\n"}}, "PhysicalMemory"},
        // sysfs comes before the MTD table.
        {"/dev/mtdblock2", {{"/sys/block/mtdblock2/device/model", "flash\n"}, {"/proc/mtd", kMtdTable}}, "flash"},
        {"/dev/mtdblock2", {{"/proc/mtd", kMtdTable}}, "kernel"},
        {"/dev/mtdblock1", {{"/proc/mtd", kMtdTable}}, "u-boot env"},
        {"/dev/mtdblock12", {{"/proc/mtd", kMtdTable}}, "rootfs"},
        {"/dev/mtdblock7", {{"/proc/mtd", kMtdTable}}, ""},
        {"/dev/mtdblock2", {}, ""},
        // The boot command line: partition n of mtdparts.
        {"/dev/mmcblk1p2", {{"/proc/cmdline", kCmdline}}, "kernel"},
        {"/dev/mmcblk1p1", {{"/proc/cmdline", kCmdline}}, "boot"},
        {"/dev/bml3", {{"/proc/cmdline", kCmdline}}, "rootfs"},
        {"/dev/bml4", {{"/proc/cmdline", kCmdline}}, ""},
        {"/dev/mmcblk1p0", {{"/proc/cmdline", kCmdline}}, ""},
        {"/dev/mmcblk1p", {{"/proc/cmdline", kCmdline}}, ""},
        {"/dev/mmcblk1p99999999999999999999", {{"/proc/cmdline", kCmdline}}, ""},
        // The last parameter of the line counts too.
        {"/dev/mmcblk1p2", {{"/proc/cmdline", "quiet mtdparts=spi0.0:256k(boot),1m(kernel)\n"}}, "kernel"},
        {"/dev/mmcblk1p2", {{"/proc/cmdline", "quiet mtdparts=spi0.0:256k(boot),1m(kernel"}}, ""},
        {"/dev/mmcblk1p2", {{"/proc/cmdline", "quiet root=/dev/mmcblk1p2"}}, ""},
        // Names that cannot name a sysfs entry are not looked up.
        {"/dev/..", {{"/sys/block/../device/model", "up\n"}}, ""},
        {"/dev/nothing", {}, ""},
    };
    // One descriptor serves all rows: the disk ioctls fail on /dev/null, so whatever text appears
    // has come from the name or the fixture files.
    PlainFd fd;
    ASSERT_GE(fd.get(), 0);
    for (const Case& c : cases) {
        // The fixture is made anew for each row. The mtdblock2 row without files expects an empty
        // model right after rows that put kMtdTable in place, so nothing may carry over.
        SysRootFixture root;
        for (const File& f : c.files) root.put(f.path, f.text);
        // The buffer has to start empty, because the search takes text already in it as the answer
        // and stops.
        char model[128] = "";
        EXPECT_EQ(os_dev_get_model(fd.get(), model, sizeof model, c.name), 0);
        EXPECT_STREQ(model, c.model) << c.name;
    }
}

// Names and fixture files stay the same for both descriptors, so only the kind of descriptor can
// explain the different results. With the device, "/data/sdz" still gets a model, so the name need
// not start with "/dev/".
TEST(OsDevModel, FilesAreNoDevicesWhateverTheirName) {
    SysRootFixture root;
    root.put("/sys/block/sdz/device/model", "QEMU HARDDISK\n");
    root.put("/proc/mtd", kMtdTable);
    root.put("/proc/cmdline", kCmdline);
    // The link leads to the running test program, a regular file that is there without any setup.
    PlainFd file("/proc/self/exe");
    PlainFd dev;
    ASSERT_GE(file.get(), 0);
    // Each name has its own source in the fixture: sdz the sysfs file, mtdblock2 the MTD table,
    // mmcblk1p2 the boot command line. An empty text for the regular file is therefore not due to
    // a missing source.
    for (const char* name : {"/data/sdz", "/dev/mtdblock2", "/dev/mmcblk1p2"}) {
        char model[128] = "";
        EXPECT_EQ(os_dev_get_model(file.get(), model, sizeof model, name), 0);
        EXPECT_STREQ(model, "") << name;
        EXPECT_EQ(os_dev_get_model(dev.get(), model, sizeof model, name), 0);
        EXPECT_STRNE(model, "") << name;
    }
}

TEST(OsDevModel, StepsAreLoggedAndTextIsBounded) {
    SysRootFixture root;
    root.put("/proc/cmdline", kCmdline);
    PlainFd fd;
    LogCapture cap;
    char model[128] = "";
    // Only the command line is in the fixture, and it is the last source asked, so this single
    // call passes through the earlier steps and leaves a log line for each. Partition 2 is logged
    // as idx=[1].
    os_dev_get_model_imp(fd.get(), model, sizeof model, "/dev/mmcblk1p2");
    EXPECT_STREQ(model, "kernel");
    for (const char* line : {"name=/dev/mmcblk1p2", "HDIO_GET_IDENTITY ret=-1", "SG_GET_VERSION_NUM ret=-1",
                             "read_device_sysfs_file ==>", "/proc/mtd ==>", "/proc/cmdline idx=[1]"})
        EXPECT_TRUE(cap.contains(line)) << line;

    // Both resets are needed: old log lines could satisfy the checks below, and the "kernel" left
    // in model would end the second search before it began.
    cap.clear();
    model[0] = '\0';
    os_dev_get_model_imp(fd.get(), model, sizeof model, "/dev/mtdblock3");
    EXPECT_STREQ(model, "");
    // mtdblock3 is looked up as "mtd3:", colon included, which keeps a short number from matching
    // a longer one, such as mtd1 against the mtd12 row.
    EXPECT_TRUE(cap.contains("/dev/mtd dev_name=[mtd3:]"));
    EXPECT_TRUE(cap.contains("open /proc/mtd failed"));

    // Text already there ends the search; a small field takes what fits.
    char small[6] = "";
    // The six bytes of small hold five characters and the terminator, so "A LONG MODEL NAME" is
    // cut to "A LON".
    root.put("/sys/block/sdz/device/model", "A LONG MODEL NAME\n");
    os_dev_get_model(fd.get(), small, sizeof small, "/dev/sdz");
    EXPECT_STREQ(small, "A LON");
    char kept[32] = "kept";
    os_dev_get_model(fd.get(), kept, sizeof kept, "/dev/sdz");
    EXPECT_STREQ(kept, "kept");
}

// An ATA identify block with the model at 54 and the serial at 20, both
// blank-padded, as the kernel hands it out.
std::vector<unsigned char> identify_block(const std::string& model, const std::string& serial) {
    std::vector<unsigned char> id(OS_DEV_IDENTIFY_SIZE, 0);
    std::string m = model, s = serial;
    // resize pads with blanks and also cuts, so each copy below has exactly the bytes it needs: 40
    // for the model, filling 54 to 93, and 20 for the serial, filling 20 to 39. Neither field has
    // a terminator.
    m.resize(40, ' ');
    s.resize(20, ' ');
    memcpy(id.data() + 54, m.data(), 40);
    memcpy(id.data() + 20, s.data(), 20);
    return id;
}

// The result is the trimmed model, then "|" and the trimmed serial when that is usable. A blank or
// hyphenated serial leaves the model alone, while a blank model fails the call even though a good
// serial is present.
TEST(OsDevModel, AtaIdentifyText) {
    struct Case {
        const char* model;
        const char* serial;
        int rc;
        const char* text;
    } cases[] = {
        {"Samsung SSD 860 EVO 500GB", "S3Z9NB0K123456A", 0, "Samsung SSD 860 EVO 500GB|S3Z9NB0K123456A"},
        // A hyphen is neither letter nor digit: the model stands alone.
        {"WDC WD10EZEX-08WN4A0", "WD-WCC6Y1234567", 0, "WDC WD10EZEX-08WN4A0"},
        {"ST1000DM003", "      Z1D5ABCD", 0, "ST1000DM003|Z1D5ABCD"},
        // At most 19 characters of the serial field.
        {"ST1000DM003", "ABCDEFGHIJ0123456789", 0, "ST1000DM003|ABCDEFGHIJ012345678"},
        {"QEMU HARDDISK", "", 0, "QEMU HARDDISK"},
        {"   ", "ABC", -1, ""},
    };
    for (const Case& c : cases) {
        const auto id = identify_block(c.model, c.serial);
        // The "x" shows that a failing call clears the buffer: the row with the blank model
        // expects -1 and an empty text.
        char out[128] = "x";
        EXPECT_EQ(os_dev_ata_model(id.data(), out, sizeof out), c.rc) << c.model;
        EXPECT_STREQ(out, c.text) << c.model;
    }
    const auto id = identify_block("Samsung SSD 860 EVO 500GB", "S3Z9");
    // Seven characters and the terminator fit, which is just "Samsung". Cutting the text, and
    // losing the serial with it, still counts as success.
    char small[8];
    EXPECT_EQ(os_dev_ata_model(id.data(), small, sizeof small), 0);
    EXPECT_STREQ(small, "Samsung");
}

TEST(OsDevModel, InquiryText) {
    std::vector<unsigned char> inq(OS_DEV_INQUIRY_SIZE, 0);
    // The 28 bytes are three blank-padded fields without a terminator: "ATA" in bytes 8 to 15,
    // "Samsung SSD 860" in 16 to 31 and "2B6Q" in 32 to 35. The first two are trimmed and joined
    // by a hyphen; the third goes only to the log.
    memcpy(inq.data() + 8, "ATA     Samsung SSD 860 2B6Q", 28);
    LogCapture cap;
    char out[128];
    EXPECT_EQ(os_dev_inquiry_model(inq.data(), out, sizeof out), 0);
    EXPECT_STREQ(out, "ATA-Samsung SSD 860");
    EXPECT_TRUE(cap.contains("3: 2B6Q"));
    // Blank fields must give -1 and clear out, which still holds the text of the call before.
    std::vector<unsigned char> blank(OS_DEV_INQUIRY_SIZE, ' ');
    EXPECT_EQ(os_dev_inquiry_model(blank.data(), out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

// ---- mount table ----------------------------------------------------------------------

constexpr const char* kMtab =
    "# written by hand\n"
    "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n"
    "/dev/sdb1 /other ext4 rw 0 0\n"
    "tmpfs /tmp tmpfs rw,nosuid 0 0\n"
    "/dev/back\\134slash /mnt/a\\011tab ext4 rw 0 0\n"
    "short line\n"
    "\n";

// Devices are compared after the table's octal escapes are decoded: \134 is a backslash, so
// "/dev/back\slash" is found and the escaped spelling is not. The match covers the whole name, so
// /dev/sdb does not find /dev/sdb1. A key other than mnt_dir or mnt_type fails.
TEST(OsDevGetMount, FixtureTable) {
    struct Case {
        const char* dev;
        const char* key;
        int rc;
        const char* out;
    } cases[] = {
        {"/dev/sdb1", "mnt_dir", 0, "/media/my disk"},  // the first entry of the device
        {"/dev/sdb1", "mnt_type", 0, "vfat"},
        {"tmpfs", "mnt_dir", 0, "/tmp"},
        {"/dev/back\\slash", "mnt_dir", 0, "/mnt/a\ttab"},
        {"/dev/back\\134slash", "mnt_dir", -1, ""},
        {"/dev/sdb", "mnt_dir", -1, ""},
        {"short", "mnt_dir", -1, ""},
        {"/dev/sdb1", "mnt_opts", -1, ""},
        {"/dev/sdb1", "", -1, ""},
    };
    for (const char* table : {"/etc/mtab", "/proc/mounts"}) {
        // Each pass has a fixture with just one of the two tables, which shows that either one is
        // enough by itself.
        SysRootFixture root;
        root.put(table, kMtab);
        for (const Case& c : cases) {
            char out[64] = "x";
            EXPECT_EQ(os_dev_get_mount(c.dev, c.key, out, sizeof out), c.rc) << table << " " << c.dev << " " << c.key;
            EXPECT_STREQ(out, c.out) << c.dev;
        }
        // "/media/my disk" has 14 characters and cannot fit. A mount directory is refused with -1
        // and an empty text, not cut as a model is, since a shortened path would name some other
        // place.
        char small[8] = "x";
        EXPECT_EQ(os_dev_get_mount("/dev/sdb1", "mnt_dir", small, sizeof small), -1);
        EXPECT_STREQ(small, "");
    }
    // With neither table in the fixture both lookups fail, os_get_mount_dir even for "/", a
    // directory that exists.
    SysRootFixture empty;
    LogCapture cap;
    char out[64];
    EXPECT_EQ(os_dev_get_mount("/dev/sdb1", "mnt_dir", out, sizeof out), -1);
    EXPECT_TRUE(cap.contains("setmntent failed"));
    char dir[OS_MOUNT_DIR_SIZE];
    EXPECT_EQ(os_get_mount_dir("/", dir), -1);
}

TEST(OsDevGetMount, RealTableMatchesFindmnt) {
    // findmnt prints the same table (from mountinfo) as plain JSON strings;
    // bind mounts show a "[/dir]" suffix there and are left out.
    const char* script = R"PY(
import json, subprocess
out = subprocess.run(["findmnt", "--list", "-J", "-o", "SOURCE,TARGET,FSTYPE"], capture_output=True, text=True).stdout
seen = set()
for fs in json.loads(out)["filesystems"]:
    src = fs["source"]
    # The mount table shows a bind mount by its device alone.
    key = (src or "").split("[")[0]
    if not key or key in seen:
        continue
    seen.add(key)
    # Mounts that tests make and remove meanwhile are left out.
    if "[" in src or "\t" in src or "\n" in src or src.startswith("/dev/loop") or fs["target"].startswith("/tmp/"):
        continue
    print("%s\t%s\t%s" % (src, fs["target"], fs["fstype"]))
)PY";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, "", &out));
    const auto lines = text_oracle::split_lines(out);
    ASSERT_FALSE(lines.empty());
    // The script prints a source only for its first mount, which is the entry os_dev_get_mount
    // answers with. A source whose first mount is left out gets no line for its later ones either,
    // as the two would not agree.
    for (const std::string& line : lines) {
        // The script drops sources that contain a tab, but a target may have one. Cutting at the
        // first and the last tab keeps such a target whole.
        const size_t t1 = line.find('\t'), t2 = line.rfind('\t');
        const std::string src = line.substr(0, t1), target = line.substr(t1 + 1, t2 - t1 - 1),
                          type = line.substr(t2 + 1);
        char dir[OS_MOUNT_DIR_SIZE], fstype[64];
        ASSERT_EQ(os_dev_get_mount(src.c_str(), "mnt_dir", dir, sizeof dir), 0) << src;
        EXPECT_EQ(dir, target) << src;
        ASSERT_EQ(os_dev_get_mount(src.c_str(), "mnt_type", fstype, sizeof fstype), 0) << src;
        EXPECT_EQ(fstype, type) << src;
    }
}

TEST(OsPathExistingParent, ClimbsToTheDeepestExistingAncestor) {
    text_oracle::TempDir tmp;
    const std::string d = tmp.path().string();
    // The directory lets a climb end in the middle of a path: "/sub/a//b/" goes back over b and a
    // to sub. The regular file makes "/file/a" fail with ENOTDIR instead of ENOENT, so that path
    // comes back unchanged.
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(file_test::write_file(d + "/file", "x"));
    struct Case {
        std::string path;
        std::string parent;
    } cases[] = {
        {d + "/sub", d + "/sub"},
        {d + "/sub/", d + "/sub"},
        {d + "/sub/a/b", d + "/sub"},
        {d + "/sub/a//b/", d + "/sub"},
        {"/", "/"},
        {"/no_such_dir_kx/a", "/"},
        {"no_such_dir_kx/a", "."},
        {"", "."},
        // Any error but a missing entry ends the climb where it happened.
        {d + "/file/a", d + "/file/a"},
    };
    for (const Case& c : cases) {
        char out[OS_MOUNT_DIR_SIZE];
        EXPECT_EQ(os_path_existing_parent(c.path.c_str(), out), 0) << c.path;
        EXPECT_EQ(out, c.parent) << c.path;
    }
    char out[OS_MOUNT_DIR_SIZE];
    // A path of OS_MOUNT_DIR_SIZE characters leaves no room for the terminator, so it is refused
    // before any climb can shorten it.
    EXPECT_EQ(os_path_existing_parent(std::string(OS_MOUNT_DIR_SIZE, 'a').c_str(), out), -1);
    EXPECT_EQ(os_path_existing_parent(nullptr, out), -1);
}

// The real table has to be asked first, because once the fixture exists the lookups read its
// files. The temporary directory stays real throughout, so the climb from "/not/there" still ends
// at d.
TEST(OsGetMountDir, RealAndFixtureTables) {
    text_oracle::TempDir tmp;
    const std::string d = tmp.path().string();
    std::string target;
    ASSERT_EQ(run("findmnt -n -o TARGET -T " + sq(d), &target), 0);
    char out[OS_MOUNT_DIR_SIZE];
    ASSERT_EQ(os_get_mount_dir((d + "/not/there").c_str(), out), 0);
    EXPECT_EQ(out, chomp(target));

    // A table whose directories are all elsewhere: -1, the ancestor kept.
    SysRootFixture root;
    root.put("/etc/mtab", "none /no_such_dir_kx tmpfs rw 0 0\n/dev/x /proc proc rw 0 0\n");
    // The first directory does not exist and /proc is on a different device, so neither entry
    // matches. out keeps d, which the climb had already stored there.
    EXPECT_EQ(os_get_mount_dir((d + "/not/there").c_str(), out), -1);
    EXPECT_EQ(out, d);
    // The first directory on the same device answers.
    root.put("/etc/mtab", "none /no_such_dir_kx tmpfs rw 0 0\n/dev/x " + d + " ext4 rw 0 0\n/dev/y / ext4 rw 0 0\n");
    // The missing directory is passed over without ending the search, and the entry for d answers
    // before "/" is reached, even where both are on one device.
    EXPECT_EQ(os_get_mount_dir((d + "/not/there").c_str(), out), 0);
    EXPECT_EQ(out, d);
    EXPECT_EQ(os_get_mount_dir(nullptr, out), -1);
}

// The count includes ".", ".." and the descriptor opendir itself uses, so it is meaningful only
// when compared with another count from this function. It is 0 if the directory cannot be opened.
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// Memory that runs out while the mount table is read, at each allocation
// in turn (C++ ones by std::bad_alloc), fails the call with ENOMEM and
// leaves the table's stream closed; nothing is thrown out.
TEST(OsGetMountDir, MemoryThatRunsOutLeavesNoStreamOpen) {
    text_oracle::TempDir tmp;
    const std::string d = tmp.path().string();
    const int before = open_descriptors();
    // Lambdas without captures convert to plain function pointers, which gives both functions one
    // signature. The second ignores d and offers 64 bytes of out.
    const struct {
        const char* name;
        int (*call)(const std::string& d, char* out);
    } calls[] = {
        {"os_get_mount_dir", [](const std::string& d, char* out) { return os_get_mount_dir(d.c_str(), out); }},
        {"os_dev_get_mount", [](const std::string&, char* out) { return os_dev_get_mount("none", "mnt_dir", out, 64); }},
    };
    for (const auto& c : calls) {
        bool refused = false;
        // Round nth refuses the nth allocation. The loop ends with the first round in which
        // nothing was refused, because the call then makes fewer than nth allocations and each of
        // them has had its turn.
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << c.name << ", allocation " << nth);
            char out[OS_MOUNT_DIR_SIZE];
            int r = 0;
            bool reached_all = false;
            errno = 0;
            {
                // The hook lives only in this block, so allocations made by the checks below are
                // neither counted nor refused. Its refused() has to be read before the block ends.
                alloc_hooks::FailAlloc f(nth, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                r = c.call(d, out);
                reached_all = !f.refused();
            }
            // At least one round must end in -1 with ENOMEM. Without this flag the test would also
            // pass if the first round met no allocation at all.
            if (!reached_all && r == -1 && errno == ENOMEM) refused = true;
            EXPECT_EQ(open_descriptors(), before);
            if (reached_all) break;
        }
        EXPECT_TRUE(refused) << c.name;
    }
}

// ---- volumes on a loop device -----------------------------------------------------------

TEST(GetPopenVal, LabelledExt4VolumeMatchesStatDfAndBlkid) {
    // The blanks and double quotes must reach vol_name unchanged, whatever is used to read the
    // label.
    const std::string label = "v \"q\" 1";
    LabelledVolume vol(label);
    if (!vol.ok()) GTEST_SKIP() << vol.why();

    std::string stat_out, df_out, blkid_out;
    // The fields are, in order, the fundamental block size, blocks available to ordinary users,
    // free blocks, total blocks, longest name and type in hex. The two free counts can differ by
    // the reserved blocks, so avail_bytes and free_bytes are checked separately.
    ASSERT_EQ(run("stat -f -c '%S %a %f %b %l %t' " + sq(vol.mount_dir()), &stat_out), 0);
    ASSERT_EQ(run("df -B1 --output=size,avail " + sq(vol.mount_dir()) + " | tail -1", &df_out), 0);
    // With /dev/null as its cache file blkid reads the device itself and cannot answer with a
    // remembered label.
    ASSERT_EQ(run("blkid -c /dev/null -s LABEL -o value " + sq(vol.dev()), &blkid_out), 0);
    unsigned long long bsize, avail, bfree, blocks, namelen, df_size, df_avail;
    unsigned magic;
    ASSERT_EQ(sscanf(stat_out.c_str(), "%llu %llu %llu %llu %llu %x", &bsize, &avail, &bfree, &blocks, &namelen,
                     &magic),
              6);
    ASSERT_EQ(sscanf(df_out.c_str(), "%llu %llu", &df_size, &df_avail), 2);
    // A check below multiplies by a literal 4096, so it holds only for this block size.
    ASSERT_EQ(bsize, 4096u);
    ASSERT_EQ(chomp(blkid_out), label);

    char dir[OS_MOUNT_DIR_SIZE];
    char found[OS_MOUNT_DIR_SIZE];
    ASSERT_EQ(os_dev_get_mount(vol.dev().c_str(), "mnt_dir", dir, sizeof dir), 0);
    EXPECT_EQ(dir, vol.mount_dir());
    ASSERT_EQ(os_dev_get_mount(vol.dev().c_str(), "mnt_type", dir, sizeof dir), 0);
    EXPECT_STREQ(dir, "ext4");

    // The volume itself, a path in it that does not exist yet and the
    // mount directory with a trailing separator all measure the volume.
    for (const std::string& p : {vol.mount_dir(), vol.mount_dir() + "/new/dir/file", vol.mount_dir() + "/"}) {
        ASSERT_EQ(os_get_mount_dir(p.c_str(), found), 0) << p;
        EXPECT_EQ(found, vol.mount_dir());
        os_volume_info_t vi;
        // The filler makes a field that get_popen_val leaves unwritten stand out; flags, for one,
        // must be 0 afterwards.
        memset(&vi, 0x5a, sizeof vi);
        ASSERT_EQ(get_popen_val(p.c_str(), &vi), 0) << p;
        EXPECT_EQ(vi.flags, 0u);
        EXPECT_EQ(vi.name_len, namelen);
        EXPECT_EQ(vi.avail_bytes, 4096 * avail);
        EXPECT_EQ(vi.avail_bytes, df_avail);
        EXPECT_EQ(vi.free_bytes, bsize * bfree);
        EXPECT_EQ(vi.total_bytes, bsize * blocks);
        EXPECT_EQ(vi.total_bytes, df_size);
        // The type is given in capitals, while the mount table has it as "ext4".
        EXPECT_STREQ(vi.fs_name, "EXT4");
        EXPECT_EQ(magic, 0xef53u);
        EXPECT_EQ(vi.vol_name, label);
    }

    // os_statvfs gives plain block counts in units of frsize, where get_popen_val gives bytes.
    os_statvfs_t sv;
    ASSERT_EQ(os_statvfs(vol.mount_dir().c_str(), &sv), 0);
    EXPECT_EQ(sv.frsize, bsize);
    EXPECT_EQ(sv.blocks, blocks);
    EXPECT_EQ(sv.bfree, bfree);
    EXPECT_EQ(sv.bavail, avail);
    EXPECT_EQ(sv.namemax, namelen);
    std::string inodes;
    // Here %s is the transfer block size, which belongs to sv.bsize; the %S used earlier belongs
    // to sv.frsize. The other two are the total and the free inodes.
    ASSERT_EQ(run("stat -f -c '%s %c %d' " + sq(vol.mount_dir()), &inodes), 0);
    EXPECT_EQ(chomp(inodes),
              std::to_string(sv.bsize) + " " + std::to_string(sv.files) + " " + std::to_string(sv.ffree));
}

// Three tmpfs mounts differ only in their source text: a bare word, a link to the loop device and
// a FIFO. The type is TMPFS in each case, so a label can come only from what the source names.
TEST(GetPopenVal, LabelComesFromTheMountedDeviceOnly) {
    LabelledVolume vol("outer");
    if (!vol.ok()) GTEST_SKIP() << vol.why();
    // A file system without a device path: its type, no label.
    const std::string plain = vol.mount_dir() + "/tmpfs";
    // This first mount decides whether the test can run here. The later ones are asserted, since a
    // failure there is no longer a matter of missing rights.
    if (!vol.mount_tmpfs("tmpfs", plain)) GTEST_SKIP() << "tmpfs cannot be mounted here";
    os_volume_info_t vi;
    ASSERT_EQ(get_popen_val((plain + "/x").c_str(), &vi), 0);
    EXPECT_STREQ(vi.fs_name, "TMPFS");
    EXPECT_STREQ(vi.vol_name, "");
    EXPECT_EQ(vi.total_bytes, 1u << 20);

    // A device text full of shell syntax names the loop device (through a
    // link): the label is read from it and nothing of the text runs.
    // (An injected command would make a file in the working directory.)
    const std::string pwned = "kx_pwned_" + std::to_string(getpid());
    const std::string touch = "touch " + pwned;
    // The name tries to leave single quotes, double quotes and no quotes at all. The command uses
    // a relative file name because a slash would split the link's own name into directories.
    const std::string node = vol.dir() + "/dev 'x';$(" + touch + ")`" + touch + "`\"$(" + touch + ")\"";
    ASSERT_EQ(symlink(vol.dev().c_str(), node.c_str()), 0) << strerror(errno);
    const std::string odd = vol.dir() + "/odd";
    ASSERT_TRUE(vol.mount_tmpfs(node, odd));
    char src[OS_MOUNT_DIR_SIZE];
    ASSERT_EQ(os_dev_get_mount(node.c_str(), "mnt_dir", src, sizeof src), 0);
    EXPECT_EQ(src, odd);
    ASSERT_EQ(get_popen_val(odd.c_str(), &vi), 0);
    EXPECT_STREQ(vi.fs_name, "TMPFS");
    // The label belongs to the ext4 volume behind the link, although the file system mounted at
    // odd is a tmpfs.
    EXPECT_STREQ(vi.vol_name, "outer");
    EXPECT_NE(access(pwned.c_str(), F_OK), 0);
    // The check above does not stop the test, so this also removes the file in a run where the
    // command did get executed.
    unlink(pwned.c_str());

    // A device text that is not a block device is never handed to blkid.
    const std::string fifo = vol.dir() + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, so a program that was
    // handed this path could hang the call.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string over_fifo = vol.dir() + "/over_fifo";
    ASSERT_TRUE(vol.mount_tmpfs(fifo, over_fifo));
    ASSERT_EQ(get_popen_val(over_fifo.c_str(), &vi), 0);
    EXPECT_STREQ(vi.vol_name, "");
}

TEST(GetPopenVal, ErrorsAndOrdinaryDirectories) {
    text_oracle::TempDir tmp;
    const std::string d = tmp.path().string();
    std::string out;
    // Only figures that stay put are compared. Free space in an ordinary directory may change
    // between the two readings as other processes write.
    ASSERT_EQ(run("stat -f -c '%S %b %l' " + sq(d), &out), 0);
    unsigned long long bsize, blocks, namelen;
    ASSERT_EQ(sscanf(out.c_str(), "%llu %llu %llu", &bsize, &blocks, &namelen), 3);
    os_volume_info_t vi;
    ASSERT_EQ(get_popen_val((d + "/not/yet").c_str(), &vi), 0);
    EXPECT_EQ(vi.total_bytes, bsize * blocks);
    EXPECT_EQ(vi.name_len, namelen);
    EXPECT_STRNE(vi.fs_name, "");
    // No part of this relative path exists, so the climb ends at "." and the working directory's
    // volume is measured.
    EXPECT_EQ(get_popen_val("relative/not/there", &vi), 0);
    EXPECT_EQ(get_popen_val(nullptr, &vi), -1);
    EXPECT_EQ(get_popen_val(std::string(OS_MOUNT_DIR_SIZE + 10, 'a').c_str(), &vi), -1);

    os_statvfs_t sv;
    errno = 0;
    // Unlike get_popen_val, os_statvfs does not climb to an existing parent: a missing path fails,
    // with errno telling why.
    EXPECT_EQ(os_statvfs((d + "/missing").c_str(), &sv), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_statvfs(nullptr, &sv), -1);
}

}  // namespace
