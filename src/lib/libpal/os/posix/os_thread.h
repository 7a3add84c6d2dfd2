// Named threads. Every thread of the system is started here with a name
// (registered in the thread-name registry for the log lines) and ends
// cooperatively: its owner raises a stop flag of its own, then calls
// os_thread_wait_kill_exit with a time-out. A thread that has not ended by
// then is not cancelled (it may hold the logger's or a queue's lock): it is
// detached, logged, and frees its handle itself when it ends.
//
// The owner calls os_thread_wait any number of times, then exactly one
// os_thread_release (directly or through os_thread_wait_kill_exit); the
// handle must not be used after that. The handle is freed exactly once, by
// whichever of the owner's release and the thread's end comes second.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Stack size of a thread started with stack size 0 when KX_THREAD_STACK_SIZE
// is unset or 0.
inline constexpr size_t OS_THREAD_STACK_DEFAULT = 0x40000;

// A thread's body; its result is the thread's exit value.
typedef int (*os_thread_func_t)(void* arg);

// Thread option of the caller, copied as given; nothing on this platform
// reads it (callers set bytes[5] to 1 for test threads of the shell).
struct os_thread_opt_t {
    uint8_t bytes[8];
};

struct mem_acct_t;

struct os_thread_t {
    pthread_t thread;
    std::atomic<int32_t> joined;    // the owner joined or detached the thread
    std::atomic<int32_t> finished;  // the thread's body has returned
    std::atomic<uint32_t> sides;    // OS_THREAD_SIDE_* bits: who has let go of the handle
    char name[32];                  // head of the thread's name, for messages
    mem_acct_t* acct;               // the account it works for, which its stack is charged to
    size_t stack;                   // its stack's bytes
};

// Starts a thread named name running func(arg). stack_size 0 takes
// KX_THREAD_STACK_SIZE (unit suffixes allowed), else 256 KiB. name and func
// are required (a missing one is a fatal programming error). A name of 256
// characters or more is refused (logged) and the thread runs unnamed. The
// thread works for its creator's account (mem_acct.h), which its stack is
// charged to until it ends. The new handle, or NULL (nothing left
// allocated or charged) when an allocation, the stack's charge (errno
// ENOMEM) or the thread creation fails.
os_thread_t* os_thread_init2(const char* name, os_thread_func_t func, void* arg, size_t stack_size,
                             const os_thread_opt_t* option);
os_thread_t* os_thread_init(const char* name, os_thread_func_t func, void* arg, size_t stack_size);

// Waits for the thread's end, polling every millisecond (ms -1: no limit).
// 0 when joined (its exit value stored into *exit_value when given; 0 for a
// handle joined before), -2 when ms passed first, -1 when joining failed
// (logged; the thread is then detached). A NULL handle gives -1.
int os_thread_wait(os_thread_t* t, int32_t ms, int* exit_value);

// Detaches the thread unless it was joined. 0 when the handle was freed now
// (the thread had ended), -1 when the thread still runs (it frees the handle
// when it ends) or the handle is NULL.
int os_thread_release(os_thread_t* t);

// Asks the system to cancel the thread; 0, or -1 when that fails. Only for a
// thread known to hold no lock at its cancellation points (a thread that
// logs may hold the logger's lock); the system's own stops never use it. A
// cancelled thread still removes its name and frees its handle as it ends.
int os_thread_cancel(os_thread_t* t);

// os_thread_wait; when that fails (time-out or join error) the thread is
// left running, detached, and that is logged at warning level. The handle is
// released in every case. Returns the result of the wait.
int os_thread_wait_kill_exit(os_thread_t* t, int32_t ms, int* exit_value);

// The calling thread works for a (NULL: nobody) from now on
// (mem_acct_bind), and a thread that os_thread_init started moves its
// stack's charge to a: for a connection thread, started before its
// session's login named the user. Never refused (the account's next
// allocation is judged).
void os_thread_rebind(mem_acct_t* a);

// Ends the calling thread with that exit value (the thread still removes its
// name and marks itself finished, so a waiting owner sees the value).
[[noreturn]] void os_thread_exit(int exit_value);
