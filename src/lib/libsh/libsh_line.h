// The terminal line editor of the console and of the interactive debug shell
// client: a typed line edited over wrapped screen rows, a ring of the last
// 256 accepted lines with browsing and pattern search, completion through a
// callback (the shell's libsh_complete), paged listings and the F1 key help.
// Without a terminal on standard input, or with TERM dumb, cons25 or emacs,
// a plain line is read instead.
//
// The terminal stays in raw mode (no signal keys, no canonical input, no
// echo, no flow control; output processing kept) for the whole read of a
// line and is restored on every way out. The read also ends, with NULL, once
// the program is stopping (app_set_stopped).
//
// The editor is meant for one reading thread at a time; the history and the
// cut buffer are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Completion candidates and their limits.
inline constexpr int LIBSH_COMPLETE_MAX = 1024;
inline constexpr size_t LIBSH_COMPLETE_WORD_SIZE = 64;
inline constexpr size_t LIBSH_COMPLETE_HELP_SIZE = 256;
inline constexpr size_t LIBSH_COMPLETE_HINT_SIZE = 128;
// History ring: lines kept and the bytes of one slot.
inline constexpr int LIBSH_HISTORY_LINES = 256;
inline constexpr size_t LIBSH_HISTORY_LINE_SIZE = 4096;

// Colour words: bits 0-6 foreground (1 black .. 8 white), bit 7 bright
// foreground, bits 8-14 background, bit 15 bright background, bit 16
// underline.
inline constexpr uint32_t LIBSH_COLOR_BRIGHT = 0x80;
inline constexpr uint32_t LIBSH_COLOR_UNDERLINE = 0x10000;

struct libsh_complete_item_t {
    char word[LIBSH_COMPLETE_WORD_SIZE];
    char help[LIBSH_COMPLETE_HELP_SIZE];  // empty: none
    uint32_t word_color;
    uint32_t help_color;
};

// Filled by a completion callback: the candidates, and a hint printed above
// them ("Please input: " and the text).
struct libsh_complete_t {
    int count;
    libsh_complete_item_t items[LIBSH_COMPLETE_MAX];
    char hint[LIBSH_COMPLETE_HINT_SIZE];
    uint32_t hint_color;
};

// A completion callback: the line (up to the cursor, which is at its end)
// and an empty record to fill. Its result is not used.
typedef int (*libsh_line_complete_fn)(const char* line, libsh_complete_t* rec);

// Reads one line into buf (size bytes, terminated): the line editor on a
// terminal, else a plain read without prompt (trailing "\n" and "\r"
// removed; a line longer than size - 1 bytes is read to its end and given
// as an empty text after "error: line too long" on standard error). buf, or
// NULL: no buffer or size below 2, end of input, a cancelled line (Ctrl-G,
// errno EAGAIN), a stop of the program, or Ctrl-C with an interrupt hook
// (libsh_line_set_interrupt). With edit_existing the text in
// buf is edited, else buf starts empty.
char* libsh_line_read(const char* prompt, char* buf, size_t size, int edit_existing);
// 1 when the last libsh_line_read of this thread gave NULL for a cancelled
// line (Ctrl-G: the caller reads again), else 0 (a line, the end of input,
// or a stop).
int libsh_line_cancelled();
// The line editor on the process's terminal (standard input and output).
// in_search: a nested read of the history search (no history, completion or
// search keys; nothing added to the history).
char* libsh_line_edit(char* buf, size_t size, const char* prompt, int edit_existing, int in_search);
// Ctrl-C at a prompt: with a hook set, the terminal is restored, the hook
// runs (the program asks for its own stop there) and the read ends as at a
// stop of the program (NULL), also from the history search's nested reads;
// without one (NULL, the default) the process ends at once with status 1.
typedef void (*libsh_line_interrupt_fn)();
void libsh_line_set_interrupt(libsh_line_interrupt_fn fn);
// The completion callback (NULL: no completion).
void libsh_line_set_complete(libsh_line_complete_fn fn);
// The prompt's colour word (0: none).
void libsh_line_set_color(uint32_t color);
// Adds a candidate (the word cut to 63 bytes, the help to 255; help NULL or
// empty: none); ignored beyond LIBSH_COMPLETE_MAX.
void libsh_complete_add(libsh_complete_t* rec, const char* word, uint32_t word_color, const char* help,
                        uint32_t help_color);
// Empties the history ring.
void libsh_history_clear();
// Lists the history lines that match pattern (NULL or empty: every line),
// oldest first, on stream: "%4d  %s\n" with the match number when numbered,
// else "%s\n", paged when paging is set and standard input and output are
// terminals. With index 0: the number of matches. With index n > 0 nothing
// is printed and the result is the slot + 1 of the n-th match, or 0 when
// there are fewer matches.
int libsh_history_show(FILE* stream, int numbered, const char* pattern, int index, int paging);
// The shell's completion callback: command names for the first word, else
// the completer of the line's command (set, show and call items).
int libsh_complete(const char* line, libsh_complete_t* rec);
