#include "libpal/basic/thread_name.h"

#include "libpal/basic/os_time.h"
#include "libpal/string/str_safe.h"

// No thread has registered a name yet: every thread shows its kernel id.
char* os_thread_name_get(char* buf, size_t size) {
    str_sprintf_s(buf, size, "%llu", static_cast<unsigned long long>(os_gettid()));
    return buf;
}

void os_thread_name_exit() {}
