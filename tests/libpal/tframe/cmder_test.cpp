#include "libpal/tframe/cmder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/os_time.h"
#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// The process-wide logger is made before any test starts threads that log
// (its first creation is not meant to race with concurrent first use).
class LoggerFirst : public ::testing::Environment {
public:
    void SetUp() override { log2_get_ctx(nullptr); }
};
const ::testing::Environment* const kLoggerFirst = ::testing::AddGlobalTestEnvironment(new LoggerFirst);

// What the procedures saw; the user context of every server below.
struct Probe {
    std::mutex mu;
    std::vector<std::string> events;  // "init", "exit", "msg:<name>:<data>", "free:<arg>", ...
    std::atomic<int> timers{0};
    std::atomic<int> inits{0};
    std::atomic<int> exits{0};
    std::atomic<int> msgs{0};
    // Requests the next message procedure makes.
    std::atomic<int> msg_sets_stop{0};
    std::atomic<int> msg_sets_reinit{0};
    std::atomic<int> msg_sleep_ms{0};
    std::atomic<int> init_sets_stop{0};
    std::atomic<bool> ctx_ok{true};

    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
    }
    std::vector<std::string> list() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
};

Probe* g_probe = nullptr;  // init_proc and exit_proc get no context

// A flag pair through which a procedure holds the server until released.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    static void func(void* arg) {
        auto* g = static_cast<Gate*>(arg);
        g->entered = true;
        while (!g->open) os_msleep(1);
    }
};

void hold(void* gate) { Gate::func(gate); }

void init_proc(cmder_state_t* st) {
    g_probe->inits++;
    g_probe->add("init");
    if (st->ctx != nullptr) g_probe->ctx_ok = false;
    if (g_probe->init_sets_stop) st->stop = 1;
}
void exit_proc(cmder_state_t*) {
    g_probe->exits++;
    g_probe->add("exit");
}
void timer_proc(cmder_state_t* st) {
    if (st->ctx != g_probe || st->arg != nullptr) g_probe->ctx_ok = false;
    g_probe->timers++;
}
void msg_proc(const char* name, void* data, cmder_state_t* st) {
    auto* p = static_cast<Probe*>(st->ctx);
    if (p != g_probe) g_probe->ctx_ok = false;
    p->add(std::string("msg:") + (name ? name : "-") + ":" + (data ? static_cast<const char*>(data) : "NULL"));
    if (p->msg_sleep_ms) os_msleep(p->msg_sleep_ms);
    if (p->msg_sets_stop) st->stop = 1;
    if (p->msg_sets_reinit.exchange(0)) st->need_reinit = 1;
    p->msgs++;
}
void msg_free_proc(void* ctx, void* arg) {
    static_cast<Probe*>(ctx)->add("free:" + std::to_string(reinterpret_cast<intptr_t>(arg)));
}
int cmd_proc(const char* cmd, void* value, cmder_state_t* st) {
    auto* p = static_cast<Probe*>(st->ctx);
    if (!st->command || st->command->cmd != cmd || st->command->value != value || st->arg != st->command->arg)
        p->ctx_ok = false;
    if (strcmp(cmd, "sleep") == 0) os_msleep(static_cast<int32_t>(reinterpret_cast<intptr_t>(value)));
    if (strcmp(cmd, "hold") == 0) hold(value);
    if (strcmp(cmd, "add") == 0) return static_cast<int>(reinterpret_cast<intptr_t>(value) + reinterpret_cast<intptr_t>(st->arg));
    return 0;
}

cmder_conf_t full_conf(Probe* p, uint32_t interval_ms = 0) {
    cmder_conf_t c = {};
    c.ctx = p;
    c.timer_interval_ms = interval_ms;
    c.name = "cmder_test";
    c.init_proc = init_proc;
    c.exit_proc = exit_proc;
    c.timer_proc = timer_proc;
    c.cmd_proc = cmd_proc;
    c.msg_proc = msg_proc;
    c.msg_free_proc = msg_free_proc;
    return c;
}

void* as_arg(intptr_t v) { return reinterpret_cast<void*>(v); }

// A started server that is ready for work. Posts wait only a second for
// the server to become ready, and a busy machine may take longer to start
// a thread: the tests wait for that event first.
cmder_t* ready_server(const cmder_conf_t* conf) {
    cmder_t* s = cmder_init(conf);
    if (s && cmder_wait_ready(s, 120000) != 0) ADD_FAILURE() << "the server did not become ready";
    return s;
}

// Runs a command whose caller wait is shorter than the command. A command the
// server has not taken yet when that wait ends is withdrawn (-1), which says
// nothing about a running one, and so is one the server took just after the
// wait ended (-3, not run): try again with a longer wait until it was taken.
int exec_taken(cmder_t* s, const char* cmd, int32_t value_ms, int32_t wait_ms) {
    int r = -1;
    for (int32_t ms = wait_ms; ms <= 8 * wait_ms + 4000; ms *= 4) {
        r = cmder_exec_wait2(s, cmd, as_arg(value_ms), ms, nullptr);
        if (r != -1 && r != -3) break;  // -3: taken by the server only after the caller gave up
    }
    return r;
}


void count_func(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

class CmderTest : public ::testing::Test {
protected:
    void SetUp() override { g_probe = &probe; }
    void TearDown() override { g_probe = nullptr; }
    Probe probe;
};

}  // namespace

TEST_F(CmderTest, MessagesAreServedInOrderWithTheirArguments) {
    Watchdog wd(10);
    LogCapture cap;
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = cmder_init(&conf);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(cap.contains("timer_interval_ms=1000"));
    ASSERT_EQ(cmder_wait_ready(s, 2000), 0);
    const char bin[] = {'a', 'b', 'c'};  // no terminator of its own
    EXPECT_EQ(cmder_post_msg3(s, "bin", bin, sizeof bin, as_arg(1), 100), 0);
    EXPECT_EQ(cmder_post_msg3_str(s, "text", "hello", as_arg(2), 100), 0);
    EXPECT_EQ(cmder_post_msg3_str(s, "none", nullptr, as_arg(3), 100), 0);
    EXPECT_EQ(cmder_post_msg_str(s, "plain"), 0);
    EXPECT_EQ(cmder_post_msg_str_arg(s, "with arg", as_arg(5)), 0);
    EXPECT_EQ(cmder_wait_idle(s, 5000, nullptr), 0);
    EXPECT_EQ(cmder_get_pending(s), 0);
    EXPECT_EQ(cmder_exit(s), 0);
    const std::vector<std::string> want = {
        "init",         "msg:bin:abc",  "free:1", "msg:text:hello", "free:2", "msg:none:NULL", "free:3",
        "msg:-:plain", "free:0", "msg:-:with arg", "free:5", "exit",
    };
    EXPECT_EQ(probe.list(), want);
    EXPECT_GE(probe.timers.load(), 1);  // the first check at start always fires
    EXPECT_TRUE(probe.ctx_ok);
}

TEST_F(CmderTest, MissingProceduresAreLogged) {
    Watchdog wd(10);
    LogCapture cap;
    cmder_conf_t conf = {};
    conf.name = "bare";
    conf.timer_interval_ms = 5;
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cmder_post_msg_str(s, "hello"), 0);
    EXPECT_EQ(cmder_exec_wait(s, "cmd1", nullptr, 1000), -4);
    EXPECT_EQ(cmder_wait_idle(s, 5000, nullptr), 0);
    EXPECT_TRUE(cap.contains("get cmd=[hello] msg_proc=NULL"));
    EXPECT_TRUE(cap.contains("get cmd=[cmd1] cmd_proc=NULL"));
    EXPECT_EQ(cmder_exit(s), 0);
}

TEST_F(CmderTest, TimerRunsWhileIdle) {
    Watchdog wd(10);
    cmder_conf_t conf = full_conf(&probe, 5);
    cmder_t* s = cmder_init(&conf);
    ASSERT_NE(s, nullptr);
    while (probe.timers.load() < 3) os_msleep(1);
    EXPECT_EQ(cmder_exit(s), 0);
    EXPECT_TRUE(probe.ctx_ok);
}

TEST_F(CmderTest, CommandsReturnTheirResult) {
    Watchdog wd(10);
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cmder_exec_wait2(s, "add", as_arg(40), 1000, as_arg(2)), 42);
    EXPECT_EQ(cmder_exec_wait(s, "other", nullptr, 1000), 0);
    // Still running when the caller's wait ends: the caller keeps checking.
    EXPECT_EQ(exec_taken(s, "sleep", 60, 10), 0);
    EXPECT_EQ(cmder_get_pending(s), 0);
    EXPECT_EQ(cmder_exit(s), 0);
    EXPECT_TRUE(probe.ctx_ok);
}

TEST_F(CmderTest, QueuedCommandIsWithdrawnAfterTheTimeOut) {
    Watchdog wd(10);
    LogCapture cap;
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    Gate gate;
    ASSERT_EQ(cmder_post_func_auto(s, "gate", Gate::func, &gate), 0);
    while (!gate.entered) os_msleep(1);
    EXPECT_EQ(cmder_exec_wait2(s, "add", as_arg(1), 20, as_arg(1)), -1);
    EXPECT_TRUE(cap.contains("wait init del ok"));
    EXPECT_EQ(cmder_get_pending(s), 1);  // the gate alone
    gate.open = true;
    EXPECT_EQ(cmder_wait_idle(s, 5000, nullptr), 0);
    EXPECT_EQ(cmder_exit(s), 0);
}

// A command still running after the caller's wait and the further checks:
// the caller returns, and the server finishes with the command alone.
TEST_F(CmderTest, CommandRunningTooLongIsLeftToTheServer) {
    Watchdog wd(20);
    LogCapture cap;
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    // The command holds the server until released, whatever the caller's
    // thread gets of the processor meanwhile. A wait that ended before the
    // server took the command leaves it not run: withdrawn from the queue
    // (-1) or, when the server took it just after the caller gave up, ended
    // unrun (-3). Either way, try again with a longer wait.
    Gate gate;
    int r = -1;
    for (int32_t ms = 1; (r == -1 || r == -3) && ms <= 64000; ms *= 4)
        r = cmder_exec_wait2(s, "hold", &gate, ms, nullptr);
    EXPECT_EQ(r, -2);
    EXPECT_TRUE(gate.entered);
    EXPECT_TRUE(cap.contains("wait run status"));
    gate.open = true;
    EXPECT_EQ(cmder_wait_idle(s, 60000, nullptr), 0);
    EXPECT_EQ(cmder_exec_wait2(s, "add", as_arg(1), 1000, as_arg(2)), 3);
    EXPECT_EQ(cmder_exit(s), 0);
}

TEST_F(CmderTest, PostedFunctions) {
    Watchdog wd(10);
    LogCapture cap;
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    std::atomic<int> runs{0};

    // Auto-freed, and closed after it ran.
    ASSERT_EQ(cmder_post_func_auto(s, "auto", count_func, &runs), 0);
    cmder_func_t* f = cmder_post_func(s, "kept", count_func, &runs);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(cmder_wait_idle(s, 5000, nullptr), 0);
    EXPECT_EQ(cmder_wait_close_func(f, 10), 0);
    EXPECT_EQ(runs.load(), 2);

    // Closed before it started: it never runs.
    Gate gate;
    cmder_func_t* g = cmder_post_func(s, "gate", Gate::func, &gate);
    ASSERT_NE(g, nullptr);
    while (!gate.entered) os_msleep(1);
    cmder_func_t* waiting = cmder_post_func(s, "waiting", count_func, &runs);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(cmder_wait_close_func(waiting, 10), 0);
    // Closed while it runs: fails until it is done.
    EXPECT_EQ(cmder_wait_close_func(g, 5), -1);
    EXPECT_TRUE(cap.contains("wait_close timeout"));
    EXPECT_TRUE(cap.contains("close failed"));
    gate.open = true;
    EXPECT_EQ(cmder_wait_close_func(g, 5000), 0);
    ASSERT_EQ(cmder_wait_idle(s, 5000, nullptr), 0);
    EXPECT_TRUE(cap.contains("del [waiting] func"));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(cmder_exit(s), 0);
}

TEST_F(CmderTest, WaitIdleEndsOnTimeOutOrStopFlag) {
    Watchdog wd(10);
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    Gate gate;
    ASSERT_EQ(cmder_post_func_auto(s, "gate", Gate::func, &gate), 0);
    EXPECT_EQ(cmder_wait_idle(s, 20, nullptr), -2);
    int stop = 0;
    std::thread stopper([&] {
        os_msleep(10);
        __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(cmder_wait_idle(s, -1, &stop), -4);
    stopper.join();
    gate.open = true;
    EXPECT_EQ(cmder_wait_idle(s, -1, nullptr), 0);
    EXPECT_EQ(cmder_exit(s), 0);
}

TEST_F(CmderTest, InitProcMayStopTheServer) {
    Watchdog wd(10);
    probe.init_sets_stop = 1;
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = cmder_init(&conf);
    ASSERT_NE(s, nullptr);
    while (probe.inits.load() == 0) os_msleep(1);
    EXPECT_EQ(cmder_wait_ready(s, 50), -1);
    EXPECT_EQ(cmder_exit(s), 0);
    EXPECT_EQ(probe.exits.load(), 0);  // exit_proc is not called
}

// Stop and re-init requests of a procedure hold even when the timer runs
// between that procedure and the server's check (interval 1 ms, and the
// message procedure takes longer than that).
TEST_F(CmderTest, RequestsSurviveATimerCallInBetween) {
    Watchdog wd(10);
    cmder_conf_t conf = full_conf(&probe, 1);
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    probe.msg_sleep_ms = 3;

    probe.msg_sets_reinit = 1;
    ASSERT_EQ(cmder_post_msg_str(s, "reinit"), 0);
    ASSERT_EQ(cmder_wait_idle(s, 5000, nullptr), 0);
    while (probe.inits.load() < 2) os_msleep(1);
    ASSERT_EQ(cmder_wait_ready(s, 2000), 0);

    probe.msg_sets_stop = 1;
    ASSERT_EQ(cmder_post_msg_str(s, "stop"), 0);
    while (probe.exits.load() == 0) os_msleep(1);
    EXPECT_EQ(cmder_wait_ready(s, 10), -1);
    EXPECT_EQ(cmder_exit(s), 0);
    EXPECT_EQ(probe.inits.load(), 2);
    EXPECT_EQ(probe.exits.load(), 1);
}

TEST_F(CmderTest, ReinitWithoutInitProcEndsTheServer) {
    Watchdog wd(10);
    LogCapture cap;
    cmder_conf_t conf = full_conf(&probe);
    conf.init_proc = nullptr;
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    probe.msg_sets_reinit = 1;
    ASSERT_EQ(cmder_post_msg_str(s, "reinit"), 0);
    while (probe.exits.load() == 0) os_msleep(1);
    EXPECT_TRUE(cap.contains("need_reinit but ctx->init_proc=NULL"));
    EXPECT_EQ(cmder_exit(s), 0);
}

// Items still queued at the stop: messages hand their argument to
// msg_free_proc without being served, waiting commands end with -3.
TEST_F(CmderTest, ExitReleasesQueuedItems) {
    Watchdog wd(10);
    cmder_conf_t conf = full_conf(&probe);
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    Gate gate;
    ASSERT_EQ(cmder_post_func_auto(s, "gate", Gate::func, &gate), 0);
    while (!gate.entered) os_msleep(1);
    for (intptr_t i = 1; i <= 3; i++) ASSERT_EQ(cmder_post_msg3_str(s, "late", "x", as_arg(10 + i), 0), 0);
    std::atomic<int> cmd_result{99};
    std::thread caller([&] { cmd_result = cmder_exec_wait(s, "add", as_arg(1), 120000); });
    while (cmder_get_pending(s) < 5) os_msleep(1);
    // The stop is raised while the gate holds the server: cmder_exit gives
    // up its wait (the server's thread goes on alone) and returns; only
    // then does the gate open.
    cmder_exit(s);
    gate.open = true;
    caller.join();
    const std::vector<std::string> want = {"init", "exit", "free:11", "free:12", "free:13"};
    while (probe.list().size() < want.size()) os_msleep(1);
    EXPECT_EQ(cmd_result.load(), -3);
    EXPECT_EQ(probe.msgs.load(), 0);
    EXPECT_EQ(probe.list(), want);
}

// Producers on several threads post messages, functions and commands at
// once; every item is served exactly once (ThreadSanitizer checks the
// hand-overs).
TEST_F(CmderTest, ManyProducers) {
    Watchdog wd(20);
    cmder_conf_t conf = full_conf(&probe, 2);
    conf.queue_size = 16;  // producers also wait for room
    cmder_t* s = ready_server(&conf);
    ASSERT_NE(s, nullptr);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::atomic<int> funcs{0};
    std::atomic<int> sum{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                EXPECT_EQ(cmder_post_msg3_str(s, "m", "x", as_arg(t), 5000), 0);
                EXPECT_EQ(cmder_post_func_auto(s, "f", count_func, &funcs), 0) << "queue full";
                const int r = cmder_exec_wait2(s, "add", as_arg(i), 5000, as_arg(1));
                EXPECT_EQ(r, i + 1);
                sum += r;
            }
        });
    }
    for (auto& p : producers) p.join();
    EXPECT_EQ(cmder_wait_idle(s, 5000, nullptr), 0);
    EXPECT_EQ(cmder_exit(s), 0);
    EXPECT_EQ(probe.msgs.load(), kThreads * kEach);
    EXPECT_EQ(funcs.load(), kThreads * kEach);
    EXPECT_EQ(sum.load(), kThreads * (kEach * (kEach + 1) / 2));
}
