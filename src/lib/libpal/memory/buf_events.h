// The lock and the two auto-reset events of the block queues (mbuf, rbuf):
// `written` is signalled after a write, `read` after a read.
#pragma once

#include "libpal/basic/os_lock.h"

// Makes the three, all or none: 0 with each stored, or -1 with nothing left
// behind and the three set to NULL.
int buf_events_new(os_mutex_t** mutex, pcond_t** written, pcond_t** read);

// Frees whichever of the three exist (NULL ones are skipped).
void buf_events_free(os_mutex_t* mutex, pcond_t* written, pcond_t* read);
