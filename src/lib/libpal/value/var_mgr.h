// Registries of the run-time variables that modules expose to
// administrators: settable variables (dvar_t, the shell's "set" and the web
// console's settings page), callable functions (fvar_t, the shell's "call")
// and show variables (rvar_t, the shell's "show").
//
// A module fills a descriptor in its own static storage (zeroed first) and
// registers it; a registry is a ptr_vector_t of descriptor pointers in
// registration order and never owns the descriptors. Names are unique within
// a registry and compared case-sensitively.
//
// The registries carry no lock: they are filled while the modules start and
// only read afterwards. Every new text comes from os_malloc (release it with
// os_free); an empty text is NULL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_array.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/value.h"

// Size of the error buffer that dvar_mgr_set and the set functions write.
inline constexpr size_t DVAR_ERR_SIZE = 4096;
// Size of the value buffer of dvar_mgr_get and the get functions.
inline constexpr size_t DVAR_VALUE_SIZE = 8192;
// dvar_t type of an enumeration; any other type is a plain value.
inline constexpr int32_t DVAR_TYPE_ENUM = 1;

// Applies a new value: 0, or negative with a message in err
// (DVAR_ERR_SIZE bytes).
typedef int (*dvar_set_fn)(const char* value, char* err);
// Writes the current value as text into buf: 0 or negative.
typedef int (*dvar_get_fn)(char* buf, size_t size);

// A settable variable. It needs a set function or a value; a value counts
// when it is an int (VALUE_TYPE_INT, 0 included) or when its first word is
// non-zero (the int pointer of VALUE_TYPE_PINT).
struct dvar_t {
    const char* name;         // unique name, e.g. "log.level"
    int32_t type;             // DVAR_TYPE_ENUM, or anything else for plain
    const char* range;        // enumeration values separated by "|"
    const char* description;  // one line of help
    dvar_set_fn set;
    dvar_get_fn get;
    value2_t value;  // VALUE_TYPE_INT or _PINT storage when set/get is absent
};

// A callable function: fn(caller context, argument count, argument vector).
struct fvar_t {
    const char* name;
    const char* description;
    int (*func)(void* ctx, int argc, char** argv);
};

// A show variable: func() gives a new text (os_free) or NULL.
struct rvar_t {
    const char* name;
    const char* description;
    char* (*func)();
};

// ---- settable variables -------------------------------------------------------

ptr_vector_t* dvar_mgr_new();
// Frees the registry (NULL too); the descriptors stay their owners'. 0.
int dvar_mgr_free(ptr_vector_t* mgr);
dvar_t* dvar_mgr_find(ptr_vector_t* mgr, const char* name);
int dvar_mgr_exists(ptr_vector_t* mgr, const char* name);
// 0; -1 for a name already registered ("error: var=%s already exists\n"),
// a descriptor with neither set function nor value ("var=%s set error\n"),
// a descriptor without a name, or a failed allocation.
int dvar_mgr_add(ptr_vector_t* mgr, dvar_t* var);
// err (DVAR_ERR_SIZE bytes, emptied first) receives the reason of a refusal.
// Unknown name: "The set variable '%s' does not exist", -12. Otherwise the
// set function's result, else value2_set_str's, else -1.
int dvar_mgr_set(ptr_vector_t* mgr, const char* name, const char* value, char* err);
// buf holds DVAR_VALUE_SIZE bytes. The get function's result, else
// value2_get_str's; a variable with neither gives "error: not support" and -1.
int dvar_mgr_get(const dvar_t* var, char* buf);
// "set %s [%s] -- %s\n" per variable (name, range, description).
char* dvar_mgr_list(ptr_vector_t* mgr);
// The names, not copied, in registration order (str_array_free).
str_array_t* dvar_mgr_names(ptr_vector_t* mgr);
// Owned copies of the range's "|"-separated values (an empty array without
// a range); NULL for a name that is not registered.
str_array_t* dvar_mgr_range_list(ptr_vector_t* mgr, const char* name);
// "%s=%s\n" per variable, the value single-quoted when it holds a blank, a
// TAB or ";".
char* dvar_mgr_dump(ptr_vector_t* mgr);
// A JSON array of {"desc","name","value","type"} objects, type "enum" (with
// "range", its "|" shown as "/") or "string"; "[]" without variables. Every
// text is JSON-escaped.
char* dvar_mgr_dump_json(ptr_vector_t* mgr);

// ---- callable functions -------------------------------------------------------

ptr_vector_t* fvar_mgr_new();
int fvar_mgr_free(ptr_vector_t* mgr);
fvar_t* fvar_mgr_find(ptr_vector_t* mgr, const char* name);
int fvar_mgr_exists(ptr_vector_t* mgr, const char* name);
// 0; -1 for a name already registered ("error: var=%s already exists\n"), a
// descriptor without function ("var=%s init error\n") or without a name.
int fvar_mgr_add(ptr_vector_t* mgr, fvar_t* var);
str_array_t* fvar_mgr_names(ptr_vector_t* mgr);
// "%s %s -- %s\n" per function (prefix, name, description).
char* fvar_mgr_list(ptr_vector_t* mgr, const char* prefix);
// The function's result; -12 for a name that is not registered.
int fvar_mgr_call(ptr_vector_t* mgr, const char* name, void* ctx, int argc, char** argv);

// ---- show variables -----------------------------------------------------------

ptr_vector_t* rvar_mgr_new();
int rvar_mgr_free(ptr_vector_t* mgr);
rvar_t* rvar_mgr_find(ptr_vector_t* mgr, const char* name);
int rvar_mgr_exists(ptr_vector_t* mgr, const char* name);
// As fvar_mgr_add, with the same messages.
int rvar_mgr_add(ptr_vector_t* mgr, rvar_t* var);
str_array_t* rvar_mgr_names(ptr_vector_t* mgr);
// "show %s -- %s\n" per variable (name, description).
char* rvar_mgr_list(ptr_vector_t* mgr);
// The variable's new text (os_free), or NULL (also for an unknown name).
char* rvar_mgr_get(ptr_vector_t* mgr, const char* name);
