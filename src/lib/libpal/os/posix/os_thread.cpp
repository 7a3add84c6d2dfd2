// Named threads over POSIX threads.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_thread.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/string/str_safe.h"

namespace {

// Bits of os_thread_t::sides: each side sets its own bit once; the side that
// finds the other's bit already set frees the handle.
enum : uint32_t { kSideOwner = 1, kSideThread = 2 };

constexpr size_t kNameSize = 256;

// The calling thread's handle, when os_thread_init started it.
thread_local os_thread_t* t_self = nullptr;

// Handed to the new thread, which frees it once it has taken its name.
// The thread works for the account its creator worked for.
struct start_rec_t {
    char name[kNameSize];
    os_thread_opt_t option;
    os_thread_func_t func;
    void* arg;
    os_thread_t* handle;
    mem_acct_t* acct;
};

os_thread_t* handle_new() {
    void* block = os_malloc_align0(sizeof(os_thread_t), alignof(os_thread_t));
    return block ? new (block) os_thread_t() : nullptr;
}

void handle_free(os_thread_t* t) {
    t->~os_thread_t();
    os_free_align(t);
}

// Runs when the thread's body has returned, and also when the thread ends
// through os_thread_exit or a cancellation.
void thread_end(void* p) {
    auto* t = static_cast<os_thread_t*>(p);
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    os_thread_name_del();
    mem_acct_uncharge(t->acct, t->stack);
    t->finished.store(1, std::memory_order_release);
    if (t->sides.fetch_or(kSideThread, std::memory_order_acq_rel) & kSideOwner) handle_free(t);
}

// The thread's body. Nothing it lets out ends the process: the thread ends
// with -1 and a line. A cancellation's or os_thread_exit's unwinding goes
// on (its object is the C library's, which the undefined-behaviour checker
// takes for a null reference).
__attribute__((no_sanitize("undefined"))) int run_body(os_thread_func_t func, void* arg, const char* name) {
    try {
        return func(arg);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        log_error("thread [%s]: out of memory, the thread ends\n", name);
    } catch (const std::exception& e) {
        log_error("thread [%s]: %s, the thread ends\n", name, e.what());
    } catch (...) {
        log_error("thread [%s]: an exception, the thread ends\n", name);
    }
    return -1;
}

void* thread_start(void* p) {
    // No cancellation while the name is registered: that takes the
    // registry's lock and may log.
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    auto* rec = static_cast<start_rec_t*>(p);
    const os_thread_func_t func = rec->func;
    void* const arg = rec->arg;
    os_thread_t* const t = rec->handle;
    mem_acct_bind(rec->acct);
    t_self = t;
    os_thread_name_set(rec->name);
    os_free(rec);

    int result = 0;
    pthread_cleanup_push(thread_end, t);
    pthread_setcancelstate(old_state, nullptr);
    result = run_body(func, arg, t->name);
    pthread_cleanup_pop(1);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

size_t choose_stack_size(size_t stack_size) {
    if (stack_size) return stack_size;
    const uint32_t env = os_getenv_size("KX_THREAD_STACK_SIZE");
    if (env) {
        log_verb("KX_ENV_STACK_SIZE=%d", static_cast<int>(env));
        return env;
    }
    return OS_THREAD_STACK_DEFAULT;
}

}  // namespace

os_thread_t* os_thread_init2(const char* name, os_thread_func_t func, void* arg, size_t stack_size,
                             const os_thread_opt_t* option) {
    PL_ASSERT(name!=NULL);
    PL_ASSERT(func!=NULL);

    auto* rec = static_cast<start_rec_t*>(os_malloc0(sizeof(start_rec_t)));
    if (!rec) {
        errno = ENOMEM;
        return nullptr;
    }
    str_safecopy(rec->name, sizeof rec->name, name);
    rec->func = func;
    rec->arg = arg;
    rec->acct = mem_acct_current();
    if (option) rec->option = *option;
    os_thread_t* t = handle_new();
    if (!t) {
        os_free(rec);
        errno = ENOMEM;
        return nullptr;
    }
    str_safecopy_trunc(t->name, sizeof t->name, name);
    rec->handle = t;

    const size_t stack = choose_stack_size(stack_size);
    if (!mem_acct_charge(rec->acct, stack)) {
        log_debug("thread [%s]: its stack of %zu KiB is refused: the memory of account [%s] is at its bound or the "
                 "daemon at its limit\n",
                 name, stack >> 10, mem_acct_name(rec->acct));
        handle_free(t);
        os_free(rec);
        errno = ENOMEM;
        return nullptr;
    }
    t->acct = rec->acct;
    t->stack = stack;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const int sret = pthread_attr_setstacksize(&attr, stack);
    if (sret != 0) log_warn("pthread_attr_setstacksize size=%zu ret=%d, default stack used\n", stack, sret);
    const int ret = pthread_create(&t->thread, &attr, thread_start, rec);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        mem_acct_uncharge(t->acct, t->stack);
        errno = ret;
        log2_at(LOG_ERR | LOG_ERRNO, "pthread_create name:%s error: ", name);
        handle_free(t);
        os_free(rec);
        return nullptr;
    }
    return t;
}

os_thread_t* os_thread_init(const char* name, os_thread_func_t func, void* arg, size_t stack_size) {
    return os_thread_init2(name, func, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread_t* t, int32_t ms, int* exit_value) {
    if (!t) return -1;
    const uint64_t start = os_time_ms();
    if (t->joined.load(std::memory_order_acquire)) {
        if (exit_value) *exit_value = 0;
        return 0;
    }
    for (;;) {
        if (t->finished.load(std::memory_order_acquire)) {
            void* value = nullptr;
            const int ret = pthread_join(t->thread, &value);
            if (ret != 0) {
                log_warn("pthread_join ret=%d failed", ret);
                pthread_detach(t->thread);
                t->joined.store(1, std::memory_order_release);
                return -1;
            }
            t->joined.store(1, std::memory_order_release);
            if (exit_value) *exit_value = static_cast<int>(reinterpret_cast<intptr_t>(value));
            return 0;
        }
        if (ms != -1 && static_cast<int64_t>(os_time_ms() - start) >= ms) return -2;
        os_msleep(1);
    }
}

int os_thread_release(os_thread_t* t) {
    if (!t) return -1;
    if (!t->joined.exchange(1, std::memory_order_acq_rel)) pthread_detach(t->thread);
    if (t->sides.fetch_or(kSideOwner, std::memory_order_acq_rel) & kSideThread) {
        handle_free(t);
        return 0;
    }
    return -1;
}

int os_thread_cancel(os_thread_t* t) {
    if (!t) return -1;
    return pthread_cancel(t->thread) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread_t* t, int32_t ms, int* exit_value) {
    if (!t) return -1;
    const int ret = os_thread_wait(t, ms, exit_value);
    if (ret != 0) {
        // Cancelling could leave a lock it holds (the logger's, a queue's)
        // locked for ever: the thread is left to end on its own.
        log_warn("thread [%s] not ended in %d ms (ret=%d): detached\n", t->name, static_cast<int>(ms), ret);
    }
    os_thread_release(t);
    return ret;
}

void os_thread_rebind(mem_acct_t* a) {
    os_thread_t* t = t_self;
    if (t && t->acct != a) {
        mem_acct_charge_held(a, t->stack);
        mem_acct_uncharge(t->acct, t->stack);
        t->acct = a;
    }
    mem_acct_bind(a);
}

void os_thread_exit(int exit_value) {
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(exit_value)));
}
