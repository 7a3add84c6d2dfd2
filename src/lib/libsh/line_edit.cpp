// The line editor: keys to edits of one line that may wrap over several
// screen rows, drawn with relative cursor moves; history browsing and
// search, completion, the key help, and the control keys. One table binds
// the keys to their actions and is also what the F1 help shows.
//
// Drawing: cells are counted from the prompt's first cell; cell n is on row
// n / cols, column n % cols. After text that ends exactly at the right
// margin a newline is written, so the cursor never rests in the terminal's
// pending-wrap state and the count stays true.
#define LOG_TAG "mish"
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

#include "libsh/libsh.h"
#include "libsh/line_imp.h"

namespace {

// The underscore is in the set, so Alt-B from the end of "foo_bar" stops at "bar". Tab and bytes
// above 127 are not in it and count as parts of a word.
constexpr const char* kDelims = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
// Bytes of the nested reads of the history search.
constexpr size_t kPatternSize = 4096;
// An id has at most 9 digits (see parse_id), so 32 bytes leave ample room for what is typed, and
// emitf can still hold the error message built from it.
constexpr size_t kIdSize = 32;
constexpr const char* kPatternPrompt = "Input Patterns <F1> help: ";
constexpr const char* kIdPrompt = "Input history id: ";

// Stored with release and loaded with acquire, so a thread that sees the callback also sees what
// was written before it was set.
std::atomic<libsh_line_complete_fn> g_complete{nullptr};
// Zero means no colour. Nothing else depends on the value, so relaxed loads and stores are enough.
std::atomic<uint32_t> g_prompt_color{0};

// The test for '\0' is needed because strchr also finds the terminator of kDelims and would report
// a zero byte as a delimiter.
bool is_delim(char c) { return c && strchr(kDelims, c); }
bool is_blank(char c) { return c == ' '; }

// The state of one read. The buffer belongs to the caller; pos <= len <= size - 1 holds
// throughout, which keeps one byte for the terminator. The text is not terminated while it is
// edited, so code that hands buf out as a C string must write the '\0' at len first.
struct line_ed {
    const line_term_t* term;
    char* buf;
    size_t size;
    size_t len = 0;
    size_t pos = 0;
    std::string prompt;
    bool search = false;
    int cols = 160;
    int rows = 24;
    // Lets redraw know how many cells of a longer old text it has to blank out.
    size_t shown = 0;  // cells of prompt and text as last drawn
    // Must match the real cursor once out has been written, since each later move is computed from
    // it. Code that writes text past the line has to go through fresh or end_line to set it again.
    size_t at = 0;     // the cell the cursor is on
    // Collecting the drawing here sends the moves and text of one key in one write, and gives
    // observe the chance to hand them to the terminal's show hook instead.
    std::string out;   // written at the next key read
    // History browsing: the index of the line shown, the typed line kept.
    uint64_t browse = 0;
    // The line as it was when browsing first left it. It is kept once per read, so edits made to a
    // history line that was loaded later are not saved.
    std::string saved;
    bool saved_set = false;
    // The end of the read.
    bool done = false;
    // Stays null unless accept_key sets it to buf; each other way out gives the caller null with
    // the reason in end.
    char* result = nullptr;
    line_end_t end = line_end_t::none;

    size_t plen() const { return prompt.size(); }
    // One byte is taken as one cell, which holds for the printable ASCII that dispatch lets in.
    size_t cursor_cell() const { return plen() + pos; }
    size_t end_cell() const { return plen() + len; }
    size_t ncols() const { return static_cast<size_t>(cols); }
};

// ---- output -----------------------------------------------------------------------------

void emit(line_ed& ed, const std::string& s) { ed.out += s; }

void emitf(line_ed& ed, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void emitf(line_ed& ed, const char* fmt, ...) {
    // Longer text is cut to 63 characters. The longest caller is the invalid id message: 20
    // characters, up to 31 of the id and a newline, 52 in all.
    char tmp[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    ed.out += tmp;
}

void flush(line_ed& ed) {
    if (ed.out.empty()) return;
    ed.term->write(ed.term->self, ed.out.data(), ed.out.size());
    ed.out.clear();
}

std::string colored(const line_ed& ed, uint32_t color, const std::string& text) {
    // Returns the bare text when no colour applies, so no reset sequence is written either.
    if (!ed.term->color || !color) return text;
    return line_color_seq(color) + text + LINE_COLOR_RESET;
}

// Relative moves from one cell to another, on rows of c cells.
void cell_moves(std::string& out, size_t from, size_t to, size_t c) {
    // With 80 columns, from cell 165 (row 2, column 5) to cell 83 (row 1, column 3) gives one row
    // up and two columns left. The column count must not be zero.
    const size_t fr = from / c, fc = from % c, tr = to / c, tc = to % c;
    char tmp[32];
    auto put = [&](size_t n, char dir) {
        snprintf(tmp, sizeof tmp, "\033[%zu%c", n, dir);
        out += tmp;
    };
    // A move of zero is left out, because terminals take a count of 0 as 1.
    if (tr < fr) put(fr - tr, 'A');
    if (tr > fr) put(tr - fr, 'B');
    if (tc > fc) put(tc - fc, 'C');
    if (tc < fc) put(fc - tc, 'D');
}

// Relative moves from the cursor's cell to another.
void move_to(line_ed& ed, size_t cell) {
    cell_moves(ed.out, ed.at, cell, ed.ncols());
    ed.at = cell;
}

// The full redraw: up to the prompt's first row, prompt and text, blanks
// over the rest of a longer old text, then the cursor.
void redraw(line_ed& ed) {
    const size_t c = ed.ncols();
    // Column 0 is reached by the "\r" below, so only the rows need a relative move.
    if (ed.at / c) emitf(ed, "\033[%zuA", ed.at / c);
    emit(ed, "\r");
    emit(ed, colored(ed, g_prompt_color.load(std::memory_order_relaxed), ed.prompt));
    ed.out.append(ed.buf, ed.len);
    const size_t end = ed.end_cell();
    size_t here = end;
    // With 80 columns and 80 cells drawn, the newline puts the cursor on row 1, column 0, which is
    // just what cell 80 means in the count.
    if (end > 0 && end % c == 0) emit(ed, "\n");
    if (ed.shown > end) {
        // If 90 cells were shown and the new end is 85, five blanks cover the rest and the cursor
        // is then on cell 90, not 85. That is why here, and not end, goes into at before the last
        // move.
        emit(ed, std::string(ed.shown - end, ' '));
        here = ed.shown;
        if (here % c == 0) emit(ed, "\n");
    }
    ed.shown = end;
    ed.at = here;
    move_to(ed, ed.cursor_cell());
}

// Drawing starts again on the cursor's row (after a listing or a clear), at
// the terminal's width of now: a nested read of the search may have taken
// the news of a resize.
void fresh(line_ed& ed) {
    line_term_size(ed.term, &ed.cols, &ed.rows);
    // With at and shown at zero, redraw makes no upward move and writes no blanks, so whatever
    // stands above the cursor's row is left alone.
    ed.at = 0;
    ed.shown = 0;
    redraw(ed);
}

// To the end of the text and onto a new row.
void end_line(line_ed& ed) {
    // Moves below the last row first, or the output that follows would overwrite the wrapped rows
    // after the cursor. It works from len, so callers that shorten the line must do so afterwards.
    move_to(ed, ed.end_cell());
    emit(ed, " \b\n");
    ed.at = 0;
    ed.shown = 0;
}

// Only records the outcome. The loop in line_edit_term sees done when the running action returns,
// so an action should draw nothing more after calling this.
void finish(line_ed& ed, char* result, line_end_t end) {
    ed.done = true;
    ed.result = result;
    ed.end = end;
}

// ---- keys from the terminal ----------------------------------------------------------------

int term_byte(void* arg) {
    const line_term_t* t = static_cast<line_ed*>(arg)->term;
    return t->read(t->self);
}

int read_key(line_ed& ed) {
    // The pending drawing has to be out before the read blocks, or the user would wait in front of
    // an old screen.
    flush(ed);
    return line_key_decode(term_byte, &ed);
}

// A key that ended the input ends the read.
void end_by(line_ed& ed, int key) {
    // Expects a negative key. Everything but LINE_READ_STOP counts as closed input.
    finish(ed, nullptr, key == LINE_READ_STOP ? line_end_t::stop : line_end_t::closed);
}

// ---- paged listings -------------------------------------------------------------------------

void pager_write(void* self, const char* data, size_t len) { static_cast<line_ed*>(self)->out.append(data, len); }
// Goes through read_key, so the listing and the pager's question, which pager_write only put in
// out, reach the screen before the wait.
int pager_key(void* self) { return read_key(*static_cast<line_ed*>(self)); }

// The pager keeps a pointer to ed and a copy of the size, so it must not outlive ed and should be
// made just before the listing.
line_pager_t pager_of(line_ed& ed) {
    line_pager_t pg;
    pg.self = &ed;
    pg.write = pager_write;
    pg.key = pager_key;
    pg.cols = ed.cols;
    pg.rows = ed.rows;
    pg.page = ed.term->page;
    return pg;
}

// After a listing: input that ended during the pager's question ends the read.
void after_listing(line_ed& ed, const line_pager_t& pg) {
    // A negative end_key means the input is gone; drawing the line again would be useless then. In
    // the other case the cursor is below the listing, and fresh draws the line there.
    if (pg.end_key < 0) end_by(ed, pg.end_key);
    else fresh(ed);
}

// The length passed is that of the visible text, without the newline. Callers stop their loop when
// it returns false.
bool put_line(line_pager_t& pg, const std::string& text) { return line_page_put(&pg, text + "\n", text.size()); }

// ---- editing ------------------------------------------------------------------------------------

void set_pos(line_ed& ed, size_t pos) {
    // Needs pos <= len. The text is unchanged, so a cursor move is enough and no redraw is made.
    ed.pos = pos;
    move_to(ed, ed.cursor_cell());
}

void insert(line_ed& ed, const char* text, size_t n) {
    // Text that does not fit is refused as a whole, not cut. With size 10 and len 7, two bytes go
    // in, but three would make 10 > 9 and leave no byte for the terminator.
    if (ed.len + n > ed.size - 1) return;
    // The tail moves away before the new text is copied over its old place; the two ranges may
    // overlap, hence memmove.
    memmove(ed.buf + ed.pos + n, ed.buf + ed.pos, ed.len - ed.pos);
    memcpy(ed.buf + ed.pos, text, n);
    ed.len += n;
    ed.pos += n;
    redraw(ed);
}

// Removes the half-open range from..to, with to <= len, and leaves the cursor at from. With len 8,
// erasing 2..5 moves three bytes down and leaves len 5. An empty range returns without a redraw.
void erase(line_ed& ed, size_t from, size_t to) {
    if (from >= to) return;
    memmove(ed.buf + from, ed.buf + to, ed.len - to);
    ed.len -= to - from;
    ed.pos = from;
    redraw(ed);
}

void cut(line_ed& ed, size_t from, size_t to) {
    if (from >= to) return;
    // The text has to be saved before erase moves the tail over it. An empty range returns above,
    // so a cut of nothing keeps the earlier cut text.
    line_cut_set(ed.buf + from, to - from);
    erase(ed, from, to);
}

void load(line_ed& ed, const std::string& text) {
    // A line longer than the buffer is cut to size - 1 bytes, unlike in insert, and the cursor
    // goes to its end.
    const size_t n = std::min(text.size(), ed.size - 1);
    memcpy(ed.buf, text.data(), n);
    ed.len = ed.pos = n;
    redraw(ed);
}

// Back over delimiters, then to the start of the word.
size_t word_start(const line_ed& ed, size_t p, bool (*delim)(char)) {
    while (p > 0 && delim(ed.buf[p - 1])) --p;
    while (p > 0 && !delim(ed.buf[p - 1])) --p;
    // In "cp a.txt  " with the cursor at 10, both ways first step back over the blanks to 8. With
    // is_delim the result is then 5, the start of "txt"; with is_blank it is 3, the start of
    // "a.txt".
    return p;
}

// Forward over delimiters, then to the end of the word.
size_t word_end(const line_ed& ed, size_t p) {
    while (p < ed.len && is_delim(ed.buf[p])) ++p;
    while (p < ed.len && !is_delim(ed.buf[p])) ++p;
    // In "cp a.txt" a start at 0 gives 2, and a start at 2 skips the blank and gives 4, in front
    // of the dot. With no word left it gives len.
    return p;
}

void start_key(line_ed& ed) { set_pos(ed, 0); }
void end_key(line_ed& ed) { set_pos(ed, ed.len); }
void left_key(line_ed& ed) {
    if (ed.pos > 0) set_pos(ed, ed.pos - 1);
}
void right_key(line_ed& ed) {
    if (ed.pos < ed.len) set_pos(ed, ed.pos + 1);
}
void word_left_key(line_ed& ed) { set_pos(ed, word_start(ed, ed.pos, is_delim)); }
void word_right_key(line_ed& ed) { set_pos(ed, word_end(ed, ed.pos)); }

// Also the guard for row_up, whose subtraction of a whole row would wrap below zero on row 0.
bool can_row_up(const line_ed& ed) { return ed.cursor_cell() / ed.ncols() > 0; }
bool can_row_down(const line_ed& ed) { return ed.cursor_cell() / ed.ncols() < ed.end_cell() / ed.ncols(); }

void row_up(line_ed& ed) {
    const size_t cell = ed.cursor_cell() - ed.ncols();
    // A target inside the prompt becomes the start of the text. With 80 columns, a prompt of 5 and
    // pos 77, cell 82 goes to cell 2, which is less than 5, so pos is 0.
    set_pos(ed, cell < ed.plen() ? 0 : cell - ed.plen());
}

// The last row may be shorter than the cursor's column, so the result is limited to len.
void row_down(line_ed& ed) { set_pos(ed, std::min(ed.len, ed.cursor_cell() + ed.ncols() - ed.plen())); }

void row_up_key(line_ed& ed) {
    if (can_row_up(ed)) row_up(ed);
}
void row_down_key(line_ed& ed) {
    if (can_row_down(ed)) row_down(ed);
}

void backspace_key(line_ed& ed) {
    if (ed.pos > 0) erase(ed, ed.pos - 1, ed.pos);
}

void delete_key(line_ed& ed) {
    if (ed.pos < ed.len) erase(ed, ed.pos, ed.pos + 1);
}

// Ctrl-D: on an empty line the end of input.
void ctrl_d_key(line_ed& ed) {
    // On a line with text this is a plain delete, so at the end of the text it does nothing and
    // does not end the input.
    if (ed.len) return delete_key(ed);
    end_line(ed);
    finish(ed, nullptr, line_end_t::input);
}

// Alt-U, Alt-L, Alt-C: the word after any delimiters; the cursor after it.
void change_case(line_ed& ed, int (*fn)(int), bool first_only) {
    // The start of the word is kept apart from the cursor because first_only has to know which
    // character is the first one.
    size_t p = ed.pos;
    while (p < ed.len && is_delim(ed.buf[p])) ++p;
    // The cast to unsigned char is needed as toupper and tolower are undefined for negative values
    // other than EOF. With first_only the rest of the word keeps its case.
    for (size_t i = p; i < ed.len && !is_delim(ed.buf[i]); ++i)
        if (!first_only || i == p) ed.buf[i] = static_cast<char>(fn(static_cast<unsigned char>(ed.buf[i])));
    // Changing case makes no delimiter, so word_end finds the same word again from the old
    // position. With no word after the cursor this goes to the end of the line.
    ed.pos = word_end(ed, ed.pos);
    redraw(ed);
}
void upper_key(line_ed& ed) { change_case(ed, toupper, false); }
void lower_key(line_ed& ed) { change_case(ed, tolower, false); }
void capital_key(line_ed& ed) { change_case(ed, toupper, true); }

void blanks_key(line_ed& ed) {
    // Widens both ways from the cursor and removes the blanks entirely: "ab  cd" with the cursor
    // between the words becomes "abcd".
    size_t from = ed.pos, to = ed.pos;
    while (from > 0 && is_blank(ed.buf[from - 1])) --from;
    while (to < ed.len && is_blank(ed.buf[to])) ++to;
    erase(ed, from, to);
}

// Swaps the characters before and under the cursor when both belong to a word, else the two before
// it. "abc" gives "bac" at position 1 and "acb" at position 3. The cursor stays where it is.
void swap_key(line_ed& ed) {
    // Both characters must be word characters, so nothing is swapped across a delimiter.
    auto word = [](char c) { return c && !is_delim(c); };
    const size_t p = ed.pos;
    if (p > 0 && p < ed.len && word(ed.buf[p - 1]) && word(ed.buf[p])) std::swap(ed.buf[p - 1], ed.buf[p]);
    else if (p >= 2 && word(ed.buf[p - 2]) && word(ed.buf[p - 1])) std::swap(ed.buf[p - 2], ed.buf[p - 1]);
    else return;
    redraw(ed);
}

// Unlike Ctrl-X this leaves the cut text as it was.
void empty_key(line_ed& ed) {
    ed.len = ed.pos = 0;
    redraw(ed);
}

void cut_end_key(line_ed& ed) { cut(ed, ed.pos, ed.len); }
void cut_start_key(line_ed& ed) { cut(ed, 0, ed.pos); }
void cut_line_key(line_ed& ed) { cut(ed, 0, ed.len); }
void cut_word_back_key(line_ed& ed) { cut(ed, word_start(ed, ed.pos, is_delim), ed.pos); }
void cut_blank_back_key(line_ed& ed) { cut(ed, word_start(ed, ed.pos, is_blank), ed.pos); }
void cut_word_key(line_ed& ed) { cut(ed, ed.pos, word_end(ed, ed.pos)); }

void paste_key(line_ed& ed) {
    // Pasting goes through insert, so text too long for the buffer is not pasted at all.
    const std::string text = line_cut_get();
    if (!text.empty()) insert(ed, text.data(), text.size());
}

void accept_key(line_ed& ed) {
    end_line(ed);
    // Drops one trailing blank, such as the one complete_line adds after a single match. Further
    // blanks stay. This comes after end_line, which needs the length that is on the screen.
    if (ed.len && ed.buf[ed.len - 1] == ' ') --ed.len;
    ed.buf[ed.len] = '\0';
    // The patterns and ids typed in the nested reads of the search stay out of the history.
    if (!ed.search) line_history_add(ed.buf);
    finish(ed, ed.buf, line_end_t::none);
}

// ---- history ----------------------------------------------------------------------------------

void keep_typed(line_ed& ed) {
    // Later calls in the same read do nothing, because buf then holds a history line. It must run
    // before load overwrites buf.
    if (ed.saved_set) return;
    ed.saved.assign(ed.buf, ed.len);
    ed.saved_set = true;
}

void history_prev(line_ed& ed) {
    std::string line;
    // The zero test keeps the unsigned index from wrapping. The entry is fetched before anything
    // changes, so when there is none the line and the index stay as they are.
    if (ed.browse == 0 || !line_history_get(ed.browse - 1, &line)) return;
    keep_typed(ed);
    --ed.browse;
    load(ed, line);
}

void history_next(line_ed& ed) {
    const uint64_t count = line_history_count();
    if (ed.browse >= count) return;
    std::string line;
    // An index equal to the count stands for the typed line. With 5 lines and browse at 4, this
    // step makes it 5 and brings back the saved text. An entry that can't be fetched leads there
    // too.
    if (++ed.browse == count || !line_history_get(ed.browse, &line)) {
        ed.browse = count;
        if (ed.saved_set) load(ed, ed.saved);
        return;
    }
    load(ed, line);
}

void oldest_key(line_ed& ed) {
    std::string line;
    const uint64_t oldest = line_history_oldest();
    if (!line_history_get(oldest, &line)) return;
    // Done only once the entry was found, so a failed lookup does not mark the current text as
    // saved.
    keep_typed(ed);
    ed.browse = oldest;
    load(ed, line);
}

void typed_key(line_ed& ed) {
    ed.browse = line_history_count();
    // With nothing saved, no history line has been loaded by browsing, and the text on the screen
    // is left alone.
    if (ed.saved_set) load(ed, ed.saved);
}

void up_key(line_ed& ed) {
    // load leaves the cursor at the end of the text, so pressing Up again goes on through the
    // history even when the line shown wraps. In a search read there is no history to move to.
    if (can_row_up(ed) && ed.pos != ed.len) row_up(ed);
    else if (!ed.search) history_prev(ed);
}

void down_key(line_ed& ed) {
    if (can_row_down(ed)) row_down(ed);
    else if (!ed.search) history_next(ed);
}

void show_history_key(line_ed& ed) {
    const std::vector<line_match_t> all = line_history_matches(nullptr);
    // Tested before end_line, so the key leaves the screen untouched when there is nothing to
    // show.
    if (all.empty()) return;
    end_line(ed);
    line_pager_t pg = pager_of(ed);
    line_page_matches(&pg, all, true);
    after_listing(ed, pg);
}

void clear_history_key(line_ed& ed) {
    move_to(ed, ed.end_cell());
    emit(ed, " \b\n!!! Confirm to clear history [y]: ");
    const int key = read_key(ed);
    // Input that ended at the question ends the whole read, with the history kept.
    if (key < 0) return end_by(ed, key);
    // Any other key, including a capital Y, leaves the history as it is.
    if (key == 'y') {
        emit(ed, " \b\nHistory are cleared!");
        libsh_history_clear();
        // At index 0 history_prev returns at once.
        ed.browse = 0;
    }
    emit(ed, " \b\n");
    fresh(ed);
}

// A nested read of the search; false when it gave nothing. Input that ended
// meanwhile ends this read too.
bool nested_read(line_ed& ed, char* buf, size_t size, const char* prompt, bool prefilled) {
    // The nested read has its own line_ed and its own out, so output still pending here would
    // otherwise appear after it.
    flush(ed);
    // The last argument turns on search mode, which switches off the history and completion keys.
    // A search can therefore not start another one inside itself.
    if (line_edit_term(ed.term, buf, size, prompt, prefilled, true)) return true;
    // Must be asked right after the nested read, as each read sets this value. A cancel or Ctrl-D
    // there only makes this return false, and the caller puts the old line back.
    const line_end_t end = line_last_end();
    if (end == line_end_t::closed || end == line_end_t::stop) finish(ed, nullptr, end);
    return false;
}

// Digits only, 1 to count; else 0.
size_t parse_id(const char* text, size_t count) {
    // At most 9 digits keeps the value at 999999999 or less, which fits 32 bits. With a count of
    // 5, "3" gives 3, while "", "6", "0" and "2x" give 0.
    if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 9) return 0;
    const size_t n = strtoul(text, nullptr, 10);
    return n <= count ? n : 0;
}

void restore(line_ed& ed, const std::string& line) {
    // When the nested read ended the input, this read is finished too and must not be drawn again.
    if (ed.done) return;
    const size_t n = std::min(line.size(), ed.size - 1);
    memcpy(ed.buf, line.data(), n);
    ed.len = ed.pos = n;
    // The nested read or listing left the cursor on a row of its own, so the line is drawn anew
    // from there and not over its old place.
    fresh(ed);
}

void search(line_ed& ed, bool with_line) {
    // Search replaces the text without touching browse or the saved typed line, so history keys
    // used afterwards go on from the index they had.
    const std::string saved(ed.buf, ed.len);
    end_line(ed);
    char pattern[kPatternSize];
    // Without with_line nothing is copied and the pattern starts empty; with it, a longer line is
    // cut to 4095 bytes.
    const size_t n = with_line ? std::min(ed.len, sizeof pattern - 1) : 0;
    memcpy(pattern, ed.buf, n);
    pattern[n] = '\0';
    if (!nested_read(ed, pattern, sizeof pattern, kPatternPrompt, with_line)) return restore(ed, saved);
    // Keeps the pattern as the cut text, so it can be pasted into the next search. Text cut
    // earlier is replaced.
    line_cut_set(pattern, strlen(pattern));
    const std::vector<line_match_t> found = line_history_matches(pattern);
    line_pager_t pg = pager_of(ed);
    line_page_matches(&pg, found, true);
    // Checked before the empty result, since a listing that lost its input must end the read and
    // not restore the line.
    if (pg.end_key < 0) return end_by(ed, pg.end_key);
    if (found.empty()) return restore(ed, saved);
    char id[kIdSize] = "";
    // A single match is offered with its id filled in, so Enter is enough to take it.
    if (found.size() == 1) snprintf(id, sizeof id, "1");
    if (!nested_read(ed, id, sizeof id, kIdPrompt, found.size() == 1)) return restore(ed, saved);
    size_t chosen = 0;
    if (id[0]) {
        chosen = parse_id(id, found.size());
        if (!chosen) {
            // The message ends with a newline and waits in out; restore then draws the old line on
            // the row below it.
            emitf(ed, "Invalid history id: %s\n", id);
            return restore(ed, saved);
        }
    } else if (found.size() == 1) {
        // Clearing the offered id and pressing Enter still takes the single match. With several
        // matches an empty id goes back to the old line.
        chosen = 1;
    } else {
        return restore(ed, saved);
    }
    // Ids start at 1 and the vector at 0; chosen is between 1 and found.size() here.
    restore(ed, found[chosen - 1].text);
}

void search_key(line_ed& ed) { search(ed, false); }
void search_line_key(line_ed& ed) { search(ed, true); }

// ---- completion ---------------------------------------------------------------------------------

void terminate_record(libsh_complete_t* rec) {
    // The callback may fill the record by hand, so the count and the strings are brought within
    // bounds before strlen or an index relies on them.
    rec->count = std::clamp(rec->count, 0, LIBSH_COMPLETE_MAX);
    rec->hint[sizeof rec->hint - 1] = '\0';
    for (int i = 0; i < rec->count; ++i) {
        rec->items[i].word[sizeof rec->items[i].word - 1] = '\0';
        rec->items[i].help[sizeof rec->items[i].help - 1] = '\0';
    }
}

// The longest prefix of every word, compared without case.
std::string common_prefix(const libsh_complete_t* rec) {
    // Needs at least one item. The spelling comes from the first word: "Select" and "SELF" share
    // three letters without case and give "Sel".
    std::string prefix = rec->items[0].word;
    for (int i = 1; i < rec->count; ++i) {
        const char* w = rec->items[i].word;
        size_t n = 0;
        // The test of w[n] stops at the end of a shorter word, so a word that is itself the start
        // of the others becomes the prefix.
        while (n < prefix.size() && w[n] && tolower(static_cast<unsigned char>(w[n])) ==
                                                tolower(static_cast<unsigned char>(prefix[n])))
            ++n;
        prefix.resize(n);
    }
    return prefix;
}

// The longest tail of the line that starts the prefix becomes the prefix.
void complete_line(line_ed& ed, const libsh_complete_t* rec) {
    const std::string prefix = common_prefix(rec);
    // Starts with the longest possible overlap. For "use da" and the prefix "database" k goes from
    // 6 down to 2, where "da" matches. With no overlap k is 0 and the prefix is added at the end.
    size_t k = std::min(ed.len, prefix.size());
    while (k > 0 && strncasecmp(ed.buf + ed.len - k, prefix.c_str(), k) != 0) --k;
    const bool one = rec->count == 1;
    // In the "use da" example this is 6 - 2 + 8 = 12, or 13 with the blank after a single
    // candidate.
    const size_t n = ed.len - k + prefix.size() + (one ? 1 : 0);
    // Nothing changes when the result would not fit, or when several candidates share no more than
    // what is typed already.
    if (n > ed.size - 1 || (k == prefix.size() && !one)) return;
    // The whole prefix is copied, so the typed part takes the candidate's case as well. It has to
    // happen while len still has its old value.
    memcpy(ed.buf + ed.len - k, prefix.data(), prefix.size());
    ed.len = n;
    if (one) ed.buf[n - 1] = ' ';
    ed.pos = ed.len;
    redraw(ed);
}

void list_candidates(line_ed& ed, const libsh_complete_t* rec) {
    end_line(ed);
    line_pager_t pg = pager_of(ed);
    // The pager gets the width without colour sequences; 14 is the length of "Please input: ".
    if (rec->hint[0])
        line_page_put(&pg, "Please input: " + colored(ed, rec->hint_color, rec->hint) + "\n",
                      14 + strlen(rec->hint));
    size_t longest = 0;
    bool helps = false;
    for (int i = 0; i < rec->count; ++i) {
        longest = std::max(longest, strlen(rec->items[i].word));
        helps = helps || rec->items[i].help[0];
    }
    // One candidate with a help text is enough to put each of them on a row of its own.
    if (helps) {
        for (int i = 0; i < rec->count && !pg.stopped; ++i) {
            const libsh_complete_item_t& it = rec->items[i];
            // At least one blank: with a longest word of 6, a word of 4 gets 3 blanks, and the
            // help texts line up at column 7.
            const std::string pad(longest + 1 - strlen(it.word), ' ');
            const std::string row = colored(ed, it.word_color, it.word) + pad + colored(ed, it.help_color, it.help);
            line_page_put(&pg, row + "\n", longest + 1 + strlen(it.help));
        }
        return after_listing(ed, pg);
    }
    // Columns of longest + 4 cells that fit the width.
    const size_t cell = longest + 4;
    // With 80 columns and a longest word of 12 a cell is 16 wide: (79 - 12) / 16 + 1 = 5 words,
    // taking 4 * 16 + 12 = 76 columns. The test keeps the subtraction from wrapping on a narrow
    // screen, where each row gets one word.
    const size_t per_row = ed.ncols() > longest + 1 ? (ed.ncols() - 1 - longest) / cell + 1 : 1;
    std::string row;
    size_t visible = 0;
    for (int i = 0; i < rec->count && !pg.stopped; ++i) {
        const libsh_complete_item_t& it = rec->items[i];
        const bool row_end = (static_cast<size_t>(i) + 1) % per_row == 0;
        // The last word of a row is filled to the longest word without the gap of 4, as the
        // per_row sum assumes.
        const size_t fill = (row_end ? longest : cell) - strlen(it.word);
        row += colored(ed, it.word_color, it.word) + std::string(fill, ' ');
        visible += strlen(it.word) + fill;
        if (row_end) {
            line_page_put(&pg, row + "\n", visible);
            row.clear();
            visible = 0;
        }
    }
    // Writes the last, incomplete row. After a stop row is empty, since it is cleared right after
    // each put.
    if (!row.empty()) line_page_put(&pg, row + "\n", visible);
    after_listing(ed, pg);
}

void complete(line_ed& ed, bool list_only) {
    const libsh_line_complete_fn fn = g_complete.load(std::memory_order_acquire);
    // Completion works on the end of the text, so with the cursor elsewhere the key does nothing.
    if (!fn || ed.pos != ed.len) return;
    // An empty record: the callback adds candidates behind the count, so the
    // candidate slots (a third of a megabyte) are not cleared first.
    std::unique_ptr<libsh_complete_t> rec(new libsh_complete_t);
    // libsh_complete_add writes to items[count], so this has to be zero before the callback runs.
    rec->count = 0;
    rec->hint[0] = '\0';
    rec->hint_color = 0;
    // The callback reads the line as a C string, and edits do not keep the buffer terminated.
    ed.buf[ed.len] = '\0';
    flush(ed);
    fn(ed.buf, rec.get());
    terminate_record(rec.get());
    if (!list_only && rec->count >= 1) {
        complete_line(ed, rec.get());
        // A single candidate is not listed, even when there is a hint. With several, the line is
        // extended and the list still follows.
        if (rec->count == 1) return;
    }
    if (rec->hint[0] || rec->count > 0) list_candidates(ed, rec.get());
}

void tab_key(line_ed& ed) { complete(ed, false); }
void list_key(line_ed& ed) { complete(ed, true); }

// ---- control keys -------------------------------------------------------------------------------

void cancel_key(line_ed& ed) {
    // Goes first because it finds the end of the drawn text from len, which is cleared next.
    end_line(ed);
    ed.len = 0;
    ed.buf[0] = '\0';
    errno = EAGAIN;
    finish(ed, nullptr, line_end_t::cancel);
}

void interrupt_key(line_ed& ed) {
    end_line(ed);
    // The drawing is written before the call because interrupt may not return. If it does, the
    // read ends with stop.
    flush(ed);
    ed.term->interrupt(ed.term->self);
    finish(ed, nullptr, line_end_t::stop);
}

void suspend_key(line_ed& ed) {
    end_line(ed);
    flush(ed);
    ed.term->suspend(ed.term->self);
    // Other output may have moved the cursor meanwhile and the window may have a new size, so the
    // line is drawn anew.
    fresh(ed);
}

void clear_key(line_ed& ed) {
    // Pending drawing must go out before the clear, or it would appear on the cleared screen.
    flush(ed);
    ed.term->clear(ed.term->self);
    fresh(ed);
}

void debug_key(line_ed& ed) {
    move_to(ed, ed.end_cell());
    emit(ed, " \b\nEnter keyboard debug mode, <Ctrl-C> to exit debug\n");
    for (;;) {
        flush(ed);
        // Reads bytes directly and not through read_key, so a key that sends an escape sequence
        // shows up as several rows.
        const int b = ed.term->read(ed.term->self);
        if (b < 0) return end_by(ed, b);
        // Byte 3 is Ctrl-C, which leaves just this mode here and does not reach interrupt_key.
        if (b == 3) break;
        // An ESC byte prints as " 27 0x1b ( )". Control bytes are replaced by a blank so that they
        // don't act on the terminal.
        emitf(ed, "%3d 0x%02x (%c)\n", b, b, b >= 32 && b < 127 ? b : ' ');
    }
    fresh(ed);
}

// Declared ahead because the table names this function, while its body needs the table.
void help_key(line_ed& ed);

// ---- the key table ---------------------------------------------------------------------------------

enum class group_t { misc, move, edit, cut, complete, history, control };

struct binding_t {
    group_t group;
    // An empty text hides the row from the help, as for the Delete key, which the Ctrl-D row
    // already names.
    const char* keys;  // as the help shows them
    const char* help;
    void (*fn)(line_ed&) = nullptr;  // none: a row of the help only
    int codes[3] = {};
    // When set, dispatch ignores the key in the nested reads of the search.
    bool outside_search = false;  // a history, completion or search key
};

constexpr int kAlt = LK_ALT;
constexpr int kCtrl = LK_CTRL;

// dispatch runs the first row that holds the key, so a code must not be given twice. Small codes
// are control characters: the letter's ASCII code with its low five bits kept, so L (0x4c) is 12.
const binding_t kBindings[] = {
    {group_t::misc, "F1", "Show this help", help_key, {LK_F1}},
    {group_t::misc, "Ctrl-L", "Clear the screen", clear_key, {12}},
    {group_t::misc, "Ctrl-^", "Show the bytes of keys", debug_key, {30}},
    {group_t::move, "Ctrl-A, Home", "To the start of the line", start_key, {1, LK_HOME}},
    {group_t::move, "Ctrl-E, End", "To the end of the line", end_key, {5, LK_END}},
    {group_t::move, "Ctrl-B, Left", "One character back", left_key, {2, LK_LEFT}},
    {group_t::move, "Ctrl-F, Right", "One character forward", right_key, {6, LK_RIGHT}},
    {group_t::move, "Alt-B, Ctrl-Left, Alt-Left", "One word back", word_left_key,
     {kAlt | 'b', kCtrl | LK_LEFT, kAlt | LK_LEFT}},
    {group_t::move, "Alt-F, Ctrl-Right, Alt-Right", "One word forward", word_right_key,
     {kAlt | 'f', kCtrl | LK_RIGHT, kAlt | LK_RIGHT}},
    {group_t::move, "Up", "One row up, else the previous line", up_key, {LK_UP}},
    {group_t::move, "Down", "One row down, else the next line", down_key, {LK_DOWN}},
    {group_t::move, "Ctrl-Up, Alt-Up", "One row up", row_up_key, {kCtrl | LK_UP, kAlt | LK_UP}},
    {group_t::move, "Ctrl-Down, Alt-Down", "One row down", row_down_key, {kCtrl | LK_DOWN, kAlt | LK_DOWN}},
    {group_t::edit, "Enter, Ctrl-J, Ctrl-M", "Accept the line", accept_key, {13, 10}},
    {group_t::edit, "Ctrl-H, Backspace", "Delete the character before", backspace_key, {8, 127}},
    {group_t::edit, "Ctrl-D, Delete", "Delete the character under", ctrl_d_key, {4}},
    {group_t::edit, "", "", delete_key, {LK_DELETE}},
    {group_t::edit, "Alt-U", "Upper-case the word", upper_key, {kAlt | 'u'}},
    {group_t::edit, "Alt-L", "Lower-case the word", lower_key, {kAlt | 'l'}},
    {group_t::edit, "Alt-C", "Capitalise the word", capital_key, {kAlt | 'c'}},
    {group_t::edit, "Alt-\\", "Delete the blanks around", blanks_key, {kAlt | '\\'}},
    {group_t::edit, "Ctrl-T", "Swap two characters", swap_key, {20}},
    {group_t::edit, "Alt-R", "Empty the line", empty_key, {kAlt | 'r'}},
    {group_t::cut, "Ctrl-K, Ctrl-End, Alt-End", "Cut to the end of the line", cut_end_key,
     {11, kCtrl | LK_END, kAlt | LK_END}},
    {group_t::cut, "Ctrl-U, Ctrl-Home, Alt-Home", "Cut to the start of the line", cut_start_key,
     {21, kCtrl | LK_HOME, kAlt | LK_HOME}},
    {group_t::cut, "Ctrl-X", "Cut the whole line", cut_line_key, {24}},
    {group_t::cut, "Alt-Backspace, Ctrl-_", "Cut the word before", cut_word_back_key, {kAlt | 127, 31}},
    {group_t::cut, "Ctrl-W", "Cut back to the previous blank", cut_blank_back_key, {23}},
    {group_t::cut, "Alt-D, Alt-Del, Ctrl-Del", "Cut the word after", cut_word_key,
     {kAlt | 'd', kAlt | LK_DELETE, kCtrl | LK_DELETE}},
    {group_t::cut, "Ctrl-Y, Ctrl-V, Insert", "Paste the cut text", paste_key, {25, 22, LK_INSERT}},
    {group_t::complete, "Tab", "Complete the word", tab_key, {9}, true},
    {group_t::complete, "Alt-=, Alt-?", "List the completions", list_key, {kAlt | '=', kAlt | '?'}, true},
    {group_t::history, "Ctrl-P", "The previous line", history_prev, {16}, true},
    {group_t::history, "Ctrl-N", "The next line", history_next, {14}, true},
    {group_t::history, "Alt-<, Page Up", "The oldest line kept", oldest_key, {kAlt | '<', LK_PGUP}, true},
    {group_t::history, "Alt->, Page Down", "Back to the typed line", typed_key, {kAlt | '>', LK_PGDN}, true},
    {group_t::history, "Ctrl-R, Ctrl-S", "Search the history", search_key, {18, 19}, true},
    {group_t::history, "F4", "Search for the typed line", search_line_key, {LK_F4}, true},
    {group_t::history, "F2", "Show the history", show_history_key, {LK_F2}, true},
    {group_t::history, "F3", "Clear the history", clear_history_key, {LK_F3}, true},
    {group_t::control, "Ctrl-C", "End the program", interrupt_key, {3}},
    {group_t::control, "Ctrl-G", "Cancel the line", cancel_key, {7}},
    {group_t::control, "Ctrl-Z", "Suspend the program", suspend_key, {26}},
    {group_t::control, "Ctrl-D (empty line)", "End of input"},
};

// Indexed by group_t; key_help_lines prints one block for each name.
const char* const kGroupNames[] = {" Misc Commands",     " Move Commands",    " Edit Commands",
                                   " Cut&Paste Commands", " Complete Commands", " History Commands",
                                   " Control Commands"};

const char* const kKeyNotes[] = {
    "Alt-key: also ESC then the key (ESC b is Alt-B, ESC Left is Alt-Left).",
    "A line longer than a row: Up and Down move by rows (Up only away from",
    "the end of the text); Ctrl- and Alt-Up/Down always move by rows.",
};

const char* const kSearchHelp[] = {
    "Patterns are separated by ' ', patter match is case insensitive:",
    "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)",
    "    select:   choose line including 'select'",
    "    -select:  choose line excluding 'select'",
    "    \"select from\":  choose line including \"select from\"",
    "    -\"select from\": choose line excluding \"select from\"",
    "Example:",
    "    \"select from\" where -\"order by\" -limit:  ",
    "         choose line including \"select from\" and 'where'",
    "         and excluding \"order by\" or 'limit'",
};

// The longest keys text, "Alt-F, Ctrl-Right, Alt-Right", has exactly 28 characters. padded does
// not cut, so a longer one would push the frame out of line.
constexpr int kKeyWidth = 28;
constexpr int kHelpWidth = 36;

std::string frame_rule() {
    // The 2 is for the blank on each side of a column, so the rule is 1 + 30 + 1 + 38 + 1 = 71
    // characters long.
    return "+" + std::string(kKeyWidth + 2, '-') + "+" + std::string(kHelpWidth + 2, '-') + "+";
}

std::string padded(const char* text, int width) {
    std::string s(text);
    if (static_cast<int>(s.size()) < width) s.append(static_cast<size_t>(width) - s.size(), ' ');
    return s;
}

// The key table as a framed table by group, then the notes.
std::vector<std::string> key_help_lines() {
    std::vector<std::string> lines;
    const std::string rule = frame_rule();
    // The rule without its two corners, 69 dashes, for the heading rows that have no middle
    // column.
    const std::string full(rule.size() - 2, '-');
    for (size_t g = 0; g < std::size(kGroupNames); ++g) {
        lines.push_back("+" + full + "+");
        lines.push_back("|" + padded(kGroupNames[g], static_cast<int>(full.size())) + "|");
        lines.push_back(rule);
        for (const binding_t& b : kBindings)
            if (static_cast<size_t>(b.group) == g && b.keys[0])
                lines.push_back("| " + padded(b.keys, kKeyWidth) + " | " + padded(b.help, kHelpWidth) + " |");
    }
    lines.push_back(rule);
    for (const char* note : kKeyNotes) lines.push_back(note);
    return lines;
}

void help_key(line_ed& ed) {
    end_line(ed);
    line_pager_t pg = pager_of(ed);
    // A nested read explains the search patterns instead, as the history and completion keys do
    // nothing there.
    if (ed.search) {
        for (const char* line : kSearchHelp)
            if (!put_line(pg, line)) break;
    } else {
        for (const std::string& line : key_help_lines())
            if (!put_line(pg, line)) break;
    }
    after_listing(ed, pg);
}

void dispatch(line_ed& ed, int key) {
    for (const binding_t& b : kBindings) {
        for (int code : b.codes) {
            if (code != key || !b.fn) continue;
            // A key switched off in a search is still used up here and does not go on to be
            // inserted.
            if (!(b.outside_search && ed.search)) b.fn(ed);
            return;
        }
    }
    // Other unbound keys, including bytes above 126, are dropped, which keeps one byte equal to
    // one cell.
    if (key >= 32 && key < 127) {
        const char c = static_cast<char>(key);
        insert(ed, &c, 1);
    }
}

void observe(line_ed& ed) {
    // The view points into the prompt and the line buffer, so it is valid only until the next
    // edit. Its text is not terminated and goes with its length.
    const line_view_t view{ed.prompt.c_str(), ed.plen(), ed.buf, ed.len, ed.pos, ed.at, ed.cols};
    if (ed.term->show) {
        // show receives the pending bytes together with the view and takes over writing them, so
        // out is cleared without a flush.
        ed.term->show(ed.term->self, ed.out.data(), ed.out.size(), &view);
        ed.out.clear();
        return;
    }
    if (!ed.term->idle) return;
    // Brings the screen up to date first, so that it agrees with the view that idle receives.
    flush(ed);
    ed.term->idle(ed.term->self, &view);
}

// Raw mode for the whole read, left on every way out.
struct raw_guard {
    const line_term_t* term;
    explicit raw_guard(const line_term_t* t) : term(t) { term->raw(term->self, true); }
    ~raw_guard() { term->raw(term->self, false); }
    // A copy would leave raw mode a second time when it is destroyed.
    raw_guard(const raw_guard&) = delete;
    raw_guard& operator=(const raw_guard&) = delete;
};

}  // namespace

std::string line_view_draw(const line_view_t& view, bool color) {
    // A width of zero or less would make the divisions below fail, so it counts as 1.
    const size_t c = view.cols > 0 ? static_cast<size_t>(view.cols) : 1;
    const uint32_t pc = g_prompt_color.load(std::memory_order_relaxed);
    std::string out = "\r";
    const std::string prompt(view.prompt, view.plen);
    out += color && pc ? line_color_seq(pc) + prompt + LINE_COLOR_RESET : prompt;
    out.append(view.text, view.len);
    const size_t end = view.plen + view.len;
    // The same newline rule as in redraw; without it the moves to view.at would start from the
    // wrong row.
    if (end > 0 && end % c == 0) out += "\n";
    cell_moves(out, end, view.at, c);
    return out;
}

std::string line_view_erase(const line_view_t& view) {
    const size_t c = view.cols > 0 ? static_cast<size_t>(view.cols) : 1;
    std::string out;
    // The target has the same column on row 0, so only upward moves come out: cell 165 at 80
    // columns goes to cell 5, two rows up. The carriage return and the clear to the end of the
    // screen then remove the line.
    cell_moves(out, view.at, view.at % c, c);
    return out + "\r\033[J";
}

std::string line_color_seq(uint32_t color) {
    if (!color) return "";
    // Starts with a reset, so attributes set earlier do not mix with this colour.
    std::string s = "\033[m";
    char tmp[16];
    // The low 7 bits give the foreground counted from 1, with 0 for none, and bit 0x80 adds 60 for
    // the bright set. The next byte does the same for the background: 0x0182 gives 29 + 2 + 60 =
    // 91 and 39 + 1 = 40.
    if (const uint32_t fg = color & 0x7f) {
        snprintf(tmp, sizeof tmp, "\033[%um", 29 + fg + (color & 0x80 ? 60 : 0));
        s += tmp;
    }
    if (const uint32_t bg = (color >> 8) & 0x7f) {
        snprintf(tmp, sizeof tmp, "\033[%um", 39 + bg + (color & 0x8000 ? 60 : 0));
        s += tmp;
    }
    if (color & LIBSH_COLOR_UNDERLINE) s += "\033[4m";
    return s;
}

char* line_edit_term(const line_term_t* term, char* buf, size_t size, const char* prompt, bool edit_existing,
                     bool in_search) {
    line_set_last_end(line_end_t::none);
    // Two bytes are the least that hold one character and the terminator. The last end was set to
    // none before this, so a refused call does not report an older reason.
    if (!buf || size < 2) return nullptr;
    raw_guard raw(term);
    line_ed ed;
    ed.term = term;
    ed.buf = buf;
    ed.size = size;
    ed.prompt = prompt ? prompt : "";
    ed.search = in_search;
    if (edit_existing) {
        // The search is limited to size - 1, so text that fills the buffer without a terminator is
        // cut and not read past.
        ed.len = ed.pos = strnlen(buf, size - 1);
    }
    buf[ed.len] = '\0';
    // The count itself is one past the newest line and stands for the typed line.
    ed.browse = line_history_count();
    fresh(ed);
    while (!ed.done) {
        observe(ed);
        const int key = read_key(ed);
        if (key < 0) {
            // On a stop the cursor goes below the text, so that later output starts on its own
            // row.
            if (key == LINE_READ_STOP) end_line(ed);
            end_by(ed, key);
            break;
        }
        // Asked after each key and before its action, so the action already counts with the new
        // width.
        if (term->resized && term->resized(term->self)) {
            line_term_size(term, &ed.cols, &ed.rows);
            redraw(ed);
            // Clears leftovers of the old wrapping from the cursor on. That also takes the text
            // right of the cursor, hence the second redraw.
            emit(ed, "\033[J");
            redraw(ed);
        }
        dispatch(ed, key);
    }
    if (ed.result) ed.buf[ed.len] = '\0';
    // Has to come before the guard leaves raw mode, which happens when the function returns.
    flush(ed);
    // Set last because nested reads of a search have stored their own end in the meantime.
    line_set_last_end(ed.end);
    return ed.result;
}

void libsh_line_set_complete(libsh_line_complete_fn fn) { g_complete.store(fn, std::memory_order_release); }

void libsh_line_set_color(uint32_t color) { g_prompt_color.store(color, std::memory_order_relaxed); }

void libsh_complete_add(libsh_complete_t* rec, const char* word, uint32_t word_color, const char* help,
                        uint32_t help_color) {
    // A full or invalid record drops the word silently, so a callback can add candidates without
    // counting them.
    if (!rec || !word || rec->count < 0 || rec->count >= LIBSH_COMPLETE_MAX) return;
    libsh_complete_item_t& it = rec->items[rec->count++];
    // snprintf cuts a long word to the field and terminates it.
    snprintf(it.word, sizeof it.word, "%s", word);
    snprintf(it.help, sizeof it.help, "%s", help ? help : "");
    it.word_color = word_color;
    it.help_color = help_color;
}
