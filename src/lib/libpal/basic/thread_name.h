// Names of threads as log lines show them.
#pragma once

#include <cstddef>

// The calling thread's log name: "%s_%llu" (registered name, kernel thread
// id), or "%llu" with the id alone when it has no registered name.
char* os_thread_name_get(char* buf, size_t size);

// Frees the registry (platform stop).
void os_thread_name_exit();
