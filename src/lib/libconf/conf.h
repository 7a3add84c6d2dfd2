// The configuration store: handles over pluggable configuration drivers.
// A caller opens a file (or a text held in memory), reads values by section
// and key with defaults given in code, writes values, lists sections and
// keys, keeps ordered lists as the numbered keys "0", "1", ... of a section,
// and saves the file back. The store knows no file syntax: every operation
// goes through the driver table (conf_ops_t) of the driver that opened the
// handle; the INI driver (libconf/ini/ini_conf.h) is the only one.
//
// The path forms take one text "section:key" (or section, TAB, key): it is
// split at its first TAB, else at its first ":", so the key may hold ":".
//
// A handle carries no lock: one thread uses it at a time. Texts returned by
// the getters belong to the handle and stay valid until that key is set or
// removed or the handle is freed; vectors, maps and dump texts are the
// caller's to free.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector_t;
struct str_map_t;

// The value a typed getter passes as the default of the text getter: getting
// it back means the key is absent.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"

// What a strict load tells of a line of the file: its number (from 1), its
// section ("" before the first header), the key it sets (NULL for a section
// header or a line that names none) and why it is refused (NULL for a
// section header or a key read as written). See conf_load_strict.
typedef void (*conf_line_proc_t)(void* arg, int line, const char* section, const char* key, const char* fault);

// The caller's rule for a ";" or "#" in the unquoted value of one key,
// which a strict load asks of it for every key line (conf_mark_proc_t).
// Without a rule (no proc) every key has {0, NULL}.
struct conf_mark_rule_t {
    // 0: after a blank a mark begins a comment (a number, an on/off word,
    // which no reader takes whole with the comment). 1: the value is taken
    // whole or not at all (a path, a rule, a password, a list): a comment
    // after it on the key's line is refused too, since other readers read
    // on where this one ends the value; it goes on a line of its own.
    int whole;
    // NULL: quotes keep a mark in the value, and a refusal says so. Else
    // why the value never holds one, said by the refusal in place of that
    // advice; such a value written in quotes is refused too (Python's
    // configparser keeps the quotes in the value).
    const char* never;
    // NULL: the refusal of a mark advises as the two fields above say.
    // Else what it advises in their place, as it stands (a ";" that parts
    // the items of a list: "separate rules with ','").
    const char* advice = nullptr;
};
// value: the value as its line writes it: what stands between its quotes
// when they close (quote: the quote, '"' or '\''), else (quote 0) all that
// follows "=", the blanks at either end dropped (a comment included).
typedef conf_mark_rule_t (*conf_mark_proc_t)(void* arg, const char* section, const char* key, const char* value,
                                             int quote);

// One setting that conf_file_set_strings writes: section, key, value. With
// neither section nor key: comment lines to take out, the lines of value
// (separated by "\n"), where the file holds them one after the other.
struct conf_edit_t {
    const char* section;
    const char* key;
    const char* value;
};

// Driver type code of the INI driver.
constexpr int CONF_TYPE_INI = 0;

// The driver table; the slots in this order.
struct conf_ops_t {
    int type;                                          // driver type code
    int (*probe)(const char* name);                    // 0 when the driver takes the name
    void* (*load)(const char* name, int create);       // new instance or NULL
    void* (*load_str)(const char* text);               // new instance or NULL
    void (*free)(void* inst);
    // Value text owned by the instance, or def.
    const char* (*get)(void* inst, const char* section, const char* key, const char* def);
    int (*set)(void* inst, const char* section, const char* key, const char* value);  // 0 / -1
    str_vector_t* (*sections)(void* inst);
    str_vector_t* (*keys)(void* inst, const char* section);
    int (*unset_section)(void* inst, const char* section);         // 0; -2 nothing matched
    int (*unset_key)(void* inst, const char* section, const char* key);  // 0; -1 absent
    // 0; -1 a section of the new name exists; -2 nothing matched.
    int (*rename_section)(void* inst, const char* old_name, const char* new_name);
    int (*rename_key)(void* inst, const char* section, const char* old_key, const char* new_key);
    char* (*dump)(void* inst);                         // new text (os_free) or NULL
    int (*save)(void* inst);                           // 0, negative on failure
    // The strict load (conf_load_strict); NULL for a driver without one.
    void* (*load_strict)(const char* name, conf_line_proc_t proc, void* arg, conf_mark_proc_t mark) = nullptr;
    // The edit of a file in place (conf_file_set_strings); NULL for a
    // driver without one.
    int (*edit_file)(const char* name, const conf_edit_t* edits, size_t count) = nullptr;
};

// The handle.
struct conf_t {
    void* inst;             // driver instance
    const conf_ops_t* ops;  // table of the driver that opened it
};

// ---- opening and closing ----------------------------------------------------------

// Offers the name to the registered drivers in order; the first whose probe
// accepts it loads it (create non-zero: a missing file is created empty).
// NULL when no driver takes the name or the load fails (nothing logged; a
// NULL name is a logged check failure). A load that ran out of memory keeps
// nothing of what it read and leaves errno ENOMEM (so do conf_load_strict
// and conf_load_str): the caller answers -8, not a fault of the file.
conf_t* conf_load_imp(const char* name, int create);
conf_t* conf_load(const char* name);         // conf_load_imp(name, 0)
conf_t* conf_create_load(const char* name);  // conf_load_imp(name, 1)
// The load of a file that protects something (the daemon's configuration
// and its rights file): no line is joined to the next, and every line that
// does not mean exactly what it says is told to proc with its number and
// why (see iniparser_load_strict for the INI driver), also every section
// header and key read as written. mark (may be NULL) gives the rule of
// each key for the ";" and "#" of its value (conf_mark_rule_t), with arg.
// The handle holds what was read, also when lines were refused: the caller
// judges. NULL as conf_load, and when the driver has no strict load or proc
// is NULL.
conf_t* conf_load_strict(const char* name, conf_line_proc_t proc, void* arg, conf_mark_proc_t mark = nullptr);
// Parses a configuration text with the driver of the type code (0 INI).
// A handle from text has no file: conf_save fails on it.
conf_t* conf_load_str(const char* text, int type);
// Driver free, then the handle. 0.
int conf_free(conf_t* conf);

// ---- text access ---------------------------------------------------------------------

const char* conf_get_string(conf_t* conf, const char* section, const char* key, const char* def);
// 0, or -1 (the INI driver creates a missing section; it refuses what it
// could not write back: see ini_conf.h).
int conf_set_string(conf_t* conf, const char* section, const char* key, const char* value);
// New vectors (NULL only when memory runs out). conf_get_keys of a missing
// section is empty; of NULL or "" it gives the keys before the first section
// header.
str_vector_t* conf_get_sections(conf_t* conf);
str_vector_t* conf_get_keys(conf_t* conf, const char* section);
// The section names matching one of the "|"-separated wildcard patterns
// (case-sensitive), in the driver's order.
str_vector_t* conf_get_sections_glob(conf_t* conf, const char* pattern);
int conf_unset_section(conf_t* conf, const char* section);
int conf_unset_key(conf_t* conf, const char* section, const char* key);
int conf_rename_section(conf_t* conf, const char* old_name, const char* new_name);
// The INI driver cannot rename keys: -37 (not supported), nothing changes.
int conf_rename_key(conf_t* conf, const char* section, const char* old_key, const char* new_key);
int conf_save(conf_t* conf);
// The driver's text of the whole configuration (os_free), or NULL.
char* conf_dump_str(conf_t* conf);
// Writes that text to standard output; -1 when there is none, else 0.
int conf_dump(conf_t* conf);

// ---- typed getters and setters -----------------------------------------------------------
// A missing key gives the default. A present integer or size that is not a
// number gives 0 (the number parser logs it).

const char* conf_get_string_path(conf_t* conf, const char* path, const char* def);
int conf_get_int(conf_t* conf, const char* section, const char* key, int def);
int conf_get_int_path(conf_t* conf, const char* path, int def);
// The size text ("2m") read with its unit; the low 32 bits of the value.
uint32_t conf_get_size(conf_t* conf, const char* section, const char* key, uint32_t def);
uint32_t conf_get_size_path(conf_t* conf, const char* path, uint32_t def);
// *existed (optional) becomes 1 when the text is present (even when it is no
// boolean word), else 0. A true word gives 1, a false word 0, other text the
// default with a warning.
int conf_get_boolean(const char* text, int* existed, int def);
int conf_get_boolean_key(conf_t* conf, const char* section, const char* key, int* existed, int def);
int conf_get_boolean_path(conf_t* conf, const char* path, int* existed, int def);
// An on/off value as the files that protect write it: "1", "yes", "true"
// and "on" give 1, "0", "no", "false" and "off" give 0, in any case; any
// other text (blanks, "2", "y", "enabled", NULL) gives -1.
int conf_switch_value(const char* text);

// -1 when the path has neither TAB nor ":".
int conf_set_string_path(conf_t* conf, const char* path, const char* value);
int conf_set_int(conf_t* conf, const char* section, const char* key, int n);
int conf_set_int_path(conf_t* conf, const char* path, int n);

// 1 or 0 (exact comparison).
int conf_has_section(conf_t* conf, const char* section);
int conf_has_key(conf_t* conf, const char* section, const char* key);
// New map of key to value (own copies); NULL when the keys cannot be listed.
str_map_t* conf_get_section_map(conf_t* conf, const char* section);

// ---- numbered lists ---------------------------------------------------------------------
// The values of a section's all-digit keys. Other keys are left alone.

// Own copies, empty and duplicate values skipped, in the order the keys stand
// in the file; NULL when the keys cannot be listed.
str_vector_t* conf_get_list_string(conf_t* conf, const char* section);
// Appends the value unless present, rewriting "0" to "n-1". 0; -1 when the
// list cannot be read.
int conf_add_list_string(conf_t* conf, const char* section, const char* value);
// Removes the value when present, rewriting "0" to "n-1" and removing "n".
int conf_del_list_string(conf_t* conf, const char* section, const char* value);
// Removes every all-digit key. 0, or -1 when the keys cannot be listed.
int conf_clear_list_string(conf_t* conf, const char* section);
// Clears the list and writes values (NULL-terminated) as "0", "1", ... At
// most 65536 items: with more, the first 65536 are written, the overflow is
// logged and the result is -1.
int conf_set_list_string(conf_t* conf, const char* section, const char* const* values);

// ---- one-shot file operations ---------------------------------------------------------------

// The value of path in file (or def, also when the file cannot be opened)
// copied into buf (strict: emptied when it does not fit). Returns buf.
char* conf_file_get_string(const char* file, const char* path, const char* def, char* buf, size_t size);
int conf_file_get_int(const char* file, const char* path, int def);
// Writes the settings into the file and keeps every other byte of it:
// comments, the comments after values, the byte order mark and the line
// ends. A key's line gets the new value in place of the old, a missing key
// is added after the last line of its section, a missing section at the
// end of the file. The file is replaced whole (as conf_save does) or stays
// as it was. Every line of the file must read as written (conf_load_strict
// tells no fault). 0; -1 with errno: ENOENT no such file, EINVAL a line that
// does not read as written or a setting that cannot be written back (see
// ini_conf.h), ENOTSUP a name no driver edits, or the failure of the write.
int conf_file_set_strings(const char* name, const conf_edit_t* edits, size_t count);
// Copies into file_a the value from file_b of every key that both have, and
// saves file_a when anything was copied. The save's result, else 0; -1 when
// a file cannot be opened or file_a's sections cannot be listed.
int conf_merge_file(const char* file_a, const char* file_b);
