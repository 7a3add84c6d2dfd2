// JSON path filter: plain paths against jq, filters, unions, regular
// expressions, lexer and syntax errors, the parser's depth and memory
// failures, and the json-c documents it reads.
#include "jsonfilter/json_filter.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <climits>
#include <optional>
#include <string>

#include "jsonfilter/jp_match.h"
#include "jsonfilter/jp_parse.h"
#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// Shared by several tests. The kinds differ on purpose: "ver" is the string "1" while "size" is
// the integer 10, and the second element has no "size", so a filter on @.size tells the two
// elements apart.
constexpr const char* kDoc = R"({"ver": "1", "dev": [{"name": "a", "size": 10}, {"name": "b"}]})";

// The answer of a path as text; nullopt for NULL.
std::optional<std::string> answer(const char* doc, const char* path, int n = 1) {
    // The document is released before the text is read, so the text must not point into it. The
    // text belongs to the caller: it is copied into a string and given back with os_free.
    json_object* d = json_tokener_parse(doc);
    char* text = filter_json(d, path, n);
    json_object_put(d);
    if (!text) return std::nullopt;
    std::string s = text;
    os_free(text);
    return s;
}

// A path with an error still yields a state, which holds the code and has to be freed. INT_MIN
// stands for no state at all, so that case cannot be mistaken for 0, a parse without error.
int error_code(const char* path) {
    jp_state_t* st = jp_parse(path);
    if (!st) return INT_MIN;
    const int code = st->error_code;
    jp_free(st);
    return code;
}

// Plain paths (members, indexes, negative indexes) give what jq gives:
// strings as jq -r prints them, other values as the same JSON.
TEST(JsonFilter, PlainPathsAgreeWithJq) {
    const std::string doc = R"({"ver": "1.2", "n": -7, "ok": true, "pi": 1.5,
        "dev": [{"name": "a", "size": 10, "tags": ["x", "y"]}, {"name": "b\u00e9", "size": 4294967296},
                {"name": "c", "info": {"model": "M 1", "sub": [1, [2, 3]]}}],
        "map": {"k-1": "dash", "_k2": "under", "true": "word"}})";
    struct Case {
        const char* ours;
        const char* jq;
    };
    const Case cases[] = {
        {"$.ver", ".ver"},           {"$.n", ".n"},
        {"$.ok", ".ok"},             {"$.pi", ".pi"},
        {"$.dev[1].name", ".dev[1].name"},       {"$.dev[-1].info.model", ".dev[-1].info.model"},
        {"$.dev[-3].tags[1]", ".dev[-3].tags[1]"}, {"$.dev[1].size", ".dev[1].size"},
        {"$.dev[2].info", ".dev[2].info"},       {"$.dev[2].info.sub[-1]", ".dev[2].info.sub[-1]"},
        {"$.dev[0].tags", ".dev[0].tags"},       {"$['map']['k-1']", ".map[\"k-1\"]"},
        {"@.map._k2", ".map._k2"},               {"$.map['true']", ".map[\"true\"]"},
        {"$", "."},
    };
    // One jq run answers every path as [type, value].
    std::string program = "[";
    // The size is 1 only while the program is still "[", so the comma goes before every entry but
    // the first: "[(.ver | [type, .]), (.n | [type, .])". The entries keep the order of the cases.
    for (const Case& c : cases) program += std::string(program.size() > 1 ? ", " : "") + "(" + c.jq + " | [type, .])";
    program += "]";
    text_oracle::TempDir dir;
    const auto file = dir.path() / "doc.json";
    text_oracle::write_file(file, doc);
    std::string out;
    // The program stands in single quotes on the command line, so the jq paths in the table may
    // use double quotes but no single ones.
    ASSERT_TRUE(text_oracle::run_tool("jq -c '" + program + "' " + file.string(), "", &out));
    json_object* jq = json_tokener_parse(out.c_str());
    ASSERT_TRUE(json_object_is_type(jq, json_type_array)) << out;
    // Answers are matched to cases by index alone, so the counts must agree before the loop reads
    // a pair.
    ASSERT_EQ(json_object_array_length(jq), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].ours);
        // The pair and its two parts are borrowed from the jq array; releasing the array after the
        // loop releases them too.
        json_object* pair = json_object_array_get_idx(jq, i);
        const std::string type = json_object_get_string(json_object_array_get_idx(pair, 0));
        json_object* want = json_object_array_get_idx(pair, 1);
        const auto ours = answer(doc.c_str(), cases[i].ours);
        ASSERT_TRUE(ours.has_value());
        // A string comes without quotes (1.2, not "1.2"), so it is compared as text. Any other
        // value is parsed again and compared as JSON, which makes spacing irrelevant: jq -c prints
        // compactly, the filter with spaces.
        if (type == "string") {
            EXPECT_EQ(*ours, json_object_get_string(want));
        } else {
            json_object* got = json_tokener_parse(ours->c_str());
            EXPECT_TRUE(json_object_equal(got, want)) << *ours << " vs " << json_object_to_json_string(want);
            json_object_put(got);
        }
    }
    json_object_put(jq);
    // Out of range, a member of an array, an index of an object: nothing.
    for (const char* p : {"$.dev[3].name", "$.dev[-4]", "$.dev.name", "$.map[0]", "$.nope", "$.ver.x"})
        EXPECT_EQ(answer(doc.c_str(), p), std::nullopt) << p;
}

struct PathCase {
    const char* path;
    // How many matches are taken, at most. Their texts are joined by newlines: "$.dev[*].name"
    // gives "a" for 1 and "a\nb" for 2.
    int n;
    std::optional<std::string> want;
};

TEST(JsonFilter, FiltersUnionsAndRegularExpressions) {
    const PathCase cases[] = {
        {"$.ver", 1, "1"},
        {"$.dev[0].size", 1, "10"},
        {"$.dev[@.size = 10].name", 1, "a"},
        {"$.dev[@.size > 5 && @.name = 'a'].name", 1, "a"},
        {"$.dev[@.size > 5 && @.name = 'b'].name", 1, std::nullopt},
        {"$.dev[@.name ~ /^B/i].name", 1, "b"},
        {"$.dev[@.name ~ /^B/].name", 1, std::nullopt},
        {"$.dev[@.name ~ '^[ab]$'].name", 2, "a\nb"},
        {"$.dev[/^b$/ ~ @.name].name", 1, "b"},
        {"$.dev[*].name", 1, "a"},
        {"$.dev[0,1].name", 1, "a"},
        {"$.dev[*].name", 2, "a\nb"},
        {"$.dev[0,1].name", 2, "a\nb"},
        {"$.dev[-1, 0].name", 2, "a"},  // a negative number selects no element
        {"$.dev[!@.size].name", 1, "b"},
        {"$.dev[@.size || @.name = 'b'].name", 2, "a\nb"},
        {"$.dev[($.ver = '1') && @.size != 3].name", 1, "a"},
        {"$.dev[@.size >= 10 && @.size <= 10 && !(@.size < 10)].name", 1, "a"},
        {"$.dev[@.size = '10'].name", 1, std::nullopt},  // kinds differ
        {"$[-1, 7]", 2, "1\n[ { \"name\": \"a\", \"size\": 10 }, { \"name\": \"b\" } ]"},  // -1: every member
        {"$[-1]", 1, std::nullopt},  // a lone number indexes arrays only
        {"$['dev'][1]['name']", 1, "b"},
        {"$.*", 1, "1"},
        {"$[true]", 1, std::nullopt},  // a boolean alone is false
        {"x = $.ver", 1, "1"},
        {"$.dev[2].name", 1, std::nullopt},
    };
    for (const PathCase& c : cases) EXPECT_EQ(answer(kDoc, c.path, c.n), c.want) << c.path;
}

// Integers compare by value, also where their 32-bit difference wraps;
// larger JSON integers are held at the 32-bit limits.
TEST(JsonFilter, IntegerComparisonsDoNotWrap) {
    // 2000000000 - (-2000000000) is 4000000000, which wraps to -294967296 in 32 bits. A comparison
    // by the sign of the difference would then put the larger number first.
    const char* doc = R"({"n": [2000000000, -2000000000, 5000000000]})";
    EXPECT_EQ(answer(doc, "$.n[@ > -2000000000]", 3), "2000000000\n5000000000");
    EXPECT_EQ(answer(doc, "$.n[@ < 2000000000]", 3), "-2000000000");
    // 5000000000 is compared as 2147483647 and so matches, yet the answer prints the value as the
    // document has it.
    EXPECT_EQ(answer(doc, "$.n[@ = 2147483647]", 3), "5000000000");
}

TEST(JsonFilter, EscapesInStringsAndRegularExpressions) {
    const char* doc = R"({"\u00e9t\u00e9": 1, "AB": 2, "a\nb": 3, "x.y": 4, "q'": 5})";
    // The doubled backslashes leave one for the path's own lexer. In the second case octal 101 is
    // 65, "A", and hexadecimal 42 is 66, "B", which selects the member "AB". In the last one the
    // integer 4 is matched by its text.
    const PathCase cases[] = {
        {"$['\\u00e9t\\xe9']", 1, "1"},   // \u and \x both write UTF-8
        {"$['\\101\\x42']", 1, "2"},      // octal and hexadecimal
        {"$[\"a\\nb\"]", 1, "3"},
        {"$['q\\'']", 1, "5"},
        {"$[* ~ /^x\\.y$/]", 1, std::nullopt},  // a wildcard has no text
        {"$[@ ~ /^4$/]", 1, "4"},
    };
    for (const PathCase& c : cases) EXPECT_EQ(answer(doc, c.path, c.n), c.want) << c.path;
}

TEST(JsonFilter, ErrorCodes) {
    // 127 characters is the longest label accepted, and 128 is one too many; the table tries both
    // sides of the limit.
    const std::string label128(128, 'a');
    const std::string label127(127, 'a');
    struct Case {
        std::string path;
        int code;
    };
    // A syntax error's code is a mask with one bit for each token that could have stood there.
    // 28672 is 4096 + 8192 + 16384, three bits for three tokens. After "$." only a label or a
    // wildcard fits, so a quoted string and the keyword true fail with the same two bits.
    const Case cases[] = {
        {"", 28672},         // label, "$" or "@" expected
        {".ver", 28672},
        {"$.'ver'", (1 << JP_T_LABEL) | (1 << JP_T_WILDCARD)},
        {"$.true", (1 << JP_T_LABEL) | (1 << JP_T_WILDCARD)},
        {"$.dev[]", -99},    // any syntax mask
        {"$.dev[0", -99},
        {"$..x", -99},
        {"$.a < 1", -99},
        {"$.dev[@.a < 1 < 2]", -99},
        {"$." + label128, JP_ERR_TOO_LONG},
        {"$['" + std::string(128, 'b') + "']", JP_ERR_TOO_LONG},
        {"$['abc", JP_ERR_UNTERMINATED},
        {"$[/abc", JP_ERR_UNTERMINATED},
        {"$[-]", JP_ERR_BAD_ESCAPE},
        {"$['\\xZ1']", JP_ERR_BAD_ESCAPE},
        {"$['\\400']", JP_ERR_BAD_ESCAPE},
        {"$.a # b", JP_ERR_BAD_CHAR},
        {"$ & 1", JP_ERR_BAD_CHAR},
        {"$." + label127, 0},
        {" $ . a [ 0 ] ", 0},
    };
    for (const Case& c : cases) {
        const int code = error_code(c.path.c_str());
        // -99 is this table's own mark, not a parser code: the test then asks only for a positive
        // code and leaves the exact set of tokens open.
        if (c.code == -99)
            EXPECT_GT(code, 0) << c.path;
        else
            EXPECT_EQ(code, c.code) << c.path;
    }
    // Through filter_json the caller sees only NULL; the code is found in the log.
    LogCapture log;
    EXPECT_EQ(answer(kDoc, ".ver"), std::nullopt);
    EXPECT_TRUE(log.contains("jp_parse error_code=28672")) << log.text();
}

// A parser that runs out of memory, or of stack, fails the parse.
TEST(JsonFilter, OutOfMemoryAndDeepNestingFailTheParse) {
    // The path mixes comparisons, a regular expression, "&&", "||", "!", a string and a union, so
    // that the failures below strike at many kinds of node.
    const char* path = "$.dev[(@.size > 5 && @.name ~ /^a/i) || !@.x, 'b'].name";
    jp_state_t* ok = jp_parse(path);
    ASSERT_NE(ok, nullptr);
    ASSERT_EQ(ok->error_code, 0);
    // Counts the state and every node in its pool. The loop below relies on the parse making at
    // least this many allocations: with fewer, the last passes would fail nothing and return a
    // state.
    int nodes = 1;  // the state
    for (jp_opcode_t* n = ok->pool; n; n = n->next) nodes++;
    jp_free(ok);
    // Each pass makes a later allocation fail, from the first to the last counted. The answer must
    // be NULL, not a half-built state.
    for (int nth = 1; nth <= nodes; nth++) {
        alloc_hooks::FailAlloc fail(nth);
        EXPECT_EQ(jp_parse(path), nullptr) << nth;
    }
    // A thousand open parentheses outgrow the parser's stack. That gives NULL and the same log
    // line as a failed allocation, not a state with an error code.
    std::string deep = "$[";
    for (int i = 0; i < 1000; i++) deep += "(";
    deep += "1";
    for (int i = 0; i < 1000; i++) deep += ")";
    deep += "]";
    EXPECT_EQ(jp_parse(deep.c_str()), nullptr);
    LogCapture log;
    EXPECT_EQ(answer(kDoc, deep.c_str()), std::nullopt);
    EXPECT_TRUE(log.contains("jp_parse out of memory")) << log.text();
    // Fifty levels still parse, and the parentheses change nothing: the path means "$[-1, 7]",
    // whose first match is "ver". The closing bracket comes with ", 7]" below.
    std::string nested = "$[";
    for (int i = 0; i < 50; i++) nested += "(";
    nested += "-1";
    for (int i = 0; i < 50; i++) nested += ")";
    EXPECT_EQ(answer(kDoc, (nested + ", 7]").c_str()), "1");
}

TEST(JsonFilter, NullValuesCountWithoutALine) {
    // A null uses up one of the n matches but prints nothing. With n = 1, "$[*]" stops at "a" and
    // has no text; with n = 2 it goes on to "b" and gives "1".
    const char* doc = R"({"a": null, "b": 1, "c": [null, 2]})";
    EXPECT_EQ(answer(doc, "$.a"), std::nullopt);
    EXPECT_EQ(answer(doc, "$[*]", 1), std::nullopt);
    EXPECT_EQ(answer(doc, "$[*]", 2), "1");
    EXPECT_EQ(answer(doc, "$.c[*]", 2), "2");
    EXPECT_EQ(answer(doc, "$.c[@]", 2), "2");  // selects the null too, no line
}

TEST(JsonFilter, FilterOverTextsAndFiles) {
    json_filter_t* f = json_filter_open_string(kDoc);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(json_filter_get(f, "$.dev[1].name"), "b");
    EXPECT_EQ(json_filter_get(f, "$.dev[5].name"), nullptr);
    // Map values are JSON text, so the string keeps its quotes here while json_filter_get gives it
    // bare. The caller frees the map. Only an object makes one: the array "$.dev" gives NULL, as a
    // missing path does.
    str_map_t* m = json_filter_get_map(f, "$.dev[0]");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 2u);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "name")), "\"a\"");
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "size")), "10");
    str_map_free(m);
    EXPECT_EQ(json_filter_get_map(f, "$.dev"), nullptr);
    EXPECT_EQ(json_filter_get_map(f, "$.nope"), nullptr);
    json_filter_free(f);

    text_oracle::TempDir dir;
    const auto file = dir.path() / "d.json";
    // The three bytes are not JSON, so the open has to pass over them before parsing.
    text_oracle::write_file(file, std::string("\xEF\xBB\xBF") + kDoc);  // with a byte order mark
    f = json_filter_open_file(file.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(json_filter_get(f, "$.ver"), "1");
    json_filter_free(f);
    EXPECT_EQ(json_filter_open_file((dir.path() / "missing").c_str()), nullptr);

    // Takes the text and the path in one call, with no filter to keep; the result is the caller's
    // to free.
    char* v = json_get_val(kDoc, "$.dev[-1].name");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "b");
    os_free(v);
}

TEST(JsonFilter, DocumentsJsonCRefuses) {
    LogCapture log;
    // The text stops inside the array, so json-c reports that it wants more data. json_get_val
    // below logs a refused document with a message of its own.
    EXPECT_EQ(json_filter_open_string(R"({"a": [1, 2)"), nullptr);
    EXPECT_TRUE(log.contains("parse_json Failed error: unexpected end of data")) << log.text();
    EXPECT_EQ(json_filter_open_string("{nope}"), nullptr);
    EXPECT_EQ(json_get_val("[1,", "$[0]"), nullptr);
    EXPECT_TRUE(log.contains("Failed to parse json data: ")) << log.text();

    // Nesting: 32 levels are read, a 33rd is refused.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // For depth 2 the helper gives "[[]]". The pair 32 and 33 pins the limit from both sides.
    json_filter_t* f = json_filter_open_string(nested(32).c_str());
    EXPECT_NE(f, nullptr);
    json_filter_free(f);
    EXPECT_EQ(json_filter_open_string(nested(33).c_str()), nullptr);
}

}  // namespace
