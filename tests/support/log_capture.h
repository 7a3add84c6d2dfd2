// Test helper: collects the lines that the process-wide logger writes, through
// its output hooks, for as long as the object lives. The hooks are swapped
// inside the logger's locked section, so a thread that logs meanwhile calls
// either the old hooks or this object's, never one being torn down.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "liblog/liblog.h"

class LogCapture {
public:
    LogCapture() {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        const int entered = log2_ctl_enter(ctx);
        saved_info_ = ctx->hook_info;
        saved_err_ = ctx->hook_err;
        saved_level_ = ctx->level.load();
        saved_console_ = ctx->console_on.load();
        current() = this;
        ctx->hook_info = &LogCapture::hook;
        ctx->hook_err = &LogCapture::hook;
        ctx->level = LOG_VERB;
        ctx->console_on = 0;
        log2_ctl_leave(ctx, entered);
    }
    ~LogCapture() {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        const int entered = log2_ctl_enter(ctx);
        ctx->hook_info = saved_info_;
        ctx->hook_err = saved_err_;
        ctx->level = saved_level_;
        ctx->console_on = saved_console_;
        current() = nullptr;
        log2_ctl_leave(ctx, entered);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    std::string text() const {
        std::string all;
        for (const auto& l : lines()) all += l;
        return all;
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // The lines that hold needle.
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    // The levels (LOG_ERR, LOG_WARN, ...) of the lines that hold needle.
    std::vector<int> levels_of(const std::string& needle) const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<int> out;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(needle) != std::string::npos) out.push_back(levels_[i]);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
        levels_.clear();
    }

private:
    static LogCapture*& current() {
        static LogCapture* cur = nullptr;
        return cur;
    }
    static void hook(int level, const char*, const char* line, int len) {
        LogCapture* self = current();
        if (!self) return;
        std::lock_guard<std::mutex> g(self->mu_);
        self->lines_.emplace_back(line, static_cast<size_t>(len));
        self->levels_.push_back(level);
    }

    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<int> levels_;  // of each line
    log2_out_hook_t saved_info_ = nullptr;
    log2_out_hook_t saved_err_ = nullptr;
    int32_t saved_level_ = LOG_DBG;
    uint8_t saved_console_ = 1;
};
