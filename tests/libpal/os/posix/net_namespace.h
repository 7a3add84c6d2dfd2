// Test helper: runs a function on a thread of its own, in a new network
// namespace that shell commands set up first (commands started from that
// thread run in the namespace too). The rest of the process keeps the
// machine's network.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "libpal/os/file_test_util.h"

// Empty when fn ran; otherwise why it could not (no namespace, failed setup).
inline std::string run_in_net_namespace(const std::string& setup, const std::function<void()>& fn) {
    std::string why;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            why = std::string("no network namespace can be made here: ") + strerror(errno);
            return;
        }
        std::string out;
        if (!setup.empty() && file_test::run("(" + setup + ") 2>&1", &out) != 0) {
            why = "namespace setup failed: " + out;
            return;
        }
        fn();
    });
    t.join();
    return why;
}
