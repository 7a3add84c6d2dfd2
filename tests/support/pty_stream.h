// Test helpers around a pseudo-terminal pair. Pty: the test talks on the
// master side, the code under test on the line (the slave side).
// PtyStream: the line opened in raw mode (no newline translation), so that
// code which tests isatty sees a terminal; write to it (terminal_fd, or
// stream() as a FILE) and read what arrived with read_master. PtyStderr
// points standard error at a PtyStream while it lives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) == 0) line_ = name;
    }
    ~Pty() { close_master(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return !line_.empty(); }
    int master() const { return master_; }
    const std::string& line() const { return line_; }
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Reads exactly n bytes from the master side (each wait at most 5 s).
    std::string read_master(size_t n) const {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

private:
    int master_ = -1;
    std::string line_;
};

class PtyStream : public Pty {
public:
    PtyStream() {
        if (!Pty::ok()) return;
        terminal_ = open(line().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (terminal_ < 0 || tcgetattr(terminal_, &t) != 0) return;
        cfmakeraw(&t);
        tcsetattr(terminal_, TCSANOW, &t);
    }
    ~PtyStream() {
        if (stream_) fclose(stream_);
        if (terminal_ >= 0) close(terminal_);
    }

    bool ok() const { return terminal_ >= 0; }
    int terminal_fd() const { return terminal_; }
    // A buffered stream on the terminal side (flush before read_master).
    FILE* stream() {
        if (!stream_ && terminal_ >= 0) stream_ = fdopen(dup(terminal_), "w");
        return stream_;
    }

private:
    int terminal_ = -1;
    FILE* stream_ = nullptr;
};

// Standard error on the terminal of a PtyStream while the object lives.
class PtyStderr {
public:
    explicit PtyStderr(PtyStream& pty) {
        fflush(stderr);
        saved_ = dup(2);
        dup2(pty.terminal_fd(), 2);
    }
    ~PtyStderr() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    PtyStderr(const PtyStderr&) = delete;
    PtyStderr& operator=(const PtyStderr&) = delete;

private:
    int saved_ = -1;
};
