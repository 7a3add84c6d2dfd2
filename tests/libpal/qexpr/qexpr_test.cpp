/*
 * Tests the rule language that decides whether a record is kept or dropped: parsing, value
 * expansion, operators, combining rules, includes, dumps and reloading. Most tests load a text
 * into a Set and then either read the rules back with rules_of and dump, or pass a Record to
 * Set::drop, where the library fetches variables through record_get. A load replaces the active
 * rules only when the whole text is good; on failure they stay and err holds the reason. Regular
 * expressions and wildcards are compared with grep and fnmatch as independent oracles.
 */
#include "libpal/qexpr/qexpr.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_map.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/os_time_str.h"
#include "libpal/string/str_map.h"
#include "support/log_capture.h"

namespace {

// ---- helpers ---------------------------------------------------------------------------

// One record: variables by name, numbers with their type, or texts.
struct Record {
    // The type decides which member counts: text for VALUE_TYPE_STRING, num for everything else.
    struct Field {
        int32_t type;
        uint64_t num;
        std::string text;
    };
    std::map<std::string, Field> fields;

    // Returning the record lets calls be chained on a temporary, which lives until the end of the
    // full expression and so through a drop call it is passed to.
    Record& num(const std::string& name, int32_t type, uint64_t v) {
        fields[name] = Field{type, v, ""};
        return *this;
    }
    Record& text(const std::string& name, const std::string& v) {
        fields[name] = Field{VALUE_TYPE_STRING, 0, v};
        return *this;
    }
};

// The callback given to qexpr_filter_drop, with the Record as its user pointer. It returns -1 for
// a variable the record lacks, and the filter then skips that rule. A text is handed out as a
// pointer into the record, so the record must stay alive and unchanged while it is filtered.
int record_get(const char* name, qexpr_var_t* var, void* user) {
    const auto* rec = static_cast<const Record*>(user);
    auto it = rec->fields.find(name);
    if (it == rec->fields.end()) return -1;
    var->type = it->second.type;
    if (it->second.type == VALUE_TYPE_STRING)
        var->value.str = it->second.text.c_str();
    else
        var->value.u64 = it->second.num;  // the low bytes hold the narrower types
    return 0;
}

// A copy of what qexpr_foreach reports for one rule. It owns its strings, so it stays valid after
// the rule set is reloaded, and its comparison and printing let whole vectors be compared with
// readable failures.
struct Rule {
    int enabled;
    int directive;
    std::string var;
    int op;
    std::string value;
    int kind;
    bool operator==(const Rule& o) const {
        return enabled == o.enabled && directive == o.directive && var == o.var && op == o.op &&
               value == o.value && kind == o.kind;
    }
};

// The brackets around the value make leading blanks and empty values visible in a failure message.
std::ostream& operator<<(std::ostream& os, const Rule& r) {
    return os << "{" << r.enabled << "," << r.directive << "," << r.var << "," << r.op << ",[" << r.value << "],"
              << r.kind << "}";
}

// The lambda captures nothing, so it can serve as a plain callback; the vector reaches it through
// the user pointer.
std::vector<Rule> rules_of(qexpr_t* q) {
    std::vector<Rule> out;
    qexpr_foreach(
        q,
        [](int enabled, int directive, const char* var, int op, const char* value, int kind, void* user) {
            static_cast<std::vector<Rule>*>(user)->push_back(Rule{enabled, directive, var, op, value, kind});
            return 0;
        },
        &out);
    return out;
}

// Takes ownership of a text the library allocated and gives it back with os_free. A null result
// becomes "<null>", so a failed call shows up as a mismatch instead of crashing the comparison.
std::string take(char* text) {
    std::string s = text ? text : "<null>";
    os_free(text);
    return s;
}

std::string dump(qexpr_t* q) { return take(qexpr_dump_rules_str(q)); }

// A rule set that frees itself.
struct Set {
    qexpr_t* q;
    // The set goes on using the caller's context: a test below changes ignore_case after the load
    // and the next filtering obeys it. The context and its maps must therefore outlive the set.
    explicit Set(qexpr_var_ctx_t* ctx = nullptr) : q(qexpr_new(ctx)) {}
    ~Set() { qexpr_free(q); }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    // The message is cleared first, so text found in err afterwards comes from this load and not
    // from an earlier one.
    int load(const std::string& text) {
        err[0] = 0;
        return qexpr_load_str(q, text.c_str(), err);
    }
    // The const is cast away just to fit the void user pointer; record_get turns it back into a
    // pointer to const.
    int drop(const Record& r) { return qexpr_filter_drop(q, record_get, const_cast<Record*>(&r)); }
    char err[QEXPR_ERR_SIZE];
};

// A context that knows the variables msg, level, id, big and word and
// compares case-sensitively.
struct CaseCtx {
    // Declared before the context that points to it. The context leaves ignore_case at 0, and this
    // is what makes comparisons case-sensitive; a set without a context ignores case.
    str_map_t* text_vars = str_map_new(0);
    qexpr_var_ctx_t ctx{};
    CaseCtx() {
        // The names alone matter here, because a load refuses variables the context does not know.
        // The values under test come from the Record.
        for (const char* n : {"msg", "level", "id", "big", "word"}) str_map_add(text_vars, n, "");
        ctx.text_vars = text_vars;
    }
    ~CaseCtx() { str_map_free(text_vars); }
};

// Inside single quotes the shell takes everything literally except the quote itself, so each quote
// ends the string, adds an escaped quote and opens the string again: a'b becomes 'a'\''b'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// ---- the statement parser ------------------------------------------------------------

TEST(QexprParse, StatementsBecomeRules) {
    const int K = QEXPR_KIND_KEEP, D = QEXPR_KIND_DROP;
    // A leading "~" disables a rule and a "!" before the name makes it a drop rule, while a "!"
    // before the operator belongs to the operator, so one statement may have both. Double quotes
    // keep leading blanks and single quotes lose them. A quoted text where a statement could begin
    // is a comment and may span lines. A "#" comment ends at ";" as well as at the line end: in
    // "w#c2;a glob" the a starts a new rule.
    struct Case {
        const char* text;
        std::vector<Rule> rules;
    } cases[] = {
        {"level == 3", {{1, 0, "level", QEXPR_OP_EQ, "3", K}}},
        {"level==3", {{1, 0, "level", QEXPR_OP_EQ, "3", K}}},
        {"level<=x", {{1, 0, "level", QEXPR_OP_LE, "x", K}}},
        {"name find x;!name find y", {{1, 0, "name", QEXPR_OP_FIND, "x", K}, {1, 0, "name", QEXPR_OP_FIND, "y", D}}},
        {"msg find \"a b\"", {{1, 0, "msg", QEXPR_OP_FIND, "a b", K}}},
        {"msg find '  a'", {{1, 0, "msg", QEXPR_OP_FIND, "a", K}}},
        {"msg find \"  a\"", {{1, 0, "msg", QEXPR_OP_FIND, "  a", K}}},
        {"msg find \"a;b#c\nd\" ; x != 1", {{1, 0, "msg", QEXPR_OP_FIND, "a;b#c\nd", K}, {1, 0, "x", QEXPR_OP_NE, "1", K}}},
        {"msg == a\\tb\\x41", {{1, 0, "msg", QEXPR_OP_EQ, "a\tbA", K}}},
        {"~ !level <= 4", {{0, 0, "level", QEXPR_OP_LE, "4", D}}},
        {"~level > 4", {{0, 0, "level", QEXPR_OP_GT, "4", K}}},
        {"! x.y@z-w_1 !startswith ab", {{1, 0, "x.y@z-w_1", QEXPR_OP_NSTARTSWITH, "ab", D}}},
        {"# comment\nlevel > 1 # trailing\n'quoted\ncomment' x !gfind w#c2;a glob '*.log|b?'",
         {{1, 0, "level", QEXPR_OP_GT, "1", K},
          {1, 0, "x", QEXPR_OP_NGFIND, "w", K},
          {1, 0, "a", QEXPR_OP_GLOB, "*.log|b?", K}}},
        {"x == 1\r\ny\r == 2\r\n", {{1, 0, "x", QEXPR_OP_EQ, "1", K}, {1, 0, "y", QEXPR_OP_EQ, "2", K}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Set s;
        ASSERT_EQ(s.load(c.text), 0) << s.err;
        EXPECT_EQ(rules_of(s.q), c.rules);
        char err[QEXPR_ERR_SIZE];
        // The check works without a rule set and must accept whatever the load accepts here.
        EXPECT_EQ(qexpr_check_str(c.text, err), 0) << err;
    }
}

TEST(QexprParse, OperatorTable) {
    const char* names[] = {"==", "!=", "<", "<=", ">", ">=", "find", "!find", "gfind", "!gfind",
                           "findhex", "!findhex", "startswith", "!startswith", "endswith", "!endswith",
                           "glob", "!glob", "match", "!match"};
    // The numbers have gaps because case-insensitive variants take codes of their own, such as 4
    // after 2 and 3. findhex has no such variant, so its 0 and 1 are followed directly by 2.
    const int codes[] = {2, 3, 6, 10, 7, 11, 14, 15, 18, 19, 0, 1, 22, 23, 26, 27, 30, 31, 34, 35};
    ASSERT_EQ(g_qexpr_op_count, 20u);
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(qexpr_op_code(names[i]), codes[i]) << names[i];
        EXPECT_STREQ(qexpr_op_name(codes[i]), names[i]);
        Set s;  // every operator loads
        // The value 41 suits every operator: it is a valid hex pattern for findhex, a valid
        // regular expression for match and plain text for the rest.
        std::string text = std::string("x ") + names[i] + " 41";
        EXPECT_EQ(s.load(text), 0) << text << ": " << s.err;
    }
    EXPECT_EQ(qexpr_op_code("=~"), -1);
    EXPECT_EQ(qexpr_op_code(nullptr), -1);
    EXPECT_STREQ(qexpr_op_name(4), "unkown(4)");  // the case-insensitive codes have no name
}

// Malformed texts: each is refused with its message, the active rules stay,
// and (for what the parser alone can tell) qexpr_check_str agrees.
TEST(QexprParse, MalformedTextsAreRefused) {
    // Each text is one character over its limit: 255 for names and values, 63 for operators.
    const std::string long_name(256, 'n'), long_op(64, 'o'), long_value(256, 'v');
    struct Case {
        std::string text;
        // Messages start with line and column. A bad character is reported at its own place: in "x
        // ==\n1" the newline is column 5. An overlong part is reported at the first character too
        // many: a value after "x == " starts in column 6, so its 256th character is column 261, or
        // 262 when a quote comes first. Errors found once a statement is complete, or at the end
        // of the text, have column 0, and "mode" is the parser's state at that point.
        std::string error;
        // False for the "@" directives, whose names and arguments are not judged by the parser but
        // when the rules are loaded.
        bool check_sees_it;
    } cases[] = {
        {"x\t== 1", "1:2 [\t-0x 9] syntax error=2", true},
        {"1x == 2", "1:1 [1-0x31] error: Var must start with letter or underscore", true},
        {"! 1 == 2", "1:3 [1-0x31] error: Var must start with letter or underscore", true},
        {";", "1:1 [;-0x3b] error: Var must start with letter or underscore", true},
        {"~ 1", "1:3 [1-0x31] error:  ban_cmd character cannot appear", true},
        {"name ==", "1:0 mode=7 Incomplete expression error", true},
        {"name == ", "1:0 mode=8 Incomplete expression error", true},
        {"name", "1:0 mode=5 Incomplete expression error", true},
        {"name ", "1:0 mode=6 Incomplete expression error", true},
        {"!", "1:0 mode=1 Incomplete expression error", true},
        {"~", "1:0 mode=4 Incomplete expression error", true},
        {"'open comment", "1:0 mode=3 Incomplete expression error", true},
        {"x == \"\"", "1:0 mode=8 Incomplete expression error", true},  // a second quote opens again
        {"x foo 1", "1:0 opcode=[foo] Unsupported", true},
        {"a == 1\nx!=3 4", "2:0 opcode=[!=3] Unsupported", true},  // digits stay in an operator begun with "!"
        {"x $ 1", "1:3 [$-0x24] syntax error=3", true},
        {"x =\"1\"", "1:4 [\"-0x22] syntax error=4", true},
        {"x ==\n1", "1:5 [\n-0x a] syntax error=4", true},
        {"x == \n", "1:6 [\n-0x a] syntax error=5", true},
        {"x == 1 2", "1:8 [2-0x32] syntax error=6", true},
        {"a == 1\n\nb\t== 2", "3:2 [\t-0x 9] syntax error=2", true},
        {long_name + " == 1", "1:256 error: var name longer than 255 characters", true},
        {"x " + long_op + " 1", "1:66 error: operator longer than 63 characters", true},
        {"x == " + long_value, "1:261 error: value longer than 255 characters", true},
        {"x == \"" + long_value + "\"", "1:262 error: value longer than 255 characters", true},
        {"x match 'a('", "1:0 match [a(] regcomp error: Unmatched ( or \\(", true},
        {"x == 1\ny !match \"[b-a]\"", "2:0 match [[b-a]] regcomp error: Invalid range end", true},
        {"x findhex 4G", "1:0 findhex [4G] is not a hex pattern", true},
        {"x !findhex 414", "1:0 findhex [414] is not a hex pattern", true},
        {"@rule_mode xor", "rule_mode = xor error, [or and]", false},
        {"@bogus 1", "unsupprot cmd [bogus] error", false},
        {"@include /nonexistent/qexpr.rules",
         "include [/nonexistent/qexpr.rules][/nonexistent/qexpr.rules] error: No such file or directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Set s;
        // A good rule set is active first, so the dumps before and after can show that the failed
        // load changed neither the rules nor the mode.
        ASSERT_EQ(s.load("keep == 1"), 0);
        const std::string before = dump(s.q);
        EXPECT_EQ(s.load(c.text), -1);
        EXPECT_EQ(std::string(s.err), c.error);
        EXPECT_EQ(dump(s.q), before);
        char err[QEXPR_ERR_SIZE] = "";
        EXPECT_EQ(qexpr_check_str(c.text.c_str(), err), c.check_sees_it ? -1 : 0);
        if (c.check_sees_it) {
            EXPECT_EQ(std::string(err), c.error);
        }
        char* formatted = qexpr_format_str(c.text.c_str(), err);
        // A text that breaks the syntax cannot be formatted. Bad regular expressions and hex
        // patterns are well-formed statements with an unusable value, so nothing is demanded of
        // the formatter for them.
        if (c.check_sees_it && c.error.find("regcomp") == std::string::npos &&
            c.error.find("findhex") == std::string::npos) {
            EXPECT_EQ(formatted, nullptr);
        }
        os_free(formatted);
    }
    // The longest name and value fit.
    Set s;
    ASSERT_EQ(s.load(std::string(255, 'n') + " == " + std::string(255, 'v')), 0) << s.err;
    EXPECT_EQ(rules_of(s.q).at(0).value.size(), 255u);
}

// Random bytes never crash the parser; a refusal always says why.
TEST(QexprParse, ArbitraryBytesAreHandled) {
    LogCapture quiet;  // unknown escapes and unknown variables are logged
    // The fixed seed makes every run try the same 3000 texts, so a failure can be repeated.
    unsigned x = 7;
    const std::string alphabet = "ab_1 \t\r\n=!<>~@#;'\"\\$.{}?*(";
    for (int i = 0; i < 3000; i++) {
        std::string text;
        for (int n = static_cast<int>(x % 40); n > 0; n--) {
            x = x * 1103515245u + 12345u;
            // About one byte in five may be any value from 1 to 255; zero is left out because it
            // would end the C string. The others come from characters the syntax uses, so that
            // many texts get past the first few parser states.
            text += (x >> 16) % 5 == 0 ? static_cast<char>((x >> 8) % 255 + 1) : alphabet[(x >> 16) % alphabet.size()];
        }
        // Steps the generator once more outside the loop. Without this a length of 0 would leave x
        // unchanged, and all later rounds would test the same empty text.
        x = x * 1103515245u + 12345u;
        char err[QEXPR_ERR_SIZE] = "";
        Set s;
        if (s.load(text) != 0) {
            EXPECT_NE(s.err[0], 0) << text;
        }
        if (qexpr_check_str(text.c_str(), err) != 0) {
            EXPECT_NE(err[0], 0) << text;
        }
    }
}

// ---- values: escapes and expansion --------------------------------------------------------

TEST(QexprLoad, ValuesExpandUnlessSingleQuoted) {
    // Expansion reads the process environment, so the test sets its own variable here and removes
    // it at the end.
    setenv("QEXPR_T_HOME", "/home/q", 1);
    char today[32] = "";
    os_get_date_range_str("today", today, sizeof(today));
    // Single quotes alone suppress expansion; double quotes do not. Without braces the name ends
    // at the first character that cannot belong to it, so $QEXPR_T_HOME/x gives /home/q/x.
    struct Case {
        const char* text;
        std::string value;
    } cases[] = {
        {"x == ${QEXPR_T_HOME}", "/home/q"},
        {"x == \"${QEXPR_T_HOME}\"", "/home/q"},
        {"x == '${QEXPR_T_HOME}'", "${QEXPR_T_HOME}"},
        {"x == $QEXPR_T_HOME/x", "/home/q/x"},
        {"x == ${today}", today},
        {"x match 'c$'", "c$"},
        {"x match c$", "c"},  // a lone "$" vanishes: anchors need single quotes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Set s;
        ASSERT_EQ(s.load(c.text), 0) << s.err;
        EXPECT_EQ(rules_of(s.q).at(0).value, c.value);
    }
    {
        // An unknown variable is no load error: the text stays as written and the log tells of it.
        LogCapture cap;
        Set s;
        ASSERT_EQ(s.load("x == ${QEXPR_T_NOPE}"), 0);
        EXPECT_EQ(rules_of(s.q).at(0).value, "${QEXPR_T_NOPE}");
        EXPECT_TRUE(cap.contains("get_failed"));
    }
    unsetenv("QEXPR_T_HOME");
}

TEST(QexprLoad, ContextNamesTheVariablesAndExpansions) {
    str_map_t* text_vars = str_map_new(0);
    str_map_add(text_vars, "msg", "hello");
    pl_map_t* expand = pl_map_new_flags(PL_MODE_COPY_KEY);
    pl_map_set(expand, "who", "world");
    qexpr_var_ctx_t ctx{};
    ctx.text_vars = text_vars;
    ctx.expand_vars = expand;
    {
        // The inner block destroys the set before the maps its context points to are freed.
        Set s(&ctx);
        ASSERT_EQ(s.load("msg == ${who}"), 0) << s.err;
        EXPECT_EQ(rules_of(s.q).at(0).value, "world");
        // One unknown name refuses the whole text, although its first statement is good, and the
        // rule loaded before stays active.
        EXPECT_EQ(s.load("msg == 1\nlevel == 2"), -1);
        EXPECT_STREQ(s.err, "var [level] does not exist");
        EXPECT_EQ(rules_of(s.q).size(), 1u);  // unchanged
        EXPECT_EQ(s.load("@rule_mode and"), 0);  // directives name no variable
    }
    pl_map_free(expand);
    str_map_free(text_vars);
}

// ---- evaluation ------------------------------------------------------------------------------

// One keep rule per case: the record is kept exactly when the rule matches.
TEST(QexprEval, OperatorsOnNumbersAndTexts) {
    const int32_t U8 = VALUE_TYPE_U8, U16 = VALUE_TYPE_U16, U32 = VALUE_TYPE_U32, U64 = VALUE_TYPE_U64;
    struct Case {
        int32_t type;
        uint64_t num;
        const char* text;
        const char* rule;
        int match;
    } cases[] = {
        // numbers compare as unsigned numbers cut to the variable's width
        {U8, 7, nullptr, "level == 263", 1},
        {U8, 7, nullptr, "level == 7", 1},
        {U8, 7, nullptr, "level != 7", 0},
        {U8, 255, nullptr, "level == 255", 1},
        {U8, 255, nullptr, "level < 255", 0},
        {U8, 254, nullptr, "level < 255", 1},
        {U8, 255, nullptr, "level <= 255", 1},
        {U8, 0, nullptr, "level > 256", 0},  // 256 cut to 0
        {U8, 0, nullptr, "level >= 256", 1},
        {U16, 65535, nullptr, "level == 65535", 1},
        {U16, 65535, nullptr, "level > 65534", 1},
        {U16, 65534, nullptr, "level > 65534", 0},
        {U16, 1, nullptr, "level < 65537", 0},  // 65537 cut to 1
        {U32, 4294967295u, nullptr, "level >= 4294967295", 1},
        {U32, 4294967294u, nullptr, "level >= 4294967295", 0},
        {U32, 5, nullptr, "level < 0x6", 1},
        {U64, ~uint64_t{0}, nullptr, "level == 18446744073709551615", 1},
        {U64, ~uint64_t{0} - 1, nullptr, "level < 18446744073709551615", 1},
        {U64, ~uint64_t{0}, nullptr, "level > 18446744073709551614", 1},
        {U64, 10, nullptr, "level > 9", 1},  // numeric, not text order
        {U64, 10, nullptr, "level <= 9", 0},
        // text operators on a number's decimal text
        {U32, 31234, nullptr, "level find 123", 1},
        {U32, 31234, nullptr, "level startswith 31", 1},
        {U32, 31234, nullptr, "level endswith 3", 0},
        {U32, 31234, nullptr, "level glob 3*4", 1},
        {U32, 31234, nullptr, "level match '^3[0-9]{4}$'", 1},
        // findhex on the number's bytes as the host holds them (little-endian here)
        {U16, 0x1234, nullptr, "level findhex 3412", 1},
        {U16, 0x1234, nullptr, "level findhex 1234", 0},
        {U16, 0x1234, nullptr, "level !findhex 1234", 1},
        {U32, 0x11223344, nullptr, "level findhex 44?22", 1},
        {U8, 0x41, nullptr, "level findhex 4141", 0},  // longer than the value
        // texts
        {0, 0, "abc", "msg == abc", 1},
        {0, 0, "abc", "msg == ABC", 0},
        {0, 0, "abc", "msg != abd", 1},
        {0, 0, "abc", "msg < abd", 1},
        {0, 0, "abc", "msg > abd", 0},
        {0, 0, "abc", "msg <= abc", 1},
        {0, 0, "abc", "msg >= abd", 0},
        {0, 0, "10", "msg < 9", 1},  // text order
        {0, 0, "the error here", "msg find err", 1},
        {0, 0, "the error here", "msg !find warn", 1},
        {0, 0, "the error here", "msg gfind err", 0},  // a whole word only
        {0, 0, "the error here", "msg gfind error", 1},
        {0, 0, "the error here", "msg !gfind error", 0},
        {0, 0, "the error here", "msg startswith the", 1},
        {0, 0, "the error here", "msg !startswith the", 0},
        {0, 0, "the error here", "msg endswith here", 1},
        {0, 0, "the error here", "msg !endswith her", 1},
        {0, 0, "x.log", "msg glob '*.txt|*.log'", 1},
        {0, 0, "x.log", "msg !glob '*.txt|*.log'", 0},
        {0, 0, "x.log", "msg glob X.LOG", 0},
        {0, 0, "abc", "msg findhex 6263", 1},
        {0, 0, "a-c", "msg findhex 61??63", 1},
        {0, 0, "ac", "msg findhex 61??63", 0},
        {0, 0, "abc", "msg match 'b.$'", 1},
        {0, 0, "abc", "msg !match '^b'", 1},
        {0, 0, "abc", "msg match B", 0},
    };
    CaseCtx cc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Set s(&cc.ctx);
        ASSERT_EQ(s.load(c.rule), 0) << s.err;
        Record r;
        if (c.text)
            r.text("msg", c.text);
        else
            r.num("level", c.type, c.num);
        // With a single keep rule in the default "or" mode, a match means keep, so the expected
        // drop result is the match turned round.
        EXPECT_EQ(s.drop(r), 1 - c.match);
    }
}

// Without a context (or with ignore_case) texts compare ignoring ASCII case;
// number comparisons stay numeric.
TEST(QexprEval, IgnoreCaseByDefault) {
    // findhex is the exception in this table: 41 is the byte of "A" and must not be found in "a",
    // whose byte is 61.
    struct Case {
        const char* rule;
        const char* text;
        int match;
    } cases[] = {
        {"msg == ABC", "abc", 1},       {"msg != ABC", "abc", 0},        {"msg < ABD", "abc", 1},
        {"msg >= ABD", "abc", 0},       {"msg find RR", "error", 1},     {"msg !find RR", "error", 0},
        {"msg gfind ERROR", "an error", 1}, {"msg startswith AN", "an error", 1},
        {"msg endswith ROR", "an error", 1}, {"msg glob '*.LOG'", "x.log", 1}, {"msg match '^A.*R$'", "an error", 1},
        {"msg !match 'ERR'", "an error", 0}, {"msg findhex 41", "a", 0},  // bytes stay bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Set s;
        ASSERT_EQ(s.load(c.rule), 0) << s.err;
        EXPECT_EQ(s.drop(Record().text("msg", c.text)), 1 - c.match);
    }
    Set s;
    // Compared as texts, "10" would come before "9" and the record would be dropped; as numbers it
    // is kept.
    ASSERT_EQ(s.load("level > 9"), 0);
    EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U32, 10)), 0);
}

// A double fits neither the number nor the text operators. The negated operators do not match
// either, so "not found" must not be derived from "cannot be compared".
TEST(QexprEval, OtherTypesNeverMatch) {
    for (const char* rule : {"v == 0", "v != 0", "v find 0", "v !find 0", "v !match x"}) {
        Set s;
        ASSERT_EQ(s.load(rule), 0);
        EXPECT_EQ(s.drop(Record().num("v", VALUE_TYPE_DOUBLE, 0)), 1) << rule;  // keep rule never matches
    }
    // Calls the evaluation directly, because no rule text can produce an operator code outside the
    // table. The valid code shows that the hand-made rule works; the codes past the end and below
    // zero must give 0.
    qexpr_var_t var{};
    var.type = VALUE_TYPE_STRING;
    var.value.str = "x";
    qexpr_rule_t rule{};
    rule.value = const_cast<char*>("x");
    EXPECT_EQ(qexpr_eval(&var, &rule, QEXPR_OP_EQ), 1);
    EXPECT_EQ(qexpr_eval(&var, &rule, QEXPR_OP_END), 0);
    EXPECT_EQ(qexpr_eval(&var, &rule, -1), 0);
}

// grep -E is the oracle of the regular-expression operators.
TEST(QexprEval, MatchAgreesWithGrep) {
    // Each value becomes one line of the file given to grep, so none may contain a newline. The
    // position in this list plus one is the line number grep prints.
    const std::vector<std::string> values = {"",      "abc",   "ABC",   "color", "colour", "x-z", "123",
                                             "12",    "a.b",   "aXb",   "ba",    "abab c", "Zeta", "tab\there"};
    // These patterns are unescaped twice, by the C++ compiler and by the rule parser: the source
    // text 'a\\\\.b' reaches the parser as a\\.b and the regular expression as a\.b.
    const std::vector<std::string> rules = {
        "'^ab'", "'c$'", "'a|z'", "'(ab)+ c'", "'[0-9]{3}'", "'^$'", "x.z", "'colou?r'", "'[[:upper:]]'",
        "'a\\\\.b'", "'a.*b'", "'^[^a]'", "'\\\\bab'", "'t[[:space:]]h'", "'(^|-)z'"};
    file_test::TempDir dir;
    const std::string file = dir.file("values");
    std::string lines;
    for (const auto& v : values) lines += v + "\n";
    ASSERT_TRUE(file_test::write_file(file, lines));
    CaseCtx cc;
    // The second round runs without a context, which ignores case, and is paired with grep -i.
    for (int icase = 0; icase < 2; icase++) {
        for (const auto& rule : rules) {
            SCOPED_TRACE(rule + (icase ? " icase" : ""));
            Set s(icase ? nullptr : &cc.ctx);
            ASSERT_EQ(s.load("msg match " + rule + "\n"), 0) << s.err;
            // The pattern is read back from the loaded rule, so grep gets exactly what the rule
            // uses after quotes and escapes are resolved.
            const std::string pattern = rules_of(s.q).at(0).value;
            std::string out;
            const int rc = file_test::run(std::string("grep -n -E ") + (icase ? "-i " : "") + "-e " +
                                              sh_quote(pattern) + " " + sh_quote(file),
                                          &out);
            // grep ends with 0 when lines matched and 1 when none did; any other code means the
            // pattern or the command failed and gives no answer to compare with.
            ASSERT_TRUE(rc == 0 || rc == 1) << pattern;
            std::set<size_t> want;
            for (size_t pos = 0; pos < out.size();) {
                // Each output line starts with its number, and stoul stops at the colon. For
                // 'colou?r' the lines "4:color" and "5:colour" give the indexes 3 and 4.
                want.insert(std::stoul(out.substr(pos)) - 1);
                pos = out.find('\n', pos);
                if (pos == std::string::npos) break;
                pos++;
            }
            // The negated operator is loaded as a second set and must give the opposite answer for
            // each value.
            Set neg(icase ? nullptr : &cc.ctx);
            ASSERT_EQ(neg.load("msg !match " + rule), 0);
            for (size_t i = 0; i < values.size(); i++) {
                const int match = want.count(i) ? 1 : 0;
                const Record r = Record().text("msg", values[i]);
                EXPECT_EQ(s.drop(r), 1 - match) << "[" << values[i] << "] /" << pattern << "/";
                EXPECT_EQ(neg.drop(r), match) << "[" << values[i] << "] /" << pattern << "/";
                EXPECT_EQ(expr_operate_str(values[i].c_str(), pattern.c_str(), QEXPR_OP_MATCH, icase, 0), match);
            }
        }
    }
}

// glibc fnmatch is the oracle of the wildcard operators ("|" separates
// alternatives of one rule).
TEST(QexprEval, GlobAgreesWithFnmatch) {
    // The texts include an empty one, one with a slash and one with a lone bracket, where wildcard
    // implementations tend to differ.
    const std::vector<std::string> texts = {"", "x.log", "X.LOG", "abc", "aXbYc", "ax", "bx", "cx", "bz", "a/b", "[x"};
    const std::vector<std::vector<std::string>> lists = {
        {"*.log"}, {"a?c"}, {"[ab]x"}, {"[!a]x"}, {"*"}, {"a*b*c"}, {"[a-c]z"}, {"a*/*"},
        {"*.txt", "*.log"}, {"a?c", "?x"}};
    CaseCtx cc;
    for (int icase = 0; icase < 2; icase++) {
        for (const auto& list : lists) {
            std::string joined;
            for (const auto& p : list) joined += (joined.empty() ? "" : "|") + p;
            SCOPED_TRACE(joined + (icase ? " icase" : ""));
            Set s(icase ? nullptr : &cc.ctx);
            ASSERT_EQ(s.load("msg glob \"" + joined + "\""), 0) << s.err;
            for (const auto& t : texts) {
                int want = 0;
                // fnmatch knows no "|", so the alternatives are tried one by one and a single
                // match is enough. Without flags a "*" also matches "/"; FNM_CASEFOLD is added for
                // the round that ignores case.
                for (const auto& p : list)
                    if (fnmatch(p.c_str(), t.c_str(), icase ? FNM_CASEFOLD : 0) == 0) want = 1;
                EXPECT_EQ(s.drop(Record().text("msg", t)), 1 - want) << "[" << t << "]";
                EXPECT_EQ(expr_operate_str(t.c_str(), joined.c_str(), QEXPR_OP_NGLOB, icase, 0), 1 - want);
            }
        }
    }
}

// ---- combining rules -------------------------------------------------------------------------

TEST(QexprFilter, ModesAndRuleKinds) {
    // In "or" mode the first rule that matches decides: a keep rule keeps, a drop rule drops. In
    // "and" mode the first rule that does not match decides, with the opposite result. When none
    // decides, the last evaluated rule's verdict stands: with "!msg find debug" and "level >= 4",
    // level 1 and "info" match neither, the keep rule comes last, and the record is dropped. With
    // no active rules "or" drops and "and" keeps.
    struct Case {
        const char* rules;
        int level;
        const char* msg;
        int drop;
    } cases[] = {
        {"", 1, "x", 1},
        {"@rule_mode and", 1, "x", 0},
        {"# only comments\n", 1, "x", 1},
        {"~ level > 0", 1, "x", 1},  // a disabled rule counts for nothing
        // keep rules: "or" keeps a record that matches any rule
        {"level > 2\nmsg find err", 3, "ok", 0},
        {"level > 2\nmsg find err", 1, "error", 0},
        {"level > 2\nmsg find err", 1, "ok", 1},
        // keep rules: "and" keeps a record that matches every rule
        {"@rule_mode and\nlevel > 2\nmsg find err", 3, "error", 0},
        {"@rule_mode and\nlevel > 2\nmsg find err", 3, "ok", 1},
        {"@rule_mode and\nlevel > 2\nmsg find err", 1, "error", 1},
        {"level > 2\n@rule_mode and\nmsg find err", 1, "error", 1},  // the mode holds for the whole set
        // drop rules
        {"!level < 3", 1, "x", 1},
        {"!level < 3", 5, "x", 0},
        {"!level < 3\n!msg find x", 5, "x", 1},
        {"!level < 3\n!msg find x", 5, "y", 0},
        {"@rule_mode and\n!level < 3\n!msg find x", 1, "x", 1},
        {"@rule_mode and\n!level < 3\n!msg find x", 1, "y", 0},
        {"@rule_mode and\n!level < 3\n!msg find x", 5, "x", 0},
        // mixed: the first deciding rule wins, else the last verdict
        {"!msg find debug\nlevel >= 4", 9, "debug", 1},
        {"!msg find debug\nlevel >= 4", 5, "info", 0},
        {"!msg find debug\nlevel >= 4", 1, "info", 1},
        // a variable the record lacks is skipped
        {"nope == 1\nlevel > 1", 2, "x", 0},
        {"nope == 1\nlevel > 1", 1, "x", 1},
        {"nope == 1", 1, "x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules) + " | " + std::to_string(c.level) + " " + c.msg);
        LogCapture cap;
        Set s;
        ASSERT_EQ(s.load(c.rules), 0) << s.err;
        EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U8, c.level).text("msg", c.msg)), c.drop);
        // A skipped rule gives no verdict but leaves a log entry. If all rules are skipped the
        // record is kept, unlike with an empty set in "or" mode.
        if (strstr(c.rules, "nope")) {
            EXPECT_TRUE(cap.contains("var_proc get_arg1 [nope] failed"));
        }
    }
}

TEST(QexprFilter, ModeStaysForLaterLoadsAndCanBeSet) {
    Set s;
    ASSERT_EQ(s.load("@rule_mode and\nlevel > 2"), 0);
    // This text names no mode, so the "and" of the first load must still hold; "ok" fails the
    // second rule and the record is dropped.
    ASSERT_EQ(s.load("level > 2\nmsg find err"), 0);
    EXPECT_EQ(s.q->mode, 1);
    EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U8, 3).text("msg", "ok")), 1);
    // Back in "or" mode, level 3 matches the first rule and the same record is kept without a
    // reload.
    qexpr_set_mode(s.q, 0);
    EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U8, 3).text("msg", "ok")), 0);
    // a load that fails at a later directive has already set the mode
    EXPECT_EQ(s.load("@rule_mode and\n@bogus x"), -1);
    EXPECT_EQ(s.q->mode, 1);
}

TEST(QexprFilter, ContextVariablesWithoutGetter) {
    str_map_t* text_vars = str_map_new(0);
    str_map_t* typed_vars = str_map_new(0);
    // A typed variable brings its own type and value: 300 needs more than eight bits, so reading
    // it as a U8 would give 44.
    qexpr_var_t level{};
    level.type = VALUE_TYPE_U16;
    level.value.u16 = 300;
    str_map_add(text_vars, "msg", "Disk Error");
    str_map_add(typed_vars, "level", &level);
    qexpr_var_ctx_t ctx{};
    ctx.text_vars = text_vars;
    ctx.typed_vars = typed_vars;
    // With debug on, each evaluated rule is logged with its operator, variable, values and result,
    // which the test uses to see the comparison itself.
    ctx.debug = 1;
    {
        Set s(&ctx);
        ASSERT_EQ(s.load("@rule_mode and\nlevel == 300\nmsg find Error\nlevel find 30"), 0) << s.err;
        LogCapture cap;
        // Without a getter the values come from the context's two maps. All three rules must hold:
        // 300 equals 300, "Disk Error" contains "Error", and the decimal text "300" contains "30".
        EXPECT_EQ(qexpr_filter_drop(s.q, nullptr, nullptr), 0);
        EXPECT_TRUE(cap.contains("== level[300] [300] = 1"));
        EXPECT_EQ(level.aux.text, nullptr);  // the context's record is not changed
        ASSERT_EQ(s.load("msg find error"), 0);  // case counts here
        EXPECT_EQ(qexpr_filter_drop(s.q, nullptr, nullptr), 1);
        // The context is read while filtering, so the change works on rules already loaded.
        ctx.ignore_case = 1;
        EXPECT_EQ(qexpr_filter_drop(s.q, nullptr, nullptr), 0);
    }
    {
        Set s;  // neither getter nor context: no rule is evaluated
        ASSERT_EQ(s.load("level == 1"), 0);
        EXPECT_EQ(qexpr_filter_drop(s.q, nullptr, nullptr), 0);
    }
    str_map_free(typed_vars);
    str_map_free(text_vars);
}

// ---- include, dump, normal form --------------------------------------------------------------

TEST(QexprLoad, IncludeOneLevel) {
    file_test::TempDir dir;
    // The included file sets the mode too, and this must hold for the main rules as well.
    ASSERT_TRUE(file_test::write_file(dir.file("inc"), "msg find b\n@rule_mode and\n"));
    ASSERT_TRUE(file_test::write_file(dir.file("nested"), "msg find c\n@include " + dir.file("inc") + "\n"));
    ASSERT_TRUE(file_test::write_file(dir.file("bad"), "msg find "));
    // The include path goes through the same expansion as rule values, which the load below relies
    // on.
    setenv("QEXPR_T_DIR", dir.path().c_str(), 1);
    Set s;
    ASSERT_EQ(s.load("level > 1\n@include ${QEXPR_T_DIR}/inc"), 0) << s.err;
    EXPECT_EQ(s.q->mode, 1);
    // The dump shows the include with its path as written, not expanded, and puts the included
    // rules into a section of their own.
    EXPECT_EQ(dump(s.q),
              "# rule_mode=and\n#main----------------------\n level > 1\n@ include ${QEXPR_T_DIR}/inc"
                  "\n#include-------------------\n msg find b\n@ rule_mode and\n#end-----------------------\n");
    EXPECT_EQ(take(qexpr_dump_main_rules(s.q)),
              "# rule_mode=and\n#main----------------------\n level > 1\n@ include ${QEXPR_T_DIR}/inc\n"
              "#end-----------------------\n");
    // included rules come after the main ones
    EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U8, 2).text("msg", "abc")), 0);
    // The level rule holds, but "xyz" lacks the "b" the included rule asks for, and in "and" mode
    // this drops the record.
    EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U8, 2).text("msg", "xyz")), 1);

    const std::string before = dump(s.q);
    // The nested include fails the whole load, so "level > 5" must not become active either.
    EXPECT_EQ(s.load("level > 5\n@include " + dir.file("nested")), -1);
    EXPECT_STREQ(s.err, "Only one level of include is supported");
    EXPECT_EQ(dump(s.q), before);
    EXPECT_EQ(s.load("@include " + dir.file("bad")), -1);
    // The position and the message are those of the included file's own text, which stops before
    // its value.
    EXPECT_STREQ(s.err, "1:0 mode=8 Incomplete expression error");
    EXPECT_EQ(dump(s.q), before);
    unsetenv("QEXPR_T_DIR");
}

TEST(QexprDump, DumpAndCrc) {
    Set s;
    ASSERT_EQ(s.load("@rule_mode and\n~ level > 2"), 0);
    // Disabled rules and directives are listed too. The disabled line has two blanks after "~",
    // the first standing for the empty drop mark. The include heading appears although nothing is
    // included; the set without rules below has none.
    const std::string want = "# rule_mode=and\n#main----------------------\n@ rule_mode and\n~  level > 2\n"
                             "#include-------------------\n#end-----------------------\n";
    EXPECT_EQ(dump(s.q), want);
    // The checksum is the CRC-64 of exactly the dump text, starting from 0, so a change to the
    // dump's layout changes the checksum of every rule set.
    EXPECT_EQ(qexpr_rules_crc(s.q), hash_crc64(want.data(), want.size(), 0));
    EXPECT_EQ(qexpr_has_rules(s.q), 0);  // only a disabled rule and a directive
    // The count covers the directive and the disabled rule as well, while qexpr_has_rules looks
    // for an enabled rule that can decide something.
    EXPECT_EQ(qexpr_main_count(s.q), 2);

    // The disabled include stays in the list without its file being needed. The mode remains "and"
    // from the load before, as the dump's first line shows.
    ASSERT_EQ(s.load("~ @include \"/a b\"\n!msg find \"x y\"\nmsg == a\\tb"), 0);
    // Quotes are put back where the text needs them: single ones around the path, double ones
    // around a value with a blank. The tab is written as \t again, so the dump stays on one line
    // per rule.
    EXPECT_EQ(take(qexpr_dump_main_rules(s.q)), "# rule_mode=and\n#main----------------------\n~ @ include '/a b'\n"
                                                "! msg find \"x y\"\n msg == a\\tb\n#end-----------------------\n");
    EXPECT_EQ(qexpr_has_rules(s.q), 1);

    Set empty;
    EXPECT_EQ(dump(empty.q), "# rule_mode=or\n#main----------------------\n#end-----------------------\n");
    LogCapture cap;
    EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("h!=NULL"));
    EXPECT_EQ(qexpr_rules_crc(nullptr), 0u);
}

TEST(QexprFormat, NormalForm) {
    // Formatting splits statements into lines, evens out blanks and removes comments. Values with
    // blanks get their quotes back and escapes are written out again, so the result can be parsed
    // once more.
    struct Case {
        const char* text;
        const char* formatted;
    } cases[] = {
        // a keep rule's line starts with a blank (its empty drop mark)
        {"level==3;!name   find x # c", " level == 3\n! name find x\n"},
        {"~msg find \"a b\"", "~  msg find \"a b\"\n"},
        {"msg == a\\tb", " msg == a\\tb\n"},
        {"@include \"/a b\"\n@rule_mode and", "@ include \"/a b\"\n@ rule_mode and\n"},
        {"x == '${HOME}'", " x == ${HOME}\n"},  // format keeps the text, it expands nothing
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char err[QEXPR_ERR_SIZE] = "";
        const std::string once = take(qexpr_format_str(c.text, err));
        EXPECT_EQ(once, c.formatted);
        if (strstr(c.text, "$")) continue;
        EXPECT_EQ(take(qexpr_format_str(once.c_str(), err)), once);  // the normal form is stable
    }
}

TEST(QexprLoad, Files) {
    file_test::TempDir dir;
    ASSERT_TRUE(file_test::write_file(dir.file("good"), "level > 2\n"));
    // The value is missing: in "level >\n" the newline is the eighth character, which is the
    // column in the message below.
    ASSERT_TRUE(file_test::write_file(dir.file("bad"), "level >\n"));
    char err[QEXPR_ERR_SIZE] = "";
    Set s;
    EXPECT_EQ(qexpr_load_file(s.q, dir.file("good").c_str(), err), 0);
    EXPECT_EQ(qexpr_main_count(s.q), 1);
    EXPECT_EQ(qexpr_load_file(s.q, dir.file("missing").c_str(), err), 0);  // nothing to load, nothing changed
    EXPECT_EQ(qexpr_main_count(s.q), 1);
    EXPECT_EQ(qexpr_load_file(s.q, dir.file("bad").c_str(), err), -1);
    EXPECT_STREQ(err, "1:8 [\n-0x a] syntax error=4");
    EXPECT_EQ(qexpr_main_count(s.q), 1);

    EXPECT_EQ(qexpr_check_file(dir.file("good").c_str(), err), 0);
    // Unlike the load, which takes a missing file as nothing to do, the check and the formatter
    // fail when the file cannot be opened.
    EXPECT_EQ(qexpr_check_file(dir.file("missing").c_str(), err), -1);
    EXPECT_STREQ(err, "file open failed");
    EXPECT_EQ(take(qexpr_format_file(dir.file("good").c_str(), err)), " level > 2\n");
    EXPECT_EQ(qexpr_format_file(dir.file("missing").c_str(), err), nullptr);
    EXPECT_STREQ(err, "file open failed");
}

// ---- building by hand, copies, concurrency ------------------------------------------------------

TEST(QexprLoad, AddRulesCommitAndReset) {
    Set s;
    // Added rules are staged and take effect at qexpr_load_commit; until then the active set stays
    // as it was.
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "level", ">", "2", QEXPR_KIND_KEEP), 0);
    // A directive has no operator, so null is passed; its argument takes the place of the value.
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "rule_mode", nullptr, "and", QEXPR_KIND_DIRECTIVE), 0);
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "msg", "find", "e", QEXPR_KIND_KEEP), 0);
    {
        LogCapture cap;
        // A refused rule returns an error without spoiling those already staged: the commit below
        // still brings in all three.
        EXPECT_EQ(qexpr_add_rules(s.q, 1, "msg", "like", "e", QEXPR_KIND_KEEP), -1);
        EXPECT_TRUE(cap.contains("opcode=[like] Unsupported"));
        EXPECT_EQ(qexpr_add_rules(s.q, 1, "msg", "match", "(", QEXPR_KIND_KEEP), -1);
        EXPECT_TRUE(cap.contains("regcomp"));
        EXPECT_EQ(qexpr_add_rules(s.q, 1, std::string(256, 'n').c_str(), "==", "1", QEXPR_KIND_KEEP), -1);
    }
    EXPECT_EQ(qexpr_main_count(s.q), 0);  // nothing active before the commit
    char err[QEXPR_ERR_SIZE] = "";
    ASSERT_EQ(qexpr_load_commit(s.q, err), 0) << err;
    EXPECT_EQ(s.q->mode, 1);
    EXPECT_EQ(qexpr_main_count(s.q), 3);
    EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U8, 3).text("msg", "err")), 0);
    EXPECT_EQ(s.drop(Record().num("level", VALUE_TYPE_U8, 3).text("msg", "ok")), 1);

    EXPECT_EQ(qexpr_add_rules(s.q, 1, "x", "==", "1", QEXPR_KIND_KEEP), 0);
    // The reset throws away the staged rule. The commit that follows has nothing staged and still
    // replaces the active rules, so the count falls from 3 to 0.
    EXPECT_EQ(qexpr_load_reset(s.q), 0);
    ASSERT_EQ(qexpr_load_commit(s.q, err), 0);
    EXPECT_EQ(qexpr_main_count(s.q), 0);

    str_map_t* vars = str_map_new(0);
    str_map_add(vars, "msg", "");
    qexpr_var_ctx_t ctx{};
    ctx.text_vars = vars;
    {
        Set c(&ctx);
        LogCapture cap;
        // A variable the context does not know gives -2, which sets it apart from the -1 for a bad
        // operator, pattern or name length.
        EXPECT_EQ(qexpr_add_rules(c.q, 1, "level", "==", "1", QEXPR_KIND_KEEP), -2);
        EXPECT_TRUE(cap.contains("var [level] does not exist"));
    }
    str_map_free(vars);
}

TEST(QexprLoad, CopyIsDeep) {
    Set src;
    // The match and findhex rules are chosen because their values are patterns that must still
    // work in the copy; the mode has to travel too.
    ASSERT_EQ(src.load("@rule_mode and\nmsg match '^a'\nlevel findhex 02"), 0);
    Set dst;
    ASSERT_EQ(dst.load("x == 1"), 0);
    ASSERT_EQ(qexpr_copy(dst.q, src.q), 0);
    // Loading an empty text replaces the source's rules. A copy that shared them would be left
    // without valid rules for the checks below.
    ASSERT_EQ(src.load(""), 0);  // the copy owns its rules
    EXPECT_EQ(dst.q->mode, 1);
    // Level 2 is the single byte 02, so both rules hold and "and" mode keeps the record; level 3
    // fails the findhex rule and is dropped.
    EXPECT_EQ(dst.drop(Record().text("msg", "abc").num("level", VALUE_TYPE_U8, 2)), 0);
    EXPECT_EQ(dst.drop(Record().text("msg", "abc").num("level", VALUE_TYPE_U8, 3)), 1);
    EXPECT_EQ(qexpr_copy(nullptr, src.q), -1);
}

TEST(QexprOperate, TwoTexts) {
    // Here operators are applied to two plain texts without a rule set. A pattern that cannot be
    // used counts as not found, and negation turns that round: "a(" gives 0 for match and 1 for
    // !match. The code 40 is no operator and gives 0.
    struct Case {
        const char* var;
        const char* rule;
        int op;
        int nocase;
        int want;
    } cases[] = {
        {"abc", "ABC", QEXPR_OP_EQ, 0, 0},       {"abc", "ABC", QEXPR_OP_EQ, 1, 1},
        {"abc", "b", QEXPR_OP_FIND, 0, 1},       {"abc", "B", QEXPR_OP_NFIND, 1, 0},
        {"abc", "616263", QEXPR_OP_FINDHEX, 1, 1},  // findhex takes no case variant
        {"abc", "zz", QEXPR_OP_FINDHEX, 0, 0},   // not a hex pattern: never found
        {"abc", "zz", QEXPR_OP_NFINDHEX, 0, 1},
        {"abc", "a(", QEXPR_OP_MATCH, 0, 0},     // does not compile: no match
        {"abc", "a(", QEXPR_OP_NMATCH, 0, 1},    {"abc", "x", 40, 0, 0},
    };
    LogCapture cap;
    // The last argument is 1 here, which turns on the logging that the first check below looks
    // for; the oracle tests pass 0.
    for (const Case& c : cases)
        EXPECT_EQ(expr_operate_str(c.var, c.rule, c.op, c.nocase, 1), c.want) << c.var << " " << c.rule << " " << c.op;
    EXPECT_TRUE(cap.contains("find [abc] [b]"));
    EXPECT_TRUE(cap.contains("regcomp"));
}

TEST(QexprFilter, ReloadWhileFiltering) {
    Set s;
    // Loaded before the reader starts, because a set without rules drops everything in "or" mode
    // and would count as an error.
    ASSERT_EQ(s.load("level > 2"), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        const Record r = Record().num("level", VALUE_TYPE_U8, 3).text("msg", "x");
        while (!stop.load()) {
            // every rule set loaded below keeps this record
            if (s.drop(r) != 0) bad++;
        }
    });
    char err[QEXPR_ERR_SIZE];
    // The two texts differ in their variables and number of rules but keep the same record: level
    // 3 is above 2, and msg equals "x". A drop would mean that the reader saw a rule set that was
    // half replaced.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(qexpr_load_str(s.q, i % 2 ? "level > 2" : "msg == x\nlevel < 9", err), 0);
    // The reader is stopped and joined before the set goes out of scope, since it uses the set
    // until its last round.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
