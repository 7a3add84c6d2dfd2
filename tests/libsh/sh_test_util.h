// Shell test helpers: the platform and the shell started once per test
// program (prompt "kxsd>"), and a capture context whose text keeps its end
// marks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "libpal/basic/pl_init.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh.h"

class ShellFirst : public ::testing::Environment {
public:
    void SetUp() override {
        pl_init();
        const libsh_init_args args = {"kxsd>"};
        libsh_init(&args);
    }
};

// A capture context for one test.
class Capture {
public:
    Capture() { libsh_capture_ctx_init(&ctx_); }
    ~Capture() { str_buf_free(buf()); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    libsh_ctx* ctx() { return &ctx_; }
    int run(const std::string& line) { return libsh_exec_line(&ctx_, line.c_str()); }
    // Everything captured so far, end marks included.
    std::string text() const { return std::string(buf()->data ? buf()->data : "", buf()->len); }
    void clear() { str_buf_clear(buf()); }

private:
    str_buf_t* buf() const { return static_cast<str_buf_t*>(ctx_.io); }
    libsh_ctx ctx_;
};
