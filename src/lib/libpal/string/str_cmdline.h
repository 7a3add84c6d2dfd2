// Command lines and wildcards: splitting a command line into an argument
// vector (quotes and backslashes) and joining one back, taking the first word
// of a line apart, and matching names against wildcard patterns and
// "|"-separated pattern lists.
//
// Wildcard patterns: "*" any run of characters ("/" included, also none),
// "?" any one character, "[...]" one character of a class ("!" right after
// "[" inverts it; members are single characters or ranges a-b; "]" may be the
// first member; a "-" before "]" is an ordinary member), "\" makes the next
// pattern character ordinary. An unclosed "[" is an ordinary character. The
// whole text must match. Nothing here keeps state between calls.
#pragma once

#include <cstddef>

// ---- command lines ----------------------------------------------------------

// Splits a command line (blank = space or TAB) into one os_malloc block: the
// argument pointers, a NULL pointer, then the texts. The first argument (the
// program) runs to the first blank outside quotes; quotes (' and ", either
// kind opens and closes) are dropped and backslashes are ordinary there. In
// the other arguments n backslashes before a quote give n / 2 backslashes,
// and the quote itself when n is odd; inside quotes two quotes in a row give
// one quote. The empty line gives one empty argument. *count (when given) is
// the number of pointer slots: the argument count plus one. NULL when the
// allocation fails; release the whole vector with one os_free.
char** str_cmdline_to_argv(const char* line, int* count);

// Joins count arguments into out, each followed by one blank, an argument
// holding a blank between double quotes. 0, or -1 with out empty when an
// argument (4095 bytes at most) or the whole line does not fit (logged).
int str_argv_to_cmdline(int count, char* const* argv, char* out, size_t size);

// Ends the first word of line in place: a line starting with a double quote
// is cut right after the next double quote, any other line at its first
// blank (replaced by the terminator). The position of the written
// terminator, or NULL (line unchanged) when there is no closing quote or no
// blank.
char* str_cut_first_arg(char* line);

// The text before the first blank, cut to size - 1 bytes; a line without a
// blank is copied whole (strict copy). Returns out.
char* str_get_first_arg_buf(const char* line, char* out, size_t size);

// out = word followed by the rest of line from its first blank (a line
// without a blank gives word alone); strict copy and append. Returns out.
char* str_replace_first_arg(const char* line, const char* word, char* out, size_t size);

// ---- wildcards ----------------------------------------------------------------

// 1 when text matches pattern, else 0 (NULL pattern or text: 0). With icase
// pattern and text characters (class bounds included) are compared after
// tolower. With debug the reason for a failure is logged at debug level.
int pl_glob_match(const char* pattern, const char* text, int icase, int debug);

// 1 as soon as one pattern of the "|"-separated list matches text, else 0.
// Empty items are kept: an empty item matches the empty text.
int pl_glob_match_list_imp(const char* text, const char* patterns, int icase, int debug);
int pl_glob_match_list(const char* text, const char* patterns);
int pl_glob_match_list_nocase(const char* text, const char* patterns);
int pl_glob_match_list_dbg(const char* text, const char* patterns);
int pl_glob_match_list_nocase_dbg(const char* text, const char* patterns);
