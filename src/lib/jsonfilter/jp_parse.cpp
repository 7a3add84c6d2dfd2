/*
 * Turns the text of a path expression into a tree of nodes. The parser pulls tokens from the lexer
 * with one token of look-ahead; its grammar functions call each other from loosest to tightest
 * binding and return NULL once anything has failed. Each node is also linked into the state's pool
 * when made, so jp_free can release a half-built tree as well as a finished one. Bad input is
 * reported through error_code in a returned state, while lack of memory or too deep nesting gives
 * no state at all.
 */
#include "jsonfilter/jp_parse.h"

#include <regex.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "libpal/basic/pl_alloc.h"

namespace {

// Deepest nesting of paths and sub-expressions the parser takes; deeper
// input fails as a parser out of stack would.
constexpr int kMaxDepth = 128;

struct token {
    int kind = JP_T_EOF;
    int start = 0;
    int num = 0;
    std::string text;
};

// Fixed tokens, tried in this order (two-character operators first).
struct fixed_token {
    const char* text;
    int kind;
};

// With "<" ahead of "<=", the text "<=" would lex as two tokens and fail as a comparison.
constexpr fixed_token kFixed[] = {
    {"<=", JP_T_LE},     {">=", JP_T_GE},      {"!=", JP_T_NE},      {"&&", JP_T_AND}, {"||", JP_T_OR},
    {".", JP_T_DOT},     {"[", JP_T_BROPEN},   {"]", JP_T_BRCLOSE},  {"(", JP_T_POPEN}, {")", JP_T_PCLOSE},
    {",", JP_T_UNION},   {"$", JP_T_ROOT},     {"@", JP_T_THIS},     {"<", JP_T_LT},    {">", JP_T_GT},
    {"=", JP_T_EQ},      {"~", JP_T_MATCH},    {"!", JP_T_NOT},      {"*", JP_T_WILDCARD},
};

bool is_label_start(char c) { return c == '_' || isalpha(static_cast<unsigned char>(c)); }
bool is_label_char(char c) { return c == '_' || isalnum(static_cast<unsigned char>(c)); }

// The terminating NUL gives -1 too, which stops an escape at the end of the input before anything
// behind it is read.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Callers pass at most 0xFFFF (four hexadecimal digits), so three bytes suffice. U+00E9 becomes
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. A zero is dropped because it would end the node's C
// string early.
void append_utf8(std::string* out, unsigned cp) {
    if (cp == 0) return;
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class lexer {
public:
    explicit lexer(const char* in) : in_(in) {}
    int pos() const { return pos_; }

    // The next token; 0, or a lexer error code.
    int next(token* t) {
        while (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n') pos_++;
        *t = token{};
        t->start = pos_;
        const char c = in_[pos_];
        if (!c) return 0;
        for (const fixed_token& f : kFixed) {
            const size_t n = strlen(f.text);
            if (strncmp(in_ + pos_, f.text, n) == 0) {
                t->kind = f.kind;
                pos_ += static_cast<int>(n);
                return 0;
            }
        }
        if (c == '/') return quoted(t, JP_T_REGEXP);
        if (c == '\'' || c == '"') return quoted(t, JP_T_STRING);
        if (is_label_start(c)) return label(t);
        if (c == '-' || isdigit(static_cast<unsigned char>(c))) return number(t);
        return JP_ERR_BAD_CHAR;
    }

private:
    int label(token* t) {
        while (is_label_char(in_[pos_])) {
            if (t->text.size() == JP_TEXT_MAX) return JP_ERR_TOO_LONG;
            t->text += in_[pos_++];
        }
        t->kind = JP_T_LABEL;
        // These two words are not labels, so $.true is a syntax error and such a member is reached
        // as $['true'].
        if (t->text == "true" || t->text == "false") {
            t->kind = JP_T_BOOL;
            t->num = t->text == "true" ? 1 : 0;
        }
        return 0;
    }

    int number(token* t) {
        const bool negative = in_[pos_] == '-';
        if (negative) pos_++;
        if (!isdigit(static_cast<unsigned char>(in_[pos_]))) return JP_ERR_BAD_ESCAPE;
        long long v = 0;
        // Digits beyond the int range are consumed but no longer added, so v cannot overflow:
        // 99999999999 stops at 9999999999 and is then held at INT_MAX.
        for (; isdigit(static_cast<unsigned char>(in_[pos_])); pos_++)
            if (v <= INT_MAX) v = v * 10 + (in_[pos_] - '0');
        if (negative) v = -v;
        t->kind = JP_T_NUMBER;
        t->num = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
        return 0;
    }

    // A backslash escape after the backslash; 0 or a lexer error code.
    int escape(std::string* out, bool regexp) {
        const char e = in_[pos_];
        if (e == 'u' || e == 'x') {
            const int digits = e == 'u' ? 4 : 2;
            unsigned cp = 0;
            for (int i = 1; i <= digits; i++) {
                const int h = hex_value(in_[pos_ + i]);
                if (h < 0) return JP_ERR_BAD_ESCAPE;
                cp = cp * 16 + static_cast<unsigned>(h);
            }
            pos_ += digits + 1;
            append_utf8(out, cp);
            return 0;
        }
        if (e >= '0' && e <= '7') {
            unsigned v = 0;
            // Takes one to three digits, in regular expressions too: \101 is 64 + 1 = 65, the
            // letter A, while \400 is 256 and fails.
            for (int i = 0; i < 3 && in_[pos_] >= '0' && in_[pos_] <= '7'; i++) v = v * 8 + (in_[pos_++] - '0');
            if (v > 255) return JP_ERR_BAD_ESCAPE;
            append_utf8(out, v);
            return 0;
        }
        static constexpr char kControls[] = "a\ab\be\033f\fn\nr\rt\tv\v";
        const char* ctl = e ? strchr(kControls, e) : nullptr;
        // The table holds pairs of a letter and its control character, letters at even offsets: n
        // at 8 gives the newline at 9. A raw control character is found at an odd offset and so is
        // not taken for a letter.
        if (ctl && (ctl - kControls) % 2 == 0) {
            *out += ctl[1];
        } else {
            // The backslash stays for regcomp, so \. still means a literal dot in a pattern; in a
            // string it gives just the dot.
            if (regexp) *out += '\\';
            *out += e;
        }
        pos_++;
        return 0;
    }

    // A string or regular expression up to its closing delimiter.
    int quoted(token* t, int kind) {
        const char close = in_[pos_++];
        for (;;) {
            const char c = in_[pos_];
            if (!c) return JP_ERR_UNTERMINATED;
            if (c == close) break;
            if (c == '\\') {
                pos_++;
                if (!in_[pos_]) return JP_ERR_UNTERMINATED;
                if (const int rc = escape(&t->text, kind == JP_T_REGEXP)) return rc;
            } else {
                t->text += c;
                pos_++;
            }
            if (t->text.size() > JP_TEXT_MAX) return JP_ERR_TOO_LONG;
        }
        pos_++;
        t->kind = kind;
        if (kind == JP_T_REGEXP) t->num = regexp_flags();
        return 0;
    }

    int regexp_flags() {
        int flags = REG_NOSUB | REG_NEWLINE;
        for (;; pos_++) {
            const char f = in_[pos_];
            if (f == 'i') flags |= REG_ICASE;
            else if (f == 's') flags &= ~REG_NEWLINE;
            else if (f == 'e') flags |= REG_EXTENDED;
            else return flags;
        }
    }

    const char* in_;
    int pos_ = 0;
};

// Recursive descent over the grammar of jp_parse.h. Every token the parser
// tests for is added to the expected mask until a token is taken, so a
// syntax error reports what would have been accepted there.
class parser {
public:
    parser(const char* in, jp_state_t* st) : lex_(in), st_(st) {}

    // 0, or -1 when memory or the stack ran out.
    int run() {
        if (advance()) {
            jp_opcode_t* path = input();
            if (path && !failed_) st_->path = path;
        }
        st_->off = lex_.pos();
        return oom_ ? -1 : 0;
    }

private:
    bool advance() {
        expect_ = 0;
        const int rc = lex_.next(&tok_);
        if (rc) {
            st_->error_code = rc;
            st_->error_pos = tok_.start;
            failed_ = true;
        }
        return !failed_;
    }

    bool peek(int kind) {
        // Kinds end at 24, so the mask stays positive as an int and cannot be confused with the
        // negative lexer codes.
        expect_ |= 1u << kind;
        return tok_.kind == kind;
    }

    // False means either another token or an error while reading the next one, hence the failed_
    // tests in the callers.
    bool accept(int kind) { return peek(kind) && advance(); }

    jp_opcode_t* fail() {
        // Only the first error is kept, so a lexer error is not overwritten by the syntax error
        // that follows from it.
        if (!failed_) {
            st_->error_code = static_cast<int>(expect_);
            st_->error_pos = tok_.start;
            failed_ = true;
        }
        return nullptr;
    }

    jp_opcode_t* node(int kind, const std::string* text = nullptr, int num = 0) {
        const size_t extra = text ? text->size() + 1 : 0;
        auto* n = static_cast<jp_opcode_t*>(os_malloc0(sizeof(jp_opcode_t) + extra));
        if (!n) {
            oom_ = failed_ = true;
            return nullptr;
        }
        n->type = kind;
        n->num = num;
        if (text) {
            n->str = reinterpret_cast<char*>(n + 1);
            memcpy(n->str, text->c_str(), extra);
        }
        // Linked at once, so jp_free finds the node whatever fails later.
        n->next = st_->pool;
        st_->pool = n;
        return n;
    }

    // A node of the current token, which is then taken.
    jp_opcode_t* take() {
        const token t = tok_;
        jp_opcode_t* n = node(t.kind, t.kind == JP_T_LABEL || t.kind == JP_T_STRING || t.kind == JP_T_REGEXP
                                          ? &t.text : nullptr, t.num);
        return n && advance() ? n : nullptr;
    }

    static void add_child(jp_opcode_t* parent, jp_opcode_t** last, jp_opcode_t* child) {
        if (*last) (*last)->sibling = child;
        else parent->operand = child;
        *last = child;
    }

    jp_opcode_t* input() {
        if (peek(JP_T_LABEL)) {
            if (!advance()) return nullptr;
            if (!accept(JP_T_EQ)) return fail();
        }
        jp_opcode_t* p = path();
        if (!p) return nullptr;
        // Trailing text is an error: for "$.a b" the mask holds end of input, "." and "[", 1 +
        // 32768 + 131072 = 163841, at offset 4.
        return peek(JP_T_EOF) ? p : fail();
    }

    jp_opcode_t* path() {
        if (!peek(JP_T_ROOT) && !peek(JP_T_THIS)) return fail();
        // Some NULL returns below skip the matching decrement, which does no harm because a NULL
        // ends the whole parse.
        if (++depth_ > kMaxDepth) return too_deep();
        jp_opcode_t* p = take();
        jp_opcode_t* last = nullptr;
        while (p) {
            jp_opcode_t* seg;
            if (accept(JP_T_DOT)) {
                seg = peek(JP_T_LABEL) || peek(JP_T_WILDCARD) ? take() : fail();
            } else if (!failed_ && accept(JP_T_BROPEN)) {
                seg = union_expr();
                if (seg && !accept(JP_T_BRCLOSE)) seg = failed_ ? nullptr : fail();
            } else {
                break;
            }
            if (!seg) return nullptr;
            // Segments hang flat under the path node: $.dev[0].name gives the children dev, 0 and
            // name, in the order the matcher walks them.
            add_child(p, &last, seg);
        }
        depth_--;
        return failed_ ? nullptr : p;
    }

    // One or more operands of op, separated by its token; more than one
    // make an op node.
    template <typename Next>
    jp_opcode_t* list(int op, Next next) {
        jp_opcode_t* first = (this->*next)();
        // A single operand is returned without an op node. This keeps [0] a plain number, which
        // the matcher uses as an index, whereas [0,1] becomes a union tested against each element.
        if (!first || !peek(op)) return first;
        jp_opcode_t* n = node(op);
        if (!n) return nullptr;
        jp_opcode_t* last = nullptr;
        add_child(n, &last, first);
        while (accept(op)) {
            jp_opcode_t* operand = (this->*next)();
            if (!operand) return nullptr;
            add_child(n, &last, operand);
        }
        return failed_ ? nullptr : n;
    }

    // This chain sets the precedence: @.a || @.b && @.c groups as @.a || (@.b && @.c).
    jp_opcode_t* union_expr() { return list(JP_T_UNION, &parser::or_expr); }
    jp_opcode_t* or_expr() { return list(JP_T_OR, &parser::and_expr); }
    jp_opcode_t* and_expr() { return list(JP_T_AND, &parser::comparison); }

    jp_opcode_t* comparison() {
        jp_opcode_t* left = unary();
        if (!left) return nullptr;
        // At most one operator is taken, so @.a < 5 < 9 is a syntax error at the second "<".
        for (int op : {JP_T_LT, JP_T_LE, JP_T_GT, JP_T_GE, JP_T_EQ, JP_T_NE, JP_T_MATCH}) {
            if (!peek(op)) continue;
            jp_opcode_t* n = node(op);
            if (!n || !advance()) return nullptr;
            jp_opcode_t* right = unary();
            if (!right) return nullptr;
            n->operand = left;
            left->sibling = right;
            return n;
        }
        return left;
    }

    jp_opcode_t* unary() {
        for (int kind : {JP_T_BOOL, JP_T_NUMBER, JP_T_STRING, JP_T_REGEXP, JP_T_WILDCARD})
            if (peek(kind)) return take();
        if (peek(JP_T_ROOT) || peek(JP_T_THIS)) return path();
        // Literals, returned above, cost no depth, and path counts its own. The "$" takes one
        // level, so in "$[...]" 127 nested parentheses around a number still parse and 128 do not.
        if (++depth_ > kMaxDepth) return too_deep();
        jp_opcode_t* n = nullptr;
        if (accept(JP_T_POPEN)) {
            n = or_expr();
            if (n && !accept(JP_T_PCLOSE)) n = failed_ ? nullptr : fail();
        } else if (peek(JP_T_NOT)) {
            n = node(JP_T_NOT);
            if (n && advance()) {
                // Negates only the next unary, so negating a comparison takes parentheses, as in
                // !(@.a = 1).
                n->operand = unary();
                if (!n->operand) n = nullptr;
            }
        } else {
            n = failed_ ? nullptr : fail();
        }
        depth_--;
        return n;
    }

    jp_opcode_t* too_deep() {
        // Reported like lack of memory: run returns -1 and error_code stays 0.
        oom_ = failed_ = true;
        return nullptr;
    }

    lexer lex_;
    jp_state_t* st_;
    token tok_;
    uint32_t expect_ = 0;
    bool failed_ = false;
    bool oom_ = false;
    int depth_ = 0;
};

}  // namespace

jp_state_t* jp_parse(const char* expr) {
    auto* st = static_cast<jp_state_t*>(os_malloc0(sizeof(jp_state_t)));
    if (!st) return nullptr;
    // A NULL expression parses as empty text and fails with the mask for label, "$" and "@": 4096
    // + 8192 + 16384 = 28672.
    parser p(expr ? expr : "", st);
    if (p.run() < 0) {
        jp_free(st);
        return nullptr;
    }
    return st;
}

void jp_free(jp_state_t* state) {
    if (!state) return;
    // Follows the pool rather than the tree, since after an error a node may hang on no parent.
    // next must be read before its node is freed.
    for (jp_opcode_t* n = state->pool; n;) {
        jp_opcode_t* next = n->next;
        os_free(n);
        n = next;
    }
    os_free(state);
}
