// The vmdk2 back end writes streamOptimized images that qemu-img judges:
// `qemu-img check` finds no fault, `qemu-img info` sees a streamOptimized
// disk of the right size and `qemu-img compare` finds it equal to the raw
// source. Unfinished images resume at their grain boundary; finished ones
// refuse writes; reopened headers that would place tables or grains outside
// the file are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/peers/peer_util.h"
#include "libpal/basic/verr.h"
#include "support/text_oracle.h"

namespace {

using namespace text_oracle;

class Vmdk2Images : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        bdrv_qemu_set_tool("");  // no qemu-nbd takes these names: the own back ends do
        d_ = new TempDir();
    }
    static void TearDownTestSuite() {
        delete d_;
        bd_exit();
    }

    static std::string p(const std::string& name) { return (d_->path() / name).string(); }

    static bd_dev* open(const std::string& name, uint64_t fsize, pl_err_t* err, const char* extra = "") {
        *err = {};
        const std::string url = p(name) + "?fsize=" + std::to_string(fsize) + extra;
        return bd_open2s(url.c_str(), RW | CREAT | BDEV, nullptr, err);
    }

    static int put(bd_dev* dev, const std::string& data, uint64_t off) {
        return bd_pwrite(dev, const_cast<char*>(data.data()), static_cast<uint32_t>(data.size()), off);
    }

    // qemu-img's judgement of the image against the raw source.
    static void expect_judged_equal(const std::string& name, const std::string& raw, uint64_t fsize) {
        write_file(p(name + ".raw"), raw);
        expect_judged_equal(name, fsize);
    }
    // The same against a source already at name + ".raw".
    static void expect_judged_equal(const std::string& name, uint64_t fsize) {
        EXPECT_EQ(run_status("qemu-img check -q '" + p(name) + "'"), 0) << name;
        std::string info;
        EXPECT_EQ(run_status("qemu-img info --output=json '" + p(name) + "'", "", &info), 0) << name;
        EXPECT_NE(info.find("\"create-type\": \"streamOptimized\""), std::string::npos) << info;
        EXPECT_NE(info.find("\"virtual-size\": " + std::to_string((fsize + 511) / 512 * 512)), std::string::npos)
            << info;
        EXPECT_EQ(run_status("qemu-img compare -q -f vmdk -F raw '" + p(name) + "' '" + p(name + ".raw") + "'"), 0)
            << name;
    }

    static std::string read_header(const std::string& name) { return read_file(p(name)).substr(0, 512); }

    static inline TempDir* d_ = nullptr;
};

// The process's resident bytes.
uint64_t resident() {
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, pages = 0;
    f >> size >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t le(const std::string& s, size_t off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[off + static_cast<size_t>(i)]);
    return v;
}

// Whole images written in one go or in pieces, with gaps inside and between
// grains; every one is judged equal to its source by qemu-img.
TEST_F(Vmdk2Images, WrittenImagesAreJudgedEqual) {
    struct Case {
        const char* name;
        uint64_t fsize;
        std::vector<std::pair<uint64_t, std::string>> writes;
    } cases[] = {
        {"small.vmdk", 1000, {{0, random_bytes(1000, 1)}}},
        {"zeros.vmdk", 1 << 20, {{0, std::string(1 << 20, '\0')}}},
        {"gaps.vmdk", 300000, {{100, random_bytes(5000, 2)}, {20000, random_bytes(3000, 3)},
                               {200000, random_bytes(100000, 4)}}},
        {"text.vmdk", 3 << 20, {{0, std::string(3 << 20, 't')}}},
    };
    for (const Case& c : cases) {
        pl_err_t err;
        bd_dev* dev = open(c.name, c.fsize, &err);
        ASSERT_NE(dev, nullptr) << c.name << ": " << err.emsg;
        EXPECT_STREQ(bd_driver_name(dev), "vmdk2");
        std::string raw(c.fsize, '\0');
        for (const auto& [off, data] : c.writes) {
            EXPECT_EQ(put(dev, data, off), static_cast<int>(data.size())) << c.name << " at " << off << ": " << bd_errstr(dev);
            raw.replace(off, data.size(), data);
        }
        EXPECT_EQ(bd_close(dev), 0) << c.name;
        expect_judged_equal(c.name, raw, c.fsize);
        EXPECT_EQ(le(read_header(c.name), 0, 4), 0x564D444Bu) << c.name;
    }
    // A disk of zeros stores no grain: header, descriptor, directory, one
    // table and the end-of-stream marker.
    EXPECT_EQ(read_file(p("zeros.vmdk")).size(), (22u + 4u + 1u) * 512u);
}

// The layout of a 1 GiB image: a one-sector directory at 21 pointing at the
// tables 22, 26, ..., 146, overhead and first grain at 150.
TEST_F(Vmdk2Images, GigabyteLayout) {
    const uint64_t gib = 1ull << 30;
    pl_err_t err;
    bd_dev* dev = open("gib.vmdk", gib, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    const std::string head = random_bytes(70000, 5), tail = random_bytes(4096, 6);
    EXPECT_EQ(put(dev, head, 0), 70000);
    EXPECT_EQ(put(dev, tail, gib - 4096), 4096);
    EXPECT_EQ(bd_close(dev), 0);
    const std::string f = read_file(p("gib.vmdk"));
    EXPECT_EQ(le(f, 12, 8), 2097152u);
    EXPECT_EQ(le(f, 56, 8), 21u);
    EXPECT_EQ(le(f, 64, 8), 150u);
    for (uint64_t i = 0; i < 32; ++i) EXPECT_EQ(le(f, 21 * 512 + 4 * i, 4), 22 + 4 * i);
    EXPECT_EQ(le(f, 22 * 512, 4), 150u);  // grain 0's marker
    EXPECT_EQ(le(f, 150 * 512, 8), 0u);   // its LBA
    // The source, sparse: the head, then the tail at the end.
    const std::string raw = p("gib.vmdk.raw");
    write_file(raw, head);
    ASSERT_EQ(run_status("truncate -s " + std::to_string(gib - 4096) + " '" + raw + "'"), 0);
    ASSERT_EQ(run_status("cat >> '" + raw + "'", tail), 0);
    expect_judged_equal("gib.vmdk", gib);
}

// Closing after 100 KiB of 1 MiB keeps the first grain and records 65536
// taken; the reopen takes writes from there and finishes the disk.
TEST_F(Vmdk2Images, UnfinishedImageResumes) {
    const uint64_t mib = 1 << 20;
    const std::string raw = random_bytes(mib, 7);
    pl_err_t err;
    bd_dev* dev = open("resume.vmdk", mib, &err, "&pack_level=6");
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(put(dev, raw.substr(0, 100 << 10), 0), 100 << 10);
    EXPECT_EQ(bd_close(dev), 0);
    const std::string h = read_header("resume.vmdk");
    EXPECT_EQ(le(h, 0, 4), 0x766D646Bu);
    EXPECT_EQ(le(h, 79, 8), 65536u);
    EXPECT_EQ(le(h, 91, 1), 6u);

    EXPECT_EQ(open("resume.vmdk", 2 * mib, &err), nullptr);  // another size
    dev = open("resume.vmdk", mib, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), 65536u);
    EXPECT_EQ(put(dev, raw.substr(0, 512), 0), -1);  // before the tail
    EXPECT_STREQ(bd_errstr(dev), "Only supports tail write data");
    EXPECT_EQ(put(dev, raw.substr(65536), 65536), static_cast<int>(mib - 65536)) << bd_errstr(dev);
    EXPECT_EQ(bd_close(dev), 0);
    expect_judged_equal("resume.vmdk", raw, mib);

    // Finished: a fixed-size disk (kind 5) that refuses writes untouched.
    const std::string before = read_file(p("resume.vmdk"));
    dev = open("resume.vmdk", mib, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), mib);
    os_file_info_t info;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.type, BD_KIND_DISK);
    EXPECT_EQ(put(dev, raw.substr(0, 512), mib - 512), -1);
    EXPECT_EQ(bd_errno(dev), VERR_WRITE_PROTECT);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_TRUE(read_file(p("resume.vmdk")) == before);
}

// A write that takes nothing (at the end of the disk, or of no length)
// leaves the tail where it is: the image stays unfinished at its grain
// boundary and resumes from there.
TEST_F(Vmdk2Images, WriteTakingNothingKeepsTheTail) {
    const uint64_t mib = 1 << 20;
    const std::string raw = random_bytes(mib, 8);
    pl_err_t err;
    bd_dev* dev = open("nothing.vmdk", mib, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(put(dev, raw.substr(0, 65536), 0), 65536);
    EXPECT_EQ(put(dev, raw.substr(0, 512), mib), 0);
    EXPECT_EQ(put(dev, "", 70000), 0);
    EXPECT_EQ(bd_close(dev), 0);
    const std::string h = read_header("nothing.vmdk");
    EXPECT_EQ(le(h, 0, 4), 0x766D646Bu);  // unfinished
    EXPECT_EQ(le(h, 79, 8), 65536u);
    dev = open("nothing.vmdk", mib, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(put(dev, raw.substr(65536), 65536), static_cast<int>(mib - 65536)) << bd_errstr(dev);
    EXPECT_EQ(bd_close(dev), 0);
    expect_judged_equal("nothing.vmdk", raw, mib);
}

// Opens that are refused: read-only (another driver's), no size, a short
// file, and unfinished headers whose tables or next free sector do not fit.
TEST_F(Vmdk2Images, RefusedOpens) {
    pl_err_t err;
    write_file(p("ro.vmdk"), "");
    EXPECT_NE(bd_driver_name_of((p("ro.vmdk")).c_str()), std::string("vmdk2"));
    EXPECT_EQ(bd_probe_driver(p("ro.vmdk").c_str(), RO | BDEV) == nullptr ||
                  bd_probe_driver(p("ro.vmdk").c_str(), RO | BDEV)->id != BD_DRV_VMDK2,
              true);
    EXPECT_EQ(open("nosize.vmdk", 0, &err), nullptr);
    EXPECT_STREQ(err.emsg, "Only supports read-only");
    write_file(p("short.vmdk"), std::string(300, 'k'));
    EXPECT_EQ(open("short.vmdk", 4096, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_INVALID_FILE_HEAD);

    bd_dev* dev = open("base.vmdk", 1 << 20, &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(put(dev, random_bytes(70000, 8), 0), 70000);
    EXPECT_EQ(bd_close(dev), 0);
    const std::string base = read_file(p("base.vmdk"));
    struct Case {
        const char* what;
        size_t off;
        int width;
        uint64_t value;
    } cases[] = {
        {"entries per table", 44, 4, 1024},
        {"grain size", 20, 8, 3},
        {"next free below the overhead", 87, 4, 3},
        {"next free past the end", 87, 4, 100000},
        {"descriptor past the end", 36, 8, 1ull << 60},
        {"overhead inside the tables", 64, 8, 23},
        {"magic", 0, 4, 0x12345678},
    };
    for (const Case& c : cases) {
        std::string bad = base;
        for (int i = 0; i < c.width; ++i) bad[c.off + static_cast<size_t>(i)] = static_cast<char>(c.value >> (8 * i));
        write_file(p("bad.vmdk"), bad);
        EXPECT_EQ(open("bad.vmdk", 1 << 20, &err), nullptr) << c.what;
        EXPECT_EQ(err.eno, VERR_INVALID_FILE_HEAD) << c.what;
    }
}

// An unfinished image (20 grains synced, then a kill: grains stored past the
// synced state lie in the file) whose header, directory, tables or grain
// markers were damaged is refused at the resume (-147) and left as it is
// (qemu-img still takes it for no disk), never finished with tables that
// name the wrong bytes or lose stored grains. The undamaged image resumes,
// and qemu-img finds the finished disk equal to its source.
TEST_F(Vmdk2Images, DamagedTablesAreRefusedAtResume) {
    constexpr uint64_t kGrain = 65536, fsize = 64 * kGrain;
    std::string raw = random_bytes(fsize, 12);
    raw.replace(4 * kGrain, kGrain, std::string(kGrain, '\0'));  // a grain of zeros: no entry
    pl_err_t err;
    bd_dev* dev = open("live.vmdk", fsize, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(put(dev, raw.substr(0, 20 * kGrain), 0), static_cast<int>(20 * kGrain));
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0), 0) << bd_errstr(dev);
    EXPECT_EQ(put(dev, raw.substr(20 * kGrain, 3 * kGrain + 100), 20 * kGrain), static_cast<int>(3 * kGrain + 100));
    const std::string killed = read_file(p("live.vmdk"));  // what a kill leaves in the file
    EXPECT_EQ(bd_close(dev), 0);
    ASSERT_EQ(le(killed, 0, 4), 0x766D646Bu);
    ASSERT_EQ(le(killed, 79, 8), 20 * kGrain);
    // One table: the directory at sector 21, its one entry 22; grain g's
    // entry at 22 × 512 + 4g.
    const size_t dir = 21 * 512, table = 22 * 512;
    const uint64_t past_sync = le(killed, 87, 4) + 1;  // inside the grain stored after the sync
    auto entry = [&](uint64_t g) { return le(killed, table + 4 * g, 4); };
    auto set = [](std::string s, size_t at, uint64_t v, int width = 4) {
        for (int i = 0; i < width; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
        return s;
    };
    ASSERT_EQ(entry(4), 0u);
    // Grain 7's marker and its compressed length.
    const size_t marker7 = entry(7) * 512, zlen7 = le(killed, marker7 + 8, 4);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"two table entries swapped", set(set(killed, table + 4 * 3, entry(7)), table + 4 * 7, entry(3))},
        {"an entry past the end of the file", set(killed, table + 4 * 5, killed.size() / 512 + 10)},
        {"an entry into the header", set(killed, table + 4 * 5, 1)},
        {"an entry into the tables", set(killed, table + 4 * 5, 23)},
        {"a directory entry of 0xFFFFFF00", set(killed, dir, 0xFFFFFF00)},
        {"two entries naming one grain", set(killed, table + 4 * 8, entry(7))},
        {"an entry past the synced grains", set(killed, table + 4 * 19, past_sync)},
        {"an entry for a zero grain into another", set(killed, table + 4 * 4, entry(5))},
        {"a stored grain's entry zeroed", set(killed, table + 4 * 6, 0)},
        {"the last stored grain's entry zeroed", set(killed, table + 4 * 19, 0)},
        {"a marker shortened by a sector", set(killed, marker7 + 8, zlen7 - 512)},
        {"a marker shortened inside its last sector", set(killed, marker7 + 8, zlen7 - 3)},
        {"a written count raised past the stored grains", set(killed, 79, 22 * kGrain, 8)},
        {"a written count off a grain boundary", set(killed, 79, 19 * kGrain + 4096, 8)},
        {"the next free sector raised into a grain stored past it", set(killed, 87, le(killed, 87, 4) + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(p("bad.vmdk"), c.bytes);
        EXPECT_EQ(open("bad.vmdk", fsize, &err), nullptr);
        EXPECT_EQ(err.eno, VERR_INVALID_FILE_HEAD);
        EXPECT_NE(std::string(err.emsg).find("cannot be resumed"), std::string::npos) << err.emsg;
        EXPECT_TRUE(read_file(p("bad.vmdk")) == c.bytes);
        std::string info;
        EXPECT_EQ(run_status("qemu-img info --output=json '" + p("bad.vmdk") + "'", "", &info), 0);
        EXPECT_NE(info.find("\"format\": \"raw\""), std::string::npos) << info;
    }
    write_file(p("good.vmdk"), killed);
    dev = open("good.vmdk", fsize, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), 20 * kGrain);
    EXPECT_EQ(put(dev, raw.substr(20 * kGrain), 20 * kGrain), static_cast<int>(fsize - 20 * kGrain)) << bd_errstr(dev);
    EXPECT_EQ(bd_close(dev), 0);
    expect_judged_equal("good.vmdk", raw, fsize);
}

// Grains are placed by u32 sectors: a reopened image whose grains start
// near sector 2^32 (its overhead and next free sector moved there in a
// sparse file of 2 TiB) takes a grain that ends below it and fails the
// write whose next grain would not. The image takes nothing more; its close
// fails and leaves the header of what was stored whole.
TEST_F(Vmdk2Images, GrainsEndBelowSectorTwoToThe32) {
    pl_err_t err;
    bd_dev* dev = open("near.vmdk", 1 << 20, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_close(dev), 0);
    std::string h = read_file(p("near.vmdk"));
    const uint64_t near = 0xFFFFFFFFull - 200;  // room for one stored grain of random bytes (129 sectors)
    for (int i = 0; i < 8; ++i) h[64 + static_cast<size_t>(i)] = static_cast<char>(near >> (8 * i));
    for (int i = 0; i < 4; ++i) h[87 + static_cast<size_t>(i)] = static_cast<char>(near >> (8 * i));
    write_file(p("near.vmdk"), h);
    ASSERT_EQ(run_status("truncate -s " + std::to_string((near + 1) * 512) + " '" + p("near.vmdk") + "'"), 0);
    dev = open("near.vmdk", 1 << 20, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    // Grain 0 is stored when grain 1 begins; grain 1 cannot be when grain 2 does.
    EXPECT_EQ(put(dev, random_bytes(3 * 65536, 10), 0), -1);
    EXPECT_EQ(bd_errno(dev), VERR_BUFFER_OVERFLOW);
    EXPECT_EQ(put(dev, random_bytes(512, 11), 4 * 65536), -1);  // nothing more
    EXPECT_EQ(bd_errno(dev), VERR_BUFFER_OVERFLOW);
    EXPECT_EQ(bd_close_errp(dev, &err), -1);
    EXPECT_EQ(err.eno, VERR_BUFFER_OVERFLOW);
    EXPECT_NE(std::string(err.emsg).find("holds its first 65536 bytes"), std::string::npos) << err.emsg;
    std::string head;
    ASSERT_EQ(run_status("head -c 512 '" + p("near.vmdk") + "'", "", &head), 0);
    EXPECT_EQ(le(head, 0, 4), 0x766D646Bu);
    EXPECT_EQ(le(head, 79, 8), 65536u);
    EXPECT_EQ(le(head, 87, 4), near + 129);
    remove(p("near.vmdk").c_str());
}

// Grains of zeros leave nothing in the file, so an unfinished image counts
// only up to its last stored grain: zeros written after it (up to a sync
// or the close) are written again after the resume, and qemu-img finds the
// finished disk equal to its source.
TEST_F(Vmdk2Images, ResumeStartsAfterTheLastStoredGrain) {
    constexpr uint64_t kGrain = 65536, fsize = 16 * kGrain;
    std::string raw = random_bytes(fsize, 13);
    raw.replace(3 * kGrain, 5 * kGrain, std::string(5 * kGrain, '\0'));
    struct Case {
        const char* what;
        uint64_t written;  // before the close
        uint64_t resume;   // the count the header holds
    } cases[] = {
        {"zeros after the last stored grain", 7 * kGrain + 100, 3 * kGrain},
        {"only zeros", 0, 0},
        {"zeros, then a stored grain", 9 * kGrain, 9 * kGrain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string disk = raw;
        if (c.written == 0) disk.replace(0, 3 * kGrain, std::string(3 * kGrain, '\0'));
        const uint64_t upto = c.written ? c.written : 2 * kGrain;
        pl_err_t err;
        bd_dev* dev = open("zerotail.vmdk", fsize, &err);
        ASSERT_NE(dev, nullptr) << err.emsg;
        EXPECT_EQ(put(dev, disk.substr(0, upto), 0), static_cast<int>(upto));
        EXPECT_EQ(bd_close(dev), 0);
        EXPECT_EQ(le(read_header("zerotail.vmdk"), 79, 8), c.resume);
        dev = open("zerotail.vmdk", fsize, &err);
        ASSERT_NE(dev, nullptr) << err.emsg;
        EXPECT_EQ(bd_size(dev), c.resume);
        EXPECT_EQ(put(dev, disk.substr(c.resume), c.resume), static_cast<int>(fsize - c.resume)) << bd_errstr(dev);
        EXPECT_EQ(bd_close(dev), 0);
        expect_judged_equal("zerotail.vmdk", disk, fsize);
        remove(p("zerotail.vmdk").c_str());
    }
}

// A raw copy of a disk of fsize bytes holding the writes (a sparse file).
template <class Writes>
void sparse_raw(const std::string& raw, uint64_t fsize, const Writes& writes) {
    write_file(raw, "");
    ASSERT_EQ(run_status("truncate -s " + std::to_string(fsize) + " '" + raw + "'"), 0);
    for (const auto& [off, data] : writes)
        ASSERT_EQ(run_status("dd of='" + raw + "' bs=512 seek=" + std::to_string(off) +
                                 " oflag=seek_bytes conv=notrunc status=none",
                             data),
                  0);
}

// len bytes at off of a VMDK as qemu reads them.
std::string qemu_range(const std::string& image, uint64_t off, uint64_t len) {
    const std::string out = image + ".range";
    const std::string opts = "driver=raw,offset=" + std::to_string(off) + ",size=" + std::to_string(len) +
                             ",file.driver=vmdk,file.file.driver=file,file.file.filename=" + image;
    if (run_status("qemu-img convert --image-opts '" + opts + "' -O raw '" + out + "'") != 0) return "<qemu-img failed>";
    std::string got = read_file(out);
    remove(out.c_str());
    return got;
}

// A new image holds memory for the part of its tables its writes reach, not
// for its whole size: four open images of 1 TiB stay within a few MiB (their
// tables would take 64 MiB each). Grains written far apart (the tables
// written as the writes move on) read back through qemu as written, zeros
// around them.
TEST_F(Vmdk2Images, TerabyteImagesHoldLittleMemory) {
    constexpr uint64_t tib = 1ull << 40, kGrain = 65536;
    const std::vector<std::pair<uint64_t, std::string>> writes = {
        {0, random_bytes(3 * kGrain + 100, 14)},
        {(1ull << 30) - 512, random_bytes(4096, 15)},  // across the first GiB's tables and the next
        {300ull << 30, random_bytes(kGrain, 16)},
        {(300ull << 30) + 70 * kGrain, random_bytes(2 * kGrain, 17)},
        {tib - 1000, random_bytes(1000, 18)},
    };
    pl_err_t err;
    const uint64_t before = resident();
    std::vector<bd_dev*> devs;
    for (int i = 0; i < 4; ++i) {
        devs.push_back(open("tib" + std::to_string(i) + ".vmdk", tib, &err));
        ASSERT_NE(devs.back(), nullptr) << err.emsg;
    }
    const uint64_t grown = resident() - std::min(before, resident());
    EXPECT_LT(grown, 24u << 20) << "4 open images of 1 TiB hold " << (grown >> 20) << " MiB";
    for (const auto& [off, data] : writes)
        EXPECT_EQ(put(devs[0], data, off), static_cast<int>(data.size())) << off << ": " << bd_errstr(devs[0]);
    EXPECT_EQ(put(devs[1], writes[0].second, 0), static_cast<int>(writes[0].second.size()));
    EXPECT_LT(resident() - std::min(before, resident()), 24u << 20);
    for (bd_dev* dev : devs) EXPECT_EQ(bd_close(dev), 0);
    // Resumed, the unfinished ones hold as little.
    for (int i = 1; i < 4; ++i) {
        devs[i] = open("tib" + std::to_string(i) + ".vmdk", tib, &err);
        ASSERT_NE(devs[i], nullptr) << err.emsg;
    }
    EXPECT_EQ(bd_size(devs[1]), 3 * kGrain);
    EXPECT_LT(resident() - std::min(before, resident()), 24u << 20);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(bd_close(devs[i]), 0);
    const std::string image = p("tib0.vmdk");
    std::string head(512, '\0');
    std::ifstream(image, std::ios::binary).read(head.data(), 512);
    EXPECT_EQ(le(head, 0, 4), 0x564D444Bu);
    std::string info;
    EXPECT_EQ(run_status("qemu-img info --output=json '" + image + "'", "", &info), 0);
    EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(tib)), std::string::npos) << info;
    for (const auto& [off, data] : writes) {
        // The grains the write touched, with what lies around it in them.
        const uint64_t from = off / kGrain * kGrain, to = std::min(tib, (off + data.size() + kGrain) / kGrain * kGrain);
        std::string want(to - from, '\0');
        for (const auto& [o, d] : writes)
            if (o < to && o + d.size() > from) {
                const uint64_t a = std::max(o, from), b = std::min<uint64_t>(o + d.size(), to);
                want.replace(a - from, b - a, d.substr(a - o, b - a));
            }
        EXPECT_TRUE(qemu_range(image, from, to - from) == want) << "at " << off;
    }
    EXPECT_TRUE(qemu_range(image, 500ull << 30, 65536) == std::string(65536, '\0'));
    for (int i = 0; i < 4; ++i) remove(p("tib" + std::to_string(i) + ".vmdk").c_str());
}

// Writes in every GiB of a 4 GiB disk and across the boundaries of those
// parts of its tables: qemu-img judges the image equal to its source, and
// libvmdk (the smif back end) reads the writes back.
TEST_F(Vmdk2Images, WritesAcrossPartsOfTheTables) {
    constexpr uint64_t gib = 1ull << 30, fsize = 4 * gib + 1000;
    const std::vector<std::pair<uint64_t, std::string>> writes = {
        {0, random_bytes(70000, 23)},         {gib - 100, random_bytes(200, 24)},
        {gib + 65536, random_bytes(512, 25)}, {3 * gib - 65536, random_bytes(3 * 65536, 26)},
        {4 * gib, random_bytes(1000, 27)},
    };
    pl_err_t err;
    bd_dev* dev = open("parts.vmdk", fsize, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    for (const auto& [off, data] : writes)
        EXPECT_EQ(put(dev, data, off), static_cast<int>(data.size())) << off << ": " << bd_errstr(dev);
    EXPECT_EQ(bd_close(dev), 0);
    sparse_raw(p("parts.vmdk.raw"), fsize, writes);
    expect_judged_equal("parts.vmdk", fsize);
    remove(p("parts.vmdk.raw").c_str());
    dev = bd_open2s(p("parts.vmdk").c_str(), RO | BDEV, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_STREQ(bd_driver_name(dev), "smif");
    EXPECT_EQ(bd_size(dev), (fsize + 511) / 512 * 512);
    for (const auto& [off, data] : writes)
        EXPECT_TRUE(dev_read(dev, off, static_cast<uint32_t>(data.size())) == data) << off;
    EXPECT_TRUE(dev_read(dev, 2 * gib, 4096) == std::string(4096, '\0'));
    EXPECT_EQ(bd_close(dev), 0);
    remove(p("parts.vmdk").c_str());
}

// An unfinished image resumed after a kill whose grains past the synced
// state lie in tables of later parts of the disk (written as the writes
// moved on) drops them: the resume writes those grains again and qemu-img
// judges the finished disk equal to its source.
TEST_F(Vmdk2Images, ResumeDropsTablesWrittenPastTheSync) {
    constexpr uint64_t kGrain = 65536, fsize = 4ull << 30, part = 16384 * kGrain;  // a part: 1 GiB of disk
    const std::string head = random_bytes(2 * kGrain, 19), lost = random_bytes(kGrain, 20);
    const std::string again = random_bytes(kGrain, 21), tail = random_bytes(kGrain, 22);
    pl_err_t err;
    bd_dev* dev = open("killed.vmdk", fsize, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(put(dev, head, 0), static_cast<int>(head.size()));
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0), 0) << bd_errstr(dev);
    for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(put(dev, lost, i * part + i * kGrain), static_cast<int>(kGrain));
    const std::string killed = read_file(p("killed.vmdk"));
    EXPECT_EQ(bd_close(dev), 0);
    const uint64_t tables = 22 * 512;  // one sector of directory: grain g's entry at 22 x 512 + 4g
    ASSERT_NE(le(killed, tables + 4 * (16384 + 1), 4), 0u);  // written when the writes moved on
    write_file(p("killed.vmdk"), killed);
    dev = open("killed.vmdk", fsize, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), head.size());
    EXPECT_EQ(put(dev, again, 2 * part + 9 * kGrain), static_cast<int>(kGrain)) << bd_errstr(dev);
    EXPECT_EQ(put(dev, tail, fsize - kGrain), static_cast<int>(kGrain)) << bd_errstr(dev);
    EXPECT_EQ(bd_close(dev), 0);
    sparse_raw(p("killed.vmdk.raw"), fsize,
               std::vector<std::pair<uint64_t, std::string>>{{0, head}, {2 * part + 9 * kGrain, again}, {fsize - kGrain, tail}});
    expect_judged_equal("killed.vmdk", fsize);
    remove(p("killed.vmdk.raw").c_str());
}

}  // namespace
