// Helpers of the logger's tests: a temporary directory, whole-file reads and
// a death-test fixture whose directory is shared with the re-run child.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/death_test.h"
#include "support/text_oracle.h"

using text_oracle::read_file;

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The lines of a text, each with its line feed (a last line without one as
// it is).
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

inline bool full_match(const std::string& text, const std::string& re) {
    return ::testing::internal::RE::FullMatch(text, re);
}

// A directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kx_logtest_XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& str() const { return path_; }

private:
    std::string path_;
};

// A private logger (ctx_) with its console off, made before each test and
// closed after it.
class PrivateLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        ctx_->console_on = 0;
    }
    void TearDown() override { log2_exit(ctx_); }

    log2_ctx_t* ctx_ = nullptr;
};

// A death test's statement runs in a new process that runs the test body
// again: the directory is made once, by the test, and handed on through the
// environment (base_).
class LogDeathTest : public ThreadsafeDeathTest {
protected:
    void SetUp() override {
        ThreadsafeDeathTest::SetUp();
        if (const char* inherited = getenv("KX_LOG_DEATH_DIR")) {
            base_ = inherited;
            return;
        }
        dir_ = std::make_unique<TempDir>();
        base_ = dir_->str();
        setenv("KX_LOG_DEATH_DIR", base_.c_str(), 1);
    }
    void TearDown() override {
        if (dir_) unsetenv("KX_LOG_DEATH_DIR");
    }

    std::unique_ptr<TempDir> dir_;
    std::string base_;
};
