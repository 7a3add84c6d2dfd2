// Repeats a system call that a signal interrupted (a result below 0 with
// errno EINTR) and gives its last result. Safe in signal handlers: it only
// loops around the call.
#pragma once

#include <cerrno>

template <class Call>
auto os_retry_eintr(Call call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}
