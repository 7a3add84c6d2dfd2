// INI text to dictionary and back: the line parser (sections, keys, quoted
// values, comments kept with the entry that follows them, continuation lines)
// and the text form written by the INI driver's dump and save.
#pragma once

#include <cstddef>

#include "libconf/conf.h"
#include "libconf/ini/dictionary.h"

struct kxfile_t;

// Characters a physical line may hold (with its continuations) before its
// line feed; a longer line makes the whole load fail.
constexpr size_t INI_LINE_MAX = 1022;

// Receives the parser's "cannot open" messages (formatted text).
typedef int (*iniparser_errback_t)(const char* fmt, ...);

// Replaces the error callback; NULL restores the default, which writes the
// text to standard error.
void iniparser_set_error_callback(iniparser_errback_t errback);

// What a strict read tells of a line: its number (from 1), the section it
// stands in ("" before the first header), the key it sets (NULL for a
// section header, a comment, or a line that names none) and why it is
// refused (NULL for a section header or a key line read as written).
typedef void (*ini_line_proc_t)(void* arg, int line, const char* section, const char* key, const char* fault);

// Parses the file at path through the buffered streams. A name matching
// "*.dat" (any case) needs a content hook that this system does not have,
// so it fails. NULL when the file cannot be opened ("iniparser: cannot open
// %s\n" to the error callback) or parsed.
dictionary* ini_parse_file(const char* path);
// Parses a NUL-terminated text; NULL when the stream cannot be made
// ("iniparser: cannot open [str]\n") or the text does not parse.
dictionary* ini_parse_text(const char* text);
// Reads the stream line by line into a new dictionary. NULL when a line is
// longer than INI_LINE_MAX characters, the stream fails, or the dictionary
// cannot be made.
dictionary* iniparser_load_all(kxfile_t* in);

// The strict read of a file that protects something: its lines must mean
// exactly what they say, to this reader and to the others that read such
// files (editors, git config, Python's configparser as RawConfigParser
// reads, values taken raw: a "%" is itself). It reads the bytes as they
// stand, joins no lines, and it refuses, telling proc of each (one fault
// per line; the read goes on and gives the dictionary): a line holding a
// CR anywhere but at its end (others begin a new line there), a NUL or
// another control character but TAB (C0, DEL, C1 in UTF-8) or a Unicode
// line or paragraph separator, in a comment too; a line longer than
// INI_LINE_MAX characters (told with its length and what it names as far
// as it was read, the key or a header's name; the lines after a long
// header stand under that part of its name; the plain read fails as a
// whole there); a line ending in a backslash (a plain read would join the
// next line to it); a line that RawConfigParser reads as more of the
// value before it: no comment or blank line, in a section, after a key
// line and indented more than the last line that was none of these (the
// first key of a section sets the level, blanks and TABs count one each),
// so a file indented throughout reads as written; a line that is no
// comment, section header or key=value (no "=", or nothing before it; its
// first word is told as the key); a key holding ":" (RawConfigParser ends
// the key there); a section header with text after it, a "]" or a TAB
// inside it, a blank inside its brackets (configparser keeps it in the
// name), or no name (the lines after it are read under it all the same,
// but for one with a TAB, which the plain read drops too); a key written
// a second time in its section (the last value stays, as in a plain
// read); a section header written a second time; a key or an unquoted
// value with a Unicode blank (U+00A0, ...) at an end (configparser drops
// it); a value in single quotes (git config and configparser keep them);
// a value that other readers cut: an unquoted value holding ";" or "#"
// that no blank precedes (after a blank it begins a comment), text after a
// closing quote, a quote that is not closed (the value is taken as the
// plain read takes it). Every section header and key line read without a
// fault is told too (fault NULL). NULL for a stream that fails or a NULL
// proc. A text without faults gives the same dictionary in both reads.
//
// mark (may be NULL) gives, with arg, the rule of each key for the ";" and
// "#" of its unquoted value (conf_mark_rule_t), told the value as the line
// writes it: for a key read whole, a comment after its value on its line
// is refused too (one after a closing quote stays a comment), and so is a
// comment where the value would stand (other readers take it as the
// value); the refusal says how the value is written: quoted, or with the
// comment on a line of its own, or without the mark where the key's value
// never holds one (the rule's text), or as the rule's advice says. A
// value in double quotes where the rule says that the key's value never
// holds a mark is refused too (the quotes keep nothing there, and
// configparser keeps them).
dictionary* iniparser_load_strict(kxfile_t* in, ini_line_proc_t proc, void* arg, conf_mark_proc_t mark = nullptr);
dictionary* ini_parse_file_strict(const char* path, ini_line_proc_t proc, void* arg, conf_mark_proc_t mark = nullptr);
dictionary* ini_parse_text_strict(const char* text, ini_line_proc_t proc, void* arg, conf_mark_proc_t mark = nullptr);

// 1 when text holds none of the characters that the strict read refuses
// in a line (a CR, a NUL or another control character but TAB, a C1
// control in UTF-8, U+2028, U+2029), else 0: a name or value that a file
// that protects can hold.
int iniparser_chars_ok(const char* text);
// How a value is written so that it reads back unchanged: 0 as it is, '"' or
// '\'' between those quotes (it has a leading or trailing blank, a ";" or
// "#", a trailing "\" or a leading quote), -1 when no form reads back
// unchanged (it holds a line feed, or needs quotes and holds both kinds).
int iniparser_value_quote(const char* val);
// 1 when a name reads back unchanged from the text form, else 0. A section
// name ("" is the empty section) holds no line feed, TAB or "]" and no blank
// at either end. A key name is not empty, holds no line feed or "=", does
// not begin with "#" or ";" and has no blank at either end.
int iniparser_section_name_ok(const char* name);
int iniparser_key_name_ok(const char* name);
// Characters of the line that the text form writes for key (a name without
// section) and val: "key=val" with its quotes; -1 when the line would not
// read back as this entry (val cannot be written, or the line would look
// like a section header: a key beginning with "[" and a value ending in "]").
long iniparser_entry_line_len(const char* key, const char* val);

// The text with the edits applied (later edits of a key win) and every other
// byte kept: comments, the comment after a value, the byte order mark, line
// ends. A key's line keeps all but its value (after "=" and its blanks, up
// to its closing quote or the blanks before its comment); a missing key is
// added after the last line of its section, a missing section at the end,
// each new line ending as the text's first line does. Values are quoted as
// iniparser_value_quote says. An edit without section and key takes out
// the first run of lines that are the lines of its value, each a comment
// line (a text that no longer says what is true); nothing when the text
// holds no such run. NULL with errno EINVAL when the text holds a
// NUL or does not read strictly without a fault, or an edit cannot be
// written back (an empty or unwritable section name, a key name that
// iniparser_key_name_ok refuses, a value no quote can hold, a line longer
// than INI_LINE_MAX, comment lines to take out that are not all comment
// lines); ENOMEM when memory runs out. New text (os_free).
char* iniparser_edit_text(const char* text, size_t len, const conf_edit_t* edits, size_t count);

// The dictionary as INI text (new text, os_free), or NULL when the text
// would be empty (or memory runs out).
//
// With at least one section entry: each section in slot order, preceded by
// its comment (or, without one, by an empty line unless it is the first),
// as "[name]", then each of its keys in slot order with its comment as
// "key=value"; then the tail, or an empty line without one. Keys of the
// empty section are not written. Without section entries: "key = value" for
// every entry, the key as stored. Values are quoted as iniparser_value_quote
// says.
char* iniparser_dump_str(const dictionary* d);
