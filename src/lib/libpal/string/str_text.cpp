// Small text services: substrings, fields and tokens, comparisons, searching,
// trimming and editing in place, and new strings built from old ones.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/str_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

// Longest token str_find_token can examine, terminator included; a longer one ends its search with
// -1.
constexpr size_t kTokenArea = 8192;
constexpr size_t kBoolArea = 16;
constexpr size_t kHeadArea = 32;

// Lower case and without blanks, because str_parse_bool lowers the word and then compares whole
// items.
constexpr const char* kTrueWords = "1,true,t,yes,y,on,up,running,enabled,available";
constexpr const char* kFalseWords = "0,false,f,no,n,off,down,unused,disabled,unavailable";

// The ctype functions accept only unsigned char values and EOF, so a negative plain char must be
// converted first.
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// Folds A to Z only, whatever the locale; other bytes compare as they are.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool ascii_ieq(char a, char b) { return ascii_lower(a) == ascii_lower(b); }

bool ascii_ieq_n(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!ascii_ieq(a[i], b[i])) return false;
    return true;
}

inline bool is_word_chr(char c) { return isalnum(uc(c)) || c == '_'; }

// strchr also finds the terminator of set, so NUL is excluded by hand.
inline bool in_set(const char* set, char c) { return c != '\0' && strchr(set, c) != nullptr; }

// Token n of a strtok-style walk: leading delimiters skipped, runs of
// delimiters count as one. The text is cut after the token.
char* tok_nth(char* text, const char* delims, int n) {
    if (!text || !delims || n < 0) return nullptr;
    char* save = nullptr;
    char* tok = strtok_r(text, delims, &save);
    for (int i = 0; tok && i < n; ++i) tok = strtok_r(nullptr, delims, &save);
    return tok;
}

// Trimmed copy of token col of one line, or NULL.
char* line_col_dup(std::string_view line, const char* delims, int col) {
    std::string copy(line);
    char* tok = tok_nth(copy.data(), delims, col);
    if (!tok) return nullptr;
    return os_strdup(str_trim(tok));
}

// The first LF-separated line of text that pred accepts.
template <typename Pred>
std::optional<std::string_view> find_line(const char* text, Pred pred) {
    std::string_view rest(text);
    while (true) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (pred(line)) return line;
        if (lf == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(lf + 1);
    }
}

// Item walk of a one-character-separated list; fn(item) true stops it.
template <typename Fn>
bool any_item(const char* list, char sep, Fn fn) {
    if (!list || !*list) return false;
    std::string_view rest(list);
    while (true) {
        size_t pos = rest.find(sep);
        if (fn(rest.substr(0, pos))) return true;
        if (pos == std::string_view::npos) return false;
        rest.remove_prefix(pos + 1);
    }
}

}  // namespace

// ---- substrings, fields and tokens ----------------------------------------

char* str_substr_buf(const char* srcstr, size_t offset, size_t length, char* out, size_t out_size) {
    // An offset at or past the end gives an empty text here, while str_substr answers NULL for it.
    PL_ASSERT(length > 0);
    PL_ASSERT(srcstr != NULL);
    if (!out || out_size == 0) return out;
    out[0] = '\0';
    size_t len = strlen(srcstr);
    if (offset >= len) return out;
    // The smallest of the wish, the rest of the text and the room wins: "hello" with offset 3,
    // length 10 and out_size 8 gives min(10, 2, 7) = 2, so "lo".
    size_t n = std::min({length, len - offset, out_size - 1});
    memcpy(out, srcstr + offset, n);
    out[n] = '\0';
    return out;
}

char* str_substr(const char* srcstr, size_t offset, size_t length) {
    PL_ASSERT(length > 0);
    PL_ASSERT(srcstr != NULL);
    size_t len = strlen(srcstr);
    if (offset >= len) return nullptr;
    return os_strndup(srcstr + offset, std::min(length, len - offset));
}

// The text is cut to the buffer first and the last sep is looked for in what remains. "a/b/c" with
// blen 5 becomes "a/b/" and then "a/b"; without a sep the copy stays whole.
char* str_get_sep_max_substr_buf(const char* text, char sep, char* buf, size_t blen) {
    PL_ASSERT(blen>=2);
    str_safecopy_trunc(buf, blen, text);
    if (char* last = strrchr(buf, sep); last && sep != '\0') *last = '\0';
    return buf;
}

// Fields count from 0 and empty ones count too: field 1 of "a,,b" is "", where the strtok-style
// walk of tok_nth would give "b". A missing field or one that does not fit yields NULL, and out is
// then not written.
char* str_get_field_buf(const char* text, const char* seps, int n, char* out, size_t out_size) {
    if (!text || !seps || !out || n < 0) return nullptr;
    const char* p = text;
    for (int i = 0; i < n; ++i) {
        p += strcspn(p, seps);
        if (*p == '\0') return nullptr;
        ++p;
    }
    size_t len = strcspn(p, seps);
    if (len + 1 > out_size) return nullptr;
    memcpy(out, p, len);
    out[len] = '\0';
    return out;
}

// The value ends at the next separator, so "a=b=c" with "=" gives "a" and "b". When only the value
// fails, key has already been filled.
int str_get_key_and_val(const char* text, const char* seps, char* key, size_t key_size, char* val,
                        size_t val_size) {
    if (!str_get_field_buf(text, seps, 0, key, key_size)) return -1;
    if (!str_get_field_buf(text, seps, 1, val, val_size)) return -1;
    return 0;
}

// Copies the text up to the first delimiter and returns the place where it stopped, on the
// delimiter itself or on the terminator. Callers step over the delimiter themselves, after testing
// for the end, as str_find_token does.
const char* str_ctok(const char* text, const char* delims, char* out, size_t out_size) {
    if (!text || !delims || !out) return nullptr;
    size_t len = strcspn(text, delims);
    if (len + 1 > out_size) {
        char head[kHeadArea];
        log_error("need_len=%d req_len=%d head=[%s]\n", static_cast<int>(len + 1), static_cast<int>(out_size),
                  str_get_head(text, head, sizeof(head)));
        pl_dump_stack();
        if (out_size > 0) out[0] = '\0';
        return nullptr;
    }
    memcpy(out, text, len);
    out[len] = '\0';
    return text + len;
}

// The whole of sep is one separator, not a set of characters. The text is cut in place and the
// cursor moved behind the separator; the last piece sets the cursor to NULL, so the next call
// returns NULL. Neighbouring separators give empty pieces.
char* str_sep_str(char** cursor, const char* sep) {
    if (!cursor || !*cursor || !sep || !*sep) return nullptr;
    char* tok = *cursor;
    char* hit = strstr(tok, sep);
    if (hit) {
        *hit = '\0';
        *cursor = hit + strlen(sep);
    } else {
        *cursor = nullptr;
    }
    return tok;
}

char* str_tok_nth(char* text, const char* delims, int n) { return tok_nth(text, delims, n); }

// The walk runs on a duplicate because it cuts the text; the token is copied again since it points
// into that duplicate, which is freed here.
char* str_tok_nth_dup(const char* text, const char* delims, int n) {
    if (!text) return nullptr;
    char* work = os_strdup(text);
    if (!work) return nullptr;
    char* tok = tok_nth(work, delims, n);
    char* r = tok ? os_strdup(tok) : nullptr;
    os_free(work);
    return r;
}

// The bytes may contain NULs and need no terminator. Too many are logged and cut to out_size - 1;
// with out_size 0 nothing can be written.
char* str_copy_from_mem(char* out, size_t out_size, const void* bytes, size_t len) {
    if (len >= out_size) {
        log_error("len >= bsize len=%u bsize=%u", static_cast<unsigned>(len), static_cast<unsigned>(out_size));
        pl_dump_stack();
        if (out_size == 0) return out;
        len = out_size - 1;
    }
    memcpy(out, bytes, len);
    out[len] = '\0';
    return out;
}

// Only the first line whose key column equals match is used; if that line lacks val_col the result
// is NULL and later lines are not tried. The key is compared untrimmed, unlike the value returned.
char* str_lines_get_col(const char* text, const char* delims, const char* match, int key_col,
                        int val_col) {
    if (!text || !delims || !match) return nullptr;
    // std::string may throw when memory runs out; callers get NULL instead of an exception.
    try {
        auto line = find_line(text, [&](std::string_view l) {
            std::string copy(l);
            const char* key = tok_nth(copy.data(), delims, key_col);
            return key && strcmp(key, match) == 0;
        });
        return line ? line_col_dup(*line, delims, val_col) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// substr may stand anywhere in the line, even across columns; again only the first line that
// contains it counts.
char* str_lines_find_col(const char* text, const char* substr, const char* delims, int col) {
    if (!text || !substr || !delims) return nullptr;
    try {
        auto line = find_line(text, [&](std::string_view l) { return l.find(substr) != std::string_view::npos; });
        return line ? line_col_dup(*line, delims, col) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// ---- comparisons, predicates and word lists --------------------------------

int str_iequal(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (tolower(uc(*a)) != tolower(uc(*b))) return 0;
        if (*a == '\0') return 1;
    }
}

int str_starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

int str_istarts_with(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (*text == '\0' || !ascii_ieq(*text, *prefix)) return 0;
    return 1;
}

// The length test comes first so that the subtraction cannot point before text. An empty suffix
// matches.
int str_ends_with(const char* text, const char* suffix) {
    size_t tl = strlen(text), sl = strlen(suffix);
    return sl <= tl && memcmp(text + tl - sl, suffix, sl) == 0;
}

int str_iends_with(const char* text, const char* suffix) {
    size_t tl = strlen(text), sl = strlen(suffix);
    return sl <= tl && ascii_ieq_n(text + tl - sl, suffix, sl);
}

// Two characters are required, so a lone quote does not count as both its opening and closing
// mark.
int str_is_enclosed(const char* text, char first, char last) {
    size_t len = strlen(text);
    return len >= 2 && text[0] == first && text[len - 1] == last;
}

// An empty text gives 0, not 1.
int str_is_all_chr(const char* text, char c) {
    if (*text == '\0') return 0;
    for (; *text; ++text)
        if (*text != c) return 0;
    return 1;
}

// Blank plus codes 9 to 13 (tab, LF, VT, FF, CR), independent of the locale.
int chr_is_space(int c) { return c == ' ' || (c >= 9 && c <= 13); }

int chr_is_quote(int c) { return c == '"' || c == '\''; }

int str_in_list(const char* word, const char* list, char sep) {
    std::string_view w(word);
    return any_item(list, sep, [&](std::string_view item) { return item == w; });
}

int str_in_list_nocase(const char* word, const char* list, char sep) {
    size_t wl = strlen(word);
    return any_item(list, sep, [&](std::string_view item) {
        // The item is not terminated, so its size is compared first and then bounds strncasecmp.
        return item.size() == wl && strncasecmp(item.data(), word, wl) == 0;
    });
}

// The list is a row of terminated strings closed by an empty one: in "a\0b\0\0" the word "b" has
// index 1. Because the empty string is the end mark, an empty word is never found.
int str_zz_index(const char* list, const char* word) {
    int i = 0;
    for (const char* p = list; *p; p += strlen(p) + 1, ++i)
        if (strcmp(p, word) == 0) return i;
    return -1;
}

// Returns 0 for found and -1 otherwise, not a position. Tokens are trimmed before comparison and
// empty ones skipped, so an empty word gives -1.
int str_find_token(const char* text, const char* delims, const char* word) {
    if (!text || !delims || !word) return -1;
    std::string buf(kTokenArea, '\0');
    for (const char* p = text;;) {
        const char* end = str_ctok(p, delims, buf.data(), buf.size());
        if (!end) return -1;
        char* tok = str_trim(buf.data());
        if (*tok && strcmp(tok, word) == 0) return 0;
        if (*end == '\0') return -1;
        p = end + 1;
    }
}

int str_parse_bool(const char* text) {
    char word[kBoolArea];
    // A text of 16 or more characters is refused by the strict copy, which logs it and leaves word
    // empty; the empty word is in neither list, so the result is -1.
    str_safecopy(word, sizeof(word), text);
    str_tolower(word);
    if (str_in_list(word, kTrueWords, ',')) return 1;
    if (str_in_list(word, kFalseWords, ',')) return 0;
    return -1;
}

// ---- searching --------------------------------------------------------------

char* str_istr(const char* pstr, const char* psubstr) {
    PL_ASSERT(pstr!=NULL);
    PL_ASSERT(psubstr!=NULL);
    size_t tl = strlen(pstr), sl = strlen(psubstr);
    if (sl > tl) return nullptr;
    for (size_t i = 0; i + sl <= tl; ++i)
        if (ascii_ieq_n(pstr + i, psubstr, sl)) return const_cast<char*>(pstr + i);
    return nullptr;
}

char* str_rstr(const char* dst, const char* src) {
    PL_ASSERT(dst);
    PL_ASSERT(src);
    size_t tl = strlen(dst), sl = strlen(src);
    if (sl > tl) return nullptr;
    // The index is tested before it is lowered, so offset 0 is still tried and the unsigned value
    // does not wrap inside the loop. For "abcab" and "ab", i starts at 4 and the first offset
    // compared is 3, a hit.
    for (size_t i = tl - sl + 1; i-- > 0;)
        if (memcmp(dst + i, src, sl) == 0) return const_cast<char*>(dst + i);
    return nullptr;
}

// Looks at one hit only. NULL with *next set means that this hit was rejected and the search can
// go on one character later; NULL with *next NULL means that there was no hit.
char* str_find_word_next(const char* text, const char* substr, const char** next, int nocase) {
    if (next) *next = nullptr;
    if (!text || !substr || !*substr) return nullptr;
    const char* hit = nocase ? str_istr(text, substr) : strstr(text, substr);
    if (!hit) return nullptr;
    if (next) *next = hit + 1;
    if (hit > text && is_word_chr(hit[-1])) return nullptr;
    const char* after = hit + strlen(substr);
    if (*after && is_word_chr(*after)) return nullptr;
    return const_cast<char*>(hit);
}

namespace {
char* find_word(const char* text, const char* substr, int nocase) {
    const char* next = text;
    while (next) {
        // next is passed both by value and by address; clearing it inside the call does not
        // disturb the text searched. For "cats cat" and "cat" the hit at 0 is rejected because of
        // the "s", next moves to 1, and the hit at 5 is returned.
        if (char* hit = str_find_word_next(next, substr, &next, nocase)) return hit;
    }
    return nullptr;
}
}  // namespace

char* str_find_word(const char* text, const char* substr) { return find_word(text, substr, 0); }

char* str_ifind_word(const char* text, const char* substr) { return find_word(text, substr, 1); }

// The order of set decides, not the order of text: in "b,a" the set "ab" finds the "a". This
// differs from strpbrk.
char* str_find_any_chr(const char* text, const char* set) {
    for (; *set; ++set)
        if (const char* p = strchr(text, *set)) return const_cast<char*>(p);
    return nullptr;
}

char* str_rpbrk(const char* text, const char* set) {
    const char* last = nullptr;
    for (const char* p = text; *p; ++p)
        if (strchr(set, *p)) last = p;
    return const_cast<char*>(last);
}

// n counts from 1; zero, a negative n or too few occurrences give NULL.
char* str_chr_nth(const char* text, char c, int n) {
    if (n <= 0) return nullptr;
    for (const char* p = text; *p; ++p)
        if (*p == c && --n == 0) return const_cast<char*>(p);
    return nullptr;
}

int str_count_chr(const char* text, char c) {
    int n = 0;
    for (; *text; ++text) n += (*text == c);
    return n;
}

int str_count_chrs(const char* text, const char* set) {
    int n = 0;
    for (; *text; ++text) n += in_set(set, *text);
    return n;
}

char* str_skip_bom(const char* text) {
    // The tests stop at the first mismatch, so a text shorter than three bytes is not read past
    // its terminator.
    if (uc(text[0]) == 0xEF && uc(text[1]) == 0xBB && uc(text[2]) == 0xBF) return const_cast<char*>(text + 3);
    return const_cast<char*>(text);
}

// Without any white space the result points at the terminator, not NULL.
char* str_find_space(const char* text) {
    while (*text && !chr_is_space(uc(*text))) ++text;
    return const_cast<char*>(text);
}

// Differences show only in the log; the result is 0 in either case.
int str_cmp_show_dbg(const char* a, const char* b) {
    for (size_t i = 0; a[i]; ++i) {
        if (a[i] != b[i]) log_error("off=%u %c=%c\n", static_cast<unsigned>(i), a[i], b[i]);
        if (b[i] == '\0') break;  // nothing of b to read past its end
    }
    return 0;
}

// ---- editing in place -------------------------------------------------------

char* str_trim_ex(char* text, chr_pred_fn pred, char c) {
    if (!text) return nullptr;
    auto drop = [&](char ch) {
        if (ch == '\0' || uc(ch) >= 0x80) return false;
        return ch == c || (pred && pred(uc(ch)));
    };
    size_t len = strlen(text);
    while (len > 0 && drop(text[len - 1])) --len;
    text[len] = '\0';
    size_t start = 0;
    while (start < len && drop(text[start])) ++start;
    // The tail is already cut, so only the kept part and its terminator move: "  ab " has len 4
    // and start 2, and 3 bytes are moved. The regions may overlap, hence memmove.
    if (start > 0) memmove(text, text + start, len - start + 1);
    return text;
}

char* str_trim(char* text) { return str_trim_ex(text, chr_is_space, '\0'); }

char* str_trim_quote_chars(char* text) { return str_trim_ex(text, chr_is_quote, '\0'); }

char* str_trim_chr(char* text, char c) { return str_trim_ex(text, nullptr, c); }

char* str_rtrim_chars(char* text, const char* set) {
    size_t len = strlen(text);
    while (len > 0 && uc(text[len - 1]) < 0x80 && strchr(set, text[len - 1])) --len;
    text[len] = '\0';
    return text;
}

// CR and LF are not in the set, so a line end stops the trimming.
char* str_rtrim_blank(char* text) { return str_rtrim_chars(text, " \t\v\f"); }

char* str_rtrim_chr(char* text, char c) {
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == c) --len;
    text[len] = '\0';
    return text;
}

// The write position never passes the read position, so the text can be compacted in place; the
// str_del_chr and str_squeeze_chr loops rest on the same rule.
char* str_del_chars(char* text, const char* set) {
    char* w = text;
    for (const char* r = text; *r; ++r)
        if (!strchr(set, *r)) *w++ = *r;
    *w = '\0';
    return text;
}

char* str_del_chr(char* text, char c) {
    if (c == '\0') return text;
    char* w = text;
    for (const char* r = text; *r; ++r)
        if (*r != c) *w++ = *r;
    *w = '\0';
    return text;
}

char* str_del_each_chr(char* text, const char* set) {
    for (; *set; ++set) str_del_chr(text, *set);
    return text;
}

// Removes the last c only. '\0' is refused because strrchr would find the terminator and the move
// would start behind it.
char* str_rdelchar(char* str, char c) {
    PL_ASSERT(str!=NULL);
    if (c == '\0') return str;
    if (char* p = strrchr(str, c)) memmove(p, p + 1, strlen(p + 1) + 1);
    return str;
}

char* str_squeeze_chr(char* text, char c) {
    char* w = text;
    // The comparison is with the last character kept, not the last one read, so a run of any
    // length shrinks to one c; other repeated characters stay.
    for (const char* r = text; *r; ++r)
        if (!(*r == c && w > text && w[-1] == c)) *w++ = *r;
    *w = '\0';
    return text;
}

char* str_del_first_last(char* text) {
    size_t len = strlen(text);
    // With two characters or fewer nothing remains between them; this also keeps len - 2 from
    // wrapping for shorter texts.
    if (len <= 2) {
        text[0] = '\0';
        return text;
    }
    memmove(text, text + 1, len - 2);
    text[len - 2] = '\0';
    return text;
}

char* str_del_enclosing(char* text, char first, char last) {
    if (str_is_enclosed(text, first, last)) str_del_first_last(text);
    return text;
}

char* str_del_suffix(char* text, const char* suffix) {
    if (str_ends_with(text, suffix)) text[strlen(text) - strlen(suffix)] = '\0';
    return text;
}

char* str_del_at(char* text, size_t offset, size_t n) { return str_copy_del_at(text, text, offset, n); }

// out may be text itself, which is how str_del_at uses it; the head is then already in place and
// its copy is skipped. A separate out needs room for the result and its terminator.
char* str_copy_del_at(char* out, const char* text, size_t offset, size_t n) {
    size_t len = strlen(text);
    if (offset >= len) {
        if (out != text) memcpy(out, text, len + 1);
        return out;
    }
    // Clamped so that the tail length below cannot wrap. "abcdef" with offset 2 and n 3 keeps "ab"
    // and moves 6 - 2 - 3 + 1 = 2 bytes, "f" and the terminator, giving "abf".
    n = std::min(n, len - offset);
    if (out != text) memcpy(out, text, offset);
    memmove(out + offset, text + offset + n, len - offset - n + 1);
    return out;
}

// Removes the first occurrence only. An empty substr counts as removed and returns 1.
int str_del_str(char* text, const char* substr) {
    if (*substr == '\0') return 1;
    char* hit = strstr(text, substr);
    if (!hit) return 0;
    size_t sl = strlen(substr);
    memmove(hit, hit + sl, strlen(hit + sl) + 1);
    return 1;
}

int str_add_chr_not_exist_tail(char* text, size_t size, char c) {
    // strnlen gives size when no terminator lies within the buffer, and the test below then
    // refuses the text.
    size_t len = size ? strnlen(text, size) : 0;
    if (size < 2 || len + 1 > size) {
        pl_chk_assert_log(__FILE__, __LINE__, __func__, "len+1 <= slen || slen >= 2");
        return -1;
    }
    if (len > 0 && text[len - 1] == c) return 0;
    if (len + 1 == size) {
        text[len - 1] = c;  // full: the last character gives way
        return 0;
    }
    text[len] = c;
    text[len + 1] = '\0';
    return 0;
}

int str_prepend(char* text, size_t size, const char* prefix) {
    try {
        // Joined in a separate string because text is both a source and the destination. If the
        // result does not fit, the strict copy empties text and -1 is returned, so the old content
        // is lost.
        std::string joined = std::string(prefix) + text;
        return str_safecopy(text, size, joined.c_str()) == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

char* str_wipe(char* text) {
    // explicit_bzero is used because a plain memset may be dropped when the text is not read
    // again. Only the bytes up to the first NUL are cleared.
    if (text) explicit_bzero(text, strlen(text));
    return text;
}

char* str_tolower(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(uc(*p)));
    return text;
}

char* str_toupper(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(toupper(uc(*p)));
    return text;
}

char* str_reverse(char* text) {
    std::reverse(text, text + strlen(text));
    return text;
}

char* str_replace_chr(char* text, char from, char to) { return str_replace_chr_n(text, -1, from, to); }

char* str_replace_chr_n(char* text, int n, char from, char to) {
    if (from == '\0') return text;
    // A negative n never reaches 0 and so means no limit; str_replace_chr passes -1 for that.
    for (char* p = text; *p && n != 0; ++p) {
        if (*p == from) {
            *p = to;
            if (n > 0) --n;
        }
    }
    return text;
}

// Each quote character flips the state and is itself left alone, even when from equals quote. An
// unclosed quote reaches to the end of the text.
char* str_replace_chr_quoted(char* text, char quote, char from, char to) {
    bool inside = false;
    for (char* p = text; *p; ++p) {
        if (*p == quote)
            inside = !inside;
        else if (inside && *p == from)
            *p = to;
    }
    return text;
}

char* str_set_last_chr(char* text, char c) {
    size_t len = strlen(text);
    if (len > 0) text[len - 1] = c;
    return text;
}

// The list ends at the first 0, so an old_value of 0 matches nothing, and a new_value of 0
// shortens the list for later readers.
int* pl_int_list_replace(int* list, int old_value, int new_value) {
    for (int* p = list; *p; ++p)
        if (*p == old_value) *p = new_value;
    return list;
}

int str_rejoin(char* text, const char* sep) {
    str_vector_t v;
    str_vector_init(&v, 0);
    if (str_split(text, sep, &v) != 0) {
        str_vector_destroy(&v);
        return -1;
    }
    // The joined text never grows past the old length: an item that would
    // pass it ends the join and is left out.
    size_t limit = strlen(text), sl = strlen(sep), len = 0;
    text[0] = '\0';
    for (uint32_t i = 0; i < v.count && len < limit; ++i) {
        size_t il = strlen(v.items[i]);
        size_t need = (i > 0 ? sl : 0) + il;
        // Separators count from the second item on. With limit 5, a two-byte sep and items of one
        // byte, the length goes 1, 4, 7; the third would pass 5, so two items stay.
        if (len + need > limit) break;
        if (i > 0) {
            memcpy(text + len, sep, sl);
            len += sl;
        }
        memcpy(text + len, v.items[i], il);
        len += il;
        text[len] = '\0';
    }
    str_vector_destroy(&v);
    return 0;
}

// ---- new strings ------------------------------------------------------------

char* str_concat_dup(const char* a, const char* b) {
    if (!a) return nullptr;
    if (!b) return os_strdup(a);
    size_t al = strlen(a), bl = strlen(b);
    char* r = static_cast<char*>(os_malloc(al + bl + 1));
    if (!r) return nullptr;
    memcpy(r, a, al);
    memcpy(r + al, b, bl + 1);
    return r;
}

char* str_dup_add_chr(const char* text, char c) {
    if (!text || c == '\0') return nullptr;
    size_t len = strlen(text);
    char* r = static_cast<char*>(os_malloc(len + 2));
    if (!r) return nullptr;
    memcpy(r, text, len);
    r[len] = c;
    r[len + 1] = '\0';
    return r;
}

// CRLF, a lone CR and a lone LF each become one CRLF, so text that already has CRLF line ends is
// not doubled.
char* str_lf_to_crlf(const char* text) {
    size_t len = strlen(text);
    // In the worst case every character is a line end of its own and grows to two bytes, plus the
    // terminator.
    char* r = static_cast<char*>(os_malloc(2 * len + 1));
    if (!r) return nullptr;
    char* w = r;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r') {
            if (p[1] == '\n') ++p;
        } else if (*p != '\n') {
            *w++ = *p;
            continue;
        }
        *w++ = '\r';
        *w++ = '\n';
    }
    *w = '\0';
    return r;
}

// Counts the matches first, so the exact size is known before anything is written, then copies in
// a second pass. An n of 0 or less replaces all of them. With out NULL the result is allocated for
// the caller; a given out that is too small yields NULL and stays untouched.
char* str_replace_n(const char* text, const char* old_str, const char* new_str, int n, char* out,
                    size_t out_size) {
    if (!text || !old_str || !new_str || *old_str == '\0') return nullptr;
    size_t ol = strlen(old_str), nl = strlen(new_str), tl = strlen(text);
    size_t count = 0;
    for (const char* p = strstr(text, old_str); p; p = strstr(p + ol, old_str)) ++count;
    if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
    size_t grown = 0, new_len = 0;
    // Matches do not overlap, so count * ol is at most tl and the subtraction cannot wrap; only
    // the growth needs checking. "aXbX" with "X" to "--" and n 1 gives 4 - 1 + 2 = 5, "a--bX".
    if (__builtin_mul_overflow(count, nl, &grown) || __builtin_add_overflow(tl - count * ol, grown, &new_len) ||
        new_len == SIZE_MAX)
        return nullptr;
    if (!out) {
        out = static_cast<char*>(os_malloc(new_len + 1));
        if (!out) return nullptr;
    } else if (out_size < new_len + 1) {
        return nullptr;
    }
    char* w = out;
    const char* p = text;
    for (size_t i = 0; i < count; ++i) {
        // Cannot be NULL, since count is no larger than the number of matches found by the same
        // walk above.
        const char* hit = strstr(p, old_str);
        memcpy(w, p, static_cast<size_t>(hit - p));
        w += hit - p;
        memcpy(w, new_str, nl);
        w += nl;
        p = hit + ol;
    }
    memcpy(w, p, strlen(p) + 1);
    return out;
}

char* str_relace(const char* text, const char* old_str, const char* new_str) {
    return str_replace_n(text, old_str, new_str, 0, nullptr, 0);
}

char* str_replace_buf(const char* text, const char* old_str, const char* new_str, char* out,
                      size_t out_size) {
    // A NULL out would make str_replace_n allocate, which is not wanted from the buffer form.
    if (!out) return nullptr;
    return str_replace_n(text, old_str, new_str, 0, out, out_size);
}

// Empty items are kept and blanks and tabs around items dropped: "a, b,,c" with "," gives "a",
// "b", "", "c". A NULL or empty list gives one empty item, not none.
std::vector<std::string> str_items(const char* list, const char* seps) {
    std::vector<std::string> items;
    for (const char* p = list ? list : "";; ++p) {
        const size_t n = strcspn(p, seps);
        const std::string_view item(p, n);
        const size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        items.emplace_back(b == std::string_view::npos ? std::string_view() : item.substr(b, e - b + 1));
        p += n;
        // Leaves before the loop's ++p, which may step over a separator but not over the
        // terminator.
        if (!*p) return items;
    }
}
