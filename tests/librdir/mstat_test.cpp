// The receiving side of listing records and of multi-file results.
#include "librdir/mstat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/posix/os_file_stat.h"
#include "libpal/string/str_map.h"
#include "librdir/mfile.h"

namespace {

// A record as listings print it: name and link escaped, the numbers in their
// bases, the attribute text escaped.
std::string record(const std::string& name, uint32_t type, uint64_t size, uint64_t nlink, uint64_t inode,
                   const std::string& xattr = "", const std::string& link = "") {
    char nums[256];
    // Bases are mixed: size, uid, gid and link count are decimal, the rest hex, so inode 77 prints
    // as 4d. The text begins and ends with a tab, which closes the link field before it and opens
    // the attribute field after it.
    snprintf(nums, sizeof nums, "\t%x\t%x\t%x\t%llu\t%llx\t%llx\t%llx\t%u\t%u\t%llu\t%llx\t%llx\t%llx\t", type, 0644u, 0x80u,
             static_cast<unsigned long long>(size), 0x5000ull, 0x5001ull, 0x5002ull, 1000u, 1000u,
             static_cast<unsigned long long>(nlink), 0ull, static_cast<unsigned long long>(inode), 0x803ull);
    return name + "\t" + link + nums + xattr + "\thash-" + name + "\n";
}

// Owns one item store and one hard link table for the length of a test. The destructor frees both,
// so a copy of a Store would free them twice.
struct Store {
    mstat_t* m = mstat_new(sizeof(mstat_item_t), 0);
    hlink_table_t* t = hlink_table_new();
    ~Store() {
        mstat_free(m);
        hlink_table_free(t);
    }
    std::vector<mstat_item_t> items() {
        uint32_t n = 0;
        mstat_item_t* it = mstat_get_item(m, &n);
        // Copies the item structs only; the hash and link strings they point at are not
        // duplicated.
        return std::vector<mstat_item_t>(it, it + n);
    }
};

// Keeps a null string apart from an empty one, and avoids building a std::string from null.
std::string text_of(const char* s) { return s ? s : "<none>"; }

TEST(Mstat, HardLinksAttributesAndDrops) {
    Store s;
    ASSERT_TRUE(s.m && s.t);
    // The doubled backslashes put a literal \t and \n into the record, so a whole attribute list
    // stays one field of one line. The lone newline adds an empty line, which the parser must pass
    // over.
    const std::string text = record("first", 2, 10, 2, 77, "user.a\\tX\\t3\\thh\\nuser.b\\tX\\t0\\t\\n") + "\n" +
                             record("second", 2, 10, 2, 77, "user.a\\tX\\t3\\thh\\n") +
                             record("back\\\\slash", 2, 1, 1, 78) + record("fifo", 3, 0, 1, 79) +
                             record("dir", 1, 4096, 2, 80, "user.d\\tX\\t1\\t\\n") +
                             record("lnk", 0x102, 0, 1, 81, "", "first");
    // The base holds a real tab to show that it is escaped when it becomes part of a hard link's
    // target.
    str_2_stat_opt_t opt{.windows = 1, .hardlink = 1, .dir_drops = 0, .file_drops = 0, .base = "to\tp", .table = s.t};
    ASSERT_EQ(str_2_stat(text.c_str(), &opt, s.m), 0);
    const std::vector<mstat_item_t> items = s.items();
    std::vector<std::string> names;
    for (const mstat_item_t& it : items) names.push_back(it.name);
    // Attribute items come before the item of their own file or directory. The \0 marks are two
    // visible characters, not NUL bytes, so names remain ordinary C strings: file, X, attribute,
    // then a double mark at the end.
    const std::vector<std::string> want = {"first\\0X\\0user.a\\0\\0", "first\\0X\\0user.b\\0\\0", "first\\0\\0",
                                           "second\\0\\0", "dir\\0X\\0user.d\\0\\0", "dir\\0\\0", "lnk\\0\\0"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(items[0].flags, MSTAT_F_XATTR);
    // The size is the attribute's own 3, not the file's 10.
    EXPECT_EQ(items[0].size, 3u);
    EXPECT_EQ(text_of(items[0].hash), "hh");
    // user.b has size 0 and an empty hash field, which reads back as null.
    EXPECT_EQ(text_of(items[1].hash), "<none>");
    EXPECT_EQ(items[2].flags, 0);
    EXPECT_EQ(items[2].size, 10u);
    // The second name of the file: a hard link to the first, size 0, no
    // attribute items of its own.
    EXPECT_EQ(items[3].flags, MSTAT_F_HARDLINK);
    EXPECT_EQ(text_of(items[3].link), "to\\tp/first\\0\\0");
    EXPECT_EQ(items[3].size, 0u);
    EXPECT_EQ(items[4].type, 2u);  // an attribute of a directory
    // A symbolic link keeps its target as sent, without the base and end marks a hard link's
    // target gets.
    EXPECT_EQ(text_of(items[6].link), "first");
    EXPECT_EQ(opt.file_drops, 2u);  // the backslash name and the FIFO
    EXPECT_EQ(opt.dir_drops, 0u);
    EXPECT_EQ(mstat_get_hardlink_count(s.m), 1u);

    // Moves the hard links out of the store into a map from name to target, which the caller
    // frees: seven items become six and one entry.
    str_map_t* links = mstat_split_hardlinks(s.m);
    ASSERT_NE(links, nullptr);
    EXPECT_EQ(links->count, 1u);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(links, "second\\0\\0")), "to\\tp/first\\0\\0");
    str_map_free(links);
    EXPECT_EQ(s.items().size(), 6u);
    EXPECT_EQ(mstat_get_hardlink_count(s.m), 0u);
}

TEST(Mstat, ParseStopsAtAShortLineAndKeepsWhatCameBefore) {
    Store s;
    // The middle line ends after its mode field. Parsing stops there with -1, so "one" stays and
    // "three" is never reached.
    const std::string text = record("one", 2, 1, 1, 5) + "two\t\t2\t1a4\n" + record("three", 2, 1, 1, 6);
    EXPECT_EQ(str_2_stat(text.c_str(), nullptr, s.m), -1);
    ASSERT_EQ(s.items().size(), 1u);
    EXPECT_STREQ(s.items()[0].name, "one\\0\\0");
    EXPECT_EQ(mstat_get_fail_count(s.m), 0u);
    // Without the Windows option nothing is dropped; 0x800 records carry no owner.
    mstat_clear(s.m);
    const std::string win = record("a\\\\b", 0x802, 1, 1, 7);
    EXPECT_EQ(str_2_stat(win.c_str(), nullptr, s.m), 0);
    ASSERT_EQ(s.items().size(), 1u);
    // The record text says uid 1000, but bit 0x800 in the type 0x802 makes the reader put all ones
    // instead.
    EXPECT_EQ(s.items()[0].uid, 0xffffffffu);
    // Reference counting: one reference added, two frees.
    mstat_t* m = mstat_new(sizeof(mstat_item_t), 0);
    mstat_ref_add(m);
    mstat_free(m);
    // refs counts the references beyond the first, so 0 still means a live store; the next free
    // releases it.
    EXPECT_EQ(m->refs, 0);
    mstat_free(m);
    // An item size of 8 bytes is refused.
    EXPECT_EQ(mstat_new(8, 0), nullptr);
}

TEST(MfileFields, LinesAndResultsReadBack) {
    os_file_stat_t rec{};
    rec.type = 0x102;
    rec.mode = 0777;
    rec.posix_mode = 0x80;
    rec.time_create = 0x10;
    rec.time_write = 0x20;
    rec.time_access = 0x30;
    rec.uid = 7;
    rec.gid = 8;
    rec.link_target = "t\\\\x";
    char line[256];
    ASSERT_GT(libmfile_write_sprintf(line, sizeof line, "n", &rec, "QUJD"), 0);
    // The link target is written exactly as given, already escaped, and only the reading side
    // decodes it. Mode 0777 prints as 1ff, while uid and gid stay decimal.
    EXPECT_STREQ(line, "n\tt\\\\x\t102\t1ff\t80\t10\t20\t30\t7\t8\tQUJD");
    char* name = nullptr;
    char* data = nullptr;
    os_file_stat_t back{};
    ASSERT_EQ(libmfile_write_scanf(line, &name, &back, &data), 0);
    EXPECT_STREQ(name, "n");
    EXPECT_STREQ(back.link_target, "t\\x");  // decoded
    EXPECT_EQ(std::string(data), "QUJD");
    EXPECT_EQ(back.type, rec.type);
    EXPECT_EQ(back.time_access, rec.time_access);
    ASSERT_GT(libmfile_dir_sprintf(line, sizeof line, "d", &rec), 0);
    ASSERT_EQ(libmfile_dir_scanf(line, &name, &back), 0);
    EXPECT_EQ(back.gid, 8u);
    char few[] = "d\t1\t2";
    EXPECT_EQ(libmfile_dir_scanf(few, &name, &back), -1);
    // A line that does not fit its buffer is an error, not a shortened line.
    EXPECT_EQ(libmfile_dir_sprintf(line, 4, "d", &rec), -1);

    // A record is a 4-byte head, flag bits on top and a big-endian length below, then the payload.
    // Three data bytes consume 4 + 3 = 7. An error record's payload is a signed 32-bit code, so ff
    // ff ff 9a reads as -102, and its length must be 4.
    const struct {
        std::vector<uint8_t> rec;
        int64_t consumed;
        uint32_t bits;
        int32_t code;
        std::string data;
    } cases[] = {
        {{0, 0, 0, 3, 'a', 'b', 'c'}, 7, 0, 0, "abc"},
        {{0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0x9a}, 8, MFILE_REC_OPEN_ERR, -102, ""},
        {{0x40, 0, 0, 4, 0xff, 0xff, 0xff, 0xfe}, 8, MFILE_REC_READ_ERR, -2, ""},
        {{0x80, 0, 0, 5, 0, 0, 0, 0, 0}, -1, MFILE_REC_OPEN_ERR, 0, ""},  // an error record of length 5
        {{0, 0, 0, 9, 'a'}, -1, 0, 0, ""},                                 // shorter than announced
        {{0, 0}, -1, 0, 0, ""},
    };
    for (const auto& c : cases) {
        uint32_t bits = 0, len = 0;
        int32_t code = 0;
        const uint8_t* got = nullptr;
        EXPECT_EQ(libmfile_read_get_data_len_err(c.rec.data(), c.rec.size(), &bits, &code, &got, &len), c.consumed);
        // After -1 the outputs are not compared, so the bits listed in the failing rows have no
        // effect.
        if (c.consumed < 0) continue;
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(got ? std::string(reinterpret_cast<const char*>(got), len) : "", c.data);
    }
    uint8_t head[4];
    // The writing side gives the same head as the open error record in the table above.
    libmfile_read_set_data_len_err(head, 4, MFILE_REC_OPEN_ERR);
    EXPECT_EQ(std::vector<uint8_t>(head, head + 4), (std::vector<uint8_t>{0x80, 0, 0, 4}));

    int status = 0, value = 0;
    // Returns the length of the first line with its newline, 7 bytes, which is where the next
    // result starts.
    EXPECT_EQ(libmfile_write_get_info("2\t-113\n0\t5\n", 12, &status, &value), 7);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(value, -113);
    // Both numbers are there but the newline is not, so the line counts as incomplete.
    EXPECT_EQ(libmfile_write_get_info("0\t5", 3, &status, &value), -1);
    EXPECT_EQ(libmfile_write_get_info("0\n", 2, &status, &value), -1);
}

}  // namespace
