// Test helper: another process that holds flock(LOCK_EX) on a file or
// folder until it is stopped (a Python child, so that no grandchild keeps
// the lock after it ends).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"

// The holder, once it holds the lock (a failure is reported to the test).
inline std::unique_ptr<PeerProcess> hold_flock(const std::string& path) {
    auto p = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", "-c",
                                                                    "import fcntl, os, sys\n"
                                                                    "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                                                    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                                                    "print('held', flush=True)\n"
                                                                    "sys.stdin.read()\n",
                                                                    path});
    EXPECT_NE(p->read_until("held", 20000).find("held"), std::string::npos) << path << ": " << p->output();
    return p;
}
