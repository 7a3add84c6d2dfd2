// Command server: one named thread that owns one blocking queue and serves
// three kinds of work items in arrival order: messages (fire-and-forget, with
// a copy of a data block), posted functions (a function and an argument,
// optionally freed by the server) and commands for which the caller waits
// for a result. Between items, and whenever the queue stays empty for one
// interval, the thread calls a timer procedure. Every procedure runs on the
// server's thread, so the procedures need no locks among themselves.
//
// A procedure asks for the server's end by setting stop to 1 in the state
// record, and for a new run of init_proc by setting need_reinit; such a
// request is kept until the server acts on it, whatever other procedure
// (the timer) runs in between.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"
#include "libpal/basic/queue.h"
#include "libpal/os/posix/os_thread.h"

// Server status.
enum : int32_t {
    CMDER_INIT_STATUS = 0,
    CMDER_READY_STATUS = 1,
    CMDER_EXIT_STATUS = 2,
};

// Item types (first word of every queued item).
enum : int32_t {
    CMDER_ITEM_CMD = 1,
    CMDER_ITEM_FUNC = 2,
    CMDER_ITEM_MSG = 3,
};

// States of posted functions and commands.
enum : int32_t {
    CMDER_ITEM_QUEUED = 0,
    CMDER_ITEM_RUNNING = 2,
    CMDER_ITEM_DONE = 3,
    CMDER_ITEM_CANCELLED = 4,  // posted functions only
};

struct cmder_cmd_t;

// Passed to every procedure; cleared before each call.
struct cmder_state_t {
    int stop;             // set to 1 to end the server
    cmder_cmd_t* command; // for cmd_proc: the command item
    int need_reinit;      // set to 1 to have init_proc run again
    void* ctx;            // the user context (not for init_proc and exit_proc)
    void* arg;            // the item's argument (messages and commands); NULL for the timer
};

typedef void (*cmder_proc_t)(cmder_state_t* state);
typedef int (*cmder_cmd_proc_t)(const char* cmd, void* value, cmder_state_t* state);
typedef void (*cmder_msg_proc_t)(const char* name, void* data, cmder_state_t* state);
typedef void (*cmder_msg_free_proc_t)(void* ctx, void* arg);
// The body of a posted function.
typedef void (*cmder_func_proc_t)(void* arg);

// Filled by the user; copied into the server. Every procedure is optional.
struct cmder_conf_t {
    void* ctx;                   // user context
    uint32_t queue_size;         // most items queued; 0: no limit
    uint32_t timer_interval_ms;  // timer period and queue wait of one turn; 0: 1000
    const char* name;            // thread name (required)
    cmder_proc_t init_proc;
    cmder_proc_t exit_proc;
    cmder_proc_t timer_proc;
    cmder_cmd_proc_t cmd_proc;
    cmder_msg_proc_t msg_proc;
    cmder_msg_free_proc_t msg_free_proc;  // releases a message's argument once handled or dropped
    const os_thread_opt_t* option;        // thread option, or NULL
};

// A command: shared by the waiting caller and the server, freed by whichever
// lets go of it last (a caller that gives up on a command still running can
// return; the server finishes with the item alone).
struct cmder_cmd_t {
    int32_t type;                   // CMDER_ITEM_CMD
    std::atomic<int32_t> state;     // queued, running, done
    std::atomic<int32_t> abandoned; // the caller no longer wants the command run
    const char* cmd;
    void* arg;
    void* value;
    int result;
    pcond_t* done;                  // signalled when the state becomes done
    std::atomic<int32_t> refs;      // the caller and the server
};

// A posted function (opaque).
struct cmder_func_t;

struct cmder_t;

// A new server with its thread started; NULL when the queue ("queue_create
// failed\n" logged), the server or its thread cannot be made.
cmder_t* cmder_init(const cmder_conf_t* conf);

// Stops the server: its thread ends after the item it is serving, waited for
// up to 2000 ms; messages still queued have their argument handed to
// msg_free_proc, commands still queued end with -3. A thread that does not
// end in time frees the server itself when it ends. NULL is allowed. 0.
int cmder_exit(cmder_t* s);

// Queues a message with a copy of data (len bytes; no data when len is 0),
// waiting up to ms for room. 0; -3 server not ready; -4 no memory; -2 queue
// full after the time-out. name is kept as a pointer: it must stay valid
// until the message is handled.
int cmder_post_msg3(cmder_t* s, const char* name, const void* data, size_t len, void* arg, int32_t ms);
// The same with a text and its terminating NUL as data (no data for NULL).
int cmder_post_msg3_str(cmder_t* s, const char* name, const char* text, void* arg, int32_t ms);
int cmder_post_msg_str(cmder_t* s, const char* text);
int cmder_post_msg_str_arg(cmder_t* s, const char* text, void* arg);

// Queues func(arg). The item, or NULL (not ready; no memory; "rqueue_push
// failed\n" logged when the queue refuses it). With auto_free the server
// frees the item after the call and the caller must not use it; otherwise
// the caller closes it with cmder_wait_close_func.
cmder_func_t* cmder_post_func_imp(cmder_t* s, const char* name, int auto_free, cmder_func_proc_t func, void* arg);
// 0 or -1; the server frees the item.
int cmder_post_func_auto(cmder_t* s, const char* name, cmder_func_proc_t func, void* arg);
cmder_func_t* cmder_post_func(cmder_t* s, const char* name, cmder_func_proc_t func, void* arg);
// Closes a posted function: one not started yet is cancelled (it never runs;
// the server frees it) and 0 returned; one running is waited for, checks
// times 1 ms apart, then freed (0); when it is still running then, -1 and
// the item stays allocated (close it again later).
int cmder_wait_close_func(cmder_func_t* item, int checks);

// Runs cmd_proc(cmd, value) on the server and waits for its result, up to ms
// for room in the queue and up to ms for the result, then up to 3 s more
// while it runs. The command's result; -3 not ready; -1 withdrawn before it
// started; -2 when the queue refused it or the command still ran after the
// wait (it then ends on the server alone).
int cmder_exec_wait2(cmder_t* s, const char* cmd, void* value, int32_t ms, void* arg);
int cmder_exec_wait(cmder_t* s, const char* cmd, void* value, int32_t ms);

// 0 when nothing is pending; -2 after ms (-1: no limit); -4 when *stop (may
// be NULL) became non-zero.
int cmder_wait_idle(cmder_t* s, int32_t ms, const int* stop);
// 0 once the server is ready, checked up to checks times 1 ms apart; else -1.
int cmder_wait_ready(cmder_t* s, int checks);
// Items queued and not yet finished.
int cmder_get_pending(cmder_t* s);
