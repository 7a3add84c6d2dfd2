// Measures the speed of a running transfer and draws it as one console line that overwrites
// itself. The feeding calls lock the meter and pass their count to speed_show_imp2, which adds it
// up and, once a sample is due, derives the current, average, minimum and maximum speed before
// print_line formats them. Units that arrive between samples wait in since and count towards the
// next one. The text getters only format the results of the last sample into buffers inside the
// meter, so they never advance the measurement.
#define LOG_TAG "pal"
#include "libpal/utils/speed.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/str_size.h"
#include "libpal/value/str_num.h"

namespace {

constexpr size_t kLineArea = 128;
constexpr uint64_t kSampleMs = 1000;
// Compared with "less than", so a sample aged exactly 2000 ms still counts as current.
constexpr uint64_t kNowFreshMs = 2001;
constexpr int kBarWidth = 50;

// Holds the meter's mutex for a scope, so that early returns release it too. It dereferences the
// meter at once, so a NULL meter must be turned away before.
class meter_lock {
public:
    explicit meter_lock(speed_t* m) : m_(m) { mutex_lock(m_->mutex); }
    ~meter_lock() { mutex_unlock(m_->mutex); }
    meter_lock(const meter_lock&) = delete;
    meter_lock& operator=(const meter_lock&) = delete;

private:
    speed_t* m_;
};

bool speed_texts(const speed_t* m) { return m->mode == SPEED_MODE_BYTES || m->mode == SPEED_MODE_BAR; }

// The text of a speed value in the meter's units.
char* rate_text(const speed_t* m, double v, char* out, size_t size) {
    if (speed_texts(m)) return str_speed_buf(v, out, size);
    // The cast drops the fraction: 12.9 items per second are shown as 12.
    return str_count_buf(static_cast<uint64_t>(v), out, size);
}

void write_all(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, p, n);
        // An error or a write of nothing gives up the rest of the text; progress output must not
        // hold up the transfer with retries.
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void print_line(speed_t* m) {
    char pct[32] = "";
    // With an unknown total the percentage text stays empty and this value stays 100, so bar mode
    // draws a full bar.
    double bar = 100;
    if (m->total != 0 && m->all < m->total) {
        bar = static_cast<double>(m->all) / static_cast<double>(m->total) * 100;
        str_sprintf_s(pct, sizeof(pct), "%.2f%% ", bar);
    } else if (m->total != 0) {
        str_sprintf_s(pct, sizeof(pct), "100%% ");
    }

    char line[kLineArea];
    char a[32], b[32], c[32];
    const auto all = static_cast<unsigned long long>(m->all);
    switch (m->mode) {
    case SPEED_MODE_BYTES:
        // str_human_size returns one buffer per thread, so it can appear only once in a call; the
        // speeds go to separate local buffers for the same reason.
        str_sprintf_s(line, sizeof(line), "\r%sall=%llubytes (%s) avg=%s now=%s", pct, all,
                      str_human_size(m->all, 0), str_speed_buf(m->speed_avg, a, sizeof(a)),
                      str_speed_buf(m->speed_now, b, sizeof(b)));
        break;
    case SPEED_MODE_BAR: {
        str_sprintf_s(line, sizeof(line), "\r%s %s [", str_human_size(m->total, 0),
                      str_speed_buf(m->speed_now, a, sizeof(a)));
        char cells[kBarWidth + 1];
        // Half the percentage is the number of filled cells out of 50: 37% gives 18.5, cut to 18.
        // The clamp keeps both memset lengths within cells.
        const int full = std::clamp(static_cast<int>(bar * 0.5), 0, kBarWidth);
        memset(cells, '=', static_cast<size_t>(full));
        memset(cells + full, ' ', static_cast<size_t>(kBarWidth - full));
        cells[kBarWidth] = '\0';
        strcat_printf(line, sizeof(line), "%s] %s", cells, pct);
        break;
    }
    case SPEED_MODE_COUNT:
    case SPEED_MODE_POS: {
        const auto now = static_cast<uint64_t>(m->speed_now);
        str_sprintf_s(line, sizeof(line), "\r%sall=%llu (%s) speed=%llu B/S (%s)", pct, all,
                      str_count_buf(m->all, b, sizeof(b)), static_cast<unsigned long long>(now),
                      str_count_buf(now, c, sizeof(c)));
        break;
    }
    default:
        log2_at(LOG_CRIT, "mode error\n");
        log2_crit_exit();
    }
    if (m->suffix) strcat_printf(line, sizeof(line), "%s", m->suffix);

    const size_t len = strlen(line);
    char out[kLineArea * 2];
    memcpy(out, line, len);
    size_t total = len;
    // Blanks cover what is left of a longer previous line. After a line of 60 characters, one of
    // 52 gets 8 blanks. Both lengths are below kLineArea, so out has room.
    if (m->last_len > 0 && len < static_cast<size_t>(m->last_len)) {
        memset(out + len, ' ', static_cast<size_t>(m->last_len) - len);
        total = static_cast<size_t>(m->last_len);
    }
    write_all(out, total);
    // Stores the length without the blanks, as the next line only has to cover visible text.
    m->last_len = static_cast<int>(len);
}

}  // namespace

speed_t* speed_new(const speed_opt_t* opt) {
    auto* m = static_cast<speed_t*>(os_malloc0(sizeof(speed_t)));
    if (!m) return nullptr;
    m->mode = opt && opt->mode != 0 ? opt->mode : SPEED_MODE_BYTES;
    m->suffix = opt ? opt->suffix : nullptr;
    m->total = opt ? opt->total : 0;
    // The mutex must exist before speed_reset below, which locks it.
    m->mutex = mutex_malloc();
    if (!m->mutex) {
        os_free(m);
        return nullptr;
    }
    speed_reset(m);
    return m;
}

// Clears the counters and restarts the clock, but keeps mode, total and suffix. With last_ms at 0
// the next update is again a first sample.
void speed_reset(speed_t* m) {
    if (!m) return;
    meter_lock g(m);
    m->all = m->since = m->last_ms = 0;
    m->speed_max = m->speed_min = m->speed_now = m->speed_avg = 0;
    m->last_len = 0;
    m->start_ms = os_time_ms();
}

// An update less than a second after the last sample only adds to the counters. If 300 units come
// 400 ms after a sample and 500 more at 1000 ms, the first call returns early and the second
// samples 800 units over one second.
void speed_show_imp2(speed_t* m, uint64_t count, int final, int print) {
    uint64_t delta;
    if (m->mode == SPEED_MODE_POS) {
        // Positions never go back; the position of the last sample stays in
        // since until the next sample, so a skipped update loses nothing.
        if (count < m->all) return;
        m->all = count;
        // If the last sample was at position 100 and updates to 130 and then 180 follow, a sample
        // taken at 180 sees 80 units.
        delta = count - m->since;
    } else {
        m->since += count;
        m->all += count;
        delta = m->since;
    }

    const uint64_t now = os_time_ms();
    if (m->last_ms == 0)
        m->last_ms = now;
    else if (now - m->last_ms < kSampleMs && !final)
        return;

    // At least one second is assumed, so that a burst right after the start does not give a huge
    // average.
    const double from_start = std::max(1.0, static_cast<double>(now - m->start_ms) / 1000.0);
    double from_last = static_cast<double>(now - m->last_ms) / 1000.0;
    // Reached on the first sample, where last_ms was just set to now, and on a final sample in the
    // same millisecond. Taking one second avoids a division by zero and makes the speed equal to
    // delta.
    if (from_last == 0) from_last = 1.0;
    m->speed_avg = static_cast<double>(m->all) / from_start;
    m->speed_now = static_cast<double>(delta) / from_last;
    m->speed_max = std::max(m->speed_max, m->speed_now);
    if (m->speed_min == 0) m->speed_min = m->speed_now;
    m->speed_min = std::min(m->speed_min, m->speed_now);

    m->since = m->mode == SPEED_MODE_POS ? count : 0;
    m->last_ms = now;
    if (print) print_line(m);
}

void speed_show(speed_t* m, uint64_t count) {
    if (!m) return;
    meter_lock g(m);
    speed_show_imp2(m, count, 0, 1);
}

void speed_add(speed_t* m, uint64_t count) {
    if (!m) return;
    meter_lock g(m);
    speed_show_imp2(m, count, 0, 0);
}

void speed_show_end(speed_t* m) {
    if (!m) return;
    meter_lock g(m);
    // In mode 3 the count is a position: the latest one ends the transfer.
    speed_show_imp2(m, m->mode == SPEED_MODE_POS ? m->all : 0, 1, 1);
}

void speed_free(speed_t* m) {
    if (!m) return;
    {
        meter_lock g(m);
        // A meter fed only through speed_add has printed nothing and ends silently, without a
        // stray newline.
        if (m->last_len > 0) {
            speed_show_imp2(m, m->mode == SPEED_MODE_POS ? m->all : 0, 1, 1);
            write_all("\n", 1);
        }
    }
    mutex_free(m->mutex);
    os_free(m);
}

// Unlike the feeding calls, the text getters need a meter that is not NULL. The lock ends on
// return, so a second thread asking for the same text rewrites the buffer the first one is
// reading.
const char* speed_now_str(speed_t* m) {
    meter_lock g(m);
    if (os_time_ms() - m->last_ms < kNowFreshMs)
        rate_text(m, m->speed_now, m->now_str, sizeof(m->now_str));
    else
        str_safecopy(m->now_str, sizeof(m->now_str), "0");
    return m->now_str;
}

const char* speed_max_str(speed_t* m) {
    meter_lock g(m);
    return rate_text(m, m->speed_max, m->max_str, sizeof(m->max_str));
}

const char* speed_avg_str(speed_t* m) {
    meter_lock g(m);
    return rate_text(m, m->speed_avg, m->avg_str, sizeof(m->avg_str));
}

const char* speed_summary_str(speed_t* m) {
    meter_lock g(m);
    m->summary_str[0] = '\0';
    // The counting modes leave the summary empty, since its wording is in bytes.
    if (!speed_texts(m)) return m->summary_str;
    char a[32], b[32], c[32];
    str_sprintf_s(m->summary_str, sizeof(m->summary_str), "all=%llubytes (%s) avg=%s min=%s max=%s",
                  static_cast<unsigned long long>(m->all), str_human_size(m->all, 0),
                  str_speed_buf(m->speed_avg, a, sizeof(a)), str_speed_buf(m->speed_min, b, sizeof(b)),
                  str_speed_buf(m->speed_max, c, sizeof(c)));
    return m->summary_str;
}
