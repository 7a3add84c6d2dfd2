// Inside the line editor: the terminal it talks to (the process's terminal,
// or a model of one in the fuzz target), key decoding, the history ring and
// the cut buffer, and paged listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libsh/libsh_line.h"

// ---- keys ---------------------------------------------------------------------------

// A key: a byte (0-255) as it came, or one of the codes below, optionally
// with LK_CTRL or LK_ALT. Alt letters are lower-case (ESC B is Alt-b).
enum : int {
    LK_UP = 0x100,
    LK_DOWN,
    LK_RIGHT,
    LK_LEFT,
    LK_HOME,
    LK_END,
    LK_INSERT,
    LK_DELETE,
    LK_PGUP,
    LK_PGDN,
    LK_F1,
    LK_F2,
    LK_F3,
    LK_F4,
    LK_UNKNOWN,  // a sequence without meaning here; ignored
    LK_CTRL = 0x1000,
    LK_ALT = 0x2000,
};

// Results of a byte source besides a byte.
inline constexpr int LINE_READ_EOF = -1;   // end of input or a failed read
inline constexpr int LINE_READ_STOP = -2;  // the program is stopping

// Reads one key through get (a byte 0-255, or LINE_READ_EOF/STOP, which is
// passed on). ESC starts a sequence; an unknown or broken sequence is read
// to its end and gives LK_UNKNOWN.
int line_key_decode(int (*get)(void* arg), void* arg);

// ---- the terminal -------------------------------------------------------------------

// What the editor believes the screen shows, given to the idle observer
// before each key is read: the prompt and the text from the prompt's first
// cell, the cursor at cell `at` (rows of `cols` cells).
struct line_view_t {
    const char* prompt;
    size_t plen;
    const char* text;
    size_t len;
    size_t pos;
    size_t at;
    int cols;
};

struct line_term_t {
    void* self = nullptr;
    // One byte of input (0-255), LINE_READ_EOF or LINE_READ_STOP.
    int (*read)(void* self) = nullptr;
    // Writes every byte to the screen.
    void (*write)(void* self, const char* data, size_t len) = nullptr;
    // The window size as the terminal reports it (0 when unknown).
    void (*size)(void* self, int* cols, int* rows) = nullptr;
    // True once the window changed since the last call.
    bool (*resized)(void* self) = nullptr;
    // Raw mode on or off; calls nest, the outermost one counts.
    void (*raw)(void* self, bool on) = nullptr;
    // Ctrl-C: the terminal restored, then the program's interrupt hook, or
    // without one the process ended with status 1. When it returns (a hook,
    // a model) the read ends as at a stop.
    void (*interrupt)(void* self) = nullptr;
    // Ctrl-Z: the terminal restored, the process stopped; raw again when it
    // continues.
    void (*suspend)(void* self) = nullptr;
    // Ctrl-L: the screen cleared, the cursor at its top left.
    void (*clear)(void* self) = nullptr;
    // Observer before each key read (may be null).
    void (*idle)(void* self, const line_view_t* view) = nullptr;
    // Before each key read, in place of write and idle when set: writes the
    // bytes, after which the screen shows view until the next key (the
    // process's terminal draws the view again under lines logged meanwhile).
    void (*show)(void* self, const char* data, size_t len, const line_view_t* view) = nullptr;
    bool color = false;  // colours are written
    bool page = false;   // listings are paged
};

// The process's terminal (standard input and output).
const line_term_t* line_tty();
// The terminal's size; a width below 2 counts as 160, a height below 2 as 24.
void line_term_size(const line_term_t* term, int* cols, int* rows);

// How the last read of this thread without a line ended: Ctrl-D on an
// empty line (or the end of input typed to a plain terminal), the input
// itself ended (a pipe's end, a terminal hung up), Ctrl-G, the program's
// stop.
enum class line_end_t { none, input, closed, cancel, stop };
line_end_t line_last_end();
void line_set_last_end(line_end_t end);

// The editor over a terminal (libsh_line_edit on line_tty()).
char* line_edit_term(const line_term_t* term, char* buf, size_t size, const char* prompt, bool edit_existing,
                     bool in_search);

// A view drawn anew from the start of the cursor's row: the prompt in its
// colour (with color), the text, the cursor on its cell.
std::string line_view_draw(const line_view_t& view, bool color);
// A view taken off the screen: the cursor to the start of the prompt's
// first row, and everything from there to the end of the screen cleared.
std::string line_view_erase(const line_view_t& view);

// The escape sequence that sets a colour word ("" for 0).
std::string line_color_seq(uint32_t color);
inline constexpr const char* LINE_COLOR_RESET = "\033[m";

// ---- paging -----------------------------------------------------------------------------

// A listing: items written through write, counted in screen rows, and a
// "Press <Space>" stop when a page is full (with page set).
struct line_pager_t {
    void* self = nullptr;
    void (*write)(void* self, const char* data, size_t len) = nullptr;
    // One key for the pager's question (output flushed first).
    int (*key)(void* self) = nullptr;
    int cols = 80;
    int rows = 24;
    bool page = false;
    int used = 0;
    bool stopped = false;  // the reader stopped the listing (or input ended)
    int end_key = 0;       // the key that stopped it (LINE_READ_* at an end)
};
// Writes one item (visible: its cells on screen, without colour sequences
// and line end). False once the listing is stopped; nothing more is written.
bool line_page_put(line_pager_t* pg, const std::string& item, size_t visible);

struct line_match_t;
// Lists history lines ("%4d  %s\n" with their number when numbered).
void line_page_matches(line_pager_t* pg, const std::vector<line_match_t>& found, bool numbered);

// ---- history and cut buffer -------------------------------------------------------------

// Adds an accepted line unless it is empty, "history", as the newest line,
// or longer than a slot holds.
void line_history_add(const char* line);
// Lines ever added.
uint64_t line_history_count();
// The line of browse index i (0 = the first ever added); false when it is no
// longer in the ring.
bool line_history_get(uint64_t i, std::string* out);
// The index of the oldest line still kept.
uint64_t line_history_oldest();
// The history lines matching a search pattern, oldest first, with their
// slots (every line for an empty pattern).
struct line_match_t {
    int slot;
    std::string text;
};
std::vector<line_match_t> line_history_matches(const char* pattern);
// Whether a line matches a search pattern.
bool line_pattern_match(const char* pattern, const char* line);

void line_cut_set(const char* text, size_t len);
std::string line_cut_get();
