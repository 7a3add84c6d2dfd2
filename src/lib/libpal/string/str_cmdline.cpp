#include "libpal/string/str_cmdline.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

// Receives the split: measuring (out NULL) or filling. Each argument is
// begun, fed bytes and ended.
struct ArgSink {
    char** slots = nullptr;  // filling: pointer slots
    char* text = nullptr;    // filling: next text byte
    size_t args = 0;
    size_t bytes = 0;

    void begin() {
        if (slots) slots[args] = text + bytes;
    }
    void put(char c) {
        if (text) text[bytes] = c;
        ++bytes;
    }
    void put_n(char c, size_t n) {
        for (size_t i = 0; i < n; ++i) put(c);
    }
    void end() {
        put('\0');
        ++args;
    }
};

// The program: up to the first blank outside quotes; quotes toggle and are
// dropped, backslashes are ordinary.
const char* split_program(const char* p, ArgSink& sink) {
    bool quoted = false;
    sink.begin();
    for (; *p && (quoted || !is_blank(*p)); ++p) {
        if (is_quote(*p))
            quoted = !quoted;
        else
            sink.put(*p);
    }
    sink.end();
    return p;
}

// One later argument starting at p (not a blank, not the end).
const char* split_argument(const char* p, ArgSink& sink) {
    bool quoted = false;
    sink.begin();
    while (*p && (quoted || !is_blank(*p))) {
        size_t n = 0;
        while (p[n] == '\\') ++n;
        const char c = p[n];
        if (is_quote(c)) {
            sink.put_n('\\', n / 2);
            p += n + 1;
            if (n % 2 == 1) {
                sink.put(c);
            } else if (!quoted) {
                quoted = true;
            } else if (is_quote(*p)) {
                sink.put(*p);  // two quotes in a row inside quotes: one ordinary quote
                ++p;
            } else {
                quoted = false;
            }
            continue;
        }
        sink.put_n('\\', n);
        p += n;
        if (!*p || (!quoted && is_blank(*p))) break;
        sink.put(*p++);
    }
    sink.end();
    return p;
}

void split(const char* line, ArgSink& sink) {
    const char* p = split_program(line, sink);
    for (;;) {
        while (is_blank(*p)) ++p;
        if (!*p) return;
        p = split_argument(p, sink);
    }
}

}  // namespace

char** str_cmdline_to_argv(const char* line, int* count) {
    if (!line) line = "";
    ArgSink measure;
    split(line, measure);

    const size_t slot_bytes = (measure.args + 1) * sizeof(char*);
    auto* block = static_cast<char*>(os_malloc(slot_bytes + measure.bytes));
    if (!block) return nullptr;

    ArgSink fill;
    fill.slots = reinterpret_cast<char**>(block);
    fill.text = block + slot_bytes;
    split(line, fill);
    fill.slots[fill.args] = nullptr;
    if (count) *count = static_cast<int>(fill.args + 1);
    return fill.slots;
}

int str_argv_to_cmdline(int count, char* const* argv, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    char work[4096];
    for (int i = 0; i < count && argv && argv[i]; ++i) {
        const char* a = argv[i];
        bool fits;
        if (strpbrk(a, " \t")) {
            const int n = str_sprintf_s(work, sizeof work, "\"%s\"", a);
            fits = n >= 0 && n < static_cast<int>(sizeof work);
        } else {
            fits = str_safecopy(work, sizeof work, a) == 0;
        }
        // A command line missing an argument must not pass for the whole one.
        if (!fits || str_safecat(out, size, work) != 0 || str_safecat(out, size, " ") != 0) {
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

char* str_cut_first_arg(char* line) {
    if (!line) return nullptr;
    char* end;
    if (line[0] == '"') {
        char* q = strchr(line + 1, '"');
        if (!q) return nullptr;
        end = q + 1;
    } else {
        end = strchr(line, ' ');
        if (!end) return nullptr;
    }
    *end = '\0';
    return end;
}

char* str_get_first_arg_buf(const char* line, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!line) {
        out[0] = '\0';
        return out;
    }
    const char* blank = strchr(line, ' ');
    if (!blank) {
        str_safecopy(out, size, line);
        return out;
    }
    const size_t n = static_cast<size_t>(blank - line);
    str_safecopy_trunc(out, size < n + 1 ? size : n + 1, line);
    return out;
}

char* str_replace_first_arg(const char* line, const char* word, char* out, size_t size) {
    if (!out || size == 0) return out;
    str_safecopy(out, size, word ? word : "");
    const char* blank = line ? strchr(line, ' ') : nullptr;
    if (blank) str_safecat(out, size, blank);
    return out;
}

// ---- wildcards -------------------------------------------------------------------

namespace {

// A pattern is the bytes [pat0, end): a list item ends at its "|", not at
// a NUL, so a list is matched item by item where it lies, with nothing
// allocated (a match that could fail for want of memory would read as "no
// match", and a deny rule or a back end's claim would then be passed over).
struct Matcher {
    const unsigned char* pat0;
    const unsigned char* end;
    bool icase;
    bool debug;

    // The pattern character at p; its end reads as NUL.
    unsigned char at(const unsigned char* p) const { return p < end ? *p : '\0'; }

    unsigned char fold(unsigned char c) const {
        return icase ? static_cast<unsigned char>(tolower(c)) : c;
    }

    // A class starting right after "[" against c (not the end of the text).
    // Returns false with *literal set when the class is not closed; else
    // whether c is accepted, with *next after the closing "]".
    bool match_class(const unsigned char* p, unsigned char c, const unsigned char** next, bool* literal) const {
        const bool inverted = at(p) == '!';
        if (inverted) ++p;
        const unsigned char fc = fold(c);
        bool hit = false;
        unsigned char a = at(p++);
        do {
            if (a == '\0') {
                *literal = true;
                return false;
            }
            unsigned char b = a;
            if (at(p) == '-' && at(p + 1) != ']') {
                b = at(p + 1);
                if (b == '\0') {
                    *literal = true;
                    return false;
                }
                p += 2;
            }
            if (fold(a) <= fc && fc <= fold(b)) hit = true;
            a = at(p++);
        } while (a != ']');
        *next = p;
        *literal = false;
        return hit != inverted;
    }

    bool fail(const char* why) const {
        if (debug) log_debug("%s", why);
        return false;
    }

    bool run(const unsigned char* pat, const unsigned char* str) const {
        const unsigned char* back_pat = nullptr;
        const unsigned char* back_str = nullptr;
        for (;;) {
            const unsigned char c = *str;
            unsigned char d = at(pat);
            bool mismatch = false;
            switch (d) {
            case '?':
                if (c == '\0') return fail("Wildcard: anything but nul");
                ++pat;
                ++str;
                continue;
            case '*':
                if (at(pat + 1) == '\0') return true;
                back_pat = ++pat;
                back_str = str;
                continue;
            case '[': {
                if (c == '\0') return fail("Character class: No possible match");
                const unsigned char* next = nullptr;
                bool literal = false;
                const bool ok = match_class(pat + 1, c, &next, &literal);
                if (!literal) {
                    if (ok) {
                        pat = next;
                        ++str;
                        continue;
                    }
                    mismatch = true;
                }
                break;  // literal: "[" is an ordinary character
            }
            case '\\':
                if (at(pat + 1) != '\0') d = at(++pat);
                break;
            default:
                break;
            }
            if (!mismatch) {
                if (fold(c) == fold(d)) {
                    if (d == '\0') return true;
                    ++pat;
                    ++str;
                    continue;
                }
            }
            if (c == '\0' || !back_pat) {
                if (debug) {
                    // The end of the pattern or text shows as nothing between the brackets.
                    const char dc[2] = {static_cast<char>(d), '\0'};
                    const char cc[2] = {static_cast<char>(c), '\0'};
                    log_debug("d=[%s] c=[%s] back_pat=%d return false", dc, cc,
                              back_pat ? static_cast<int>(back_pat - pat0) : 0);
                }
                return false;
            }
            pat = back_pat;
            str = ++back_str;
        }
    }
};

bool glob_match(const char* pattern, size_t len, const char* text, int icase, int debug) {
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    const Matcher m{p, p + len, icase != 0, debug != 0};
    return m.run(p, reinterpret_cast<const unsigned char*>(text));
}

}  // namespace

int pl_glob_match(const char* pattern, const char* text, int icase, int debug) {
    if (!pattern || !text) return 0;
    return glob_match(pattern, strlen(pattern), text, icase, debug) ? 1 : 0;
}

int pl_glob_match_list_imp(const char* text, const char* patterns, int icase, int debug) {
    if (!text || !patterns) return 0;
    for (const char* item = patterns;;) {
        const char* bar = strchr(item, '|');
        const size_t len = bar ? static_cast<size_t>(bar - item) : strlen(item);
        if (glob_match(item, len, text, icase, debug)) return 1;
        if (!bar) return 0;
        item = bar + 1;
    }
}

int pl_glob_match_list(const char* text, const char* patterns) {
    return pl_glob_match_list_imp(text, patterns, 0, 0);
}

int pl_glob_match_list_nocase(const char* text, const char* patterns) {
    return pl_glob_match_list_imp(text, patterns, 1, 0);
}

int pl_glob_match_list_dbg(const char* text, const char* patterns) {
    return pl_glob_match_list_imp(text, patterns, 0, 1);
}

int pl_glob_match_list_nocase_dbg(const char* text, const char* patterns) {
    return pl_glob_match_list_imp(text, patterns, 1, 1);
}
