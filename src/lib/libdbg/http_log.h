// The web console's log view: one reader of the binary log records, shared
// by every browser (each read hands out only what was logged since the
// previous one), serialised by a mutex.
#pragma once

#include <cstddef>

// Opens the reader: 0, or -1 ("bsv_open_log failed\n").
int http_log_init();
// The records logged since the last read as a JSON array of
// {"log": line, "level": "debug|info|warning|error"} objects in answer
// (size bytes, at least 3), stopping before it would overflow; always a
// whole array. The last read result.
int http_log_read(const char* token, char* answer, size_t size);
// Closes the reader.
void http_log_exit();
