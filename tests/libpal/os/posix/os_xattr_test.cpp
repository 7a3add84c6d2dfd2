/*
 * Checks extended attributes at two levels on real files: the direct get, set, list and remove
 * calls, and attributes opened as files through os_file handles. An attribute is addressed there
 * by a name list of the path, "X" and the attribute name, which zz builds and open_attr passes on.
 * getfattr and setfattr, run by tool_get and tool_set, act as the independent witness for what is
 * really stored. SetUp registers the attribute table first and skips the tests where the file
 * system keeps no user attributes. Each test works in the temporary directory of its own fixture
 * object.
 */
#include "libpal/os/posix/os_xattr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/file_test_util.h"
#include "support/log_capture.h"

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

namespace {

// Single quotes keep the shell from touching the text, so s must not hold a single quote itself.
std::string q(const std::string& s) { return "'" + s + "'"; }

// The value of an attribute as getfattr reads it (raw bytes, links not
// followed); "<none>" when it has none.
std::string tool_get(const std::string& path, const std::string& name) {
    std::string out;
    // getfattr's own error text is dropped and its exit status decides, so a missing attribute is
    // not confused with an empty value, which comes back as "".
    if (file_test::run("getfattr -h --only-values -n " + q(name) + " " + q(path) + " 2>/dev/null", &out) != 0)
        return "<none>";
    return out;
}

// setfattr decodes values starting with 0x or 0s, so plain text passed here must not begin that
// way.
bool tool_set(const std::string& path, const std::string& name, const std::string& value) {
    return file_test::run("setfattr -h -n " + q(name) + " -v " + q(value) + " " + q(path)) == 0;
}

// A name list: the items, each ended by NUL, then the empty item.
std::string zz(std::initializer_list<std::string> items) {
    // zz({"f", "X", "user.a"}) gives f NUL X NUL user.a NUL NUL; an empty list gives a single NUL.
    std::string s;
    for (const auto& i : items) {
        s += i;
        s += '\0';
    }
    s += '\0';
    return s;
}

class XattrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        os_xattr_register();
        const std::string probe = at("probe");
        ASSERT_TRUE(write_file(probe, ""));
        // The probe calls the system directly, so a failure in the wrappers under test cannot turn
        // into a skip.
        if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "the file system of " << tmp_.path() << " keeps no user attributes: " << strerror(errno);
        unlink(probe.c_str());
    }
    std::string at(const std::string& rel) const { return tmp_.file(rel); }

    os_file_t* open_attr(const std::string& path, const std::string& name, os_file_flag_t flags) {
        // The flag goes with the list to mark it as one; read as a plain C string it would end at
        // the first NUL, right after the path.
        const std::string list = zz({path, "X", name});
        return os_file_open(list.c_str(), flags | NAME_ZZ_END);
    }

    TempDir tmp_;
};

}  // namespace

// ---- attribute calls against getfattr and setfattr ---------------------------------------

TEST_F(XattrTest, CallsAgreeWithAttrTools) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    // The length is given because the value has a NUL in the middle; without it the string would
    // stop after a.
    const std::string bin("a\0b\xff", 4);
    ASSERT_EQ(os_lsetxattr(f.c_str(), "user.bin", bin.data(), bin.size(), 0), 0);
    EXPECT_EQ(tool_get(f, "user.bin"), bin);

    ASSERT_TRUE(tool_set(f, "user.text", "hello"));
    // A null buffer of size 0 asks for the length alone: 5 for hello, with no ending NUL counted.
    EXPECT_EQ(os_lgetxattr(f.c_str(), "user.text", nullptr, 0), 5);
    // Zeroed, because the stored value carries no ending NUL and EXPECT_STREQ needs one.
    char buf[16] = {};
    EXPECT_EQ(os_lgetxattr(f.c_str(), "user.text", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    errno = 0;
    EXPECT_EQ(os_lgetxattr(f.c_str(), "user.text", buf, 2), -1);
    EXPECT_EQ(errno, ERANGE);

    const int64_t n = os_llistxattr(f.c_str(), nullptr, 0);
    ASSERT_GT(n, 0);
    std::string list(static_cast<size_t>(n), '\0');
    ASSERT_EQ(os_llistxattr(f.c_str(), list.data(), list.size()), n);
    std::string tool;
    ASSERT_EQ(file_test::run("getfattr -h -m '^user\\.' --absolute-names " + q(f) + " | grep '^user' | sort", &tool), 0);
    std::string mine;
    // Each name ends with NUL, so a step is its length plus one: 9 bytes for user.bin, 10 for
    // user.text.
    for (size_t p = 0; p < list.size(); p += strlen(list.c_str() + p) + 1) {
        // Names of other namespaces, such as security, may be listed as well and are left out on
        // both sides.
        if (strncmp(list.c_str() + p, "user.", 5) == 0) mine += std::string(list.c_str() + p) + "\n";
    }
    EXPECT_EQ(mine, tool);

    EXPECT_EQ(os_lremovexattr(f.c_str(), "user.text"), 0);
    EXPECT_EQ(tool_get(f, "user.text"), "<none>");
    errno = 0;
    EXPECT_EQ(os_lremovexattr(f.c_str(), "user.text"), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(XattrTest, SetFlags) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    const struct {
        int flags;
        const char* name;
        // When true the loop first stores old, so that a refused write can be seen to keep it.
        bool exists_before;
        int result;
        int eno;
        bool logged;
    } cases[] = {
        {PL_XATTR_SET_ANY, "user.a", false, 0, 0, false},
        {PL_XATTR_SET_ANY, "user.a", true, 0, 0, false},
        {PL_XATTR_SET_CREATE, "user.b", false, 0, 0, false},
        {PL_XATTR_SET_CREATE, "user.b", true, -1, EEXIST, false},
        {PL_XATTR_SET_REPLACE, "user.c", false, -1, ENODATA, false},
        {PL_XATTR_SET_REPLACE, "user.c", true, 0, 0, false},
        {3, "user.d", false, 0, 0, true},  // unknown flags act as 0
        {3, "user.d", true, 0, 0, true},
    };
    for (const auto& c : cases) {
        if (c.exists_before) {
            ASSERT_TRUE(tool_set(f, c.name, "old"));
        }
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_lsetxattr(f.c_str(), c.name, "new", 3, c.flags), c.result) << c.name << " " << c.flags;
        if (c.result) {
            EXPECT_EQ(errno, c.eno) << c.name;
        }
        // A refused write leaves what was there: PL_XATTR_SET_CREATE on an existing user.b fails
        // with EEXIST and old remains.
        EXPECT_EQ(tool_get(f, c.name), c.result ? (c.exists_before ? "old" : "<none>") : "new")
            << c.name;
        EXPECT_EQ(cap.contains("flag=3 error: unspport"), c.logged);
        // Cases share names, so each must leave its attribute absent for the next; the result is
        // ignored because a refused replace leaves nothing to remove.
        os_lremovexattr(f.c_str(), c.name);
    }
    EXPECT_EQ(os_setxattr_flag_2_pl(XATTR_CREATE), PL_XATTR_SET_CREATE);
    EXPECT_EQ(os_setxattr_flag_2_pl(XATTR_REPLACE), PL_XATTR_SET_REPLACE);
    EXPECT_EQ(pl_setxattr_flag_2_os(PL_XATTR_SET_REPLACE), XATTR_REPLACE);
}

// The calls work on the link itself, never on its target.
TEST_F(XattrTest, LinksAreNotFollowed) {
    const std::string t = at("target"), l = at("link");
    ASSERT_TRUE(write_file(t, ""));
    ASSERT_EQ(symlink(t.c_str(), l.c_str()), 0);
    ASSERT_TRUE(tool_set(t, "user.t", "v"));
    errno = 0;
    // user.t sits on the target, so ENODATA shows that the link itself was asked.
    EXPECT_EQ(os_lgetxattr(l.c_str(), "user.t", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(os_lsetxattr(l.c_str(), "user.n", "x", 1, 0), -1);  // the system refuses user names on links
    EXPECT_EQ(tool_get(t, "user.n"), "<none>");
    EXPECT_EQ(os_lremovexattr(l.c_str(), "user.t"), -1);
    EXPECT_EQ(tool_get(t, "user.t"), "v");
}

// ---- the "xattr" table ----------------------------------------------------------------------

TEST_F(XattrTest, ReadHandleWalksTheValueReadAtOpen) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    ASSERT_TRUE(tool_set(f, "user.a", "0123456789"));
    os_file_t* h = open_attr(f, "user.a", RO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_file_size(h), 10);
    char buf[32] = {};
    EXPECT_EQ(os_file_read(h, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(os_file_offset(h), 4);
    // Asks for 32 bytes with 6 left: the read is cut short at the end, and the next one answers 0.
    EXPECT_EQ(os_file_read(h, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(os_file_read(h, buf, sizeof buf), 0);
    EXPECT_EQ(os_file_pread(h, buf, 3, 7), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(os_file_pread(h, buf, 3, 100), 0);

    // The copy is taken at open: a later change is not seen.
    ASSERT_TRUE(tool_set(f, "user.a", "changed"));
    EXPECT_EQ(os_file_pread(h, buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    os_file_info_t info{};
    EXPECT_EQ(os_file_get_info(h, &info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_REG);
    EXPECT_EQ(info.size, 10u);
    // 4 + 6 from the two reads that returned data; the preads did not move it.
    EXPECT_EQ(info.offset, 10u);
    EXPECT_EQ(info.sector_size, 512u);
    errno = EIO;
    uint32_t cls = 99;
    EXPECT_EQ(os_file_ioctl(h, OS_FILE_GET_ERR_TYPE, &cls, sizeof cls), 1);
    EXPECT_EQ(cls, 1u);
    EXPECT_EQ(os_file_ioctl(h, OS_FILE_SET_TIMES, nullptr, 0), 0);

    // A read handle takes no writes; sync, truncate and seek are not available.
    errno = 0;
    EXPECT_EQ(os_file_pwrit(h, "x", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    // 0 is a refusal here, since handle calls that succeed, such as os_file_close, answer 1.
    EXPECT_EQ(os_file_fsync(h), 0);
    EXPECT_EQ(os_file_ftruncate(h, 0), 0);
    EXPECT_EQ(os_file_seek(h, 0, SEEK_SET), -1);
    EXPECT_EQ(os_file_close(h), 1);
    EXPECT_EQ(tool_get(f, "user.a"), "changed");

    // An empty value.
    ASSERT_EQ(setxattr(f.c_str(), "user.empty", "", 0, 0), 0);
    h = open_attr(f, "user.empty", RO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_file_size(h), 0);
    EXPECT_EQ(os_file_read(h, buf, sizeof buf), 0);
    os_file_close(h);
}

TEST_F(XattrTest, OpenFailuresAndCreation) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    const struct {
        std::string path;
        const char* name;
        os_file_flag_t flags;
        bool opens;
        int eno;
        // Whether the path exists after the open: RO must not create the absent file, while WO
        // makes it along with its directories.
        bool file_after;
    } cases[] = {
        {f, "user.missing", RO, false, ENODATA, true},
        {at("absent"), "user.a", RO, false, ENOENT, false},
        {at("made/below/new"), "user.a", WO, true, 0, true},  // the file and its directories are made
        {f, "user.a", RW, true, 0, true},
        {tmp_.path(), "user.d", WO, true, 0, true},  // an existing directory keeps its attributes too
    };
    for (const auto& c : cases) {
        errno = 0;
        os_file_t* h = open_attr(c.path, c.name, c.flags);
        EXPECT_EQ(h != nullptr, c.opens) << c.path;
        if (!c.opens) {
            EXPECT_EQ(errno, c.eno) << c.path;
        }
        EXPECT_EQ(access(c.path.c_str(), F_OK) == 0, c.file_after) << c.path;
        if (h) {
            // Opening to write changes nothing until something is written.
            EXPECT_EQ(tool_get(c.path, c.name), "<none>");
            EXPECT_EQ(os_file_size(h), 0);
            EXPECT_EQ(os_file_close(h), 1);
        }
    }
}

TEST_F(XattrTest, ValueWrittenInChunksKeepsThemAll) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    ASSERT_TRUE(tool_set(f, "user.v", "previous value"));
    // A handle opened WO starts from nothing: the first chunk replaces the previous value instead
    // of adding to it.
    os_file_t* h = open_attr(f, "user.v", WO);
    ASSERT_NE(h, nullptr);

    // Small enough for any file system that keeps attributes (ext4 keeps one
    // block per file).
    const std::string value = file_test::pattern(3000, 7);
    size_t done = 0;
    // The sizes add up to 3000, the length of value; the first write stores a single byte and each
    // later one adds to it.
    for (size_t chunk : {1u, 999u, 1000u, 700u, 300u}) {
        EXPECT_EQ(os_file_write(h, value.data() + done, chunk), static_cast<int64_t>(chunk));
        done += chunk;
        EXPECT_EQ(os_file_offset(h), static_cast<int64_t>(done));
    }
    ASSERT_EQ(done, value.size());
    EXPECT_EQ(tool_get(f, "user.v"), value);
    EXPECT_EQ(os_file_size(h), static_cast<int64_t>(value.size()));

    // pwrit at the end adds, at 0 starts anew; anywhere else is refused and
    // keeps the value.
    EXPECT_EQ(os_file_pwrit(h, "tail", 4, value.size()), 4);
    EXPECT_EQ(tool_get(f, "user.v"), value + "tail");
    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_file_pwrit(h, "mid", 3, 5), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(cap.contains("Must be written from scratch and completed in one go."));
    }
    EXPECT_EQ(tool_get(f, "user.v"), value + "tail");
    EXPECT_EQ(os_file_pwrit(h, "fresh", 5, 0), 5);
    // The plain write goes on at 5, after fresh, and not at 3000: starting anew at 0 also moves
    // the place where writing continues.
    EXPECT_EQ(os_file_write(h, "er", 2), 2);
    EXPECT_EQ(tool_get(f, "user.v"), "fresher");
    EXPECT_EQ(os_file_write(h, "", 0), 0);

    // The handle reads back what it wrote.
    char buf[16] = {};
    EXPECT_EQ(os_file_pread(h, buf, sizeof buf, 0), 7);
    EXPECT_EQ(std::string(buf, 7), "fresher");
    EXPECT_EQ(os_file_close(h), 1);
    EXPECT_EQ(tool_get(f, "user.v"), "fresher");
}

TEST_F(XattrTest, ValueLimitAndStoreFailureKeepTheValue) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    os_file_t* h = open_attr(f, "user.big", WO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_file_write(h, "start", 5), 5);
    // 65536 bytes on top of the 5 already stored come to 65541, over the 65536 that Linux allows
    // for one attribute value.
    const std::string big(65536, 'b');
    errno = 0;
    EXPECT_EQ(os_file_write(h, big.data(), big.size()), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(os_file_size(h), 5);
    EXPECT_EQ(tool_get(f, "user.big"), "start");
    // The refused write did not move the position, so this adds at 5.
    EXPECT_EQ(os_file_write(h, "+more", 5), 5);
    EXPECT_EQ(tool_get(f, "user.big"), "start+more");
    os_file_close(h);

    // A name the system refuses: the write fails with its errno.
    h = open_attr(f, "nonamespace", WO);
    ASSERT_NE(h, nullptr);
    errno = 0;
    EXPECT_EQ(os_file_write(h, "v", 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(os_file_size(h), 0);
    os_file_close(h);
}

TEST_F(XattrTest, NullHandleChecks) {
    LogCapture cap;
    EXPECT_EQ(os_xattr_file_writ(nullptr, "x", 1), -1);
    EXPECT_TRUE(cap.contains("h && buf"));
    EXPECT_EQ(os_xattr_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0), 0);
}

TEST_F(XattrTest, CreateFromNameListMakesAnEmptyValue) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    ASSERT_TRUE(tool_set(f, "user.e", "old"));
    const std::string list = zz({f, "X", "user.e"});
    EXPECT_EQ(os_create_file_or_dir_zz(list.c_str(), nullptr, 0), 0);
    // 0 means present and empty; a missing attribute would give -1.
    EXPECT_EQ(os_lgetxattr(f.c_str(), "user.e", nullptr, 0), 0);
    std::string out;
    ASSERT_EQ(file_test::run("getfattr -h -d " + q(f) + " 2>/dev/null | grep '^user.e'", &out), 0);
    EXPECT_EQ(out, "user.e=\"\"\n");
}

// ---- removal -----------------------------------------------------------------------------------

TEST_F(XattrTest, RemoveByNameList) {
    const std::string f = at("f");
    ASSERT_TRUE(write_file(f, ""));
    ASSERT_TRUE(tool_set(f, "user.a", "1"));
    // The order matters: the first case removes user.a, so the second, with the same list, finds
    // it gone.
    const struct {
        std::string list;
        int result;
        int verr;
    } cases[] = {
        {zz({f, "X", "user.a"}), 0, 0},
        {zz({f, "X", "user.a"}), -1, os_verr_get(ENODATA)},
        {zz({f, "A", "user.a"}), -1, -37},
        {zz({f, "S", "user.a"}), -1, -37},
        {zz({f, "Q", "user.a"}), -1, -37},
        {zz({f, "X", "user.a", "more"}), -1, -2},
        {zz({}), -1, -2},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(os_remove_zz(c.list.c_str()), c.result) << c.list.size();
        if (c.result) {
            // Compared as codes, since several errno values can share one: EOPNOTSUPP becomes -37
            // and EINVAL -2.
            EXPECT_EQ(os_verr_get(errno), c.verr) << c.list.size();
        }
    }
    EXPECT_EQ(access(f.c_str(), F_OK), 0);
    EXPECT_EQ(os_remove_zz(zz({f}).c_str()), 0);
    EXPECT_EQ(access(f.c_str(), F_OK), -1);
}

TEST_F(XattrTest, RemoveNamesAndListItems) {
    ASSERT_TRUE(write_file(at("a"), ""));
    ASSERT_TRUE(write_file(at("b"), ""));
    ASSERT_TRUE(tool_set(at("b"), "user.k", "v"));
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("full").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(at("full/x"), ""));

    EXPECT_EQ(os_remove_name(at("a").c_str(), 1), 0);
    EXPECT_EQ(access(at("a").c_str(), F_OK), -1);

    // A list of three items is never taken as a plain path.
    const std::string attr = zz({at("b"), "X", "user.k"});
    EXPECT_EQ(os_remove_list_item(attr.c_str(), 1), 0);
    EXPECT_EQ(tool_get(at("b"), "user.k"), "<none>");
    EXPECT_EQ(access(at("b").c_str(), F_OK), 0);
    EXPECT_EQ(os_remove_list_item(zz({at("b")}).c_str(), 1), 0);
    EXPECT_EQ(access(at("b").c_str(), F_OK), -1);
    errno = 0;
    // Four items fit neither form, a path alone or a path with X and a name, hence the code -2.
    EXPECT_EQ(os_remove_list_item(zz({"1", "2", "3", "4"}).c_str(), 1), -1);
    EXPECT_EQ(os_verr_get(errno), -2);

    EXPECT_EQ(os_remove_any(at("d").c_str()), 0);
    EXPECT_EQ(access(at("d").c_str(), F_OK), -1);
    errno = 0;
    // os_remove_any does not descend: d was empty and went, while full still holds x and is
    // refused.
    EXPECT_EQ(os_remove_any(at("full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
}
