// The INI driver of the configuration store: INI files and texts held in a
// dictionary, read and written by section and key, saved atomically.
//
// Names matching "*.ini|*.kxi|*.inf|*.cfg|*.dat" (any case) are accepted; a
// "*.dat" file cannot be opened (it would need a content hook). A file is
// kept under its canonical path, so a save replaces the file a link points
// to. Lookups use the section, a TAB and the key, cut to 1024 characters.
//
// set refuses (-1, logged) what the file could not give back unchanged (see
// iniparser.h): a section name holding a line feed, TAB or "]"; an empty key
// name, or one holding a line feed or "=" or beginning with "#" or ";"; a
// name with a blank at either end; a value holding a line feed, or needing
// quotes and holding both quote characters; a key beginning with "[" with a
// value ending in "]" (the line would read as a section header); a section
// header or key line longer than a line may be. rename_section refuses such
// a new section name too.
//
// The strict load (conf_load_strict) reads the file as iniparser_load_strict
// does: no continuation lines, and every line that does not mean exactly
// what it says told to the caller with its number.
//
// The edit of a file (conf_file_set_strings) changes only the lines of the
// keys it sets, adds the keys and sections the file lacks and keeps every
// other byte (iniparser_edit_text), then replaces the file as the save does.
//
// The save writes the whole configuration as plain text (no byte order mark;
// a file that has one still reads) into a new file beside the target with
// the target's owner and mode, syncs it, renames it over the target and
// syncs the directory: the target is always either the old or the new
// complete file.
#pragma once

#include "libconf/conf.h"

// The driver table (type 0).
extern const conf_ops_t g_ini_conf_ops;

// Renaming keys is not supported: logs "noimpl" and returns -37.
int ini_conf_rename_key(void* inst, const char* section, const char* old_key, const char* new_key);
// The atomic save. 0; -1 for a configuration from text or when the new file
// cannot be made or written (the target is untouched); the rename's result
// when the rename fails.
int ini_conf_save(void* inst);
