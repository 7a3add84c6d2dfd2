// Command runs of the web console: a line run in a capture context of its
// own, its output as the JSON answer of the "cmd" route.
#pragma once

#include <cstddef>

struct str_buf_t;

// Runs line and makes the answer in out (emptied first): the array
// [{"resp":"<output JSON-escaped up to its first zero byte>"}] when anything
// was captured, else "[]", so the answer is always whole JSON. When the line
// stopped the service (app_stopping), the element also holds "stopped":true,
// even with nothing captured. The result of
// libsh_exec_line, or -1 when memory runs out (out then holds "[]").
int http_exec_cmd_buf(const char* line, str_buf_t* out);
// The same into a caller's buffer of size bytes: the answer when it fits,
// else the empty text and -1.
int http_exec_cmd(const char* line, char* answer, size_t size);
