// The threads of the RAID library: however many sets are open and read in
// large pieces or written, they add no thread beyond the process's one pool
// and one keeper of the clean marks with its markers (more than one only
// while a mark waits on members that do not answer); what the pool's
// threads do for a run, and a marker for a set, works for the account of
// the thread that posted the run or opened the set. A set whose member
// stalls delays its own clean mark alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libblock/block.h"
#include "libpal/memory/mem_acct.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_pool.h"
#include "libraid/raid_state.h"
#include "raid_support.h"
#include "support/thread_probe.h"
#include "support/watchdog.h"

namespace {

using namespace raid_test;

constexpr uint64_t kChunk = 64u << 10;
constexpr size_t kMemberBytes = 1u << 20;
constexpr size_t kPiece = 1u << 20;  // a read in large pieces: the members' transfers side by side

// What the members saw made, by whom: each call's thread, and the account
// that thread worked for.
struct seen_call {
    std::thread::id thread;
    mem_acct_t* acct;
    bool write;
    uint64_t off;
};

class RaidThreads : public ::testing::Test {
protected:
    void SetUp() override {
        env_->set_on_call([this](const call& c) {
            // What a member transfer allocates (a driver's buffer) counts
            // to the account its thread works for.
            void* block = malloc(kCallBytes);
            if (block) memset(block, 1, kCallBytes);
            std::lock_guard<std::mutex> hold(lock_);
            calls_.push_back({c.thread, mem_acct_current(), c.write, c.off});
            blocks_.push_back(block);
        });
    }
    void TearDown() override {
        env_->set_on_call(nullptr);
        drop_blocks();
        mem_acct_bind(nullptr);
    }
    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
    // n member files of random bytes named prefix0.img, prefix1.img, ...;
    // of zeros (holes) when `zeros` bytes are given.
    std::vector<std::string> members(const std::string& prefix, int n, size_t zeros = 0) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(file(prefix + std::to_string(i) + ".img"));
            write_file(out.back(), zeros ? std::string() : random_bytes(kMemberBytes, static_cast<uint32_t>(i) + 1));
            if (zeros) std::filesystem::resize_file(out.back(), zeros);
        }
        return out;
    }
    std::vector<seen_call> take_calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(calls_);
    }
    void drop_blocks() {
        std::lock_guard<std::mutex> hold(lock_);
        for (void* b : blocks_) free(b);
        blocks_.clear();
    }
    // The whole set read in pieces of kPiece.
    bool read_all(raid_ctx* set) {
        std::string buf(kPiece, '\0');
        const uint64_t size = raid_dev_size(set);
        for (uint64_t at = 0; at < size; at += kPiece)
            if (raid_dev_pread(set, buf.data(), std::min<uint64_t>(kPiece, size - at), at) < 0) return false;
        return true;
    }
    std::string msg() const { return pl_err_msg(&err_); }

    static constexpr size_t kCallBytes = 16u << 10;
    TempDir dir_;
    EnvScope env_;
    pl_err_t err_ = {};
    std::mutex lock_;
    std::vector<seen_call> calls_;
    std::vector<void*> blocks_;
};

struct SetCloser {
    void operator()(raid_ctx* s) const { raid_close(s); }
};
using Set = std::unique_ptr<raid_ctx, SetCloser>;

}  // namespace

// Many sets open at once, read in large pieces (RAID 5 read-only) and
// written (writable RAID 1 sets that keep their state beside their
// descriptions): once the first of each kind has started the process's
// pool and keeper, the others add no thread.
TEST_F(RaidThreads, ManySetsAddNoThreadBeyondTheProcesssOwn) {
    Watchdog wd(60);
    const std::vector<std::string> parity = members("p", 4);
    auto open_reader = [&] {
        return Set(open_set(parity, {.level = 5, .layout = 2, .chunk = kChunk, .flags = RO}, &err_));
    };
    int writers = 0;
    auto open_writer = [&] {
        const std::string name = "w" + std::to_string(writers++) + "_";
        const std::vector<std::string> list = members(name, 2);
        const std::string desc = file(name + "desc");
        return Set(open_set(list, {.level = 1, .chunk = kChunk, .flags = RW, .desc = desc.c_str()}, &err_));
    };
    const std::string data(64u << 10, 'x');
    std::vector<Set> sets;
    sets.push_back(open_reader());
    ASSERT_TRUE(sets.back()) << msg();
    ASSERT_TRUE(read_all(sets.back().get())) << msg();
    sets.push_back(open_writer());
    ASSERT_TRUE(sets.back()) << msg();
    ASSERT_EQ(raid_dev_pwrite(sets.back().get(), data.data(), data.size(), 0), static_cast<int64_t>(data.size()))
        << msg();
    const int pool = raid_pool_threads();
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(pool, 0);
    }
    EXPECT_LT(pool, RAID_POOL_LANES_MAX);
    const std::set<uint32_t> before = task_ids();
    const int markers = raid_state_markers_started();
    constexpr int kSets = 15;
    for (int i = 0; i < kSets; ++i) {
        sets.push_back(i % 3 == 2 ? open_writer() : open_reader());
        ASSERT_TRUE(sets.back()) << msg();
        raid_ctx* set = sets.back().get();
        if (i % 3 == 2)
            ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), static_cast<int64_t>(data.size())) << msg();
        else
            ASSERT_TRUE(read_all(set)) << msg();
    }
    // A marker beside the first only while every one was on a mark that
    // took long (a slow sync), for a writer's mark due meanwhile.
    const int more = raid_state_markers_started() - markers;
    EXPECT_LE(tasks_since(before), static_cast<size_t>(more));
    EXPECT_LE(more, kSets / 3);
    EXPECT_EQ(raid_pool_threads(), pool);
    // Every set is read again, all at once, each from a thread of its own:
    // their runs share the pool.
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (size_t i = 0; i < sets.size(); ++i)
        if (i % 3 != 1) readers.emplace_back([&, set = sets[i].get()] { failed += read_all(set) ? 0 : 1; });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failed.load(), 0);
    sets.clear();
}

// The items of a run that the pool's threads work for a read work for the
// account of the thread that read, one account after another (the one that
// first needed the pool among them) and none: what a member transfer
// allocates there counts to that account.
TEST_F(RaidThreads, ARunsItemsWorkForThePostersAccount) {
    Watchdog wd(60);
    Set set(open_set(members("m", 4), {.level = 5, .layout = 2, .chunk = kChunk, .flags = RO}, &err_));
    ASSERT_TRUE(set) << msg();
    mem_acct_t* first = mem_acct_of("raid-acct-first");
    mem_acct_t* second = mem_acct_of("raid-acct-second");
    ASSERT_TRUE(first && second);
    const std::thread::id me = std::this_thread::get_id();
    for (mem_acct_t* poster : {first, second, first, static_cast<mem_acct_t*>(nullptr)}) {
        SCOPED_TRACE(poster ? mem_acct_name(poster) : "nobody");
        take_calls();
        const uint64_t held_before = mem_acct_held(poster);
        const uint64_t first_before = mem_acct_held(first);
        // Read until a pool thread has taken an item (the reader works
        // its run's items too, and a fast one may finish them all alone).
        const bool pool = std::thread::hardware_concurrency() > 1;
        std::vector<seen_call> calls;
        size_t elsewhere = 0;
        for (int round = 0; round < 1000 && (round == 0 || (pool && elsewhere == 0)); ++round) {
            {
                const mem_acct_scope as(poster);
                ASSERT_TRUE(read_all(set.get())) << msg();
            }
            for (const seen_call& c : take_calls()) {
                EXPECT_EQ(c.acct, poster);
                elsewhere += c.thread != me ? 1 : 0;
                calls.push_back(c);
            }
        }
        ASSERT_FALSE(calls.empty());
        if (pool) {
            EXPECT_GT(elsewhere, 0u);
        }
        if (poster) {
            EXPECT_GE(mem_acct_held(poster), held_before + calls.size() * kCallBytes);
        }
        if (poster != first) {
            EXPECT_LT(mem_acct_held(first), first_before + kCallBytes);
        }
        drop_blocks();
    }
}

// A marker marks a written set clean for the account of the thread that
// opened it: what its marks allocate counts to the opener, as the set's
// own requests do.
TEST_F(RaidThreads, TheKeepersMarksWorkForTheOpenersAccount) {
    Watchdog wd(60);
    const std::vector<std::string> list = members("k", 3, 4u << 20);
    ASSERT_EQ(create_md(list, {.type = RAID_TYPE_MDADM, .level = 5, .layout = 2, .chunk = kChunk, .flags = RW}, &err_),
              0)
        << msg();
    mem_acct_t* opener = mem_acct_of("raid-acct-opener");
    ASSERT_TRUE(opener);
    Set set;
    {
        const mem_acct_scope as(opener);
        set.reset(open_set(list, {.type = RAID_TYPE_MDADM, .flags = RW}, &err_));
    }
    ASSERT_TRUE(set) << msg();
    const std::string data(4096, 'y');
    {
        const mem_acct_scope as(opener);
        ASSERT_EQ(raid_dev_pwrite(set.get(), data.data(), data.size(), 0), 4096) << msg();
    }
    // Every transfer of the write was made before it returned: those after
    // are the keeper's.
    const size_t written = take_calls().size();
    ASSERT_GT(written, 0u);
    // The clean mark comes from the keeper once the set has been idle.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);  // within the watchdog
         raid_state_get(set.get()).active && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(raid_state_get(set.get()).active);
    const std::vector<seen_call> calls = take_calls();
    ASSERT_FALSE(calls.empty());
    for (const seen_call& c : calls) {
        EXPECT_NE(c.thread, std::this_thread::get_id());
        EXPECT_EQ(c.acct, opener);
    }
}

// A set stopped in the middle of its writes is repaired at its writable
// open on a thread of its own, which counts as one of the opener's tasks
// (the check's) while it runs and works for the opener's account; an
// opener that may start no more has the open refused with the reason.
TEST_F(RaidThreads, TheRepairsThreadIsTheOpenersWhileItRuns) {
    Watchdog wd(60);
    const std::vector<std::string> list = members("d", 3, 4u << 20);
    ASSERT_EQ(create_md(list, {.type = RAID_TYPE_MDADM, .level = 5, .layout = 2, .chunk = kChunk, .flags = RW}, &err_),
              0)
        << msg();
    for (const std::string& m : list) patch_sb1(m, 4096, MD_SB1_RESYNC_OFFSET, std::vector<uint8_t>(8, 0));
    struct tasks {
        std::atomic<int> held{0};
        std::atomic<int> most{0};
        bool refuse = false;
    } t;
    bd_path_check_t check{.arg = &t,
                          .tasks =
                              [](void* arg, int32_t n, pl_err_t* errp) {
                                  auto* c = static_cast<tasks*>(arg);
                                  if (c->refuse) {
                                      PL_ERR_SET(errp, VERR_TRY_AGAIN, "no more tasks for this user");
                                      return -1;
                                  }
                                  const int now = c->held += n;
                                  for (int m = c->most; m < now && !c->most.compare_exchange_weak(m, now);) {
                                  }
                                  return 0;
                              },
                          .tasks_done = [](void* arg, int32_t n) { static_cast<tasks*>(arg)->held -= n; }};
    mem_acct_t* opener = mem_acct_of("raid-acct-repair");
    ASSERT_TRUE(opener);
    auto open = [&] {
        DiskList dl(list);
        raid_param p;
        fill_param(&p, &dl, {.type = RAID_TYPE_MDADM, .flags = RW}, &err_);
        p.check = &check;
        const mem_acct_scope as(opener);
        return Set(raid_open(&p));
    };
    t.refuse = true;
    EXPECT_FALSE(open());
    EXPECT_EQ(err_.eno, VERR_TRY_AGAIN);
    EXPECT_NE(msg().find("no more tasks for this user"), std::string::npos) << msg();
    t.refuse = false;
    take_calls();
    Set set = open();
    ASSERT_TRUE(set) << msg();
    // The repair's thread gives its task back as it ends.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);  // within the watchdog
         (raid_state_get(set.get()).repairing || t.held.load() != 0) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(raid_state_get(set.get()).repaired);
    EXPECT_EQ(t.most.load(), 1);
    EXPECT_EQ(t.held.load(), 0);
    size_t elsewhere = 0;
    for (const seen_call& c : take_calls()) {
        EXPECT_EQ(c.acct, opener);
        elsewhere += c.thread != std::this_thread::get_id() ? 1 : 0;
    }
    EXPECT_GT(elsewhere, 0u);
    set.reset();
    EXPECT_EQ(t.held.load(), 0);
}

// A set whose member stops answering, in the middle of a write (which holds
// the set while it waits) or of the set's own clean mark, delays its own
// mark alone: two sets written meanwhile, an md RAID 5 and a raw RAID 1
// that keeps its state beside its description, are marked clean on their
// members once idle; the stalled set is marked clean once its member
// answers again.
TEST_F(RaidThreads, AMemberThatStallsDelaysItsOwnSetsMarkAlone) {
    Watchdog wd(120);
    constexpr uint64_t kDataAt = 1u << 20;  // the md members' data offset: superblock writes lie before it
    struct stall_case {
        const char* name;
        bool data;  // the member stalls on a data write, else on a superblock write
        int skip;   // such writes that pass first
    };
    // In a write: the stalled set is written without a pause, due for its
    // mark all along, when its member stops. In its mark: the member took
    // the active mark of the first write, then stops.
    const stall_case cases[] = {{"in a write", true, 3}, {"in its mark", false, 1}};
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = std::string(c.data ? "w" : "m");
        // The second member of the stalled set stops answering: its writes
        // of the kind the case names wait, once `skip` of them went through,
        // until the gate opens.
        struct gate_t {
            std::mutex m;
            std::condition_variable cv;
            std::string name;
            bool data = false;
            int skip = 0;
            bool open = false;
            int waiting = 0;
            void let_go() {
                std::lock_guard<std::mutex> l(m);
                open = true;
                cv.notify_all();
            }
        } gate;  // outlives the sets, whose closes pass it
        const std::vector<std::string> stalled = members(at + "s", 2, 4u << 20);
        const std::vector<std::string> parity = members(at + "a", 3, 4u << 20);
        for (const auto* list : {&stalled, &parity})
            ASSERT_EQ(create_md(*list, {.type = RAID_TYPE_MDADM, .level = list == &parity ? 5 : 1, .layout = 2,
                                        .chunk = kChunk, .flags = RW},
                                &err_),
                      0)
                << msg();
        const std::vector<std::string> mirror = members(at + "b", 2);
        const std::string desc = file(at + "b.kxi");
        Set s(open_set(stalled, {.type = RAID_TYPE_MDADM, .flags = RW}, &err_));
        ASSERT_TRUE(s) << msg();
        Set a(open_set(parity, {.type = RAID_TYPE_MDADM, .flags = RW}, &err_));
        ASSERT_TRUE(a) << msg();
        Set b(open_set(mirror, {.level = 1, .chunk = kChunk, .flags = RW, .desc = desc.c_str()}, &err_));
        ASSERT_TRUE(b) << msg();
        gate.name = at + "s1.img";
        gate.data = c.data;
        gate.skip = c.skip;
        env_->set_on_call([&gate, kDataAt](const call& k) {
            if (!k.write || k.name != gate.name || (k.off >= kDataAt) != gate.data) return;
            std::unique_lock<std::mutex> l(gate.m);
            if (gate.skip > 0 && gate.skip--) return;
            ++gate.waiting;
            gate.cv.notify_all();
            gate.cv.wait(l, [&gate] { return gate.open; });
            --gate.waiting;
        });
        const std::string data(4096, 'z');
        // The stalled set's writer: one write, or writes until one waits.
        // Whatever the test finds, the gate opens and the writer ends.
        std::atomic<bool> more{c.data};
        struct writer_t {
            std::thread t;
            gate_t& gate;
            std::atomic<bool>& more;
            ~writer_t() {
                more = false;
                gate.let_go();
                if (t.joinable()) t.join();
            }
        } writer{std::thread([&] {
                     do {
                         if (raid_dev_pwrite(s.get(), data.data(), data.size(), 0) != 4096) return;
                     } while (more.load());
                 }),
                 gate, more};
        auto until = [](const std::function<bool()>& done) {
            for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 !done() && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return done();
        };
        ASSERT_TRUE(until([&] {
            std::lock_guard<std::mutex> l(gate.m);
            return gate.waiting == 1;
        })) << "the member never stalled";
        more = false;
        // Both other sets written once, then idle: marked clean.
        ASSERT_EQ(raid_dev_pwrite(a.get(), data.data(), data.size(), 0), 4096) << msg();
        ASSERT_EQ(raid_dev_pwrite(b.get(), data.data(), data.size(), 0), 4096) << msg();
        const bool marked = until([&] { return !raid_state_get(a.get()).active && !raid_state_get(b.get()).active; });
        EXPECT_TRUE(marked) << "the marks of the other sets waited on the stalled one";
        if (marked) {
            for (const std::string& m : parity) {
                uint64_t resync = 0;
                const std::string sb = read_file(m).substr(4096, MD_SB_BYTES);
                memcpy(&resync, sb.data() + MD_SB1_RESYNC_OFFSET, sizeof resync);
                EXPECT_EQ(resync, MD_RESYNC_NONE) << m;
            }
            EXPECT_EQ(read_file(desc + RAID_STATE_SUFFIX).rfind("state=clean\n", 0), 0u);
        }
        gate.let_go();
        writer.t.join();
        // The stalled set's own mark comes once its member answers.
        EXPECT_TRUE(until([&] { return !raid_state_get(s.get()).active; }));
        env_->set_on_call(nullptr);
    }
}

// A writable set that reaches a member known by its path (a disk on another
// host: no local file's identity) counts one task of its opener's while it
// is open, for the marker its clean mark may hold while that member does
// not answer; an opener that may start no more has the open refused (-52)
// with the reason. A set of local files counts none.
TEST_F(RaidThreads, ASetWithAMemberOnAnotherHostCountsATaskForItsMark) {
    Watchdog wd(60);
    static const raid_disk_ops ops = [] {
        raid_disk_ops o = kTestOps;
        o.get_id = [](void* h, raid_member_id* id) { return H(h)->name.rfind("far", 0) == 0 ? 1 : t_get_id(h, id); };
        return o;
    }();
    struct tasks {
        std::atomic<int> held{0};
        int allow = -1;  // refused past this many held (-1: no bound)
    } t;
    bd_path_check_t check{.arg = &t,
                          .tasks =
                              [](void* arg, int32_t n, pl_err_t* errp) {
                                  auto* c = static_cast<tasks*>(arg);
                                  if (c->allow >= 0 && c->held + n > c->allow) {
                                      PL_ERR_SET(errp, VERR_TRY_AGAIN, "no more tasks for this user");
                                      return -1;
                                  }
                                  c->held += n;
                                  return 0;
                              },
                          .tasks_done = [](void* arg, int32_t n) { static_cast<tasks*>(arg)->held -= n; }};
    struct count_case {
        const char* prefix;  // of the members' names: "far" ones are known by their path
        int counted;
    };
    for (const count_case& c : {count_case{"near", 0}, count_case{"far", 1}}) {
        SCOPED_TRACE(c.prefix);
        const std::vector<std::string> list = members(c.prefix, 2);
        const std::string desc = file(std::string(c.prefix) + ".kxi");
        auto open = [&] {
            DiskList dl(list);
            raid_param p;
            fill_param(&p, &dl, {.level = 1, .chunk = kChunk, .flags = RW, .ops = &ops, .desc = desc.c_str()}, &err_);
            p.check = &check;
            return Set(raid_open(&p));
        };
        t.allow = 0;
        Set set = open();
        if (c.counted) {
            EXPECT_FALSE(set);
            EXPECT_EQ(err_.eno, VERR_TRY_AGAIN);
            EXPECT_NE(msg().find("no thread for its clean mark: no more tasks for this user"), std::string::npos)
                << msg();
        } else {
            EXPECT_TRUE(set) << msg();
        }
        set.reset();
        EXPECT_EQ(t.held.load(), 0);
        t.allow = -1;
        set = open();
        ASSERT_TRUE(set) << msg();
        // (The state file the refused open made, never written, reads as
        // a stop in the middle of writes: the set is repaired first, on a
        // thread that counts while it runs.)
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             (raid_state_get(set.get()).repairing || t.held.load() > c.counted) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(t.held.load(), c.counted);
        const std::string data(4096, 'q');
        ASSERT_EQ(raid_dev_pwrite(set.get(), data.data(), data.size(), 0), 4096) << msg();
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);  // within the watchdog
             raid_state_get(set.get()).active && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(raid_state_get(set.get()).active);
        set.reset();
        EXPECT_EQ(t.held.load(), 0);
    }
}
