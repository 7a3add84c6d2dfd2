// Checks the "log.level" variable of a dvar registry from both sides, through the registry's set,
// get, list and dump calls and through log2_dvar_set and log2_dvar_get directly. A level set
// through the registry is read back with the logger's own getters, and one set through the logger
// is looked for in the dumps, so the two views must agree. The level belongs to the whole process,
// hence the fixture saves it before a test and restores it afterwards.
#define LOG_TAG "test"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "liblog/logctl.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/value/var_mgr.h"

namespace {

// Copies the text before freeing it with os_free, so the caller has nothing to release. A null
// result becomes "<null>" and fails the comparison, where building a std::string from null would
// be undefined.
std::string take(char* text) {
    std::string s = text ? text : "<null>";
    os_free(text);
    return s;
}

// A set registry holding "log.level"; the process-wide levels are put back
// afterwards.
class LogLevelVarTest : public ::testing::Test {
protected:
    void SetUp() override {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        ASSERT_NE(ctx, nullptr);
        saved_level_ = ctx->level.load();
        saved_console_level_ = ctx->console_level.load();
        mgr_ = dvar_mgr_new();
        ASSERT_NE(mgr_, nullptr);
        ASSERT_EQ(log2_reg_dvar(mgr_), 0);
    }
    void TearDown() override {
        dvar_mgr_free(mgr_);
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        ctx->level = saved_level_;
        ctx->console_level = saved_console_level_;
    }
    ptr_vector_t* mgr_ = nullptr;
    int saved_level_ = 0;
    int saved_console_level_ = 0;
};

TEST_F(LogLevelVarTest, SetThroughTheRegistryChangesTheProcessLevel) {
    char err[DVAR_ERR_SIZE] = "";
    char value[DVAR_VALUE_SIZE];
    for (const char* name : {"warn", "verb", "crit"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(dvar_mgr_set(mgr_, "log.level", name, err), 0);
        EXPECT_STREQ(log2_get_level_str(nullptr), name);
        // Set through the registry, the console level moves along with the level: "verb" puts both
        // at 8.
        EXPECT_EQ(log2_get_ctx(nullptr)->console_level.load(), log_level_2_int(name));
        ASSERT_EQ(dvar_mgr_get(dvar_mgr_find(mgr_, "log.level"), value), 0);
        EXPECT_STREQ(value, name);
    }
}

TEST_F(LogLevelVarTest, BadValueIsRefusedWithItsMessage) {
    ASSERT_EQ(log2_set_level(nullptr, LOG_INFO), LOG_INFO);
    char err[DVAR_ERR_SIZE] = "";
    // The refusal names the levels, and is the only word of it: nothing on
    // standard error (the daemon's console) besides.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dvar_mgr_set(mgr_, "log.level", "x", err), -1);
    // Level names are case-sensitive, and the message buffer may be null; err still holds the text
    // about "x" compared below.
    EXPECT_EQ(dvar_mgr_set(mgr_, "log.level", "INFO", nullptr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(err, "invalid param [x]: not a level (verb, dbg, info, noti, warn, err or crit)\n");
    EXPECT_EQ(log2_get_level(nullptr), LOG_INFO);

    // A value longer than the message buffer is cut, never overrun.
    const std::string huge(2 * DVAR_ERR_SIZE, 'a');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log2_dvar_set(huge.c_str(), err), -1);
    ::testing::internal::GetCapturedStderr();
    // The cut message fills the buffer up to its last byte, which is left for the terminator.
    EXPECT_EQ(strlen(err), DVAR_ERR_SIZE - 1);
    EXPECT_EQ(std::string(err, 14), "invalid param ");
}

TEST_F(LogLevelVarTest, DescriptorAsListedAndDumped) {
    EXPECT_EQ(log2_reg_dvar(mgr_), -1);  // one "log.level" per registry
    ASSERT_EQ(log2_set_level(nullptr, LOG_WARN), LOG_WARN);
    EXPECT_EQ(take(dvar_mgr_list(mgr_)), "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n");
    EXPECT_EQ(take(dvar_mgr_dump(mgr_)), "log.level=warn\n");
    EXPECT_EQ(take(dvar_mgr_dump_json(mgr_)),
              R"([{"desc":"Set log output level","name":"log.level","value":"warn","type":"enum",)"
              R"("range":"verb/dbg/info/noti/warn/err/crit"} ])");

    char small[3];
    // Three bytes hold two characters and the terminator, so "warn" is cut to "wa" and the call
    // still returns 0.
    EXPECT_EQ(log2_dvar_get(small, sizeof small), 0);
    EXPECT_STREQ(small, "wa");
}

}  // namespace
