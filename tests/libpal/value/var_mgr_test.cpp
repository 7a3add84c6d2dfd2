/*
 * Exercises three registries: variables that can be set and read, functions that can be called,
 * and entries that produce a text to show. The fixture creates empty registries for each test, and
 * the tests add descriptors that live in their own bodies, then look them up, set, call, list and
 * dump them. Helper callbacks share one static string as the stored value, so a test can plant a
 * value or see what a set call delivered. Results that come back as new texts or arrays go through
 * the take helpers, which copy and release them.
 */
#include "libpal/value/var_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// A new text as a std::string ("<null>" for NULL), released.
std::string take(char* text) {
    // NULL becomes a visible marker, so a test can tell "no text" from an empty text in a plain
    // comparison.
    if (!text) return "<null>";
    std::string s(text);
    os_free(text);
    return s;
}

// Copies the items before the array is released. A NULL array becomes a list with the one item
// "<null>", which keeps it distinct from an array with no items.
std::vector<std::string> take(str_array_t* a) {
    std::vector<std::string> v;
    if (!a) return {"<null>"};
    for (uint32_t i = 0; i < a->count; i++) v.emplace_back(a->items[i]);
    str_array_free(a);
    return v;
}

// The value that the get function below reports.
std::string& got_value() {
    // One string for the whole process, shared by set_accept and get_text. It outlives a single
    // test, which is why SetUp clears it.
    static std::string v;
    return v;
}

int get_text(char* buf, size_t size) {
    snprintf(buf, size, "%s", got_value().c_str());
    return 0;
}

// Writes a reason into the caller's buffer and returns a code of its own, so a test can see that
// both are passed on unchanged.
int set_refuse(const char* value, char* err) {
    snprintf(err, DVAR_ERR_SIZE, "no [%s]", value);
    return -5;
}

int set_accept(const char* value, char*) {
    got_value() = value;
    return 0;
}

dvar_t text_var(const char* name, const char* description) {
    dvar_t v{};
    v.name = name;
    v.description = description;
    v.set = set_accept;
    v.get = get_text;
    return v;
}

// Has neither a set nor a get function: reads and writes have to go through the int that the value
// points to. The caller keeps that int alive as long as the variable is in use.
dvar_t int_var(const char* name, int* target) {
    dvar_t v{};
    v.name = name;
    v.range = "0|1";
    v.type = DVAR_TYPE_ENUM;
    v.description = "an int";
    v.value.type = VALUE_TYPE_PINT;
    v.value.pint = target;
    return v;
}

class VarMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        dvars_ = dvar_mgr_new();
        fvars_ = fvar_mgr_new();
        rvars_ = rvar_mgr_new();
        ASSERT_TRUE(dvars_ && fvars_ && rvars_);
        got_value().clear();
    }
    // The descriptors were locals of the test body and are gone by now, so freeing a registry must
    // not reach into them.
    void TearDown() override {
        EXPECT_EQ(dvar_mgr_free(dvars_), 0);
        EXPECT_EQ(fvar_mgr_free(fvars_), 0);
        EXPECT_EQ(rvar_mgr_free(rvars_), 0);
    }
    ptr_vector_t* dvars_ = nullptr;
    ptr_vector_t* fvars_ = nullptr;
    ptr_vector_t* rvars_ = nullptr;
};

int fn_a(void*, int, char**) { return 0; }
// Returns a new text on each call; whoever receives it releases it with os_free.
char* show_a() { return os_strdup("shown\n"); }

TEST_F(VarMgrTest, RegistrationRefusalsLeaveTheRegistryUnchanged) {
    int n = 1;
    dvar_t first = int_var("x", &n);
    dvar_t again = text_var("x", "dup");
    dvar_t bare{};  // neither set function nor value
    bare.name = "bare";
    bare.get = get_text;
    // The type says pointer to int but the pointer is NULL, so there is no place to store a value
    // and registration has to fail.
    dvar_t null_ptr = int_var("nullptr", nullptr);
    fvar_t f1{"f", "first", fn_a}, f2{"f", "again", fn_a}, f_none{"g", "no function", nullptr};
    rvar_t r1{"r", "first", show_a}, r2{"r", "again", show_a}, r_none{"s", "no function", nullptr};

    ASSERT_EQ(dvar_mgr_add(dvars_, &first), 0);
    ASSERT_EQ(fvar_mgr_add(fvars_, &f1), 0);
    ASSERT_EQ(rvar_mgr_add(rvars_, &r1), 0);

    // The log text differs by cause: a duplicate name, a variable with no way to set it, or an
    // entry without its function. The duplicates are complete descriptors, so the name alone is
    // what gets them refused.
    struct Case {
        const char* what;
        std::function<int()> add;
        const char* message;
    } cases[] = {
        {"dvar duplicate", [&] { return dvar_mgr_add(dvars_, &again); }, "error: var=x already exists\n"},
        {"dvar without set or value", [&] { return dvar_mgr_add(dvars_, &bare); }, "var=bare set error\n"},
        {"dvar with a NULL int pointer", [&] { return dvar_mgr_add(dvars_, &null_ptr); }, "var=nullptr set error\n"},
        {"fvar duplicate", [&] { return fvar_mgr_add(fvars_, &f2); }, "error: var=f already exists\n"},
        {"fvar without function", [&] { return fvar_mgr_add(fvars_, &f_none); }, "var=g init error\n"},
        {"rvar duplicate", [&] { return rvar_mgr_add(rvars_, &r2); }, "error: var=r already exists\n"},
        {"rvar without function", [&] { return rvar_mgr_add(rvars_, &r_none); }, "var=s init error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that a message logged by an earlier case cannot satisfy
        // this check.
        LogCapture cap;
        EXPECT_EQ(c.add(), -1);
        EXPECT_TRUE(cap.contains(c.message)) << cap.text();
    }
    // One entry per registry remains, and the lookups below must return the first descriptor's
    // address, which shows that a refused duplicate did not replace it.
    EXPECT_EQ(dvars_->count, 1u);
    EXPECT_EQ(fvars_->count, 1u);
    EXPECT_EQ(rvars_->count, 1u);
    EXPECT_EQ(dvar_mgr_find(dvars_, "x"), &first);
    EXPECT_EQ(fvar_mgr_find(fvars_, "f"), &f1);
    EXPECT_EQ(rvar_mgr_find(rvars_, "r"), &r1);
}

TEST_F(VarMgrTest, LookupsAreCaseSensitiveAndNamesKeepOrder) {
    dvar_t b = text_var("b.var", "B"), a = text_var("a.var", "A");
    ASSERT_EQ(dvar_mgr_add(dvars_, &b), 0);
    ASSERT_EQ(dvar_mgr_add(dvars_, &a), 0);
    EXPECT_EQ(dvar_mgr_exists(dvars_, "a.var"), 1);
    EXPECT_EQ(dvar_mgr_exists(dvars_, "A.VAR"), 0);
    EXPECT_EQ(dvar_mgr_exists(dvars_, nullptr), 0);
    EXPECT_EQ(dvar_mgr_find(dvars_, "a.va"), nullptr);

    str_array_t* names = dvar_mgr_names(dvars_);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->items[0], b.name);  // the descriptor's own text, not a copy
    // take releases the array, so the pointer check on its items has to come before this line.
    EXPECT_EQ(take(names), (std::vector<std::string>{"b.var", "a.var"}));
    // A NULL registry yields an empty array rather than NULL; otherwise take would report
    // "<null>".
    EXPECT_EQ(take(dvar_mgr_names(nullptr)), std::vector<std::string>{});
}

TEST_F(VarMgrTest, SetAndGetThroughFunctionsAndValues) {
    int target = 5;
    dvar_t by_ptr = int_var("ptr", &target);
    dvar_t by_int{};  // an int value of 0 counts as a value
    by_int.name = "int";
    by_int.value.type = VALUE_TYPE_INT;
    dvar_t refusing = text_var("refusing", "");
    refusing.set = set_refuse;
    dvar_t write_only{};
    write_only.name = "write_only";
    write_only.set = set_accept;
    for (dvar_t* v : {&by_ptr, &by_int, &refusing, &write_only}) ASSERT_EQ(dvar_mgr_add(dvars_, v), 0);

    char buf[DVAR_VALUE_SIZE];
    char err[DVAR_ERR_SIZE];
    EXPECT_EQ(dvar_mgr_get(&by_ptr, buf), 0);
    EXPECT_STREQ(buf, "5");
    EXPECT_EQ(dvar_mgr_set(dvars_, "ptr", "7", err), 0);
    EXPECT_EQ(target, 7);
    EXPECT_EQ(dvar_mgr_set(dvars_, "int", "-3", err), 0);
    EXPECT_EQ(dvar_mgr_get(&by_int, buf), 0);
    EXPECT_STREQ(buf, "-3");

    // Old text in the buffer proves that the failed call writes its own message.
    strcpy(err, "stale");
    EXPECT_EQ(dvar_mgr_set(dvars_, "x", "1", err), -12);
    EXPECT_STREQ(err, "The set variable 'x' does not exist");
    // The error buffer is optional: the same code comes back without one.
    EXPECT_EQ(dvar_mgr_set(dvars_, "x", "1", nullptr), -12);
    EXPECT_EQ(dvar_mgr_set(dvars_, "refusing", "bad", err), -5);
    EXPECT_STREQ(err, "no [bad]");
    // After success the buffer must be empty, so a message from an earlier call cannot be mistaken
    // for a new one.
    strcpy(err, "stale");
    EXPECT_EQ(dvar_mgr_set(dvars_, "write_only", "w", err), 0);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(got_value(), "w");

    LogCapture cap;
    // The call fails, yet the buffer holds a readable text. The dump relies on this to print
    // something for a variable that cannot be read.
    EXPECT_EQ(dvar_mgr_get(&write_only, buf), -1);
    EXPECT_STREQ(buf, "error: not support");
    EXPECT_TRUE(cap.contains("error: var.name write_only get=NULL error\n")) << cap.text();
}

TEST_F(VarMgrTest, ListsAndDump) {
    // With nothing registered, the text lists and the plain dump give NULL, unlike the JSON dump,
    // which gives "[]".
    EXPECT_EQ(take(dvar_mgr_list(dvars_)), "<null>");
    EXPECT_EQ(take(dvar_mgr_dump(dvars_)), "<null>");
    EXPECT_EQ(take(fvar_mgr_list(fvars_, "call")), "<null>");
    EXPECT_EQ(take(rvar_mgr_list(rvars_)), "<null>");

    int n = 1;
    dvar_t flag = int_var("flag", &n);
    dvar_t text = text_var("text", "free text");
    dvar_t write_only{};
    write_only.name = "write_only";
    write_only.set = set_accept;
    for (dvar_t* v : {&flag, &text, &write_only}) ASSERT_EQ(dvar_mgr_add(dvars_, v), 0);
    got_value() = "a b;c";

    // A missing range or description prints as empty, so write_only still has its brackets and
    // dashes.
    EXPECT_EQ(take(dvar_mgr_list(dvars_)),
              "set flag [0|1] -- an int\nset text [] -- free text\nset write_only [] -- \n");
    LogCapture cap;
    // The int value is printed bare, while the other two are put in single quotes, including the
    // error text that stands in for an unreadable value.
    EXPECT_EQ(take(dvar_mgr_dump(dvars_)), "flag=1\ntext='a b;c'\nwrite_only='error: not support'\n");

    fvar_t f{"run", "runs it", fn_a};
    rvar_t r{"info", "shows it", show_a};
    ASSERT_EQ(fvar_mgr_add(fvars_, &f), 0);
    ASSERT_EQ(rvar_mgr_add(rvars_, &r), 0);
    EXPECT_EQ(take(fvar_mgr_list(fvars_, "call")), "call run -- runs it\n");
    EXPECT_EQ(take(rvar_mgr_list(rvars_)), "show info -- shows it\n");
    EXPECT_EQ(take(fvar_mgr_names(fvars_)), std::vector<std::string>{"run"});
    EXPECT_EQ(take(rvar_mgr_names(rvars_)), std::vector<std::string>{"info"});
}

TEST_F(VarMgrTest, RangeList) {
    int n = 0;
    dvar_t e = int_var("e", &n);
    // Two adjacent bars enclose an empty item, which is kept: the result has four items. A
    // variable without a range gives an empty array, and an unknown name gives NULL.
    e.range = "verb|dbg||crit";
    dvar_t plain = text_var("plain", "");
    ASSERT_EQ(dvar_mgr_add(dvars_, &e), 0);
    ASSERT_EQ(dvar_mgr_add(dvars_, &plain), 0);
    EXPECT_EQ(take(dvar_mgr_range_list(dvars_, "e")), (std::vector<std::string>{"verb", "dbg", "", "crit"}));
    EXPECT_EQ(take(dvar_mgr_range_list(dvars_, "plain")), std::vector<std::string>{});
    EXPECT_EQ(take(dvar_mgr_range_list(dvars_, "none")), std::vector<std::string>{"<null>"});
}

TEST_F(VarMgrTest, JsonDumpShape) {
    EXPECT_EQ(take(dvar_mgr_dump_json(dvars_)), "[]");
    int n = 1;
    dvar_t e = int_var("e", &n);
    ASSERT_EQ(dvar_mgr_add(dvars_, &e), 0);
    // The value is a JSON string even for an int, and the bar between range items comes out as a
    // slash: "0|1" becomes "0/1".
    EXPECT_EQ(take(dvar_mgr_dump_json(dvars_)),
              R"([{"desc":"an int","name":"e","value":"1","type":"enum","range":"0/1"} ])");
}

// Every text reaches the web console's page JSON-escaped: python's json
// module reads back exactly what the variables hold.
TEST_F(VarMgrTest, JsonDumpSurvivesHostileTexts) {
    // Quotes, a backslash and control characters try to end the string early and to add a second
    // object; a correct escape turns them back into plain data.
    const std::string hostile = "\"},{\"name\":\"evil\\ \n\t\x01\x1f</script>";
    int n = 0;
    dvar_t e = int_var("level", &n);
    e.range = "a\"b|c\\d";
    e.description = "quote \" and \\";
    dvar_t t = text_var("text\"name", "ctl \x02 desc");
    ASSERT_EQ(dvar_mgr_add(dvars_, &e), 0);
    ASSERT_EQ(dvar_mgr_add(dvars_, &t), 0);
    got_value() = hostile;

    const std::string json = take(dvar_mgr_dump_json(dvars_));
    // The script prints one line per object with its keys sorted and its values in hex, so line
    // breaks or spaces inside a value cannot disturb the comparison.
    const std::string script = R"(
import json, sys
for obj in json.load(sys.stdin):
    print(" ".join(k + "=" + obj[k].encode().hex() for k in sorted(obj)))
)";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, json, &out)) << json;
    using text_oracle::to_hex;
    // The fields follow the sorted key order. The second variable has no range, and its object is
    // expected to lack that key altogether.
    const std::string expected =
        "desc=" + to_hex(e.description) + " name=" + to_hex("level") + " range=" + to_hex("a\"b/c\\d") +
        " type=" + to_hex("enum") + " value=" + to_hex("0") + "\n" + "desc=" + to_hex("ctl \x02 desc") +
        " name=" + to_hex("text\"name") + " type=" + to_hex("string") + " value=" + to_hex(hostile) + "\n";
    EXPECT_EQ(out, expected) << json;
}

struct CallLog {
    void* ctx = nullptr;
    int argc = -1;
    std::string first;
    int calls = 0;
};
CallLog& call_log() {
    static CallLog l;
    return l;
}
int fn_record(void* ctx, int argc, char** argv) {
    // The new count is worked out from the old record before the assignment replaces it, so the
    // number of calls goes on rising while the other fields show the latest call.
    call_log() = {ctx, argc, argc > 0 ? argv[0] : "", call_log().calls + 1};
    return 42;
}

TEST_F(VarMgrTest, CallAndShow) {
    // The record is static and keeps its contents between tests or repeated runs, so the count has
    // to start from zero here.
    call_log() = {};
    fvar_t f{"rec", "records", fn_record};
    rvar_t r{"info", "shows", show_a};
    ASSERT_EQ(fvar_mgr_add(fvars_, &f), 0);
    ASSERT_EQ(rvar_mgr_add(rvars_, &r), 0);
    char a0[] = "rec", a1[] = "arg";
    char* argv[] = {a0, a1, nullptr};
    int ctx = 0;
    EXPECT_EQ(fvar_mgr_call(fvars_, "rec", &ctx, 2, argv), 42);
    EXPECT_EQ(call_log().ctx, &ctx);
    EXPECT_EQ(call_log().argc, 2);
    EXPECT_EQ(call_log().first, "rec");
    // The wrong case finds nothing and gives -12, and the count checked next stays at 1, so the
    // function was not run.
    EXPECT_EQ(fvar_mgr_call(fvars_, "Rec", &ctx, 2, argv), -12);
    EXPECT_EQ(call_log().calls, 1);
    EXPECT_EQ(fvar_mgr_exists(fvars_, "rec"), 1);

    EXPECT_EQ(take(rvar_mgr_get(rvars_, "info")), "shown\n");
    EXPECT_EQ(rvar_mgr_get(rvars_, "nothing"), nullptr);
    EXPECT_EQ(rvar_mgr_exists(rvars_, "info"), 1);
    EXPECT_EQ(rvar_mgr_exists(rvars_, "nothing"), 0);
}

}  // namespace
