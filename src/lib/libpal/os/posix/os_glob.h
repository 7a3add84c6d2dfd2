// Pattern expansion over the file system, as the C library's glob(3) does it
// without flags: every path that the pattern matches, component by
// component ("*", "?", bracket classes, "\" escapes; a leading "." of a name
// is matched only by a "." of the pattern), sorted as glob sorts them
// (strcoll). Directories are walked with opendir and readdir and names
// matched with fnmatch; every allocation is checked, so that memory running
// short ends the expansion with a code, never the process (glibc's glob
// frees twice on that path).
#pragma once

#include <cstddef>

// The matches of one expansion, freed with the record (or os_glob_free).
struct os_glob_t {
    char** paths = nullptr;  // os_malloc'd texts, sorted
    size_t count = 0;
    size_t cap = 0;

    os_glob_t() = default;
    os_glob_t(const os_glob_t&) = delete;
    os_glob_t& operator=(const os_glob_t&) = delete;
    ~os_glob_t();
};

// Expands pattern into *out (emptied first). 0 (a pattern without matches,
// or whose directories cannot be read, gives no path); VERR_NO_MEMORY when
// an allocation was refused, nothing kept.
int os_glob(const char* pattern, os_glob_t* out);
// Frees the paths and empties the record.
void os_glob_free(os_glob_t* g);
