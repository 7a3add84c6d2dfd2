#include "libconf/conf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libconf/conf_test_util.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace fs = std::filesystem;
using text_oracle::read_file;
using text_oracle::TempDir;
using text_oracle::write_file;

namespace {

using conf_test::ConfPtr;
using conf_test::vec;

ConfPtr from_text(const char* text) { return ConfPtr(conf_load_str(text, CONF_TYPE_INI)); }

std::string dump(conf_t* c) {
    char* t = conf_dump_str(c);
    std::string s = t ? t : "";
    os_free(t);
    return s;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(ConfTest, OpeningChoosesTheDriverByName) {
    TempDir dir;
    const auto txt = dir.path() / "plain.txt";
    write_file(txt, "[s]\nk = v\n");
    EXPECT_EQ(conf_load(txt.c_str()), nullptr);  // no driver takes the name

    LogCapture cap;
    EXPECT_EQ(conf_load(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[name != NULL]: chk_assert failed"));

    EXPECT_EQ(conf_load_str("[s]\nk = v\n", 1), nullptr);  // no driver of that type
    EXPECT_EQ(conf_load_str(("[s]\nk=" + std::string(1100, 'x') + "\n").c_str(), CONF_TYPE_INI), nullptr);
    EXPECT_EQ(conf_free(nullptr), 0);
}

// Every load refused one allocation after another, the handle's own
// included: the load either holds the whole text or gives NULL with errno
// ENOMEM (a memory failure, which callers answer -8, not a fault of the
// file); the process lives on and nothing of a part read is handed out.
TEST(ConfTest, LoadsThatRunOutOfMemoryKeepNothingAndSaySo) {
    TempDir dir;
    const auto path = dir.path() / "client.ini";
    std::string text = "; kept\n[conf]\nread_timeout=20\n";
    for (int i = 0; i < 40; ++i) text += "[session/s" + std::to_string(i) + "]\nprot=kxp\nip=10.0.0." + std::to_string(i) + "\n";
    text += "; tail\n";
    write_file(path, text);
    const conf_line_proc_t quiet = [](void*, int, const char*, const char*, const char*) {};
    struct Load {
        const char* name;
        conf_t* (*load)(const char* path, const char* text, conf_line_proc_t proc);
    } loads[] = {
        {"conf_load", [](const char* p, const char*, conf_line_proc_t) { return conf_load(p); }},
        {"conf_load_str", [](const char*, const char* t, conf_line_proc_t) { return conf_load_str(t, CONF_TYPE_INI); }},
        {"conf_load_strict", [](const char* p, const char*, conf_line_proc_t q) { return conf_load_strict(p, q, nullptr); }},
    };
    for (const Load& l : loads) {
        SCOPED_TRACE(l.name);
        int refused = 0;
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(nth);
            alloc_hooks::FailAlloc hooks(nth);
            errno = 0;
            ConfPtr c(l.load(path.c_str(), text.c_str(), quiet));
            const bool reached = alloc_hooks::detail::g_pass.load() < 0;
            hooks.disarm();
            if (!c) {
                ASSERT_TRUE(reached);
                EXPECT_EQ(errno, ENOMEM);
                refused++;
                continue;
            }
            // Whole, also when the refusal fell on an allocation it did without.
            EXPECT_EQ(conf_get_int(c.get(), "conf", "read_timeout", 0), 20);
            EXPECT_STREQ(conf_get_string(c.get(), "session/s39", "ip", ""), "10.0.0.39");
            EXPECT_EQ(vec(conf_get_sections(c.get())).size(), 41u);
            if (!reached) break;
        }
        EXPECT_GT(refused, 40);
    }
}

// The strict load of a file: each line that does not mean what it says is
// told with its number, section and key, through the driver that takes the
// name (byte order mark and CR LF as in the plain load); the handle holds
// what was read.
TEST(ConfTest, StrictLoadTellsLinesByNumber) {
    TempDir dir;
    const auto path = dir.path() / "users.ini";
    write_file(path, "\xEF\xBB\xBF[alice]\r\npasswd=pw\r\npath_deny_rule=\\srv\\private\\\r\n"
                     "path_allow_rule=/srv/\r\npath_deny_rule: *.key\r\n");
    Strings told;
    const conf_line_proc_t note = [](void* arg, int line, const char* section, const char* key, const char* fault) {
        if (fault)
            static_cast<Strings*>(arg)->push_back(std::to_string(line) + " " + section + ":" + (key ? key : "-"));
    };
    ConfPtr c(conf_load_strict(path.c_str(), note, &told));
    ASSERT_TRUE(c);
    EXPECT_EQ(told, (Strings{"3 alice:path_deny_rule", "5 alice:path_deny_rule"}));
    EXPECT_STREQ(conf_get_string(c.get(), "alice", "path_allow_rule", nullptr), "/srv/");
    EXPECT_STREQ(conf_get_string(c.get(), "alice", "path_deny_rule", nullptr), "\\srv\\private\\");
    // The plain load joins the next line to the one ending in a backslash.
    ConfPtr plain(conf_load(path.c_str()));
    ASSERT_TRUE(plain);
    EXPECT_STREQ(conf_get_string(plain.get(), "alice", "path_deny_rule", nullptr), "\\srv\\privatepath_allow_rule=/srv/");

    EXPECT_EQ(conf_load_strict(path.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(conf_load_strict((dir.path() / "missing.ini").c_str(), note, &told), nullptr);
    write_file(dir.path() / "users.txt", "[alice]\n");
    EXPECT_EQ(conf_load_strict((dir.path() / "users.txt").c_str(), note, &told), nullptr);
    EXPECT_EQ(told.size(), 2u);
}

TEST(ConfTest, TypedGetters) {
    auto c = from_text(
        "[s]\n"
        "flag_bad = maybe\n"
        "flag_on = YES\n"
        "flag_off = disabled\n"
        "num = 42\n"
        "neg = -7\n"
        "num_bad = 12a\n"
        "size_2m = 2m\n"
        "size_8g = 8g\n"
        "[update]\n"
        "ver = 1.2\n"
        "[a]\n"
        "b:c = tab path\n");
    ASSERT_TRUE(c);
    LogCapture cap;  // also takes the number parser's complaint about 12a
    int existed = -1;
    EXPECT_EQ(conf_get_boolean_key(c.get(), "s", "flag_bad", &existed, 1), 1);
    EXPECT_EQ(existed, 1);
    EXPECT_TRUE(cap.contains("Invalid boolean value (maybe), default value returned"));
    EXPECT_EQ(conf_get_boolean_key(c.get(), "s", "flag_on", &existed, 0), 1);
    EXPECT_EQ(conf_get_boolean_path(c.get(), "s:flag_off", &existed, 1), 0);
    EXPECT_EQ(conf_get_boolean_key(c.get(), "s", "missing", &existed, 1), 1);
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(conf_get_boolean(CONF_NOT_EXIST_VAL, &existed, 0), 0);
    EXPECT_EQ(existed, 0);

    struct IntCase {
        const char* path;
        int def;
        int want;
    } const ints[] = {
        {"s:num", 1, 42}, {"s:neg", 1, -7}, {"s:num_bad", 5, 0}, {"s:missing", 5, 5}, {"nosep", 9, 9},
    };
    for (const auto& t : ints) EXPECT_EQ(conf_get_int_path(c.get(), t.path, t.def), t.want) << t.path;
    EXPECT_EQ(conf_get_int(c.get(), "s", "num", 0), 42);
    EXPECT_EQ(conf_get_size(c.get(), "s", "size_2m", 0), 2097152u);
    EXPECT_EQ(conf_get_size_path(c.get(), "s:size_8g", 1), 0u);  // low 32 bits of 8 GiB
    EXPECT_EQ(conf_get_size(c.get(), "s", "missing", 77), 77u);

    EXPECT_STREQ(conf_get_string_path(c.get(), "update:ver", "d"), "1.2");
    EXPECT_STREQ(conf_get_string_path(c.get(), "a\tb:c", "d"), "tab path");  // split at the TAB
    EXPECT_STREQ(conf_get_string_path(c.get(), "no separator", "d"), "d");
    EXPECT_EQ(conf_set_string_path(c.get(), "no separator", "v"), -1);
    ASSERT_EQ(conf_set_int_path(c.get(), "update:build:no", 5), 0);
    EXPECT_EQ(conf_get_int(c.get(), "update", "build:no", 0), 5);
}

TEST(ConfTest, SectionsKeysAndEdits) {
    auto c = from_text(
        "top = 1\n"
        "[conf]\n"
        "a = 1\n"
        "[other]\n"
        "[Conf]\n"
        "[session/home]\n"
        "url = kxp://h\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(vec(conf_get_sections(c.get())), (Strings{"conf", "other", "Conf", "session/home"}));
    EXPECT_EQ(vec(conf_get_sections_glob(c.get(), "session/*")), (Strings{"session/home"}));
    EXPECT_EQ(vec(conf_get_sections_glob(c.get(), "o*|C?nf")), (Strings{"other", "Conf"}));
    EXPECT_EQ(vec(conf_get_keys(c.get(), nullptr)), (Strings{"top"}));
    EXPECT_EQ(vec(conf_get_keys(c.get(), "")), (Strings{"top"}));
    EXPECT_EQ(vec(conf_get_keys(c.get(), "missing")), Strings{});
    EXPECT_EQ(conf_has_section(c.get(), "conf"), 1);
    EXPECT_EQ(conf_has_section(c.get(), "CONF"), 0);
    EXPECT_EQ(conf_has_key(c.get(), "conf", "a"), 1);
    EXPECT_EQ(conf_has_key(c.get(), "conf", "A"), 0);

    ASSERT_EQ(conf_set_string(c.get(), "new", "k", "v"), 0);  // creates the section
    EXPECT_EQ(conf_has_section(c.get(), "new"), 1);
    EXPECT_EQ(conf_unset_key(c.get(), "new", "k"), 0);
    EXPECT_EQ(conf_unset_key(c.get(), "new", "k"), -1);
    EXPECT_EQ(conf_unset_section(c.get(), "new"), 0);
    EXPECT_EQ(conf_unset_section(c.get(), "new"), -2);

    LogCapture cap;
    EXPECT_EQ(conf_rename_section(c.get(), "conf", "other"), -1);
    EXPECT_EQ(conf_rename_section(c.get(), "gone", "x"), -2);
    ASSERT_EQ(conf_rename_section(c.get(), "session/home", "session/work"), 0);
    EXPECT_STREQ(conf_get_string(c.get(), "session/work", "url", nullptr), "kxp://h");
    EXPECT_EQ(conf_rename_key(c.get(), "conf", "a", "b"), -37);
    EXPECT_TRUE(cap.contains("noimpl"));
    EXPECT_STREQ(conf_get_string(c.get(), "conf", "a", nullptr), "1");

    str_map_t* m = conf_get_section_map(c.get(), "session/work");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 1u);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "url")), "kxp://h");
    str_map_free(m);
}

TEST(ConfTest, NumberedLists) {
    // File order, not numeric order; empty and repeated values skipped;
    // other keys are no list items and survive every list operation.
    auto c = from_text("[l]\nname = keep\n1 = b\n0 = a\n2 =\n3 = a\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(vec(conf_get_list_string(c.get(), "l")), (Strings{"b", "a"}));
    const std::string before = dump(c.get());
    EXPECT_EQ(conf_add_list_string(c.get(), "l", "a"), 0);
    EXPECT_EQ(dump(c.get()), before);  // already present: nothing written

    ASSERT_EQ(conf_add_list_string(c.get(), "l", "c"), 0);
    EXPECT_STREQ(conf_get_string(c.get(), "l", "0", nullptr), "b");
    EXPECT_STREQ(conf_get_string(c.get(), "l", "1", nullptr), "a");
    EXPECT_STREQ(conf_get_string(c.get(), "l", "2", nullptr), "c");
    EXPECT_EQ(conf_has_key(c.get(), "l", "3"), 0);  // dense from "0"
    EXPECT_STREQ(conf_get_string(c.get(), "l", "name", nullptr), "keep");

    // A value that stood twice is gone after one delete.
    auto dup = from_text("[l]\n0 = a\n1 = b\n2 = b\n");
    ASSERT_EQ(conf_del_list_string(dup.get(), "l", "b"), 0);
    EXPECT_EQ(vec(conf_get_list_string(dup.get(), "l")), (Strings{"a"}));
    EXPECT_EQ(vec(conf_get_keys(dup.get(), "l")), (Strings{"0"}));

    auto one = from_text("[l]\n0 = only\n");
    EXPECT_EQ(conf_del_list_string(one.get(), "l", "absent"), 0);
    ASSERT_EQ(conf_del_list_string(one.get(), "l", "only"), 0);
    EXPECT_EQ(conf_has_key(one.get(), "l", "0"), 0);
    EXPECT_EQ(conf_has_section(one.get(), "l"), 1);

    const char* const xy[] = {"x", "y", nullptr};
    ASSERT_EQ(conf_set_list_string(c.get(), "l", xy), 0);
    EXPECT_EQ(vec(conf_get_keys(c.get(), "l")), (Strings{"name", "0", "1"}));
    EXPECT_EQ(vec(conf_get_list_string(c.get(), "l")), (Strings{"x", "y"}));
    const char* const none[] = {nullptr};
    EXPECT_EQ(conf_set_list_string(c.get(), "l", none), 0);
    EXPECT_EQ(vec(conf_get_keys(c.get(), "l")), (Strings{"name"}));
    EXPECT_EQ(conf_clear_list_string(c.get(), "l"), 0);
    EXPECT_EQ(vec(conf_get_keys(c.get(), "l")), (Strings{"name"}));
}

TEST(ConfTest, DumpToStandardOutput) {
    auto c = from_text("[s]\nk = v\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(conf_dump(c.get()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[s]\nk=v\n\n");
    auto empty = from_text("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(conf_dump(empty.get()), -1);
}

TEST(ConfTest, OneShotFileReads) {
    TempDir dir;
    const auto path = dir.path() / "one.ini";
    write_file(path, "[update]\nver = 1.8.16\nn = 12\n");
    const auto missing = dir.path() / "missing.ini";
    char buf[16];
    EXPECT_STREQ(conf_file_get_string(path.c_str(), "update:ver", "d", buf, sizeof buf), "1.8.16");
    EXPECT_STREQ(conf_file_get_string(path.c_str(), "update:none", "dflt", buf, sizeof buf), "dflt");
    EXPECT_STREQ(conf_file_get_string(missing.c_str(), "update:ver", "dflt", buf, sizeof buf), "dflt");
    char small[4];
    LogCapture cap;  // the overflow is logged
    EXPECT_STREQ(conf_file_get_string(path.c_str(), "update:ver", "d", small, sizeof small), "");
    EXPECT_EQ(conf_file_get_int(path.c_str(), "update:n", 0), 12);
    EXPECT_EQ(conf_file_get_int(missing.c_str(), "update:n", 3), 3);
}

TEST(ConfTest, MergeCarriesValuesIntoTheFirstFile) {
    TempDir dir;
    const auto a = dir.path() / "new.ini";
    const auto b = dir.path() / "old.ini";
    write_file(a, "[s]\na = 1\nb = 2\n[t]\nc = 3\n");
    write_file(b, "[s]\na = 10\nz = 0\n[t]\nc = 30\n[u]\nd = 4\n");
    ASSERT_EQ(conf_merge_file(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(read_file(a), "[s]\na=10\nb=2\n\n[t]\nc=30\n\n");

    const auto missing = dir.path() / "missing.ini";
    EXPECT_EQ(conf_merge_file(a.c_str(), missing.c_str()), -1);
    EXPECT_EQ(conf_merge_file(missing.c_str(), b.c_str()), -1);

    // Nothing in common: the first file is not rewritten.
    const auto c = dir.path() / "other.ini";
    write_file(c, "[x]\ny = 1\n");
    EXPECT_EQ(conf_merge_file(c.c_str(), b.c_str()), 0);
    EXPECT_EQ(read_file(c), "[x]\ny = 1\n");

    // The result of a save that fails is passed on: the new file's name
    // would be too long for the directory.
    const auto longname = dir.path() / (std::string(250, 'n') + ".ini");
    write_file(longname, "[s]\na = 1\n");
    LogCapture cap;
    EXPECT_EQ(conf_merge_file(longname.c_str(), b.c_str()), -1);
    EXPECT_EQ(read_file(longname), "[s]\na = 1\n");
}

// The on/off values of the files that protect: four words each way, in any
// case, and nothing else.
TEST(ConfTest, SwitchValues) {
    struct Case {
        const char* text;
        int want;
    } const cases[] = {
        {"1", 1}, {"yes", 1}, {"TRUE", 1}, {"On", 1}, {"0", 0}, {"no", 0}, {"False", 0}, {"OFF", 0},
        {"", -1}, {"2", -1}, {"-1", -1}, {"y", -1}, {"enabled", -1}, {" 1", -1}, {"0x0", -1},
        {"prohibit-password", -1}, {"bogus", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(conf_switch_value(c.text), c.want) << c.text;
    EXPECT_EQ(conf_switch_value(nullptr), -1);
}

// Settings written into a file change the lines of their keys and nothing
// else: comments (also after a value), the byte order mark and CR LF stay;
// a missing key joins the end of its section, a missing section the end of
// the file.
TEST(ConfTest, SettingsWrittenIntoAFileKeepEveryOtherByte) {
    TempDir dir;
    const auto path = dir.path() / "kxsd.ini";
    write_file(path, "\xEF\xBB\xBF; kxsd configuration\r\n[kxsd]\r\nkxp_server_port=6688 ; the plain port\r\n"
                     "user= ; set by create_user_pwd\r\npasswd=\r\nnote = \"old value\"\t# quoted\r\n"
                     "# the end of [kxsd]\r\n\r\n[login]\r\nlogin_fail_count=5");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const conf_edit_t edits[] = {
        {"kxsd", "user", "root"},       {"kxsd", "passwd", "Xy3kP9"}, {"kxsd", "readonly", "1"},
        {"kxsd", "note", "a;b"},        {"debug", "shell_server_port", "0"},
        {"login", "login_fail_wait_m", "9"}, {"kxsd", "readonly", "0"},
    };
    ASSERT_EQ(conf_file_set_strings(path.c_str(), edits, std::size(edits)), 0);
    EXPECT_EQ(read_file(path),
              "\xEF\xBB\xBF; kxsd configuration\r\n[kxsd]\r\nkxp_server_port=6688 ; the plain port\r\n"
              "user=root ; set by create_user_pwd\r\npasswd=Xy3kP9\r\nnote = \"a;b\"\t# quoted\r\nreadonly=0\r\n"
              "# the end of [kxsd]\r\n\r\n[login]\r\nlogin_fail_count=5\r\nlogin_fail_wait_m=9\r\n"
              "[debug]\r\nshell_server_port=0\r\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ConfPtr c(conf_load(path.c_str()));
    ASSERT_TRUE(c);
    EXPECT_STREQ(conf_get_string(c.get(), "kxsd", "note", nullptr), "a;b");
    EXPECT_STREQ(conf_get_string(c.get(), "kxsd", "user", nullptr), "root");

    // A file without a byte order mark gets none; plain line ends stay.
    write_file(path, "[kxsd]\nuser=admin # the main user\n");
    const conf_edit_t one[] = {{"kxsd", "user", "root"}};
    ASSERT_EQ(conf_file_set_strings(path.c_str(), one, 1), 0);
    EXPECT_EQ(read_file(path), "[kxsd]\nuser=root # the main user\n");

    // A file indented throughout: a new key is indented as the line above
    // it, so that no reader takes the next header as more of its value.
    write_file(path, "  [kxsd]\n  user=admin\n\n  [log]\n  file=kxsd.log\n");
    const conf_edit_t added[] = {{"kxsd", "readonly", "1"}, {"log", "level", "info"}};
    ASSERT_EQ(conf_file_set_strings(path.c_str(), added, std::size(added)), 0);
    EXPECT_EQ(read_file(path), "  [kxsd]\n  user=admin\n  readonly=1\n\n  [log]\n  file=kxsd.log\n  level=info\n");
    write_file(path, "[kxsd]\n\n    [log]\n    file=kxsd.log\n");
    ASSERT_EQ(conf_file_set_strings(path.c_str(), added, 1), 0);
    EXPECT_EQ(read_file(path), "[kxsd]\n    readonly=1\n\n    [log]\n    file=kxsd.log\n");

    // Nothing is written where a line does not read as written or a value
    // cannot be written back; a missing file stays missing.
    const std::string too_long(1100, 'v');
    struct Refusal {
        const char* text;
        conf_edit_t edit;
        int eno;
    } const refusals[] = {
        {"[kxsd]\nuser=a#b\n", {"kxsd", "passwd", "x"}, EINVAL},
        {"[kxsd]\nreadonly: 1\n", {"kxsd", "user", "root"}, EINVAL},
        {"[kxsd]\nuser=a\n", {"kxsd", "user", "two\nlines"}, EINVAL},
        {"[kxsd]\nuser=a\n", {"kxsd", "us=er", "x"}, EINVAL},
        {"[kxsd]\nuser=a\n", {"", "user", "x"}, EINVAL},
        {"[kxsd]\nuser=a\n", {"kxsd", "user", too_long.c_str()}, EINVAL},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.text);
        write_file(path, r.text);
        errno = 0;
        EXPECT_EQ(conf_file_set_strings(path.c_str(), &r.edit, 1), -1);
        EXPECT_EQ(errno, r.eno);
        EXPECT_EQ(read_file(path), r.text);
    }
    const auto missing = dir.path() / "missing.ini";
    errno = 0;
    EXPECT_EQ(conf_file_set_strings(missing.c_str(), one, 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(missing));
    errno = 0;
    EXPECT_EQ(conf_file_set_strings((dir.path() / "kxsd.conf").c_str(), one, 1), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

// An edit without section and key takes out comment lines that no longer
// say what is true (the starter file's note on the empty login, once the
// credentials are set), where the file holds them one after the other;
// every other byte stays, and a file without them is edited all the same.
TEST(ConfTest, CommentLinesAnEditTakesOut) {
    TempDir dir;
    const auto path = dir.path() / "kxsd.ini";
    const char* note = "; Until user and passwd are set,\n; only an empty login is admitted.";
    const conf_edit_t edits[] = {{nullptr, nullptr, note}, {"kxsd", "user", "root"}};
    const struct {
        const char* name;
        std::string text;
        std::string after;  // "": refused, the file as it was
    } cases[] = {
        {"the note", "; kxsd\n; Until user and passwd are set,\n; only an empty login is admitted.\n[kxsd]\nuser=\n",
         "; kxsd\n[kxsd]\nuser=root\n"},
        {"CR LF line ends", "; Until user and passwd are set,\r\n; only an empty login is admitted.\r\n[kxsd]\r\nuser=\r\n",
         "[kxsd]\r\nuser=root\r\n"},
        {"the note's lines apart", "; Until user and passwd are set,\n;\n; only an empty login is admitted.\n[kxsd]\nuser=\n",
         "; Until user and passwd are set,\n;\n; only an empty login is admitted.\n[kxsd]\nuser=root\n"},
        {"no note", "[kxsd]\nuser=admin\n", "[kxsd]\nuser=root\n"},
        {"the note twice: the first goes",
         "; Until user and passwd are set,\n; only an empty login is admitted.\n[kxsd]\nuser=\n"
         "; Until user and passwd are set,\n; only an empty login is admitted.\n",
         "[kxsd]\nuser=root\n; Until user and passwd are set,\n; only an empty login is admitted.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        ASSERT_EQ(conf_file_set_strings(path.c_str(), edits, std::size(edits)), 0);
        EXPECT_EQ(read_file(path), c.after);
    }
    // Lines to take out that are not comments are refused: nothing changes.
    write_file(path, "[kxsd]\nuser=admin\n");
    const conf_edit_t keys[] = {{nullptr, nullptr, "user=admin"}};
    errno = 0;
    EXPECT_EQ(conf_file_set_strings(path.c_str(), keys, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(path), "[kxsd]\nuser=admin\n");
}
