// POSIX extended regular expressions: matching and global replacing.
#pragma once

// 1 when pattern matches anywhere in text, else 0. The pattern is compiled
// as an extended expression with REG_NEWLINE (a dot and bracket lists do not
// match a newline; "^" and "$" also match at line ends), plus REG_ICASE when
// ignore_case is non-zero. A pattern that does not compile logs "regcomp"
// with the library's message and gives 0.
int regmatch_imp(const char* pattern, const char* text, int ignore_case);
int regmatch(const char* text, const char* pattern);
int regmatch_icase(const char* text, const char* pattern);

// A new text (os_free) in which every match of pattern (extended syntax) is
// replaced by replacement, taken literally; matches are searched left to
// right in the original text, as sed's "s/pattern/replacement/g" does: "^"
// matches only at the start of the text, and an empty match directly after
// the previous match is passed over. Equal pattern and replacement give a
// copy of text without compiling anything. NULL when the pattern does not
// compile (logged "%s: regex '%s'\n") or a search fails (logged "%s:
// regcomp('%s')\n").
char* cns_reg(const char* text, const char* pattern, const char* replacement);
