// Keeps one process-wide reader open on the binary log and turns the records it returns into a
// JSON array. Opening, reading and closing all take the same mutex, so a read can't run on a
// reader that is being closed. A read before http_log_init or after http_log_exit finds no reader
// and answers "[]" with result 0.
#define LOG_TAG "dbg"
#include "libdbg/http_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_log.h"
#include "liblog/liblog.h"
#include "liblog/logctl.h"
#include "libpal/string/str_escape.h"

namespace {

constexpr size_t kLineSize = 1472;

std::mutex g_mu;
bsv_log_t* g_reader = nullptr;

}  // namespace

int http_log_init() {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_reader) return 0;
    g_reader = bsv_open_log();
    if (!g_reader) {
        log_debug("bsv_open_log failed\n");
        return -1;
    }
    return 0;
}

int http_log_read(const char* /*token*/, char* answer, size_t size) {
    if (!answer || size < 3) return -1;
    std::lock_guard<std::mutex> g(g_mu);
    size_t len = 0;
    answer[len++] = '[';
    int ret = 0;
    char line[kLineSize + 1];
    char escaped[kLineSize];
    // The check comes before the read, so a record that might not fit stays with the reader for
    // the next call. The 64 spare bytes cover the JSON around the escaped line. With size 1537 or
    // less, the loop is not entered.
    while (g_reader && size - len > kLineSize + 64) {
        int level = 0;
        ret = bsv_read_log(g_reader, &level, line, sizeof line);
        if (ret <= 0) break;
        str_escape_json(line, escaped, sizeof escaped);
        const int n = snprintf(answer + len, size - len - 1, "{\"log\":\"%s\",\"level\":\"%s\"},", escaped,
                               log_level_2_web_str(level));
        if (n < 0 || static_cast<size_t>(n) >= size - len - 1) break;
        len += static_cast<size_t>(n);
    }
    // Each record ends with a comma, so the last one is taken back to keep the JSON valid.
    if (answer[len - 1] == ',') len--;
    answer[len++] = ']';
    answer[len] = '\0';
    return ret;
}

void http_log_exit() {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_reader) bsv_close_log(g_reader);
    g_reader = nullptr;
}
