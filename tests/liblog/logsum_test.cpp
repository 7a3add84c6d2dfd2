#define LOG_TAG "test"

#include "liblog/logsum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// The clock of the summers under test, in ms.
std::atomic<uint64_t> g_now{1000000};
uint64_t test_clock(void*) { return g_now.load(); }

struct said {
    std::string key;
    uint32_t count;
    uint32_t span_ms;
    std::string note;
    uint32_t keys;
};

// A summer on the test clock whose summaries are kept.
class LogSumTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000;
        sum_ = log_sum_new(
            [](void* arg, const log_sum_line_t* s) {
                static_cast<LogSumTest*>(arg)->lines_.push_back({s->key, s->count, s->span_ms, s->note, s->keys});
            },
            this, test_clock);
        ASSERT_NE(sum_, nullptr);
    }
    void TearDown() override { log_sum_free(sum_); }

    // The takes of one key, one each step ms apart: how many were written.
    int takes(const char* key, int n, uint64_t step, const char* note = "n") {
        int written = 0;
        for (int i = 0; i < n; i++) {
            written += log_sum_take(sum_, key, note);
            g_now += step;
        }
        return written;
    }
    uint32_t counted() const {
        uint32_t n = 0;
        for (const said& l : lines_) n += l.count;
        return n;
    }

    log_sum_t* sum_ = nullptr;
    std::vector<said> lines_;
};

// A flood of one key: its first line is written, then one summary a
// period, whatever the rate; once it stops, the last count comes with the
// next pass and the key is let go after a quiet period.
TEST_F(LogSumTest, AFloodOfOneKeyIsOneLineASecond) {
    EXPECT_EQ(takes("peer=[a]", 1000, 3, "admin"), 1);  // 3 s at one line every 3 ms
    ASSERT_EQ(lines_.size(), 2u);
    for (const said& l : lines_) {
        EXPECT_EQ(l.key, "peer=[a]");
        EXPECT_EQ(l.note, "admin");
        EXPECT_EQ(l.keys, 1u);
        EXPECT_GE(l.span_ms, LOG_SUM_PERIOD_MS);
        EXPECT_LE(l.span_ms, LOG_SUM_PERIOD_MS + 3);
    }
    g_now += LOG_SUM_PERIOD_MS;
    log_sum_tick(sum_, 0);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(counted(), 999u);  // every line but the first, once
    g_now += LOG_SUM_PERIOD_MS;
    log_sum_tick(sum_, 0);  // a quiet period: the key goes, nothing said
    EXPECT_EQ(lines_.size(), 3u);
    EXPECT_EQ(takes("peer=[a]", 1, 0), 1);  // its next line is written again
}

// Lines that come slower than one a period are each written.
TEST_F(LogSumTest, SlowLinesAreEachWritten) {
    EXPECT_EQ(takes("user=[bob]", 5, 1000), 5);
    EXPECT_EQ(takes("user=[bob]", 5, 2500), 5);
    EXPECT_TRUE(lines_.empty());
}

// Keys are summed apart; a summary names the note of the last line it
// counted; freeing writes what is counted.
TEST_F(LogSumTest, KeysAreApartAndFreeWritesTheCounts) {
    struct {
        const char* key;
        const char* note;
        int expect;
    } steps[] = {
        {"a", "u1", 1}, {"b", "u1", 1}, {"a", "u2", 0}, {"a", "u3", 0}, {"b", "v", 0}, {"c", "w", 1},
    };
    for (const auto& s : steps) EXPECT_EQ(log_sum_take(sum_, s.key, s.note), s.expect) << s.key;
    EXPECT_TRUE(lines_.empty());
    g_now += 10;
    log_sum_free(sum_);
    sum_ = nullptr;
    ASSERT_EQ(lines_.size(), 2u);
    std::sort(lines_.begin(), lines_.end(), [](const said& x, const said& y) { return x.key < y.key; });
    EXPECT_EQ((std::vector<std::string>{lines_[0].key, lines_[0].note, lines_[1].key, lines_[1].note}),
              (std::vector<std::string>{"a", "u3", "b", "v"}));
    EXPECT_EQ(lines_[0].count, 2u);
    EXPECT_EQ(lines_[1].count, 1u);
    EXPECT_EQ(lines_[0].span_ms, 10u);
}

// Past LOG_SUM_FULL_MAX keys in one period, new keys are counted together
// as the others, whose summary says how many keys they were.
TEST_F(LogSumTest, ManyKeysShareOneLine) {
    int written = 0;
    for (int i = 0; i < 100; i++) {
        const std::string key = "peer=[10.0.0." + std::to_string(i) + "]";
        written += log_sum_take(sum_, key.c_str(), key.c_str());
        written += log_sum_take(sum_, key.c_str(), key.c_str());
    }
    EXPECT_EQ(written, static_cast<int>(LOG_SUM_FULL_MAX));
    g_now += LOG_SUM_PERIOD_MS;
    log_sum_tick(sum_, 0);
    ASSERT_EQ(lines_.size(), LOG_SUM_FULL_MAX + 1u);
    int others = 0;
    for (const said& l : lines_) {
        if (!l.key.empty()) {
            EXPECT_EQ(l.count, 1u) << l.key;
            continue;
        }
        others++;  // the key "" of the others: 84 keys, two lines each
        EXPECT_EQ(l.count, 168u);
        EXPECT_EQ(l.keys, 84u);
        EXPECT_EQ(l.note, "peer=[10.0.0.99]");
    }
    EXPECT_EQ(others, 1);
    // The next period writes new keys in full again.
    EXPECT_EQ(log_sum_take(sum_, "peer=[fresh]", ""), 1);
}

// A null summer writes every line; the passes of every summer run from
// any thread while others take.
TEST_F(LogSumTest, NullSummerAndPassesBesideTakes) {
    EXPECT_EQ(log_sum_take(nullptr, "a", ""), 1);
    log_sum_tick(nullptr, 1);
    log_sum_free(nullptr);
    std::atomic<bool> stop{false};
    std::thread passes([&] {
        while (!stop.load()) log_sum_tick_all(0);
    });
    int written = 0;
    for (int i = 0; i < 20000; i++) written += log_sum_take(sum_, (i % 2) ? "a" : "b", "x");
    stop = true;
    passes.join();
    EXPECT_EQ(written, 2);
}

// An output that throws (its text found no memory) loses its summary's
// line and nothing else: neither the take nor the pass that wrote it
// throws, and the summer keeps counting.
TEST(LogSumOut, AnOutputThatThrowsLosesItsLineOnly) {
    static int calls = 0;
    calls = 0;
    log_sum_t* sum = log_sum_new(
        [](void*, const log_sum_line_t*) {
            ++calls;
            throw std::bad_alloc();
        },
        nullptr, test_clock);
    ASSERT_NE(sum, nullptr);
    g_now = 2000000;
    EXPECT_EQ(log_sum_take(sum, "k", "n"), 1);
    EXPECT_EQ(log_sum_take(sum, "k", "n"), 0);
    g_now += 5 * LOG_SUM_PERIOD_MS;
    EXPECT_NO_THROW(log_sum_tick(sum, 0));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log_sum_take(sum, "k", "n"), 0);  // the key's next period
    EXPECT_NO_THROW(log_sum_tick(sum, 1));
    EXPECT_EQ(calls, 2);
    log_sum_free(sum);
}

}  // namespace
