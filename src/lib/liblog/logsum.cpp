#include "liblog/logsum.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libpal/basic/os_time.h"

namespace {

struct key_state {
    uint64_t since_ms = 0;  // start of its period
    uint32_t count = 0;     // lines counted in it
    std::string note;       // of the last one counted
};

struct summary {
    std::string key;
    uint32_t count;
    uint32_t span_ms;
    std::string note;
    uint32_t keys;
};

}  // namespace

struct log_sum_t {
    std::mutex mu;
    log_sum_out_t out = nullptr;
    void* arg = nullptr;
    log_sum_clock_t clock = nullptr;
    std::unordered_map<std::string, key_state> keys;
    uint64_t swept_ms = 0;  // the last pass over every key
    uint64_t period_ms = 0;  // start of the period that full_lines counts
    uint32_t full_lines = 0;
    // The others: lines of keys that got no line of their own.
    key_state others;
    std::unordered_set<std::string> other_keys;  // at most LOG_SUM_KEYS_MAX
};

namespace {

// The summers that exist, for log_sum_tick_all. Their summaries are
// written while this lock is held, so that a summer is never freed under
// a pass; nothing that takes it runs inside the logger.
std::mutex g_all_mu;
std::vector<log_sum_t*> g_all;

std::string cut_note(const char* note) {
    std::string n = note ? note : "";
    if (n.size() > LOG_SUM_NOTE_MAX) n.resize(LOG_SUM_NOTE_MAX);
    return n;
}

uint32_t span(uint64_t now, uint64_t since) {
    const uint64_t d = now > since ? now - since : 0;
    return d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
}

// The others' summary, when they hold lines whose period has ended (or
// with force); the lock is held.
void take_others(log_sum_t* s, uint64_t now, bool force, std::vector<summary>* due) {
    key_state& o = s->others;
    if (!o.count || (!force && now - o.since_ms < LOG_SUM_PERIOD_MS)) return;
    due->push_back({"", o.count, span(now, o.since_ms), o.note, static_cast<uint32_t>(s->other_keys.size())});
    o = {};
    s->other_keys.clear();
}

// Every key whose period has ended: its summary when it counted lines (it
// stays for another period, whose lines are counted too), else it goes.
// The lock is held.
void sweep(log_sum_t* s, uint64_t now, bool force, std::vector<summary>* due) {
    s->swept_ms = now;
    for (auto it = s->keys.begin(); it != s->keys.end();) {
        key_state& k = it->second;
        if (!force && now - k.since_ms < LOG_SUM_PERIOD_MS) {
            ++it;
        } else if (k.count) {
            due->push_back({it->first, k.count, span(now, k.since_ms), k.note, 1});
            k.count = 0;
            k.note.clear();
            k.since_ms = now;
            ++it;
        } else {
            it = s->keys.erase(it);
        }
    }
    take_others(s, now, force, due);
}

// Writes the summaries, with the summer's lock released. An output that
// throws (its text found no memory) loses that summary's line: the pass
// that asked, on whatever thread (a listener's timer), goes on.
void write_out(log_sum_t* s, const std::vector<summary>& due) noexcept {
    for (const summary& d : due) {
        const log_sum_line_t line = {d.key.c_str(), d.count, d.span_ms, d.note.c_str(), d.keys};
        try {
            s->out(s->arg, &line);
        } catch (...) {
        }
    }
}

void count_other(log_sum_t* s, const std::string& key, const char* note, uint64_t now) {
    key_state& o = s->others;
    if (!o.count) o.since_ms = now;
    if (o.count < UINT32_MAX) o.count++;
    o.note = cut_note(note);
    if (s->other_keys.size() < LOG_SUM_KEYS_MAX) s->other_keys.insert(key);
}

// The decision of log_sum_take; the lock is held. Throws only when memory
// is short.
bool take_locked(log_sum_t* s, const std::string& key, const char* note, uint64_t now, std::vector<summary>* due) {
    if (now - s->swept_ms >= LOG_SUM_PERIOD_MS) sweep(s, now, false, due);
    if (now - s->period_ms >= LOG_SUM_PERIOD_MS) {
        s->period_ms = now;
        s->full_lines = 0;
    }
    auto it = s->keys.find(key);
    if (it != s->keys.end()) {
        key_state& k = it->second;
        if (now - k.since_ms >= LOG_SUM_PERIOD_MS) {
            // Its period ended before the pass came: summed now, and this
            // line starts the next one.
            if (k.count) due->push_back({key, k.count, span(now, k.since_ms), k.note, 1});
            const bool busy = k.count != 0;
            k = {now, 0, {}};
            if (!busy && s->full_lines < LOG_SUM_FULL_MAX) {
                s->full_lines++;
                return true;
            }
        }
        if (k.count < UINT32_MAX) k.count++;
        k.note = cut_note(note);
        return false;
    }
    if (s->full_lines >= LOG_SUM_FULL_MAX || s->keys.size() >= LOG_SUM_KEYS_MAX) {
        count_other(s, key, note, now);
        return false;
    }
    s->keys.emplace(key, key_state{now, 0, {}});
    s->full_lines++;
    return true;
}

}  // namespace

log_sum_t* log_sum_new(log_sum_out_t out, void* arg, log_sum_clock_t clock) {
    auto* s = new (std::nothrow) log_sum_t;
    if (!s) return nullptr;
    s->out = out;
    s->arg = arg;
    s->clock = clock ? clock : [](void*) { return os_time_ms(); };
    const uint64_t now = s->clock(arg);
    s->swept_ms = now;
    s->period_ms = now;
    try {
        std::lock_guard<std::mutex> g(g_all_mu);
        g_all.push_back(s);
    } catch (...) {
        delete s;
        return nullptr;
    }
    return s;
}

void log_sum_free(log_sum_t* sum) {
    if (!sum) return;
    std::lock_guard<std::mutex> g(g_all_mu);
    g_all.erase(std::remove(g_all.begin(), g_all.end(), sum), g_all.end());
    log_sum_tick(sum, 1);
    delete sum;
}

int log_sum_take(log_sum_t* sum, const char* key, const char* note) {
    if (!sum) return 1;
    bool write = true;
    std::vector<summary> due;
    try {
        const std::string k = key ? key : "";
        std::lock_guard<std::mutex> g(sum->mu);
        write = take_locked(sum, k, note, sum->clock(sum->arg), &due);
    } catch (...) {
        write = true;  // memory short: the line rather than nothing
    }
    write_out(sum, due);
    return write ? 1 : 0;
}

void log_sum_tick(log_sum_t* sum, int force) {
    if (!sum) return;
    std::vector<summary> due;
    try {
        std::lock_guard<std::mutex> g(sum->mu);
        const uint64_t now = sum->clock(sum->arg);
        if (force || now - sum->swept_ms >= LOG_SUM_PERIOD_MS) sweep(sum, now, force != 0, &due);
    } catch (...) {
        // Memory short: the counts stay for the next pass.
    }
    write_out(sum, due);
}

void log_sum_tick_all(int force) {
    std::lock_guard<std::mutex> g(g_all_mu);
    for (log_sum_t* s : g_all) log_sum_tick(s, force);
}
