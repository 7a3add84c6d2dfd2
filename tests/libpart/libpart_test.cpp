/*
 * Runs the partition reader over image files and checks the entries it returns against sfdisk,
 * parted and fixed values for hand-made tables. The fixture hands libpart five callbacks that
 * open, describe, read and close an image, and one shared file_io_conf sets the sector size and
 * the failures they show and counts the reads. A test therefore sets conf_ before it calls read()
 * or entries(). Both sides are turned into lists of Entry, counted in sectors, so that a plain ==
 * compares them.
 */
#include "libpart/libpart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpart/part_ctx.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

using text_oracle::TempDir;
using text_oracle::run_status;
using text_oracle::split_lines;

// Devices of the tests: image files with a chosen sector size; reads can be
// made to fail from the nth on.
struct file_io_conf {
    // Entries are counted in this unit, so it must match the sector size the table was written
    // for: a 1 MiB image has 2048 sectors of 512 bytes but 256 of 4096.
    uint32_t sector = 512;
    // Reported to libpart by io_info; with it set, the image is taken as one volume and not read
    // at all.
    bool size_only = false;
    // The default of -1 turns failures off; 0 makes the very first read fail.
    int fail_from = -1;  // index of the first read that fails
    // Lives here and not in the device, so it runs on over several opens until a test resets it.
    int reads = 0;
};

// Owns the descriptor but only borrows the conf, which belongs to the fixture and must outlive the
// device.
struct file_dev {
    int fd;
    file_io_conf* conf;
};

// A null result reports the failure, with the reason in errtext. The text may take up to 4096
// bytes, so every caller in these tests passes an array of that size.
void* io_open(void* arg, const char* path, char* errtext) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(errtext, 4096, "cannot open %s", path);
        return nullptr;
    }
    return new file_dev{fd, static_cast<file_io_conf*>(arg)};
}

int io_info(void* d, libpart_dev_info* out) {
    auto* dev = static_cast<file_dev*>(d);
    // Seeking to the end moves the file position, which does no harm because io_read passes its
    // own offset to pread.
    out->size = static_cast<uint64_t>(lseek(dev->fd, 0, SEEK_END));
    out->sector_bytes = dev->conf->sector;
    out->size_only = dev->conf->size_only;
    snprintf(out->driver, sizeof out->driver, "testfile");
    snprintf(out->info, sizeof out->info, "test model");
    return 0;
}

int io_read(void* d, void* buf, uint32_t len, uint64_t off) {
    auto* dev = static_cast<file_dev*>(d);
    // The index is taken before the check, so failed reads count too. With fail_from at 19, reads
    // 0 to 18 go through and all later ones fail.
    const int n = dev->conf->reads++;
    if (dev->conf->fail_from >= 0 && n >= dev->conf->fail_from) return -1;
    return static_cast<int>(pread(dev->fd, buf, len, static_cast<off_t>(off)));
}

const char* io_errstr(void*) { return "test read error"; }

// Ends what io_open began: the descriptor first, then the object that holds it.
int io_close(void* d) {
    auto* dev = static_cast<file_dev*>(d);
    close(dev->fd);
    delete dev;
    return 0;
}

struct Entry {
    uint64_t start, size;
    std::string name;
    // The name takes part in the comparison, so lists from tools that show no names must go
    // through without_names first.
    bool operator==(const Entry&) const = default;
};

// Lets a failed comparison print entries readably, such as "2048+4096 boot".
std::ostream& operator<<(std::ostream& o, const Entry& e) { return o << e.start << "+" << e.size << " " << e.name; }

class Part : public ::testing::Test {
protected:
    std::string path(const std::string& name) { return (dir_.path() / name).string(); }
    std::string blank(const std::string& name, uint64_t size) {
        const std::string p = path(name);
        EXPECT_EQ(truncate_file(p, size), 0);
        return p;
    }
    // O_TRUNC drops earlier contents before ftruncate grows the file, so the whole image reads as
    // zeros.
    static int truncate_file(const std::string& p, uint64_t size) {
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        const int rc = ftruncate(fd, static_cast<off_t>(size));
        close(fd);
        return rc;
    }
    std::string crafted(const char* kind) {
        const std::string p = path(std::string(kind) + ".img");
        // The macro is a string literal joined to its neighbours at compile time; only then does +
        // build the rest of the command.
        EXPECT_EQ(run_status("/usr/bin/python3 " PART_TEST_DIR "/craft.py " + std::string(kind) + " '" + p + "'"), 0);
        return p;
    }
    int read(const std::string& p, libpart_info* info, char* errtext) {
        // Set at each call so that the callbacks find this fixture's conf. Tests that call libpart
        // directly must set it themselves.
        io_.arg = &conf_;
        return libpart_get(p.c_str(), info, errtext, &io_);
    }
    // The entries, or a failure.
    std::vector<Entry> entries(const std::string& p, uint32_t* type = nullptr) {
        libpart_info info;
        char err[4096] = "";
        EXPECT_EQ(read(p, &info, err), 0) << err;
        std::vector<Entry> v;
        for (int i = 0; i < info.count; i++)
            v.push_back({info.entries[i]->start, info.entries[i]->size, info.entries[i]->name});
        if (type) *type = info.type;
        // Starts, sizes and names are already copied into v, so nothing points into info after
        // this.
        libpart_free(&info);
        return v;
    }
    TempDir dir_;
    file_io_conf conf_;
    libpart_io io_ = {.open = io_open, .info = io_info, .read = io_read, .errstr = io_errstr, .close = io_close};
};

// sfdisk's view of an image: its partitions (extended containers left out,
// since they hold no volume), names of GPT entries included.
std::vector<Entry> sfdisk_view(const std::string& img) {
    std::string out;
    // The exit status of the pipe is Python's, which also fails when sfdisk prints no valid JSON.
    const int rc = run_status("sfdisk -J '" + img + "' | /usr/bin/python3 -c '"
                              "import json,sys\n"
                              "t=json.load(sys.stdin)[\"partitiontable\"]\n"
                              "for p in t[\"partitions\"]:\n"
                              "    if t[\"label\"]==\"dos\" and p[\"type\"] in (\"5\",\"f\",\"85\"): continue\n"
                              "    print(p[\"start\"], p[\"size\"], p.get(\"name\",\"\"))'",
                              {}, &out);
    EXPECT_EQ(rc, 0) << img;
    std::vector<Entry> v;
    for (const std::string& line : split_lines(out)) {
        Entry e{};
        // Stays empty for a row without a name, where sscanf converts only the two numbers. The
        // last conversion takes blanks too, so "root fs" arrives whole, and its limit of 255
        // leaves room for the terminator.
        char name[256] = "";
        sscanf(line.c_str(), "%lu %lu %255[^\n]", &e.start, &e.size, name);
        e.name = name;
        v.push_back(e);
    }
    return v;
}

// parted's view ("parted -m unit s print"), rows in partition-number order.
std::vector<Entry> parted_view(const std::string& img) {
    std::string out;
    EXPECT_EQ(run_status("parted -s -m '" + img + "' unit s print 2>/dev/null", {}, &out), 0);
    std::vector<std::pair<int, Entry>> rows;
    for (const std::string& line : split_lines(out)) {
        // num:start:end:size:file system:name:flags;
        std::vector<std::string> f;
        // Splits at colons and keeps empty fields, since columns are picked by position below. The
        // <= yields the empty field after a final colon: "1:2048s:" has 8 characters, and the
        // round at a = 8 adds "" before a = 9 ends the loop.
        for (size_t a = 0, b; a <= line.size(); a = b + 1) {
            b = line.find(':', a);
            if (b == std::string::npos) b = line.size();
            f.push_back(line.substr(a, b - a));
        }
        // Only partition rows start with a number; the "BYT;" line and the row for the disk itself
        // are dropped here.
        if (f.size() < 7 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0]))) continue;
        // stoull stops at the unit, so "2048s" gives 2048. Field 2, the end sector, is not needed
        // beside start and size.
        rows.push_back({std::stoi(f[0]), Entry{std::stoull(f[1]), std::stoull(f[3]), f[5]}});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> v;
    for (auto& r : rows) v.push_back(r.second);
    return v;
}

// Takes its list by value, so the caller's entries keep their names.
std::vector<Entry> without_names(std::vector<Entry> v) {
    for (Entry& e : v) e.name.clear();
    return v;
}

// MBR (primary, extended and logical partitions) and GPT tables written by
// sfdisk, also for 4096-byte sectors, read as sfdisk reads them.
TEST_F(Part, SfdiskTablesReadAsSfdiskReadsThem) {
    struct Case {
        const char* name;
        const char* options;
        const char* script;
        uint32_t sector;
        uint32_t type;
    };
    // The type 5 lines are extended containers, which sfdisk_view leaves out, so libpart must not
    // list them either.
    const Case cases[] = {
        {"dos", "", "label: dos\n2048,4096,c\n8192,2048,83\n12288,40000,5\n14336,2048,82\n20480,4096,7\n", 512,
         LIBPART_MBR},
        {"dos4k", "--sector-size 4096", "label: dos\n256,512,83\n1024,4096,5\n1280,256,83\n2048,512,b\n", 4096,
         LIBPART_MBR},
        {"gpt", "", "label: gpt\nstart=2048, size=4096, name=boot\nstart=8192, size=8192, name=\"root fs\"\n", 512,
         LIBPART_GPT},
    };
    for (const Case& c : cases) {
        // The first 13 characters are exactly "--sector-size", without the value. An empty option
        // string skips the check.
        if (*c.options && run_status("sfdisk --help | grep -q -e " + std::string(c.options).substr(0, 13)) != 0)
            continue;  // this sfdisk writes only 512-byte sectors; the crafted tables cover 4096
        const std::string img = blank(std::string(c.name) + ".img", 64 << 20);
        ASSERT_EQ(run_status("sfdisk -q " + std::string(c.options) + " '" + img + "' >/dev/null", c.script), 0)
            << c.name;
        conf_.sector = c.sector;
        // 99 equals none of the expected types, so a type left unset would show.
        uint32_t type = 99;
        const std::vector<Entry> ours = entries(img, &type);
        EXPECT_EQ(type, c.type) << c.name;
        // libpart names MBR entries after their type byte, while sfdisk gives them no name, so
        // names count only for GPT.
        EXPECT_EQ(c.type == LIBPART_MBR ? without_names(ours) : ours, sfdisk_view(img)) << c.name;
    }
}

// sgdisk tables: UTF-16 names come out as UTF-8, and entry arrays of other
// lengths (-S) are read whole.
TEST_F(Part, SgdiskNamesAndEntryCounts) {
    // With entries of 128 bytes and sectors of 512, the arrays fill 32, 2 and 50 sectors, so a
    // reader that took a fixed length would miss entries or read too far.
    for (const char* count : {"128", "8", "200"}) {
        const std::string img = blank(std::string("sg") + count + ".img", 32 << 20);
        // A start of 0 leaves the position to sgdisk, so the expected places come from sfdisk and
        // not from fixed numbers.
        const std::string cmd = "sgdisk -o -S " + std::string(count) +
                                " -n 1:2048:+1M -c 1:'Données €' -n 2:0:+2M -c 2:'日本語' -n 3:0:+1M '" + img +
                                "' >/dev/null";
        ASSERT_EQ(run_status(cmd), 0) << cmd;
        const std::vector<Entry> ours = entries(img);
        EXPECT_EQ(ours, sfdisk_view(img)) << count;
        // Must stop the test on a mismatch, because the next lines index the list.
        ASSERT_EQ(ours.size(), 3u);
        EXPECT_EQ(ours[0].name, "Données €");
        EXPECT_EQ(ours[1].name, "日本語");
    }
}

// Labels written by parted: MBR, GPT, Apple (its map is a row of its own),
// Amiga and SGI; a label this parted lacks is skipped.
TEST_F(Part, PartedLabelsReadAsPartedReadsThem) {
    struct Case {
        const char* label;
        const char* parts;
        uint32_t type;
        // False where the two sides do not name partitions alike; only start and size are compared
        // then.
        bool names;
        const char* hidden = "";  // name of rows parted does not show
    };
    const Case cases[] = {
        {"msdos", "mkpart primary 2048s 10239s mkpart primary 10240s 30000s", LIBPART_MBR, false},
        {"gpt", "mkpart one 2048s 10239s mkpart two 10240s 30000s", LIBPART_GPT, true},
        {"mac", "mkpart one 2048s 10239s mkpart two 10240s 30000s", LIBPART_APPLE, true, "Extra"},
        {"amiga", "mkpart p1 2048s 10239s mkpart p2 12032s 29951s", LIBPART_AMIGA, false},
        {"dvh", "mkpart primary 4096s 10239s mkpart primary 10240s 30000s", LIBPART_DVH, false},
    };
    for (const Case& c : cases) {
        const std::string img = blank(std::string(c.label) + ".img", 64 << 20);
        if (run_status("parted -s '" + img + "' mklabel " + c.label + " " + c.parts + " >/dev/null 2>&1") != 0) {
            // The loop goes on after recording the failure, so the remaining labels are still
            // tried.
            ADD_FAILURE() << "parted cannot write a " << c.label << " label";
            continue;
        }
        uint32_t type = 99;
        std::vector<Entry> ours = entries(img, &type);
        // The test for an empty hidden name comes first; without it, labels that hide nothing
        // would lose all their unnamed rows.
        std::erase_if(ours, [&](const Entry& e) { return *c.hidden && e.name == c.hidden; });
        EXPECT_EQ(type, c.type) << c.label;
        const std::vector<Entry> theirs = parted_view(img);
        EXPECT_EQ(c.names ? ours : without_names(ours), c.names ? theirs : without_names(theirs)) << c.label;
    }
}

// Tables made by hand: the cases the Part names and the crafted ones that
// must neither hang nor read past the device.
TEST_F(Part, CraftedTablesGiveBoundedResults) {
    // Declared ahead of the loop so that it covers every table below.
    Watchdog dog(60);
    struct Case {
        const char* kind;
        uint32_t type;
        std::vector<Entry> expect;  // empty: only the count is checked
        size_t count;
        uint32_t sector = 512;
    };
    // The two ebr-chain images expect the same numbers at both sector sizes, since entries count
    // sectors. A chain that points at itself gives its partition once. GPT headers with unusable
    // entry sizes, or with an array running past the end, fall back to one volume: 2048 sectors of
    // 512 bytes, or 1 MiB.
    const Case cases[] = {
        {"mbr-fat32", LIBPART_MBR, {{2048, 1000, "32-bit FAT"}}, 1},
        {"ebr-chain-4k", LIBPART_MBR, {{1063, 100, "Linux (EXT2fs/xiafs)"}, {6063, 50, "Linux Swap partition"}}, 2,
         4096},
        {"ebr-chain", LIBPART_MBR, {{1063, 100, "Linux (EXT2fs/xiafs)"}, {6063, 50, "Linux Swap partition"}}, 2},
        {"ebr-self", LIBPART_MBR, {{101, 10, "Linux (EXT2fs/xiafs)"}}, 1},
        {"ebr-pair", LIBPART_MBR, {}, 127},       // 128 chain reads, the MBR among them
        {"ebr-past-end", LIBPART_MBR, {{8, 100, "32-bit FAT, EXT INT 13"}}, 1},
        {"gpt-scale8", LIBPART_GPT, {{48, 800, "Données"}, {1600, 800, "b"}}, 2},
        {"gpt-esize-0", LIBPART_VOLUME, {{0, 2048, "disk or volume"}}, 1},
        {"gpt-esize-100", LIBPART_VOLUME, {{0, 2048, "disk or volume"}}, 1},
        {"gpt-esize-8192", LIBPART_VOLUME, {{0, 2048, "disk or volume"}}, 1},
        {"gpt-count-max", LIBPART_GPT, {{40, 60, "a"}}, 1},
        {"gpt-count-past-end", LIBPART_VOLUME, {{0, 2048, "disk or volume"}}, 1},
        {"amiga-cycle", LIBPART_AMIGA, {{160, 160, ""}, {320, 160, ""}}, 2},
    };
    for (const Case& c : cases) {
        uint32_t type = 99;
        conf_.sector = c.sector;
        const std::vector<Entry> got = entries(crafted(c.kind), &type);
        EXPECT_EQ(type, c.type) << c.kind;
        EXPECT_EQ(got.size(), c.count) << c.kind;
        // Only ebr-pair comes without a list; its 127 entries are checked by number alone.
        if (!c.expect.empty()) {
            EXPECT_EQ(got, c.expect) << c.kind;
        }
    }
}

TEST_F(Part, BlankAndSizeOnlyDevicesAreOneVolume) {
    // All zeros, so no table is recognised and the whole image is one volume.
    const std::string img = blank("blank.img", 1 << 20);
    uint32_t type = 99;
    EXPECT_EQ(entries(img, &type), (std::vector<Entry>{{0, 2048, "disk or volume"}}));
    EXPECT_EQ(type, LIBPART_VOLUME);
    conf_.size_only = true;
    // The entries() call above has already read through the same conf_, so the counter must
    // restart for the check for 0 reads to mean anything.
    conf_.reads = 0;
    conf_.fail_from = 0;  // a read would fail the call
    conf_.sector = 4096;
    // 1048576 bytes make 256 sectors of 4096.
    EXPECT_EQ(entries(img), (std::vector<Entry>{{0, 256, "disk or volume"}}));
    EXPECT_EQ(conf_.reads, 0);
    libpart_info info;
    char err[4096];
    ASSERT_EQ(read(img, &info, err), 0);
    EXPECT_STREQ(info.type_name, "volume");
    EXPECT_STREQ(info.driver, "testfile");
    EXPECT_STREQ(info.info, "test model");
    // The device size is in bytes, unlike the sizes of the entries.
    EXPECT_EQ(info.size, 1u << 20);
    libpart_free(&info);
    // Freeing also resets the count, so a loop over info afterwards finds nothing.
    EXPECT_EQ(info.count, 0);
}

TEST_F(Part, FailuresNameTheirReason) {
    const std::string img = crafted("ebr-chain");
    char err[4096] = "";
    libpart_volume vol = {};
    // libpart_get_vol is called without the read() helper, which would otherwise set this.
    io_.arg = &conf_;
    // Volumes are numbered from 1 and this image has two, so these lie just below, just above and
    // far below the range.
    for (int idx : {0, 3, -1}) {
        EXPECT_EQ(libpart_get_vol(img.c_str(), idx, &vol, err, &io_), -1);
        EXPECT_EQ(std::string(err), "vol_idx=" + std::to_string(idx) + " valid values: 1-2");
    }
    ASSERT_EQ(libpart_get_vol(img.c_str(), 2, &vol, err, &io_), 0) << err;
    // A single volume is given in bytes, not sectors: 6063 * 512 = 3104256 and 50 * 512 = 25600.
    EXPECT_EQ(vol.start, 6063u * 512);
    EXPECT_EQ(vol.size, 50u * 512);
    libpart_info info;
    for (int from : {0, 19}) {  // the first reader's read; the chain's read at sector 1000
        // Also sets the read counter back to 0; otherwise the index in fail_from would count reads
        // of earlier calls.
        conf_ = {};
        conf_.fail_from = from;
        // New in each round, so a message from the first cannot satisfy the check of the second.
        LogCapture log;
        // A failed read gives -2, while an image that cannot be opened or is too small gives -1
        // below.
        EXPECT_EQ(read(img, &info, err), -2) << from;
        EXPECT_STREQ(err, "test read error");
        EXPECT_TRUE(log.contains(from == 0 ? "dvh_get_parts failed" : "dos_get_parts failed")) << log.text();
    }
    EXPECT_EQ(read(path("missing.img"), &info, err), -1);
    EXPECT_NE(strstr(err, "cannot open"), nullptr);
    // 100 bytes do not fill one sector of 512. Any read would still fail here, as the counter has
    // passed fail_from, so the -1 shows that the size is refused without one.
    EXPECT_EQ(read(blank("tiny.img", 100), &info, err), -1);
    EXPECT_STREQ(err, "invalid image file size");
}

TEST(PartNames, TypeNames) {
    EXPECT_STREQ(dos_type_name(0x0B), "32-bit FAT");
    EXPECT_STREQ(dos_type_name(0x07), "HPFS, NTFS");
    EXPECT_STREQ(dos_type_name(0xFF), "Xenix bad-block table");
    // A type byte without a name gives this fallback text instead of a null pointer, and so does
    // an unknown table type below.
    EXPECT_STREQ(dos_type_name(0xEE), "unknown type or empty");
    EXPECT_STREQ(libpart_type_name(LIBPART_DVH), "DVH");
    EXPECT_STREQ(libpart_type_name(6), "UNKOWN");
}

}  // namespace
