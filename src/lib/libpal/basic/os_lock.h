// Mutexes and the auto-reset event.
#pragma once

#include <pthread.h>
#include <cstdint>

typedef pthread_mutex_t os_mutex_t;

// All lock calls accept NULL (no lock): they do nothing and return 0.
os_mutex_t* mutex_malloc();
void mutex_free(os_mutex_t* m);
int mutex_lock(os_mutex_t* m);
int mutex_unlock(os_mutex_t* m);
int mutex_trylock(os_mutex_t* m);
int mutex_init(os_mutex_t* m);
void mutex_destroy(os_mutex_t* m);

// Holds a mutex (NULL: none) from construction to the end of the scope.
class os_mutex_guard {
public:
    explicit os_mutex_guard(os_mutex_t* m) : m_(m) { mutex_lock(m_); }
    ~os_mutex_guard() { mutex_unlock(m_); }
    os_mutex_guard(const os_mutex_guard&) = delete;
    os_mutex_guard& operator=(const os_mutex_guard&) = delete;

private:
    os_mutex_t* m_;
};

// Auto-reset event: a signal is kept until one wait consumes it.
struct pcond_t {
    pthread_cond_t cond;
    os_mutex_t* lock;
    int32_t signalled;
};

pcond_t* pcond_new();
void pcond_free(pcond_t* c);
int pcond_signal(pcond_t* c);
int pcond_reset(pcond_t* c);
// 0 when signalled, -2 on time-out, -1 on another failure; ms -1 waits
// without limit.
int pcond_wait(pcond_t* c, int32_t ms);
