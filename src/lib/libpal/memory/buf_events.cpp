/*
 * Builds and releases the lock and event trio as one unit: creation attempts all three before
 * checking, so a single failure path hands everything to the free function.
 */
#include "libpal/memory/buf_events.h"

int buf_events_new(os_mutex_t** mutex, pcond_t** written, pcond_t** read) {
    *mutex = mutex_malloc();
    *written = pcond_new();
    *read = pcond_new();
    if (*mutex && *written && *read) return 0;
    buf_events_free(*mutex, *written, *read);
    *mutex = nullptr;
    *written = *read = nullptr;
    return -1;
}

void buf_events_free(os_mutex_t* mutex, pcond_t* written, pcond_t* read) {
    mutex_free(mutex);
    if (written) pcond_free(written);
    if (read) pcond_free(read);
}
