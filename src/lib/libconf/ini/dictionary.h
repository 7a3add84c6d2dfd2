// The in-memory form of an INI file: a table of entries in the order they
// were added, each with its key, value and the comment lines that stood
// before it in the file.
//
// A section entry's key is the section name (no TAB in it) and its value is
// NULL; a key entry's key is the section name, a TAB and the key name. Keys
// that stand before the first section header belong to the empty section:
// their entry key is a TAB followed by the key name. Names keep their case
// and compare exactly.
#pragma once

#include <cstdint>

struct dictionary {
    int32_t n;          // entries in use
    int32_t size;       // slots (at least 128, doubled when full)
    char** val;         // value of each slot; NULL for a section or a key set without value
    char** key;         // key of each slot; NULL marks a free slot
    char** comment;     // comment and blank lines before the entry, each ending in LF; or NULL
    uint32_t* hash;     // dictionary_hash of each key
    char* tail;         // comment and blank lines after the last entry, or NULL
};

// Jenkins' one-at-a-time hash of the key's bytes (each taken as a signed
// value), starting from 0.
uint32_t dictionary_hash(const char* key);

// New empty dictionary of at least 128 slots (size below 128 gives 128);
// NULL when memory runs out.
dictionary* dictionary_new(int32_t size);
// Releases every text and the dictionary; NULL does nothing.
void dictionary_del(dictionary* d);

// Slot index of the key, or -1.
int32_t dictionary_find(const dictionary* d, const char* key);
// Value of the key (NULL for an entry without value), or def when there is
// no such entry.
const char* dictionary_get(const dictionary* d, const char* key, const char* def);
// Sets an entry. An existing entry gets a copy of val (or NULL) and keeps its
// comment and slot; a new entry takes the first free slot from index n
// upwards, wrapping to 0, with copies of key, val and comment (the table
// doubles first when full). 0, or -1 for a NULL dictionary or key and when
// memory runs out.
int dictionary_set(dictionary* d, const char* key, const char* val, const char* comment);
// Removes the entry; 0, or -1 when there is none.
int dictionary_unset(dictionary* d, const char* key);
// Replaces the tail text (a copy; NULL or empty clears it). 0 or -1.
int dictionary_set_tail(dictionary* d, const char* tail);

// Renames the section old to nsec: every entry whose key is old, or begins
// with old and a TAB, gets nsec followed by the rest of its key; values and
// comments stay. Both names are cut to 1024 characters. -1 (logged) when an
// entry named nsec exists, -2 when nothing matched, 0 otherwise.
int dictionary_secrename(dictionary* d, const char* old, const char* nsec);
