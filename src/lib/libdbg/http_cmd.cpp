#define LOG_TAG "dbg"
#include "libdbg/http_cmd.h"

#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "libsh/libsh.h"

int http_exec_cmd_buf(const char* line, str_buf_t* out) {
    if (!out) return -1;
    str_buf_clear(out);
    log_verb("cmd=%s\n", line ? line : "");
    libsh_ctx ctx;
    if (libsh_capture_ctx_init(&ctx) != 0) {
        str_buf_append_str(out, "[]");
        return -1;
    }
    ctx.admin = 1;  // the web console is the administrator's shell
    auto* captured = static_cast<str_buf_t*>(ctx.io);
    const int ret = libsh_exec_line(&ctx, line ? line : "");
    if (ret < 0) log_debug("exec [%s] failed\n", line ? line : "");
    // A line that stopped the service ("exit") says so, so that the page
    // shows it has lost its daemon instead of offering a new prompt.
    const bool stopped = app_stopping() != 0;
    if (captured->len == 0 && !stopped) {
        str_buf_append_str(out, "[]");
    } else {
        // The capture ends with the end mark: the text up to its first zero
        // byte. A line that failed (a command's negative result, a run's exit
        // status) also gives its result.
        char* escaped = str_escape_json_alloc(captured->len ? captured->data : "");
        char status[32] = "";
        if (ret != 0) snprintf(status, sizeof status, ",\"status\":%d", ret);
        if (!escaped || str_buf_append_str(out, "[{\"resp\":\"") != 0 || str_buf_append_str(out, escaped) != 0 ||
            str_buf_append_str(out, "\"") != 0 || str_buf_append_str(out, status) != 0 ||
            str_buf_append_str(out, stopped ? ",\"stopped\":true}]" : "}]") != 0) {
            str_buf_clear(out);
            str_buf_append_str(out, "[]");
            os_free(escaped);
            str_buf_free(captured);
            return -1;
        }
        os_free(escaped);
    }
    str_buf_free(captured);
    return ret;
}

int http_exec_cmd(const char* line, char* answer, size_t size) {
    if (!answer || size == 0) return -1;
    answer[0] = '\0';
    str_buf_t* out = str_buf_new();
    if (!out) return -1;
    int ret = http_exec_cmd_buf(line, out);
    if (out->len >= size) ret = -1;
    else memcpy(answer, out->data, out->len + 1);
    str_buf_free(out);
    return ret;
}
