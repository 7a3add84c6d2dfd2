// The root under which the system's own information files are read: the
// kernel's /sys and /proc trees, the configuration files of /etc and the
// /dev listings. A running system reads them where they are (the root is
// empty); tests point the root at a small tree of their own.
#pragma once

#include <cstddef>
#include <cstdio>

// Sets the root (NULL or "" for the system's own files; at most 4095
// characters, a longer one is refused). Meant for tests; safe to call while
// other threads read files. 0, or -1 when the root is too long.
int os_sys_root_set(const char* root);

// The file path under the root into out: the root followed by path (an
// absolute path). 0, or -1 (out emptied, errno ENAMETOOLONG) when it does
// not fit.
int os_sys_path(char* out, size_t size, const char* path);
// os_sys_path of a path formatted from fmt (bounded; a path that does not
// fit gives -1 as above).
int os_sys_path_fmt(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Opens path under the root for reading, close-on-exec; NULL with errno.
FILE* os_sys_fopen(const char* path);

// The first line of a small file under the root into out: at most size - 1
// characters (the rest of a longer line is dropped), blanks trimmed at both
// ends. 0, or -1 (out emptied) when the file cannot be read or holds no
// line at all.
int os_sys_read_line(const char* path, char* out, size_t size);

// The beginning of a file under the root, at most size - 1 bytes, into out
// (terminated; a NUL byte of the file ends the text). The number of bytes
// kept, or -1 (out emptied) when the file cannot be opened.
long os_sys_read_text(const char* path, char* out, size_t size);
