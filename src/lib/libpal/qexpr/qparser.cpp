// Turns rule text into statements one character at a time and hands each finished one to a
// callback, or only checks it when there is none. The parse starts in qexpr_parse, which sets up a
// Parser on the stack; run feeds step, step collects name, operator and value, and end_rule
// resolves the operator, decodes the escapes and makes the call. Checking and formatting are built
// on that same path, so they accept the same grammar as a load. Operands are compiled separately
// by qexpr_operand_make and must be released with qexpr_operand_free. Negative results travel up
// unchanged and end the parse.
#define LOG_TAG "pal"
#include "libpal/qexpr/qparser.h"

#include <cstdarg>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_code_name.h"
#include "libpal/os/os_fd.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/str_num.h"

// Holds the base codes only: a case-insensitive code such as 4 (QEXPR_OP_EQ + 2) has no row here,
// so rule text cannot name it.
const pl_code_name_t g_qexpr_op_names[] = {
    {QEXPR_OP_EQ, "=="},
    {QEXPR_OP_NE, "!="},
    {QEXPR_OP_LT, "<"},
    {QEXPR_OP_LE, "<="},
    {QEXPR_OP_GT, ">"},
    {QEXPR_OP_GE, ">="},
    {QEXPR_OP_FIND, "find"},
    {QEXPR_OP_NFIND, "!find"},
    {QEXPR_OP_GFIND, "gfind"},
    {QEXPR_OP_NGFIND, "!gfind"},
    {QEXPR_OP_FINDHEX, "findhex"},
    {QEXPR_OP_NFINDHEX, "!findhex"},
    {QEXPR_OP_STARTSWITH, "startswith"},
    {QEXPR_OP_NSTARTSWITH, "!startswith"},
    {QEXPR_OP_ENDSWITH, "endswith"},
    {QEXPR_OP_NENDSWITH, "!endswith"},
    {QEXPR_OP_GLOB, "glob"},
    {QEXPR_OP_NGLOB, "!glob"},
    {QEXPR_OP_MATCH, "match"},
    {QEXPR_OP_NMATCH, "!match"},
    {0, nullptr},
};
// Leaves out the end row. Its code 0 equals QEXPR_OP_FINDHEX, so it must not be counted as an
// operator.
const size_t g_qexpr_op_count = PL_COUNT_OF(g_qexpr_op_names) - 1;

int qexpr_op_code(const char* name) {
    if (!name) return -1;
    return pl_name_code(name, g_qexpr_op_names, g_qexpr_op_count);
}

const char* qexpr_op_name(int code) { return pl_code_name(code, g_qexpr_op_names, g_qexpr_op_count); }

void qexpr_err_set(char* err, const char* fmt, ...) {
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s2(err, QEXPR_ERR_SIZE, fmt, ap);
    va_end(ap);
}

// ---- compiled operands ------------------------------------------------------------

static bool op_is_match(int op) { return op >= QEXPR_OP_MATCH && op <= QEXPR_OP_MATCH + 3; }
// Two codes are enough, because the "+ 2 for ignoring case" scheme starts at code 2 and hex
// patterns have no such variant.
static bool op_is_findhex(int op) { return op == QEXPR_OP_FINDHEX || op == QEXPR_OP_NFINDHEX; }

// Returns a compiled expression owned by the caller (regex_free), or NULL with the reason in why.
static regex_t* regex_make(const char* pattern, int icase, char* why, size_t why_size) {
    auto* re = static_cast<regex_t*>(os_malloc(sizeof(regex_t)));
    if (!re) {
        str_safecopy_trunc(why, why_size, "out of memory");
        return nullptr;
    }
    // REG_NEWLINE makes ^ and $ work at each line of the text and keeps "." from crossing a
    // newline. REG_NOSUB means a later match can report only yes or no, not positions.
    int flags = REG_EXTENDED | REG_NEWLINE | REG_NOSUB | (icase ? REG_ICASE : 0);
    int rc = regcomp(re, pattern, flags);
    if (rc != 0) {
        regerror(rc, re, why, why_size);
        os_free(re);  // regcomp releases its own work when it fails
        return nullptr;
    }
    return re;
}

// Accepts NULL because an operand may hold one form, both or neither.
static void regex_free(regex_t* re) {
    if (!re) return;
    regfree(re);
    os_free(re);
}

// Pattern bytes of a findhex value: pairs of hex digits, "?" for any byte.
static bool hex_make(qexpr_operand_t* o, const char* value) {
    // Only a value with "?" gets a mask, so hex_mask being NULL tells the user of the operand that
    // each byte must match exactly.
    if (strchr(value, '?')) {
        uint8_t* bytes = nullptr;
        char* mask = nullptr;
        size_t count = 0;
        if (str_hex_pattern_alloc(value, &bytes, &count, &mask) < 1) return false;
        o->hex = bytes;
        o->hex_mask = mask;
        o->hex_len = count;
        return true;
    }
    size_t len = 0;
    uint8_t* bytes = str_hex_decode_alloc(value, &len);
    // A value that decodes to no bytes is treated as invalid, so a stored pattern has at least one
    // byte.
    if (bytes && len == 0) {
        os_free(bytes);
        bytes = nullptr;
    }
    if (!bytes) return false;
    o->hex = bytes;
    o->hex_len = len;
    return true;
}

// Overwrites o without freeing it, so o must not own an earlier operand. The number is prepared
// for every operator, while patterns are compiled only for the operators that use them.
int qexpr_operand_make(qexpr_operand_t* o, int op, const char* value, int strict, int line, char* err) {
    memset(o, 0, sizeof(*o));
    if (!value) value = "";
    o->num = str_to_u64(value);
    // op_is_match covers 34 to 37, so the case-insensitive codes 36 and 37 are compiled as well.
    if (op_is_match(op)) {
        char why[256] = "";
        o->re = regex_make(value, 0, why, sizeof(why));
        // Both forms are prepared now because case handling is chosen only at evaluation. The
        // second is tried only after the first succeeds, so why keeps the reason of the one that
        // failed.
        if (o->re) o->re_icase = regex_make(value, 1, why, sizeof(why));
        if (!o->re || !o->re_icase) {
            // Drops the form that did compile too, so the operand has both expressions or none.
            qexpr_operand_free(o);
            if (strict) {
                qexpr_err_set(err, "%d:0 match [%s] regcomp error: %s", line, value, why);
                return -1;
            }
            log_error("regcomp [%s] %s\n", value, why);
        }
    } else if (op_is_findhex(op)) {
        // hex_make sets the fields of o only on success, so the failure paths have nothing to
        // release.
        if (!hex_make(o, value)) {
            if (strict) {
                qexpr_err_set(err, "%d:0 findhex [%s] is not a hex pattern", line, value);
                return -1;
            }
            log_error("findhex [%s] is not a hex pattern\n", value);
        }
    }
    return 0;
}

void qexpr_operand_free(qexpr_operand_t* o) {
    if (!o) return;
    regex_free(o->re);
    regex_free(o->re_icase);
    os_free(o->hex);
    os_free(o->hex_mask);
    // Clearing the pointers leaves an empty operand that can be filled again, with nothing
    // dangling.
    memset(o, 0, sizeof(*o));
}

// ---- the statement parser ------------------------------------------------------------

namespace {

// The numbers show up in the "mode=%d" text of an incomplete expression, so renumbering changes
// the messages.
enum State : int {
    S_BETWEEN = 0,
    S_PREFIX = 1,      // after "!" or "@"
    S_COMMENT = 2,
    S_QCOMMENT = 3,    // between single quotes
    S_DISABLED = 4,    // after "~"
    S_NAME = 5,
    S_BEFORE_OP = 6,
    S_OP = 7,
    S_BEFORE_VALUE = 8,
    S_VALUE = 9,
    S_AFTER_RULE = 10,
};

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_op_chr(int c) { return c == '=' || c == '!' || c == '<' || c == '>'; }

// State of one parse. cb, user and err have no defaults and must be set before run; the three text
// buffers have one spare byte for the terminator that end_rule writes.
struct Parser {
    qexpr_rule_fn cb;
    void* user;
    char* err;
    int line = 1;
    int col = 0;
    int state = S_BETWEEN;
    int enabled = 1;
    int kind = QEXPR_KIND_KEEP;
    char quote = 0;  // the quote that opened the value, 0 for none
    char name[QEXPR_NAME_MAX + 1];
    size_t name_len = 0;
    char op[QEXPR_OP_MAX + 1];
    size_t op_len = 0;
    char value[QEXPR_VALUE_MAX + 1];
    size_t value_len = 0;

    // Always gives -1 so that step can return it directly. The text "5x == 1" yields "1:1 [5-0x35]
    // error: ...", since the first byte cannot start a name.
    int fail_at(int c, const char* what) {
        qexpr_err_set(err, "%d:%d [%c-0x%2x] %s", line, col, c, static_cast<unsigned char>(c), what);
        return -1;
    }

    // Resetting the lengths is enough to empty the buffers. It must run before the first character
    // of a statement is stored or its prefix is noted, or the previous rule would leak into this
    // one.
    void start_rule() {
        enabled = 1;
        kind = QEXPR_KIND_KEEP;
        quote = 0;
        name_len = op_len = value_len = 0;
    }

    // Refuses the character after max instead of cutting the text, so a rule is never silently
    // shortened. For values the limit applies to the raw text, before escapes are decoded.
    int add(char* buf, size_t* len, size_t max, int c, const char* what) {
        if (*len >= max) {
            qexpr_err_set(err, "%d:%d error: %s longer than %zu characters", line, col, what, max);
            return -1;
        }
        buf[(*len)++] = static_cast<char>(c);
        return 0;
    }
    int add_name(int c) { return add(name, &name_len, QEXPR_NAME_MAX, c, "var name"); }
    int add_op(int c) { return add(op, &op_len, QEXPR_OP_MAX, c, "operator"); }
    int add_value(int c) { return add(value, &value_len, QEXPR_VALUE_MAX, c, "value"); }

    int end_rule();
    int step(int c);
    int run(const char* text);
};

// The statement is complete: look the operator up, decode the value's
// escapes and hand the statement over.
int Parser::end_rule() {
    name[name_len] = 0;
    op[op_len] = 0;
    value[value_len] = 0;
    // A directive keeps code 0, which is also QEXPR_OP_FINDHEX, so a callback has to look at kind
    // before it trusts op.
    int code = 0;
    if (kind != QEXPR_KIND_DIRECTIVE) {
        code = qexpr_op_code(op);
        if (code < 0) {
            qexpr_err_set(err, "%d:0 opcode=[%s] Unsupported", line, op);
            return -1;
        }
    }
    // When decoding fails the raw text is used instead. The decoded buffer is freed right after
    // the callback, which must copy whatever it wants to keep.
    char* decoded = str_unescape_cstr_alloc(value, nullptr);
    if (!decoded) log_debug("avg2=%s escape fail\n", value);
    const char* v = decoded ? decoded : value;
    int expand = kind != QEXPR_KIND_DIRECTIVE && quote != '\'';
    int rc = 0;
    if (cb) {
        rc = cb(user, enabled, name, code, v, expand, kind, line);
    } else if (kind != QEXPR_KIND_DIRECTIVE && (!expand || !strchr(v, '$'))) {
        // operands with variable references are known only when loaded
        qexpr_operand_t o;
        // The operand is built only to learn whether it compiles, then thrown away. With a
        // callback this step is skipped and compiling is left to it.
        rc = qexpr_operand_make(&o, code, v, 1, line, err);
        qexpr_operand_free(&o);
    }
    os_free(decoded);
    return rc;
}

// Handles one character without lookahead: 0 to go on, negative to stop. A character that both
// ends one part and starts the next is therefore stored in the same step that changes the state.
int Parser::step(int c) {
    switch (state) {
    case S_BETWEEN:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 0;
        if (c == '#') {
            state = S_COMMENT;
            return 0;
        }
        if (c == '\'') {
            state = S_QCOMMENT;
            return 0;
        }
        start_rule();
        if (c == '!' || c == '@') {
            kind = c == '!' ? QEXPR_KIND_DROP : QEXPR_KIND_DIRECTIVE;
            state = S_PREFIX;
            return 0;
        }
        if (c == '~') {
            enabled = 0;
            state = S_DISABLED;
            return 0;
        }
        if (is_letter(c) || c == '_') {
            state = S_NAME;
            return add_name(c);
        }
        return fail_at(c, "error: Var must start with letter or underscore");
    case S_PREFIX:
        if (c == ' ' || c == '\t') return 0;
        if (is_letter(c) || c == '_') {
            state = S_NAME;
            return add_name(c);
        }
        return fail_at(c, "error: Var must start with letter or underscore");
    case S_COMMENT:
        // A ";" ends a comment too, so in "# note; a == 1" the rule after it is active.
        if (c == '\n' || c == ';') state = S_BETWEEN;
        return 0;
    // Newlines do not end this comment, so it can span lines; one still open at the end of the
    // text is reported as incomplete by run.
    case S_QCOMMENT:
        if (c == '\'') state = S_BETWEEN;
        return 0;
    // A disabled statement goes through the same states as an active one, so its syntax and
    // patterns must still be valid.
    case S_DISABLED:
        if (c == ' ' || c == '\t') return 0;
        if (c == '!' || c == '@') {
            kind = c == '!' ? QEXPR_KIND_DROP : QEXPR_KIND_DIRECTIVE;
            state = S_PREFIX;
            return 0;
        }
        if (is_letter(c) || c == '_') {
            kind = QEXPR_KIND_KEEP;
            state = S_NAME;
            return add_name(c);
        }
        return fail_at(c, "error:  ban_cmd character cannot appear");
    case S_NAME:
        if (c == '\r') return 0;
        // strchr also finds the terminating NUL of its set, hence the test of c first.
        if (is_letter(c) || is_digit(c) || (c && strchr(".@_-", c))) return add_name(c);
        if (c == ' ') {
            // Directives have no operator, so a blank leads straight to the value.
            // "@rule_mode=and" also works: the "=" is collected as an operator that end_rule
            // ignores.
            state = kind == QEXPR_KIND_DIRECTIVE ? S_BEFORE_VALUE : S_BEFORE_OP;
            return 0;
        }
        if (is_op_chr(c)) {
            state = S_OP;
            return add_op(c);
        }
        return fail_at(c, "syntax error=2");
    case S_BEFORE_OP:
        if (c == ' ' || c == '\t') return 0;
        // Word operators need a blank before them, since in S_NAME their letters would extend the
        // name; symbols such as in "a==1" do not.
        if (is_letter(c) || is_op_chr(c)) {
            state = S_OP;
            return add_op(c);
        }
        return fail_at(c, "syntax error=3");
    case S_OP:
        if (c == ' ' || c == '\t') {
            state = S_BEFORE_VALUE;
            return 0;
        }
        if (is_op_chr(c)) return add_op(c);
        if (is_letter(c) || is_digit(c)) {
            // After "=", "<" or ">" a letter or digit can only begin the value, so "a ==1" works.
            // "!" may begin "!find", so letters and digits after it still belong to the operator
            // and "!=" needs a blank before such a value.
            if (op[0] == '=' || op[0] == '<' || op[0] == '>') {
                state = S_VALUE;
                return add_value(c);
            }
            return add_op(c);
        }
        return fail_at(c, "syntax error=4");
    case S_BEFORE_VALUE:
        if (c == ' ' || c == '\t') {
            // Blanks before the value are skipped, also just after a single quote; after a double
            // quote they are its first characters.
            if (quote != '"') return 0;
            state = S_VALUE;
            return add_value(c);
        }
        if (c == '\n' || c == '\r') return fail_at(c, "syntax error=5");
        if (c == '"' || c == '\'') {
            // The state stays as it is, so the next character decides how the value starts.
            quote = static_cast<char>(c);
            return 0;
        }
        state = S_VALUE;
        return add_value(c);
    case S_VALUE:
        if (quote) {
            // Only the quote that opened the value closes it, so ";", "#", newlines and the other
            // quote are plain text here. A backslash does not protect the quote, as escapes are
            // decoded later.
            if (c == quote) {
                state = S_AFTER_RULE;
                return end_rule();
            }
            return add_value(c);
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            state = S_AFTER_RULE;
            return end_rule();
        }
        if (c == ';' || c == '\n') {
            state = S_BETWEEN;
            return end_rule();
        }
        // No blank is needed before the "#": "a == b#c" gives the value "b".
        if (c == '#') {
            state = S_COMMENT;
            return end_rule();
        }
        return add_value(c);
    case S_AFTER_RULE:
        if (c == ' ' || c == '\t' || c == '\r') return 0;
        if (c == ';' || c == '\n') {
            state = S_BETWEEN;
            return 0;
        }
        if (c == '#') {
            state = S_COMMENT;
            return 0;
        }
        // An unquoted value is a single word, so "a == 1 2" is refused at the "2".
        return fail_at(c, "syntax error=6");
    }
    return -1;
}

int Parser::run(const char* text) {
    for (const char* p = text; *p; ++p) {
        int c = static_cast<unsigned char>(*p);
        ++col;
        int rc = step(c);
        if (rc < 0) return rc;
        // Counted after step, so a rule completed by this newline reports the line it stands on.
        if (c == '\n') {
            ++line;
            col = 0;
        }
    }
    // The end of the text completes a value as a newline would, so the last rule needs no line
    // end.
    if (state == S_VALUE) return end_rule();
    if (state == S_BETWEEN || state == S_COMMENT || state == S_AFTER_RULE) return 0;
    // "a ==" stops in S_OP and gives "1:0 mode=7 Incomplete expression error".
    qexpr_err_set(err, "%d:0 mode=%d Incomplete expression error", line, state);
    return -1;
}

}  // namespace

int qexpr_parse(const char* text, char* err, qexpr_rule_fn cb, void* user) {
    // Clearing err first lets qexpr_format_str tell a parse error from a failure that wrote no
    // text.
    if (err) err[0] = 0;
    if (!text) return 0;
    Parser p;
    p.cb = cb;
    p.user = user;
    p.err = err;
    return p.run(text);
}

// ---- check and normal form ------------------------------------------------------------

int qexpr_check_str(const char* text, char* err) { return qexpr_parse(text, err, nullptr, nullptr) < 0 ? -1 : 0; }

int qexpr_format_rule(str_buf_t* out, int enabled, const char* var, int op, const char* value, int kind,
                      int dump_form) {
    const char* prefix = enabled ? "" : "~ ";
    if (!value) value = "";
    char* escaped = str_escape_tab_alloc(value);
    if (!escaped) return -1;
    bool blank = strchr(value, ' ') != nullptr;
    int rc;
    if (kind == QEXPR_KIND_DIRECTIVE) {
        if (!blank)
            rc = str_buf_printf(out, "%s@ %s %s\n", prefix, var, escaped);
        else if (dump_form)
            rc = str_buf_printf(out, "%s@ %s '%s'\n", prefix, var, escaped);
        else
            rc = str_buf_printf(out, "%s@ %s \"%s\"\n", prefix, var, value);
    } else {
        const char* drop = kind == QEXPR_KIND_DROP ? "!" : "";
        // Both formats take the same arguments. A keep rule comes out with a leading blank, " a ==
        // 1", and a disabled drop rule as "~ ! a == 1"; the parser skips those blanks when it
        // reads them back.
        rc = str_buf_printf(out, blank ? "%s%s %s %s \"%s\"\n" : "%s%s %s %s %s\n", prefix, drop, var,
                            qexpr_op_name(op), escaped);
    }
    os_free(escaped);
    return rc < 0 ? -1 : 0;
}

static int format_cb(void* user, int enabled, const char* var, int op, const char* value, int, int kind, int) {
    auto* out = static_cast<str_buf_t*>(user);
    return qexpr_format_rule(out, enabled, var, op, value, kind, 0);
}

char* qexpr_format_str(const char* text, char* err) {
    str_buf_t* out = str_buf_new();
    if (!out) {
        qexpr_err_set(err, "expr malloc failed");
        return nullptr;
    }
    int rc = qexpr_parse(text, err, format_cb, out);
    if (rc < 0) {
        // format_cb fails without writing a reason, so an empty err after a failed parse means the
        // output could not be built.
        if (err && !err[0]) qexpr_err_set(err, "expr malloc failed");
        str_buf_free(out);
        return nullptr;
    }
    // Ownership of the text passes to the caller here, so out is not freed on this path.
    return str_buf_detach_cstr(out);
}

int qexpr_check_file(const char* path, char* err) {
    // A NULL path takes the same route as an unreadable file.
    char* text = path ? os_cat(path) : nullptr;
    if (!text) {
        qexpr_err_set(err, "file open failed");
        return -1;
    }
    int rc = qexpr_check_str(text, err);
    os_free(text);
    return rc;
}

char* qexpr_format_file(const char* path, char* err) {
    char* text = path ? os_cat(path) : nullptr;
    if (!text) {
        qexpr_err_set(err, "file open failed");
        return nullptr;
    }
    char* out = qexpr_format_str(text, err);
    // The result has its own buffer, so the source text can go before it is returned.
    os_free(text);
    return out;
}
