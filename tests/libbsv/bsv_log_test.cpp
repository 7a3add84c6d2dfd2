/*
 * Follows log records from their making and parsing through the ring of a reader to text lines,
 * and on to the file and network hooks. Most tests open a reader first, log something, then check
 * what the reader holds. The type registry, the hooks and the logger are process-wide, so the
 * tests that starve the allocator or shut the registry down run in a child process, and the hook
 * test removes its hooks before it checks the results.
 */
#include "libbsv/bsv_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <ctime>
#include <string>
#include <vector>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem_str.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// A log reader handle that closes itself.
struct LogView {
    bsv_log_t* h = bsv_open_log();
    ~LogView() { bsv_close_log(h); }
    // Every record waiting in the reader, each kept with its own bytes (the
    // handle's buffer is reused by the next read).
    struct Rec {
        std::string raw;
        bsv_log_record_t r;
    };
    // Reads until the reader has nothing more or fails. Each record is copied first and parsed
    // from the copy, so its strings do not hang on the handle's buffer. The deque matters:
    // emplace_back leaves earlier elements where they are, while a growing vector would move them
    // and with them the bytes of short strings.
    std::deque<Rec> drain() {
        std::deque<Rec> out;
        const uint8_t* rec = nullptr;
        for (int n; (n = bsv_read_raw_log(h, &rec)) > 0;) {
            Rec& one = out.emplace_back();
            one.raw.assign(reinterpret_cast<const char*>(rec), static_cast<size_t>(n));
            EXPECT_EQ(bsv_log_record_parse(one.raw.data(), one.raw.size(), h->schema, &one.r), 0);
        }
        return out;
    }
};

struct Reader {
    // Must stay ahead of r. Members are initialised in the order of declaration, so with r first
    // the initialiser of err would wipe the message that bsv_open() had just written.
    char err[BSV_ERR_BUF] = "";
    bsv_reader_t* r;
    explicit Reader(const char* name) : r(bsv_open(name, err)) {}
    ~Reader() { bsv_close(r); }
};

struct HookSeen {
    std::vector<uint32_t> levels;
    std::vector<std::string> data;
};

// obj is the HookSeen given at registration. The bytes are copied, so the checks can run long
// after the call.
void hook(uint32_t level, const void* data, size_t len, void* obj) {
    auto* seen = static_cast<HookSeen*>(obj);
    seen->levels.push_back(level);
    seen->data.emplace_back(static_cast<const char*>(data), len);
}

}  // namespace

TEST(BsvLog, RecordLayoutAndParse) {
    uint8_t rec[BSV_LOG_RECORD_MAX];
    const int64_t before = os_time_sec();
    const int len = bsv_log_record_make(rec, 4, "sdsrv", "src/a.cpp", 77, "serve", "hello");
    char name[256];
    os_thread_name_get(name, sizeof name);
    ASSERT_EQ(len, static_cast<int>(21 + 6 + strlen(name) + 1 + 10 + 3 + 6 + 6));
    bsv_value_t* schema = bsv_type_open_value(BSV_TYPE_LOG);
    bsv_log_record_t r;
    ASSERT_EQ(bsv_log_record_parse(rec, static_cast<size_t>(len), schema, &r), 0);
    EXPECT_GE(static_cast<int64_t>(r.sec), before);
    EXPECT_LT(r.usec, 1000000u);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(r.tid, os_gettid());
    EXPECT_EQ(r.level, 4);
    EXPECT_STREQ(r.tag, "sdsrv");
    EXPECT_STREQ(r.tid_name, name);
    EXPECT_STREQ(r.file, "src/a.cpp");
    EXPECT_STREQ(r.line, "77");
    EXPECT_STREQ(r.func, "serve");
    EXPECT_STREQ(r.msg, "hello");
    // The pid sits at byte 12, behind eight bytes of seconds and four of microseconds.
    EXPECT_EQ(mem_get_u32(0, rec, 12), r.pid);

    // A record cut short of its last string does not parse.
    EXPECT_EQ(bsv_log_record_parse(rec, static_cast<size_t>(len) - 1, schema, &r), -1);
    bsv_value_exit(schema);

    uint8_t rec3[BSV_LOG3_FIXED_LEN + BSV_LOG_STRS_MAX];
    const int len3 = bsv_log3_record_make(rec3, 3, "t", "f", 1, "fn", "m3");
    bsv_value_t* schema3 = bsv_type_open_value(BSV_TYPE_LOG3);
    ASSERT_EQ(bsv_log3_record_parse(rec3, static_cast<size_t>(len3), schema3, &r), 0);
    // Neither the 1 nor the 2 is passed by name in the call above; the test pins what the parser
    // gives back for this kind of record.
    EXPECT_EQ(r.cpu_num, 1);
    EXPECT_EQ(r.irql, 2);
    EXPECT_EQ(r.level, 3);
    EXPECT_STREQ(r.msg, "m3");
    bsv_value_exit(schema3);
}

TEST(BsvLog, RecordsReachTheLogReader) {
    LogView view;
    ASSERT_NE(view.h, nullptr);
    // The first path loses everything ahead of src, while a relative path and one that stops short
    // of that prefix are kept whole. The tags net and bsv leave no record at all.
    struct Case {
        const char* tag;
        const char* file;
        const char* stored_file;  // NULL: no record
    } const cases[] = {
        {"sdsrv", "d:\\work\\kxs\\src\\a.cpp", "src\\a.cpp"},
        {"sdsrv", "src/a.cpp", "src/a.cpp"},
        {"sdsrv", "d:\\work\\kx", "d:\\work\\kx"},
        {"net", "src/a.cpp", nullptr},
        {"bsv", "src/a.cpp", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.file);
        bsv_log_record(LOG_INFO, c.tag, c.file, 5, "fn", "text");
        // Emptying the reader in each round lets the next case count from zero.
        const auto recs = view.drain();
        if (!c.stored_file) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_STREQ(recs[0].r.file, c.stored_file);
    }

    // A message of 3000 characters is cut: the record ends at 1470 bytes with
    // a zero.
    bsv_log_record(LOG_INFO, "sdsrv", "a.cpp", 5, "fn", std::string(3000, 'z').c_str());
    const auto cut = view.drain();
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].raw.size(), 1470u);
    EXPECT_EQ(cut[0].raw.back(), '\0');
}

TEST(BsvLog, TheLoggerMakesARecordOfEveryMessage) {
    LogCapture cap;
    LogView view;
    // The three calls take different ways: the first leaves a record, the net one is only printed,
    // and the LOG_BSV_ONLY one is only recorded. That makes two records for three messages.
    log2_printf(nullptr, LOG_WARN, "sdsrv", "src/x.cpp", 9, "go", "disk %d gone\n", 3);
    log2_printf(nullptr, LOG_WARN, "net", "src/x.cpp", 9, "go", "not a record\n");
    log2_printf(nullptr, LOG_DBG | LOG_BSV_ONLY, "sdsrv", "src/x.cpp", 10, "go", "record only");
    EXPECT_TRUE(cap.contains("not a record"));
    EXPECT_FALSE(cap.contains("record only"));
    std::vector<bsv_log_record_t> recs;
    const auto all = view.drain();
    // Messages of other tags may land in the same reader and are passed over. The net tag stays in
    // the selection so that a wrongly made record would raise the count to three. The copied
    // records may refer to bytes held by all, which therefore has to stay alive.
    for (const auto& one : all)
        if (strcmp(one.r.tag, "sdsrv") == 0 || strcmp(one.r.tag, "net") == 0) recs.push_back(one.r);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].msg, "disk 3 gone\n");
    EXPECT_EQ(recs[0].level, LOG_WARN);
    EXPECT_STREQ(recs[0].func, "go");
    EXPECT_STREQ(recs[1].msg, "record only");
}

TEST(BsvLog, FullRingDropsTheOldestRecords) {
    LogView view;
    for (int k = 0; k < 800; k++) bsv_log_record(LOG_INFO, "sdsrv", "a.cpp", k, "fn", "m");
    rbuf_stat_t st;
    ASSERT_EQ(bsv_get_stat(view.h->reader, &st), 0);
    EXPECT_EQ(st.write_count, 800u);
    EXPECT_EQ(st.drop_count, 89u);
    const auto recs = view.drain();
    ASSERT_EQ(recs.size(), 711u);
    EXPECT_STREQ(recs.front().r.line, "89");
    EXPECT_STREQ(recs.back().r.line, "799");
    // The text belongs to the caller, who releases it with os_free().
    char* text = bsv_log_stat_str(view.h);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("\nwrite_count=800\nread_count="), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("\ndrop_count=89\n"), std::string::npos) << text;
    // rfind() with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(std::string(text).rfind("write_byte=", 0), 0u);
    os_free(text);
}

TEST(BsvLog, ReadLogWritesATextLine) {
    LogView view;
    uint8_t rec[BSV_LOG_RECORD_MAX];
    const int len = bsv_log_record_make(rec, 7, "sdsrv", "a.cpp", 1, "serve", "hello");
    const time_t sec = 1700000000;
    // Time and pid are overwritten at their fixed offsets to make the line predictable. The record
    // is then dispatched straight to the readers of the type, since bsv_log_record() would build a
    // new one with the current time.
    mem_set_u64(0, rec, 0, static_cast<uint64_t>(sec));
    mem_set_u32(0, rec, 8, 123456);
    mem_set_u32(0, rec, 12, 42);
    bsv_type_dispatch(view.h->reader->type, rec, static_cast<size_t>(len));
    char text[512];
    int level = 0;
    const int n = bsv_read_log(view.h, &level, text, sizeof text);
    struct tm tm;
    // The expected time goes through the local zone as well, so the test holds in any zone.
    localtime_r(&sec, &tm);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char name[256];
    os_thread_name_get(name, sizeof name);
    // The 123456 microseconds are cut to the three digits .123, and level 7 is spelled DEBUG.
    const std::string expected = std::string(when) + ".123 DEBUG 42 --- [" + name + "] sdsrv serve(): hello";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(level, 7);
    EXPECT_EQ(bsv_read_log(view.h, &level, text, sizeof text), 0);

    LogCapture cap;
    EXPECT_EQ(bsv_read_log(nullptr, &level, text, sizeof text), -1);
    EXPECT_TRUE(cap.contains("expr[h != NULL]: chk_assert failed"));
    EXPECT_EQ(bsv_read_log(view.h, nullptr, text, sizeof text), -1);
    EXPECT_TRUE(cap.contains("expr[log_level != NULL]: chk_assert failed"));
}

TEST(BsvLog, ReaderSlotsSizesAndInfo) {
    // Reader opens by name and an unregistered name is refused, as the block below shows, so the
    // log type has to be registered first.
    bsv_reg_log();
    {
        Reader missing("nolog?bsv_rbuf_size=8k");
        EXPECT_EQ(missing.r, nullptr);
        EXPECT_STREQ(missing.err, "name does not exist");
    }
    Reader sized("log?bsv_rbuf_size=64k");
    ASSERT_NE(sized.r, nullptr);
    EXPECT_EQ(sized.r->ring->all_size, 65536u);
    bsv_info_t info;
    ASSERT_EQ(bsv_get_info(sized.r, &info), 0);
    EXPECT_EQ(info.type_id, 1);
    EXPECT_EQ(info.order, 0);
    EXPECT_EQ(info.max_len, 1472u);
    EXPECT_STREQ(info.schema, BSV_SCHEMA_LOG);

    // Eight slots per type: the ninth reader is returned but stays empty.
    std::vector<std::unique_ptr<Reader>> more;
    // The sized reader holds one slot already. more[0] to more[6] take the other seven, which
    // leaves more[7] as the ninth, with a valid pointer but no slot.
    for (int k = 0; k < 8; k++) more.push_back(std::make_unique<Reader>("log?bsv_rbuf_size=8k"));
    for (const auto& r : more) ASSERT_NE(r->r, nullptr);
    EXPECT_EQ(bsv_is_open(more[6]->r), 0);
    EXPECT_EQ(bsv_is_open(more[7]->r), -1);
    bsv_log_record(LOG_INFO, "sdsrv", "a.cpp", 1, "fn", "to all");
    uint8_t buf[4096];
    EXPECT_GT(bsv_read(sized.r, buf, sizeof buf), 0);
    EXPECT_GT(bsv_read(more[6]->r, buf, sizeof buf), 0);
    EXPECT_EQ(bsv_read(more[7]->r, buf, sizeof buf), 0);

    // A stopped reader receives nothing until it is started again.
    bsv_stop(sized.r);
    bsv_log_record(LOG_INFO, "sdsrv", "a.cpp", 1, "fn", "stopped");
    EXPECT_EQ(bsv_read(sized.r, buf, sizeof buf), 0);
    bsv_start(sized.r);
    bsv_log_record(LOG_INFO, "sdsrv", "a.cpp", 1, "fn", "started");
    EXPECT_GT(bsv_read(sized.r, buf, sizeof buf), 0);
}

TEST(BsvLog, FilterDropsRecords) {
    bsv_reg_log();
    Reader r("log");
    // The leading exclamation mark makes the filter drop what matches, here level 7, the level of
    // LOG_DBG.
    ASSERT_EQ(bsv_set_filter(r.r, "!level == 7"), 0);
    bsv_log_record(LOG_DBG, "sdsrv", "a.cpp", 1, "fn", "dropped");
    bsv_log_record(LOG_WARN, "sdsrv", "a.cpp", 1, "fn", "kept");
    uint8_t buf[4096];
    // The debug record was logged first, so had it passed the filter, this read would have met it
    // ahead of the other.
    const int64_t n = bsv_read(r.r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string got(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    EXPECT_EQ(got.find("dropped"), std::string::npos);
    EXPECT_NE(got.find("kept"), std::string::npos);
}

TEST(BsvLog, HooksReceiveRecordsAndPackets) {
    HookSeen file, net;
    bsv_set_file_hook(hook, &file);
    bsv_set_net_hook(hook, &net);
    bsv_log_record(LOG_DBG, "sdsrv", "a.cpp", 1, "fn", "plain");
    bsv_log_record(LOG_DBG | LOG_BSV, "sdsrv", "a.cpp", 2, "fn", "streamed");
    bsv_log_record(LOG_DBG | LOG_BSV_ONLY, "sdsrv", "a.cpp", 3, "fn", "record only");
    bsv_clear_net_hook_if(&file);  // not its object: stays
    bsv_log_record(LOG_DBG | LOG_BSV, "sdsrv", "a.cpp", 4, "fn", "again");
    bsv_clear_net_hook_if(&net);
    bsv_log_record(LOG_DBG | LOG_BSV, "sdsrv", "a.cpp", 5, "fn", "after");
    bsv_set_file_hook(nullptr, nullptr);

    EXPECT_EQ(file.levels.size(), 5u);
    // The tag is the first string behind the 21 fixed bytes.
    EXPECT_EQ(file.data[0].substr(21, 6), std::string("sdsrv\0", 6));
    ASSERT_EQ(net.levels, (std::vector<uint32_t>{0x407, 0x807, 0x407}));
    for (auto& p : net.data) {
        EXPECT_EQ(bsv_parse_net_type(reinterpret_cast<uint8_t*>(p.data()), p.size()), 5);
        EXPECT_EQ(mem_get_u16(0, p.data(), 40), 1);
    }
    EXPECT_NE(net.data[1].find("record only"), std::string::npos);
}

class BsvLogChild : public ThreadsafeDeathTest {};

// Allocations are refused and logged (as the platform's allocator logs a
// failed malloc) while armed.
bool g_refuse_alloc = false;

void* refusing_calloc_hook(size_t size) {
    if (!g_refuse_alloc) return std::malloc(size);
    // Logging from inside the allocator is the point: it sends the thread back into the logger
    // while bsv_reg_type() is still running.
    log2_printf(nullptr, LOG_ERR, "pal", __FILE__, __LINE__, __func__, "size=%zu malloc failed\n", size);
    return nullptr;
}

// A type registered while memory is short: its reader slots cannot be
// allocated, and the failure is logged. The logger's record reaches the
// readers of "log" through the registry's lock, so an allocation under
// that lock would make the thread wait for itself. The child must end (the
// watchdog ends a hung one, which fails the test).
TEST_F(BsvLogChild, TypeRegisteredWhileMemoryIsShortDoesNotDeadlock) {
    auto body = [] {
        Watchdog dog(30);
        log2_get_ctx(nullptr)->console_on = 0;
        // Opened before the allocator is swapped, so the failure's record has a reader to go to.
        LogView view;
        static bsv_type_t type{};
        type.name = "short_of_memory";
        type.schema = BSV_SCHEMA_LOG;
        type.max_len = 64;
        type.slot_count = 4;
        pl_malloc_init(refusing_calloc_hook, [](void* p, size_t n) { return std::realloc(p, n); },
                       [](void* p) { std::free(p); });
        // Refusal covers the registration alone, so a result of -1 comes from its own allocations.
        g_refuse_alloc = true;
        const int rc = bsv_reg_type(&type);
        g_refuse_alloc = false;
        // _exit() skips the destructors, so the view is not closed here. A registration that
        // succeeds fails the test too, as the refusal would then have gone untested.
        _exit(view.h != nullptr && rc == -1 ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// The registry is process-wide: its shut-down runs in a child process.
TEST_F(BsvLogChild, ExitDetachesReadersThatTheirOwnersStillClose) {
    // Each check sets its own bit in the exit status, so a failure tells which ones broke: 1 no
    // view, 2 a read, 4 the reader still open, 8 a new open, 16 the second exit. A status of 12
    // means the third and the fourth.
    EXPECT_EXIT(
        {
            LogView view;
            int bad = view.h == nullptr;
            bsv_exit();
            bsv_log_record(LOG_INFO, "sdsrv", "a.cpp", 1, "fn", "after exit");
            const uint8_t* rec;
            bad |= (bsv_read_raw_log(view.h, &rec) != 0) << 1;
            bad |= (bsv_is_open(view.h->reader) != -1) << 2;
            char err[BSV_ERR_BUF];
            bad |= (bsv_open("log", err) != nullptr) << 3;
            bad |= (bsv_exit() != 0) << 4;
            // The owner still closes its reader (no double release).
            bsv_close_log(view.h);
            view.h = nullptr;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}
