// The line editor's history ring, its search patterns, the cut buffer, and
// paged listings.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "libsh/line_imp.h"

namespace {

// Bytes of the cut buffer, terminator included.
constexpr size_t kCutSize = 4096;
// Words of one search pattern.
constexpr size_t kMaxWords = 16;
constexpr const char* kMore = "*** Press <Space> or <Enter> to continue . . .";
// Must equal the length of kMore, 46 characters: the question is wiped by backing over exactly
// that many cells.
constexpr size_t kMoreErase = 46;

// Line i lives in slot i modulo the ring size, and count grows with each line added, so it serves
// both as the next index and, by its remainder, as the next slot to write.
struct history_t {
    char lines[LIBSH_HISTORY_LINES][LIBSH_HISTORY_LINE_SIZE];
    uint64_t count;
};

// The history and the cut buffer are shared by every read of the process.
std::mutex g_lock;
history_t g_history;
std::string g_cut;

// The caller must hold g_lock, which is not recursive. With a ring of N lines and a count of N +
// 3, indexes 0 to 2 are overwritten and 3 is the oldest.
uint64_t oldest_locked() {
    return g_history.count > LIBSH_HISTORY_LINES ? g_history.count - LIBSH_HISTORY_LINES : 0;
}

// The pointer leads into the ring itself, so it is good only while g_lock is held; callers copy
// the text before letting go.
const char* slot_of(uint64_t i) { return g_history.lines[i % LIBSH_HISTORY_LINES]; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

struct pattern_word_t {
    std::string text;
    bool exclude;
};

// Blank-separated words; "..." may hold blanks, -"..." and -word exclude.
std::vector<pattern_word_t> parse_pattern(const char* p) {
    std::vector<pattern_word_t> words;
    while (*p && words.size() < kMaxWords) {
        while (*p == ' ') ++p;
        if (!*p) break;
        pattern_word_t w{{}, false};
        // A quote counts only at the start of a word or right after its "-"; inside a word such as
        // a"b it is plain text.
        if (*p == '"' || (p[0] == '-' && p[1] == '"')) {
            w.exclude = *p == '-';
            p += w.exclude ? 2 : 1;
            const char* close = strchr(p, '"');
            // Without a closing quote the word runs to the end of the pattern.
            const size_t n = close ? static_cast<size_t>(close - p) : strlen(p);
            w.text.assign(p, n);
            p += n + (close ? 1 : 0);
        } else {
            const size_t n = strcspn(p, " ");
            w.text.assign(p, n);
            p += n;
            if (w.text.size() > 1 && w.text[0] == '-') {
                w.exclude = true;
                w.text.erase(0, 1);
            }
        }
        // An empty word ("", a lone "-") asks for nothing.
        if (!w.text.empty() && w.text != "-") {
            w.text = lower(w.text);
            words.push_back(std::move(w));
        }
    }
    return words;
}

// A word passes when being found differs from being excluded, so "foo -bar" takes "foo 1" and
// drops "foo bar". No words at all match every line.
bool matches(const std::vector<pattern_word_t>& words, const char* line) {
    const std::string l = lower(line);
    return std::all_of(words.begin(), words.end(), [&](const pattern_word_t& w) {
        return (l.find(w.text) != std::string::npos) != w.exclude;
    });
}

}  // namespace

// ---- history --------------------------------------------------------------------------------

void line_history_add(const char* line) {
    const size_t n = strlen(line);
    // A line that does not fit with its terminator is left out whole, never cut, so a recalled
    // line is always the one typed.
    if (n == 0 || n >= LIBSH_HISTORY_LINE_SIZE || strcmp(line, "history") == 0) return;
    std::lock_guard<std::mutex> guard(g_lock);
    // Only the newest line is compared; older duplicates stay. The count test comes first because
    // count - 1 would wrap on an empty ring.
    if (g_history.count && strcmp(slot_of(g_history.count - 1), line) == 0) return;
    memcpy(g_history.lines[g_history.count % LIBSH_HISTORY_LINES], line, n + 1);
    ++g_history.count;
}

uint64_t line_history_count() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_history.count;
}

uint64_t line_history_oldest() {
    std::lock_guard<std::mutex> guard(g_lock);
    return oldest_locked();
}

bool line_history_get(uint64_t i, std::string* out) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Valid indexes run from the oldest up to, but not including, count; otherwise *out is left
    // untouched.
    if (i >= g_history.count || i < oldest_locked()) return false;
    *out = slot_of(i);
    return true;
}

bool line_pattern_match(const char* pattern, const char* line) { return matches(parse_pattern(pattern), line); }

std::vector<line_match_t> line_history_matches(const char* pattern) {
    const auto words = parse_pattern(pattern ? pattern : "");
    std::vector<line_match_t> out;
    std::lock_guard<std::mutex> guard(g_lock);
    // The slot reported is the place in the ring, not the browse index: in a ring of N lines,
    // index N + 2 gives slot 2.
    for (uint64_t i = oldest_locked(); i < g_history.count; ++i)
        if (matches(words, slot_of(i))) out.push_back({static_cast<int>(i % LIBSH_HISTORY_LINES), slot_of(i)});
    return out;
}

void libsh_history_clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Readers are bounded by count, so zero puts every line out of reach and browse indexes start
    // again at 0.
    g_history.count = 0;
    g_history.lines[0][0] = '\0';
}

// ---- cut buffer ---------------------------------------------------------------------------------

void line_cut_set(const char* text, size_t len) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Longer text is cut to its first 4095 bytes.
    g_cut.assign(text, std::min(len, kCutSize - 1));
}

std::string line_cut_get() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_cut;
}

// ---- paging ---------------------------------------------------------------------------------------

bool line_page_put(line_pager_t* pg, const std::string& item, size_t visible) {
    if (pg->stopped) return false;
    pg->write(pg->self, item.data(), item.size());
    if (!pg->page) return true;
    // At least one column, as the row count divides by it. Rounding up makes 81 cells on 80
    // columns take two rows.
    const size_t cols = static_cast<size_t>(std::max(pg->cols, 1));
    // An empty line still takes its row.
    pg->used += static_cast<int>(std::max<size_t>(1, (visible + cols - 1) / cols));
    // The last row is kept for the question: with 24 rows it appears once 23 are used.
    if (pg->used < pg->rows - 1) return true;
    pg->write(pg->self, kMore, strlen(kMore));
    int key;
    // Key 0 is skipped. The negative end and stop results leave the loop and end the listing below
    // like any other key.
    do key = pg->key(pg->self);
    while (key == 0);
    const std::string erase = std::string(kMoreErase, '\b') + std::string(kMoreErase, ' ') + std::string(kMoreErase, '\b');
    pg->write(pg->self, erase.data(), erase.size());
    pg->used = 0;
    if (key == ' ' || key == '\r' || key == '\n') return true;
    pg->stopped = true;
    pg->end_key = key;
    return false;
}

void line_page_matches(line_pager_t* pg, const std::vector<line_match_t>& found, bool numbered) {
    int n = 0;
    for (const line_match_t& m : found) {
        char num[32];
        // Numbers count the matches from 1, the same numbering libsh_history_show takes as index.
        snprintf(num, sizeof num, "%4d  ", ++n);
        const std::string item = (numbered ? num : "") + m.text + "\n";
        if (!line_page_put(pg, item, item.size() - 1)) break;
    }
}

// ---- the public listing ----------------------------------------------------------------------------

namespace {

void stream_write(void* self, const char* data, size_t len) { fwrite(data, 1, len, static_cast<FILE*>(self)); }

int stream_key(void* self) {
    // The question has no line end, so it could sit in the stream's buffer while the key is
    // awaited.
    fflush(static_cast<FILE*>(self));
    const line_term_t* t = line_tty();
    // Raw mode delivers the key without Enter; it is paired with the call below because the calls
    // nest.
    t->raw(t->self, true);
    const int key = line_key_decode(t->read, t->self);
    t->raw(t->self, false);
    return key;
}

}  // namespace

// A positive index looks up one match and returns its slot plus 1, keeping 0 for "no such match":
// with matches in slots 4 and 9, index 2 gives 10. Otherwise the result is the number of matches,
// even when the reader stops the listing early.
int libsh_history_show(FILE* stream, int numbered, const char* pattern, int index, int paging) {
    const std::vector<line_match_t> found = line_history_matches(pattern);
    if (index > 0) return static_cast<size_t>(index) <= found.size() ? found[index - 1].slot + 1 : 0;
    if (!stream) return static_cast<int>(found.size());
    line_pager_t pg;
    pg.self = stream;
    pg.write = stream_write;
    pg.key = stream_key;
    // Paging needs a terminal at both ends, one to answer the question and one to show it.
    pg.page = paging && isatty(0) && isatty(fileno(stream));
    if (pg.page) line_term_size(line_tty(), &pg.cols, &pg.rows);
    line_page_matches(&pg, found, numbered != 0);
    fflush(stream);
    return static_cast<int>(found.size());
}
