// Test fixture: one session of a started session pool under a
// configuration of the test's own, and a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "support/text_oracle.h"

class PoolSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        kxsd_conf_init(&conf_);
        ctx_init(&conf_);
        ctx_ = malloc_ctx();
        ASSERT_NE(ctx_, nullptr);
        ctx_->conf = &conf_;
    }
    void TearDown() override {
        ctx_exit();
        kxsd_conf_free(&conf_);
    }
    std::string path(const char* name) const { return (dir_.path() / name).string(); }
    std::string root() const { return dir_.path().string(); }

    sd_conf conf_{};
    sd_ctx* ctx_ = nullptr;
    text_oracle::TempDir dir_;
};
