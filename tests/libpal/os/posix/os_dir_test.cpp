/*
 * Runs the directory functions on real files and compares the results with independent sources:
 * find, stat and md5sum output, a plain readdir loop, or a tree built by hand. Apart from the
 * mount test, which reads /, each test builds its files in its own TempDir. Listings are copied
 * into a map by name before they are checked. Walks get a recording object through their user
 * pointer, and the recorded events are compared with an expected trace. Removal tests look at what
 * is left on disk, above all behind links that lead out of the tree.
 */
#include "libpal/os/posix/os_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/file_test_util.h"
#include "support/log_capture.h"

namespace {

using file_test::run;
using file_test::TempDir;

// Type-word parts as plain numbers, so they combine freely.
constexpr uint32_t kDir = PL_FTYPE_DIR;
constexpr uint32_t kFile = PL_FTYPE_FILE;
constexpr uint32_t kLinkCode = PL_FTYPE_LINK;
// A mark rather than a code: a listing ORs it onto the code of the link's target, so a link to a
// directory reads 1 | 0x100 = 0x101. os_ldirent reports a link as the bare kLinkCode instead.
constexpr uint32_t kLink = PL_FTYPE_F_LINK;
constexpr uint32_t kSparse = PL_FTYPE_F_SPARSE;
constexpr uint32_t kSubdir = PL_FTYPE_F_HAS_SUBDIR;

// ASSERT_TRUE needs a void function and returns from this one only. A failed write is recorded,
// but the calling test runs on.
void touch(const std::string& path, const std::string& data = "") { ASSERT_TRUE(file_test::write_file(path, data)); }

// root/
//   file_a      100 bytes
//   sparse      1 MiB, no blocks
//   sub/        holds subsub/ and f
//   empty_dir/
//   link_dir -> sub
//   link_file -> file_a
//   dangling -> nowhere
//   fifo
void make_tree(const std::string& root) {
    touch(root + "/file_a", std::string(100, 'a'));
    touch(root + "/sparse");
    // Growing an empty file writes no data, so its size is 1 MiB while it holds no blocks, which
    // is what earns the sparse mark.
    ASSERT_EQ(truncate((root + "/sparse").c_str(), 1 << 20), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub/subsub").c_str(), 0755), 0);
    touch(root + "/sub/f", "f");
    ASSERT_EQ(mkdir((root + "/empty_dir").c_str(), 0755), 0);
    // Link targets are relative, so OS_DIR_ABS_LINK has something to do: "sub" has to come back as
    // root + "/sub".
    ASSERT_EQ(symlink("sub", (root + "/link_dir").c_str()), 0);
    ASSERT_EQ(symlink("file_a", (root + "/link_file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
}

// Own copies of an entry's fields, still usable after the listing is closed. find_entries fills
// only type, size and link, so only these three can be compared with find.
struct Entry {
    uint32_t type = 0;
    uint32_t mode = 0;
    uint64_t size = 0;
    std::string link;
    std::string hash;
    std::string xattr;
};

// Reads from the current position to the end and leaves d open for the caller. A name that came
// twice would take one slot in the map, so callers that compare sizes would not see it as an extra
// entry.
std::map<std::string, Entry> list_all(os_dir_t* d) {
    std::map<std::string, Entry> m;
    while (os_dirent_t* e = os_readdir(d))
        m[e->name] = Entry{e->status.type, e->status.attrib_mode, e->status.len, e->link, e->hash,
                           e->xattr ? e->xattr : ""};
    // The loop ends on null, whatever the cause. Only errno tells a finished listing, which must
    // leave 0, from a failed read.
    EXPECT_EQ(errno, 0);
    return m;
}

// Opens without a pattern, so only flags can filter. A failed open is recorded and gives an empty
// map, on which a caller's at() throws and its [] yields a blank entry.
std::map<std::string, Entry> list_path(const std::string& path, uint32_t flags) {
    os_dir_t* d = os_opendir_pattern(path.c_str(), nullptr, flags);
    EXPECT_NE(d, nullptr) << path;
    if (!d) return {};
    auto m = list_all(d);
    os_closedir(d);
    return m;
}

// Maps the letters of find's %y and %Y to type codes. 258 is 0x102 and already holds the link
// mark, so OR-ing kLink onto it changes nothing: a dangling link reads the same as a link to a
// regular file.
uint32_t code_of_letter(char c) {
    switch (c) {
    case 'd': return 1;
    case 'f': return 2;
    case 'b': return 5;
    case 'N': return 258;  // a dangling link
    default: return 3;     // c, p, s
    }
}

// What find says of the entries of root: the type word, the lstat size and
// the link target.
std::map<std::string, Entry> find_entries(const std::string& root) {
    std::string out;
    // The numbers come first and the name after them, closed by a tab, so a name may contain
    // spaces but no tab or newline. -mindepth 1 leaves out root itself, and find never prints "."
    // or "..".
    EXPECT_EQ(run("find '" + root + "' -mindepth 1 -maxdepth 1 -printf '%y %Y %s %b %f\\t%l\\n'", &out), 0);
    std::string subdirs;
    // Prints the parent of each directory two levels down, so a first-level directory appears here
    // exactly when it holds a real subdirectory. For make_tree that is root/sub alone. Links to
    // directories do not pass -type d.
    EXPECT_EQ(run("find '" + root + "' -mindepth 2 -maxdepth 2 -type d -printf '%h\\n'", &subdirs), 0);
    std::map<std::string, Entry> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        char own, target;
        uint64_t size, blocks;
        ls >> own >> target >> size >> blocks;
        // Drops the one space after the block count. Skipping all white space instead would eat
        // leading spaces of the name.
        ls.get();
        std::string rest;
        std::getline(ls, rest);
        const std::string name = rest.substr(0, rest.find('\t'));
        Entry e;
        e.size = size;
        e.link = rest.substr(rest.find('\t') + 1);
        // A link is typed by what it points to: link_dir has own 'l' and target 'd', giving 1 |
        // 0x100 = 0x101.
        e.type = own == 'l' ? (code_of_letter(target) | kLink) : code_of_letter(own);
        // find counts blocks of 512 bytes. The file "sparse" has 0 * 512 < 1048576 and gets the
        // mark; a 100-byte file stored in 8 blocks has 4096 and does not. Directories are left out
        // of the test.
        if (own != 'd' && blocks * 512 < size) e.type |= kSparse;
        // The newline closes the name, so "sub" cannot match a line that ends in "sub2".
        if (own == 'd' && subdirs.find(root + "/" + name + "\n") != std::string::npos)
            e.type |= kSubdir;
        m[name] = e;
    }
    return m;
}

TEST(OsDir, ListingAgreesWithFind) {
    TempDir dir;
    make_tree(dir.path());
    const auto want = find_entries(dir.path());
    // Both kind flags together filter nothing, as KindFiltersAndAbsoluteLinks checks.
    // OS_DIR_SUBDIR is needed for the subdirectory mark that find_entries works out.
    auto got = list_path(dir.path(), OS_DIR_NO_DIR | OS_DIR_DIR_ONLY | OS_DIR_SUBDIR);
    // find does not report these two, so they are checked here and erased before the sizes are
    // compared.
    ASSERT_TRUE(got.count(".") && got.count(".."));
    EXPECT_EQ(got["."].type, kDir | kSubdir);
    got.erase(".");
    got.erase("..");
    // Equal sizes, together with each wanted name being found below, prove that the two sets of
    // names are the same.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, w] : want) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(got.count(name));
        EXPECT_EQ(got[name].type, w.type);
        EXPECT_EQ(got[name].size, w.size);
        EXPECT_EQ(got[name].link, w.link);
    }
    // The readings named in the listing's contract (fast links hold no
    // blocks, so they carry the sparse mark too).
    EXPECT_EQ(got["link_dir"].type & ~kSparse, 0x101u);
    EXPECT_TRUE(S_ISLNK(got["link_dir"].mode));  // the link's own status
    EXPECT_EQ(got["dangling"].type & ~kSparse, 0x102u);
    EXPECT_EQ(got["link_file"].type & ~kSparse, 0x102u);
    EXPECT_EQ(got["sparse"].type, kFile | kSparse);
    EXPECT_EQ(got["empty_dir"].type, kDir);
    EXPECT_EQ(got["sub"].type, kDir | kSubdir);
}

// Checks which names each kind flag lets through, how link targets are written, and what a listing
// does when its own path is a link or cannot be opened.
TEST(OsDir, KindFiltersAndAbsoluteLinks) {
    TempDir dir;
    make_tree(dir.path());
    auto names = [](const std::map<std::string, Entry>& m) {
        std::set<std::string> s;
        for (const auto& kv : m) s.insert(kv.first);
        return s;
    };
    const std::set<std::string> all = {".",        "..",        "file_a",   "sparse", "sub",
                                       "empty_dir", "link_dir", "link_file", "dangling", "fifo"};
    // link_dir belongs here because the filter goes by the link's target. link_file and dangling
    // therefore fall among the others.
    const std::set<std::string> dirs = {".", "..", "sub", "empty_dir", "link_dir"};
    std::set<std::string> others;
    // set_difference needs both inputs sorted, which std::set guarantees. The result is file_a,
    // sparse, link_file, dangling and fifo.
    std::set_difference(all.begin(), all.end(), dirs.begin(), dirs.end(), std::inserter(others, others.end()));
    struct Case {
        uint32_t flags;
        std::set<std::string> want;
    };
    // The flags do not simply add up: DIR_ONLY keeps the directories and NO_DIR the rest, yet both
    // together list everything, just as 0 does.
    const Case cases[] = {
        {0, all},
        {OS_DIR_NO_DIR | OS_DIR_DIR_ONLY, all},
        {OS_DIR_DIR_ONLY, dirs},
        {OS_DIR_NO_DIR, others},
    };
    for (const Case& c : cases) EXPECT_EQ(names(list_path(dir.path(), c.flags)), c.want) << c.flags;

    auto rel = list_path(dir.path(), 0);
    EXPECT_EQ(rel["link_file"].link, "file_a");
    auto abs = list_path(dir.path(), OS_DIR_ABS_LINK);
    EXPECT_EQ(abs["link_file"].link, dir.path() + "/file_a");
    // The absolute form does not depend on the target being there: "nowhere" is still joined to
    // the directory's path.
    EXPECT_EQ(abs["dangling"].link, dir.path() + "/nowhere");
    EXPECT_EQ(abs["sub"].link, "");

    // A listing opened through a link lists the link's target.
    const std::string via = dir.path() + "/link_dir";
    os_dir_t* d = os_opendir(via.c_str());
    ASSERT_NE(d, nullptr);
    // The listing's path is that of the directory reached, not the link's name it was opened by.
    EXPECT_EQ(std::string(os_dir_path(d)), dir.path() + "/sub");
    const auto sub = list_all(d);
    EXPECT_TRUE(sub.count("subsub") && sub.count("f"));
    os_closedir(d);

    // Cleared so that the ENOENT below must come from this call. The next check needs no reset,
    // because it expects a different value.
    errno = 0;
    EXPECT_EQ(os_opendir(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_opendir(dir.file("file_a").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(OsDir, MountPointsAreMarked) {
    // The root directory has other file systems mounted below it (/proc at
    // least); find tells which by their device numbers.
    std::string out, root_dev;
    // The output ends in a newline, which does no harm because stoull stops at the first character
    // that is not a digit.
    ASSERT_EQ(run("stat -c %d /", &root_dev), 0);
    ASSERT_EQ(run("find / -mindepth 1 -maxdepth 1 -type d -printf '%D %f\\n'", &out), 0);
    // With OS_DIR_MOUNT a mounted directory is typed kDir | kLink with "." as its link text, and a
    // directory on the same device stays plain kDir.
    const auto got = list_path("/", OS_DIR_MOUNT);
    std::istringstream in(out);
    int mounts = 0;
    for (std::string dev, name; in >> dev >> name;) {
        ASSERT_TRUE(got.count(name)) << name;
        const Entry& e = got.at(name);
        if (std::stoull(dev) != std::stoull(root_dev)) {
            ++mounts;
            EXPECT_EQ(e.type, kDir | kLink) << name;
            EXPECT_EQ(e.link, ".") << name;
        } else {
            EXPECT_EQ(e.type, kDir) << name;
        }
    }
    // Without this the test would pass on a system where the loop met no mount point and so never
    // tried the mark.
    EXPECT_GT(mounts, 0);
    EXPECT_EQ(list_path("/", 0).at("proc").type, kDir);  // only with the flag
}

// Raw entry names in directory order, as readdir(3) gives them.
std::vector<std::string> raw_order(const std::string& path) {
    // Includes "." and ".." and keeps the order unsorted. Comparing it with a later listing works
    // only while nobody changes the directory in between.
    std::vector<std::string> v;
    DIR* d = opendir(path.c_str());
    while (const dirent* de = readdir(d)) v.emplace_back(de->d_name);
    closedir(d);
    return v;
}

TEST(OsDir, PatternTellAndSeek) {
    TempDir dir;
    for (const char* n : {"a1.log", "b2.txt", "c3.log", "d4.cfg", "e5.txt"}) touch(dir.file(n));
    const auto raw = raw_order(dir.path());
    // The five files plus "." and "..". The counts and seek positions below rest on this number.
    ASSERT_EQ(raw.size(), 7u);

    // The bar separates alternatives. b2.txt, e5.txt and d4.cfg match, and "." and ".." do not,
    // which gives the three names counted below.
    os_dir_t* d = os_opendir_match(dir.path().c_str(), "*.txt|*.cfg");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> got;
    while (os_dirent_t* e = os_readdir(d)) {
        got.push_back(e->name);
        // The index counts every raw entry read, the skipped ones too.
        const auto pos = std::find(raw.begin(), raw.end(), std::string(e->name)) - raw.begin();
        // pos counts from zero and the index is one past the entry just returned. If b2.txt is the
        // fourth raw entry, the index must be 4, however many of the first three were skipped.
        EXPECT_EQ(os_telldir(d), static_cast<uint64_t>(pos + 1));
    }
    EXPECT_EQ(got.size(), 3u);
    // Reaching the end also counts the entries that failed to match after the last hit, so the
    // index ends at 7, not 3.
    EXPECT_EQ(os_telldir(d), raw.size());
    os_closedir(d);

    d = os_opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> first;
    while (os_dirent_t* e = os_readdir(d)) first.push_back(e->name);
    EXPECT_EQ(first, raw);

    ASSERT_EQ(os_seekdir(d, 0), 0);  // back: the path is opened again
    EXPECT_EQ(os_telldir(d), 0u);
    std::vector<std::string> again;
    while (os_dirent_t* e = os_readdir(d)) again.push_back(e->name);
    EXPECT_EQ(again, raw);

    // The listing stands at its end, 7, so this goes back to 2, and the next seek goes on to 4
    // from there. The entry then read is raw[4], the fifth, which leaves the index at 5.
    ASSERT_EQ(os_seekdir(d, 2), 0);
    ASSERT_EQ(os_seekdir(d, 4), 0);  // forward: entries are read and dropped
    os_dirent_t* e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name), raw[4]);
    EXPECT_EQ(os_telldir(d), 5u);

    // A seek past the seven entries succeeds and keeps the number asked for. The next read reports
    // an ordinary end, null with errno 0, rather than an error.
    ASSERT_EQ(os_seekdir(d, 100), 0);
    EXPECT_EQ(os_telldir(d), 100u);
    EXPECT_EQ(os_readdir(d), nullptr);
    EXPECT_EQ(errno, 0);
    os_closedir(d);
    EXPECT_EQ(os_closedir(nullptr), -1);
}

// Covers the text built from extended attributes and the content hashes, which have separate
// flags. Each attribute gives one line of name, X and value length, and hashing adds a fourth
// column with the value's digest.
TEST(OsDir, AttributeTextsAndHashes) {
    TempDir dir;
    const std::string f = dir.file("f");
    touch(f, "content");
    // Some file systems refuse user attributes. The call doubles as the probe, and the test is
    // skipped rather than failed there.
    if (lsetxattr(f.c_str(), "user.a", "hello", 5, 0) != 0) GTEST_SKIP() << "no user attributes here";
    ASSERT_EQ(lsetxattr(f.c_str(), "user.b", "", 0, 0), 0);
    // Twice the limit of 100 bytes given to the hashing listing below, so this file must come back
    // without a hash. "content" and "hello" stay well under it.
    touch(dir.file("big"), std::string(200, 'b'));
    touch(dir.file("plain"), "hello");
    ASSERT_EQ(symlink("f", dir.file("l").c_str()), 0);

    // Compares as a set because the order of a file's attributes is not fixed. It also checks that
    // each text is either empty or ends in a newline.
    auto lines = [](const std::string& text) {
        std::set<std::string> s;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) s.insert(l);
        EXPECT_TRUE(text.empty() || text.back() == '\n');
        return s;
    };
    auto m = list_path(dir.path(), OS_DIR_XATTR);
    EXPECT_EQ(lines(m["f"].xattr), (std::set<std::string>{"user.a\tX\t5", "user.b\tX\t0"}));
    EXPECT_EQ(m["f"].hash, "");
    // list_all turns a null attribute text into "", so this accepts either form for a file without
    // attributes.
    EXPECT_EQ(m["big"].xattr, "");

    std::string md5_hello, md5_content, md5_big;
    // printf adds no newline, so these are the same five bytes as the value of user.a and the
    // content of plain. One digest serves for both checks.
    run("printf hello | md5sum", &md5_hello);
    run("md5sum '" + f + "'", &md5_content);
    run("md5sum '" + dir.file("big") + "'", &md5_big);
    // md5sum prints 32 hex digits followed by the file name; cutting at 32 leaves the digest
    // alone.
    md5_hello.resize(32);
    md5_content.resize(32);
    md5_big.resize(32);

    os_dir_t* d = os_opendir_hash(dir.path().c_str(), nullptr, "md5", 100, OS_DIR_HASH);
    ASSERT_NE(d, nullptr);
    m = list_all(d);
    os_closedir(d);
    EXPECT_EQ(m["f"].hash, md5_content);
    // The empty value still gets its fourth column, with nothing in it, so the line of user.b ends
    // in a tab.
    EXPECT_EQ(lines(m["f"].xattr), (std::set<std::string>{"user.a\tX\t5\t" + md5_hello, "user.b\tX\t0\t"}));
    EXPECT_EQ(m["big"].hash, "");      // above the size limit
    EXPECT_EQ(m["l"].hash, "");        // links are not hashed
    EXPECT_EQ(m["plain"].hash, md5_hello);

    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_opendir_hash(dir.path().c_str(), nullptr, "nope", 100, OS_DIR_HASH), nullptr);
        EXPECT_TRUE(cap.contains("invalid algo=[nope]"));
    }
    // Without the hash flag the algorithm is not looked at.
    d = os_opendir_hash(dir.path().c_str(), nullptr, "nope", 100, 0);
    ASSERT_NE(d, nullptr);
    os_closedir(d);
}

// os_ldirent fills an entry owned by the caller from a single path, with no listing opened.
TEST(OsDir, OneEntryForOnePath) {
    TempDir dir;
    make_tree(dir.path());
    struct Case {
        std::string path;
        uint32_t flags;
        std::string name;
        uint32_t type;
        std::string link;
    };
    // A link is typed kLinkCode whatever it points to, unlike in a listing. A trailing slash does
    // not end up in the name. The subdirectory mark needs both the flag and a subdirectory: sub
    // without the flag, and empty_dir with it, are plain kDir.
    const Case cases[] = {
        {dir.file("file_a"), 0, "file_a", kFile, ""},
        {dir.file("link_dir"), 0, "link_dir", kLinkCode, "sub"},
        {dir.file("link_dir"), OS_DIR_ABS_LINK, "link_dir", kLinkCode, dir.path() + "/sub"},
        {dir.file("sub") + "/", OS_DIR_SUBDIR, "sub", kDir | kSubdir, ""},
        {dir.file("sub"), 0, "sub", kDir, ""},
        {dir.file("empty_dir"), OS_DIR_SUBDIR, "empty_dir", kDir, ""},
    };
    for (const Case& c : cases) {
        os_dirent_t e{};
        ASSERT_EQ(os_ldirent(c.path.c_str(), c.flags, &e), 0) << c.path;
        EXPECT_STREQ(e.name, c.name.c_str());
        EXPECT_EQ(e.status.type, c.type) << c.path;
        EXPECT_EQ(e.link, c.link) << c.path;
    }
    os_dirent_t e{};
    errno = 0;
    EXPECT_EQ(os_ldirent(dir.file("missing").c_str(), 0, &e), -1);
    EXPECT_EQ(errno, ENOENT);
}

// "Newest" is decided by name here, not by time: 0000.core is created last of all and is still the
// first to go.
TEST(OsDir, KeepNewest) {
    TempDir dir;
    TempDir elsewhere;
    char name[32];
    for (int i = 1; i <= 12; ++i) {
        // Zero padding makes the order of names agree with the order of numbers; without it "10"
        // would sort before "2".
        snprintf(name, sizeof name, "%04d.core", i);
        touch(dir.file(name));
    }
    touch(dir.file("x.txt"));
    ASSERT_EQ(mkdir(dir.file("0000-dir.core").c_str(), 0755), 0);  // not a file: never counted
    touch(elsewhere.file("target"));
    ASSERT_EQ(symlink(elsewhere.file("target").c_str(), dir.file("0000.core").c_str()), 0);  // a link to a file counts

    // 13 matching files: with 13 or more to keep nothing goes.
    ASSERT_EQ(os_dir_keep_newest(dir.path().c_str(), "*.core", 13), 0);
    // 2 for "." and "..", and 15 for the twelve numbered files, x.txt, the directory and the link.
    EXPECT_EQ(raw_order(dir.path()).size(), 2u + 15u);

    // Of the 13 matches the 10 highest names stay, so 0000, 0001 and 0002 go. The directory
    // matches the pattern and has a low name, yet it is neither counted nor removed.
    ASSERT_EQ(os_dir_keep_newest(dir.path().c_str(), "*.core", 10), 0);
    const auto left = raw_order(dir.path());
    const std::set<std::string> names(left.begin(), left.end());
    for (const char* gone : {"0000.core", "0001.core", "0002.core"}) EXPECT_FALSE(names.count(gone)) << gone;
    for (const char* kept : {"0003.core", "0012.core", "x.txt", "0000-dir.core"}) EXPECT_TRUE(names.count(kept)) << kept;
    EXPECT_EQ(access(elsewhere.file("target").c_str(), F_OK), 0);  // the link went, not its target

    // A negative count is refused and nothing is removed; it is not treated as "keep none".
    EXPECT_EQ(os_dir_keep_newest(dir.path().c_str(), "*.core", -1), -1);
    EXPECT_EQ(raw_order(dir.path()).size(), left.size());
    EXPECT_EQ(os_dir_keep_newest(dir.file("missing").c_str(), "*", 1), -1);
}

// ---- walks ----------------------------------------------------------------------------

struct Event {
    // One visitor call, kept for comparison. The expected tables write event as a number: 0 enter,
    // 1 open error, 2 entry, 3 leave, 4 done.
    std::string dir;
    int event;
    int value;
    std::string name;
    uint32_t type;
    // type is left out of the comparison, so the expected tables can hold 0 there. Tests that care
    // about a type check it separately.
    bool operator==(const Event& o) const {
        return dir == o.dir && event == o.event && value == o.value && name == o.name;
    }
};

// Passed as a walk's user pointer to keep its events in order. With skip left empty no entry is
// skipped, since no entry has an empty name.
struct Recorder {
    std::vector<Event> events;
    std::string skip;  // an entry name answered with OS_DIR_SKIP
    // Starts at a value no walk here produces, so reading 0 later also proves that the done event
    // arrived.
    uint64_t dropped = ~0ull;

    static int visit(const char* dir, int event, int value, void* data, void* user) {
        auto* r = static_cast<Recorder*>(user);
        // The done event comes with a null dir, from which a std::string must not be built.
        Event e{dir ? dir : "(null)", event, value, "", 0};
        // What data points to depends on the event: an os_dirent_t for an entry and a uint64_t
        // count for done. It must not be read before the event is known.
        if (event == OS_DIR_EV_ENTRY) {
            const auto* ent = static_cast<const os_dirent_t*>(data);
            e.name = ent->name;
            e.type = ent->status.type;
        }
        if (event == OS_DIR_EV_DONE) r->dropped = *static_cast<const uint64_t*>(data);
        r->events.push_back(e);
        return event == OS_DIR_EV_ENTRY && e.name == r->skip ? OS_DIR_SKIP : 0;
    }
};

// root/
//   b/ (c.txt, a/)
//   a/ (z.txt)
//   m.txt
//   l -> a
void make_walk_tree(const std::string& root) {
    ASSERT_EQ(mkdir((root + "/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/b/a").c_str(), 0755), 0);
    touch(root + "/b/c.txt");
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    touch(root + "/a/z.txt");
    touch(root + "/m.txt");
    ASSERT_EQ(symlink("a", (root + "/l").c_str()), 0);
}

TEST(OsDirWalk, SortedBreadthFirst) {
    TempDir dir;
    make_walk_tree(dir.path());
    const std::string r = dir.path();
    Recorder rec;
    EXPECT_EQ(os_lsdir_iterative_sort(r.c_str(), 0, nullptr, 0, Recorder::visit, &rec), 0);
    // The root is listed and left before a is entered, and b/a comes last because it was found
    // while b was listed. Each level is thus finished before the next, with at most one directory
    // between enter and leave.
    const std::vector<Event> want = {
        {r, 0, 0, "", 0},          {r, 2, 0, "a", 0},          {r, 2, 0, "b", 0},
        {r, 2, 0, "l", 0},         {r, 2, 0, "m.txt", 0},      {r, 3, 0, "", 0},
        {r + "/a", 0, 0, "", 0},   {r + "/a", 2, 0, "z.txt", 0}, {r + "/a", 3, 0, "", 0},
        {r + "/b", 0, 0, "", 0},   {r + "/b", 2, 0, "a", 0},   {r + "/b", 2, 0, "c.txt", 0},
        {r + "/b", 3, 0, "", 0},   {r + "/b/a", 0, 0, "", 0},  {r + "/b/a", 3, 0, "", 0},
        {"(null)", 4, 0, "", 0},
    };
    EXPECT_EQ(rec.events, want);
    EXPECT_EQ(rec.dropped, 0u);
    EXPECT_EQ(rec.events[3].type & ~kSparse, 0x101u);  // the link to a directory is an "other" entry, not entered

    Recorder skip;
    skip.skip = "b";
    os_lsdir_iterative_sort(r.c_str(), 0, nullptr, 0, Recorder::visit, &skip);
    // Skipping b keeps the walk out of it and so out of b/a as well, but the entry b itself is
    // still reported once.
    for (const Event& e : skip.events) EXPECT_EQ(e.dir.find(r + "/b"), std::string::npos) << e.dir;
    EXPECT_EQ(std::count_if(skip.events.begin(), skip.events.end(), [](const Event& e) { return e.name == "b"; }), 1);

    Recorder missing;
    LogCapture cap;
    const std::string gone = r + "/missing";
    os_lsdir_iterative_sort(gone.c_str(), 0, nullptr, 0, Recorder::visit, &missing);
    // The enter event comes before the open is tried. A failed open therefore gives enter and then
    // the error -102 with no leave, and the walk still ends with done.
    const std::vector<Event> want_missing = {{gone, 0, 0, "", 0}, {gone, 1, -102, "", 0}, {"(null)", 4, 0, "", 0}};
    EXPECT_EQ(missing.events, want_missing);
    EXPECT_EQ(missing.dropped, 0u);
    EXPECT_TRUE(cap.contains("opendir [" + gone + "] eno=2 err: "));
}

// A stop raised by a visitor ends the walk at once: no later entry, no leave
// or done event; a stop raised before the walk reports nothing at all.
TEST(OsDirWalk, SortedWalkStops) {
    TempDir dir;
    make_walk_tree(dir.path());
    const std::string r = dir.path();
    // Holds a Recorder and hands it on as the user pointer, because Recorder::visit casts that
    // pointer to its own type.
    struct Stopper {
        Recorder rec;
        int stop = 0;
        static int visit(const char* d, int ev, int v, void* data, void* user) {
            auto* s = static_cast<Stopper*>(user);
            const int ret = Recorder::visit(d, ev, v, data, &s->rec);
            // Raised after "b" has been recorded, from inside the walk itself. l and m.txt of the
            // same directory must then stay unreported, and the walk returns -70.
            if (ev == OS_DIR_EV_ENTRY && s->rec.events.back().name == "b") __atomic_store_n(&s->stop, 1, __ATOMIC_RELEASE);
            return ret;
        }
    } s;
    EXPECT_EQ(os_lsdir_iterative_sort_stop(r.c_str(), 0, nullptr, 0, Stopper::visit, &s, &s.stop), -70);
    const std::vector<Event> want = {{r, 0, 0, "", 0}, {r, 2, 0, "a", 0}, {r, 2, 0, "b", 0}};
    EXPECT_EQ(s.rec.events, want);

    Stopper early;
    early.stop = 1;
    EXPECT_EQ(os_lsdir_iterative_sort_stop(r.c_str(), 0, nullptr, 0, Stopper::visit, &early, &early.stop), -70);
    EXPECT_TRUE(early.rec.events.empty());
}

// A walk below an open root lists the directory that was opened, whatever
// its name holds by then, and shows paths under the name it was given; a
// directory swapped for a link while the walk runs is not entered (the
// visitor swaps b as it meets it).
TEST(OsDirWalk, SortedWalkBelowAnOpenRoot) {
    TempDir dir;
    const std::string r = dir.file("t");
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    make_walk_tree(r);
    // Opened before the rename: the descriptor stays with this directory while its name moves on
    // to another one.
    const int root = open(r.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    const std::string moved = dir.file("moved");
    ASSERT_EQ(rename(r.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);  // another directory under the old name
    // Would turn up among the events if the walk looked the root up by name instead of using the
    // descriptor.
    touch(r + "/decoy");

    struct Swapper : Recorder {
        std::string moved;
        int opened = 0;
        static int visit(const char* dir, int event, int value, void* data, void* user) {
            auto* s = static_cast<Swapper*>(user);
            // An enter event carries data only if the directory could be opened. Root, a and b are
            // all entered, but b fails, so the count ends at 2.
            if (event == OS_DIR_EV_ENTER && data) ++s->opened;
            if (event == OS_DIR_EV_ENTRY && std::string(static_cast<const os_dirent_t*>(data)->name) == "b") {
                // The swap works under moved, since r names the other directory by now. The new
                // link leads to a, so following it would show z.txt below b.
                EXPECT_EQ(rename((s->moved + "/b").c_str(), (s->moved + "/b.real").c_str()), 0);
                EXPECT_EQ(symlink("a", (s->moved + "/b").c_str()), 0);
            }
            return Recorder::visit(dir, event, value, data, user);
        }
    } rec;
    rec.moved = moved;
    LogCapture cap;
    EXPECT_EQ(os_lsdir_iterative_sort_at(root, r.c_str(), 0, nullptr, 0, Swapper::visit, &rec, nullptr), 0);
    // b was listed as a directory but is a link when its turn comes. That gives -103, unlike the
    // -102 of a missing path, and the walk goes on to its done event.
    const std::vector<Event> want = {
        {r, 0, 0, "", 0},          {r, 2, 0, "a", 0},            {r, 2, 0, "b", 0},
        {r, 2, 0, "l", 0},         {r, 2, 0, "m.txt", 0},        {r, 3, 0, "", 0},
        {r + "/a", 0, 0, "", 0},   {r + "/a", 2, 0, "z.txt", 0}, {r + "/a", 3, 0, "", 0},
        {r + "/b", 0, 0, "", 0},   {r + "/b", 1, -103, "", 0},   {"(null)", 4, 0, "", 0},
    };
    EXPECT_EQ(rec.events, want);
    EXPECT_EQ(rec.opened, 2) << "the listing comes with its entering";
    close(root);

    // Paths that do not lie below the root's name are not opened.
    const int top = open(moved.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    struct Case {
        const char* root;
        std::string path;
        int eno;  // 0: opened
    };
    // The root's name is only text to be cut off the front; /x/t need not exist. Extra slashes are
    // accepted. /x/tt shares the letters but not the component, /x lies above, and the last path
    // climbs out through "..", so these give EXDEV. b is a link by now, hence ENOTDIR.
    const Case cases[] = {{"/x/t", "/x/t", 0},     {"/x/t/", "/x/t/a", 0},  {"/x/t", "/x/t//b.real/a", 0},
                          {"/x/t", "/x/tt", EXDEV}, {"/x/t", "/x", EXDEV},    {"/x/t", "/x/t/b", ENOTDIR},
                          {"/", "/a", 0},           {"/x/t", "/x/t/a/../../y", EXDEV}};
    for (const Case& c : cases) {
        errno = 0;
        const int fd = os_openat_dir_below(top, c.root, c.path.c_str());
        // Success becomes 0, so one column of the table serves for both outcomes.
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.eno) << c.root << " " << c.path;
        if (fd >= 0) close(fd);
    }
    close(top);
}

TEST(OsDirWalk, SortedWalkHashesAndDropsLongPaths) {
    TempDir dir;
    // A short directory reached through a link at a long path: its entries
    // read fine, but the walk's joined paths below the link grow past 4095
    // bytes.
    const std::string target = dir.file("short");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    touch(target + "/f", "123456789");
    const std::string sub_name(100, 's');
    ASSERT_EQ(mkdir((target + "/" + sub_name).c_str(), 0755), 0);

    const std::string long_name(200, 'n');
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string root = dir.path();
    // Each level adds 201 bytes, and the loop stops when two more would no longer fit, which
    // leaves room for the link's name. From a 20-byte path it makes 19 levels, 3839 bytes, and the
    // link brings root to 4040.
    while (root.size() + 2 * (1 + long_name.size()) < 4096) {
        ASSERT_EQ(mkdirat(fd, long_name.c_str(), 0755), 0);
        const int next = openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY);
        // The parent is closed once its child is open, so the chain never holds more than these
        // two descriptors.
        close(fd);
        fd = next;
        root += "/" + long_name;
    }
    ASSERT_EQ(symlinkat(target.c_str(), fd, long_name.c_str()), 0);
    close(fd);
    root += "/" + long_name;
    // The lengths the test depends on: the link's path must fit in 4095 bytes, and one more slash
    // with the 100-letter name must not. With 4040 bytes the sum is 4141.
    ASSERT_LT(root.size(), 4096u);
    ASSERT_GE(root.size() + 1 + sub_name.size(), 4096u);

    struct Hashes {
        Recorder rec;
        std::string hash;
        static int visit(const char* d, int ev, int v, void* data, void* user) {
            auto* h = static_cast<Hashes*>(user);
            if (ev == OS_DIR_EV_ENTRY && std::string(static_cast<os_dirent_t*>(data)->name) == "f")
                h->hash = static_cast<os_dirent_t*>(data)->hash;
            return Recorder::visit(d, ev, v, data, &h->rec);
        }
    } h;
    LogCapture cap;
    os_lsdir_iterative_sort(root.c_str(), OS_DIR_HASH, "crc32c", 100, Hashes::visit, &h);
    // The well-known CRC-32C check value of the digits "123456789", so no outside tool is needed.
    EXPECT_EQ(h.hash, "e3069283");
    // The directory with the long path is reported as an entry but never entered; it is counted
    // and logged instead.
    EXPECT_EQ(h.rec.dropped, 1u);
    EXPECT_TRUE(cap.contains("drop_long_dir=[" + root + "/" + sub_name + "]"));
    // The subdirectory "sss..." comes before the file "f", so sorting puts directories ahead of
    // other entries and goes by name within each group.
    const std::vector<Event> want = {{root, 0, 0, "", 0},       {root, 2, 0, sub_name, 0}, {root, 2, 0, "f", 0},
                                     {root, 3, 0, "", 0},       {"(null)", 4, 0, "", 0}};
    EXPECT_EQ(h.rec.events, want);
    run("rm -rf '" + dir.file(long_name) + "'");
}

// This walk does not sort, so the order of siblings is left open and the test checks structure
// instead of one fixed trace.
TEST(OsDirWalk, DepthFirst) {
    TempDir dir;
    make_walk_tree(dir.path());
    const std::string r = dir.path();
    Recorder rec;
    EXPECT_EQ(os_lsdir_iterative(r.c_str(), Recorder::visit, &rec), 0);

    // Every directory is entered once and left once, its entries in between;
    // the link is reported but not followed.
    std::vector<std::string> entered;
    std::multiset<std::string> seen;
    std::string open_dir;
    // open_dir is empty between directories. Each enter must find it empty, so a directory is
    // fully listed and left before the next is entered, subdirectories included. A done event
    // would fail the last branch: this walk sends none.
    for (const Event& e : rec.events) {
        if (e.event == OS_DIR_EV_ENTER) {
            EXPECT_EQ(open_dir, "");
            open_dir = e.dir;
            entered.push_back(e.dir);
        } else if (e.event == OS_DIR_EV_ENTRY) {
            EXPECT_EQ(e.dir, open_dir);
            // Cutting off the root leaves short paths: an entry a in r + "/b" becomes "/b/a". The
            // multiset would show an entry reported twice.
            seen.insert(e.dir.substr(r.size()) + "/" + e.name);
        } else {
            EXPECT_EQ(e.event, OS_DIR_EV_LEAVE);
            EXPECT_EQ(e.value, 0);
            EXPECT_EQ(e.dir, open_dir);
            open_dir.clear();
        }
    }
    std::sort(entered.begin(), entered.end());
    EXPECT_EQ(entered, (std::vector<std::string>{r, r + "/a", r + "/b", r + "/b/a"}));
    EXPECT_EQ(seen, (std::multiset<std::string>{"/a", "/b", "/l", "/m.txt", "/a/z.txt", "/b/a", "/b/c.txt"}));

    Recorder skip;
    skip.skip = "b";
    os_lsdir_iterative(r.c_str(), Recorder::visit, &skip);
    for (const Event& e : skip.events) EXPECT_EQ(e.dir.find(r + "/b"), std::string::npos);

    Recorder missing;
    os_lsdir_iterative((r + "/missing").c_str(), Recorder::visit, &missing);
    // Enter and the open error only; the sorted walk would add a done event.
    ASSERT_EQ(missing.events.size(), 2u);
    EXPECT_EQ(missing.events[1].event, OS_DIR_EV_OPEN_ERR);
    EXPECT_EQ(missing.events[1].value, -102);
}

// ---- tree removal -----------------------------------------------------------------------

TEST(OsDirRemove, RemovesTreeWithoutFollowingLinks) {
    TempDir dir;
    TempDir outside;
    touch(outside.file("keep"), "keep");
    ASSERT_EQ(mkdir(outside.file("sub").c_str(), 0755), 0);
    touch(outside.file("sub/keep2"));

    const std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    make_tree(root);
    ASSERT_EQ(mkdir((root + "/sub/subsub/deep").c_str(), 0755), 0);
    touch(root + "/sub/subsub/deep/x");
    // One link to an outside directory at the top and one to an outside file a level down. With
    // the fifo and the dangling link from make_tree, the removal meets several kinds of entry that
    // are neither file nor directory.
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/out_dir").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("keep").c_str(), (root + "/sub/out_file").c_str()), 0);

    EXPECT_EQ(os_rmdir_recursive(root.c_str(), 0, 0), 0);
    EXPECT_NE(access(root.c_str(), F_OK), 0);
    // The links went with the tree, while the file they led to must keep its content and not
    // merely its name.
    EXPECT_EQ(file_test::read_file(outside.file("keep")), "keep");
    EXPECT_EQ(access(outside.file("sub/keep2").c_str(), F_OK), 0);
}

TEST(OsDirRemove, RefusesLinkRootAndMissingRoot) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    touch(dir.file("real/x"));
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    errno = 0;
    EXPECT_EQ(os_rmdir_recursive_imp(dir.file("link").c_str()), -1);
    // An open that wants a directory and refuses links may report either code for a link, so both
    // are accepted.
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    EXPECT_EQ(access(dir.file("real/x").c_str(), F_OK), 0);
    EXPECT_EQ(os_rmdir_recursive_imp(dir.file("missing").c_str()), -1);
    EXPECT_EQ(os_rmdir_recursive_imp(dir.file("real/x").c_str()), -1);  // not a directory
    EXPECT_EQ(access(dir.file("real/x").c_str(), F_OK), 0);
}

TEST(OsDirRemove, OpenBelowRefusesLinks) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("a/b").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a", dir.file("l").c_str()), 0);
    ASSERT_EQ(symlink("b", dir.file("a/lb").c_str()), 0);
    const int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    struct Case {
        const char* rel;
        bool ok;
    };
    // An empty path opens the root itself, and doubled or trailing slashes are ignored. A link is
    // refused wherever it stands: alone, as the first component in l/b, or as the last in a/lb.
    const Case cases[] = {{"", true}, {"a", true}, {"a/b", true}, {"a//b/", true},
                          {"l", false}, {"l/b", false}, {"a/lb", false}, {"a/missing", false}};
    for (const Case& c : cases) {
        errno = 0;
        const int fd = os_openat_dir_nofollow(root, c.rel);
        EXPECT_EQ(fd >= 0, c.ok) << c.rel;
        if (fd >= 0) {
            // The descriptor must be close-on-exec, so that a program started later does not
            // inherit it.
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            // a/missing fails for a different reason than the links do, so its errno is left out
            // of this check.
            close(fd);
        } else if (std::string(c.rel) != "a/missing") {
            EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << c.rel << " errno " << errno;
        }
    }
    close(root);
}

// A directory of the tree is swapped for a link to a directory outside
// while the removal runs. Whether a given run sees the link or not (some
// rounds fail with ENOTDIR when the link is met where the directory was
// listed, which OpenBelowRefusesLinks covers deterministically), nothing
// outside the tree may be removed.
TEST(OsDirRemove, DirectorySwappedForLinkDuringWalk) {
    TempDir outside;
    touch(outside.file("keep"));
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
        const std::string root = dir.file("tree" + std::to_string(round));
        const std::string d = root + "/d";
        // Lies beside the tree, not in it, so the removal cannot reach d while it is parked here.
        const std::string parked = dir.file("parked" + std::to_string(round));
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (int i = 0; i < 50; ++i) touch(root + "/f" + std::to_string(i));
        for (int i = 0; i < 20; ++i) touch(d + "/g" + std::to_string(i));

        std::atomic<bool> stop{false};
        // Parks the real directory, puts the link in its place for a moment and then swaps back.
        // Once d is gone the first rename fails and the loop only yields until stop is set. The
        // lambda refers to locals of this round, so it must be joined before they end.
        std::thread swapper([&] {
            while (!stop) {
                if (rename(d.c_str(), parked.c_str()) == 0) {
                    symlink(outside.path().c_str(), d.c_str());
                    std::this_thread::yield();
                    unlink(d.c_str());
                    rename(parked.c_str(), d.c_str());
                }
                std::this_thread::yield();
            }
        });
        os_rmdir_recursive_imp(root.c_str());
        // The swapper has to be finished before the check and the cleanup, or names would still be
        // moving under them.
        stop = true;
        swapper.join();
        ASSERT_EQ(access(outside.file("keep").c_str(), F_OK), 0) << "round " << round;
        // The removal may have missed d while it was parked, so both places are cleared before the
        // next round.
        run("rm -rf '" + root + "' '" + parked + "'");
    }
}

}  // namespace
