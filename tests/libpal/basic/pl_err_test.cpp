/*
 * Checks the error record: how the set macros fill its code, message and source place, how the
 * record is turned into text, and what happens when a text does not fit. The later tests cover the
 * assertion macros, from the one that logs and returns a value to those that end the process,
 * which therefore run as death tests.
 */
#include "libpal/basic/pl_err.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/death_test.h"

#include <csignal>
#include <string>

#include "libpal/os/os_file.h"
#include "support/log_capture.h"
#include "support/sanitizers.h"

namespace {

TEST(PlErr, SetAndMessage) {
    // A null record is accepted, so callers that want no error details may pass none.
    pl_err_set(nullptr, __FILE__, __LINE__, __func__, -2, "ignored %d", 1);

    pl_err_t e{};
    // Without a format the stored message stays empty, and pl_err_msg falls back to the text that
    // belongs to the code.
    PL_ERR_SET(&e, -2, nullptr);
    EXPECT_EQ(e.eno, -2);
    EXPECT_STREQ(e.emsg, "");
    EXPECT_STREQ(pl_err_msg(&e), "Invalid parameter.");
    EXPECT_STREQ(e.file, __FILE__);

    PL_ERR_SET(&e, -102, "open [%s] failed", "/x");
    EXPECT_STREQ(pl_err_msg(&e), "open [/x] failed");

    std::string big(5000, 'a');
    PL_ERR_SET(&e, -1, "%s", big.c_str());
    // The 5000 characters are cut to 4095 and stay terminated, unlike the joined form tested
    // below, which drops the message.
    EXPECT_EQ(strlen(e.emsg), 4095u);
}

// Error records and log lines name their sources from the top of the
// checkout, whatever the build tree and the compiler cache made of the
// paths the compiler was given.
TEST(PlErr, SourcePathsAreRelativeToTheCheckout) {
    pl_err_t e{};
    // The open has to fail inside the library, because only then does the record carry a library
    // source path instead of this one.
    ASSERT_EQ(os_file_open2s("/kx/no/such/file", RO, &e), nullptr);
    EXPECT_STREQ(e.file, "src/lib/libpal/os/os_file.cpp");
    char text[512];
    EXPECT_THAT(pl_err_cstr(&e, text, sizeof text), ::testing::HasSubstr(", at src/lib/libpal/os/os_file.cpp:"));
    PL_ERR_SET(&e, -2, nullptr);
    EXPECT_STREQ(e.file, "tests/libpal/basic/pl_err_test.cpp");
}

TEST(PlErr, Set2JoinsWithOneBlank) {
    struct {
        const char* msg;
        const char* text;
        const char* want;
    } cases[] = {
        {"open failed", "No such file", "open failed No such file"},
        {"open failed ", "No such file", "open failed No such file"},
        {"", "x", " x"},
    };
    pl_err_t e{};
    for (const auto& c : cases) {
        PL_ERR_SET2(&e, -102, c.text, "%s", c.msg);
        EXPECT_STREQ(e.emsg, c.want);
        EXPECT_EQ(e.eno, -102);
    }

    LogCapture cap;  // the strict append reports the overflow
    // 4090 characters, one blank and 10 more make 4101, beyond the 4095 that fit, and the message
    // ends up empty rather than cut.
    std::string big(4090, 'a');
    PL_ERR_SET2(&e, -1, "0123456789", "%s", big.c_str());
    EXPECT_STREQ(e.emsg, "");
}

TEST(PlErr, CopyClearAndText) {
    pl_err_t a{};
    PL_ERR_SET(&a, -40, nullptr);
    pl_err_t b{};
    pl_err_copy(&b, &a);
    // Copying a record onto itself must leave it intact, which the two checks below confirm.
    pl_err_copy(&b, &b);
    EXPECT_EQ(b.eno, -40);
    EXPECT_EQ(b.line, a.line);

    char buf[256];
    std::string longform = pl_err_cstr(&b, buf, sizeof buf);
    EXPECT_EQ(longform.rfind("emsg=[Timeout.] eno=-40, at ", 0), 0u) << longform;
    EXPECT_EQ(longform.back(), '\n');

    pl_err_clear(&b);
    EXPECT_EQ(b.file, nullptr);
    EXPECT_EQ(b.eno, 0);
    // With the code set by hand and the file still null, the text stops after the code: no ", at"
    // part and no newline.
    b.eno = -40;
    EXPECT_STREQ(pl_err_cstr(&b, buf, sizeof buf), "emsg=[Timeout.] eno=-40");

    LogCapture cap;
    // The text "emsg=[Timeout.] eno=-40" needs 23 characters, so 8 bytes yield an empty string and
    // a log line with the needed size.
    char tiny[8];
    EXPECT_STREQ(pl_err_cstr(&b, tiny, sizeof tiny), "");
    EXPECT_TRUE(cap.contains("need_size="));
}

int chk(int* p) {
    // The log quotes the expression as spelled here, so adding blanks around != would break the
    // expected text in the test below.
    PL_CHK_ASSERT(p!=NULL, -1);
    return *p;
}

TEST(PlErr, CheckedAssertionReturnsTheErrorValue) {
    LogCapture cap;
    int v = 5;
    EXPECT_EQ(chk(&v), 5);
    EXPECT_EQ(chk(nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[p!=NULL]: chk_assert failed\n"));
}

using PlErrDeath = ThreadsafeDeathTest;

TEST_F(PlErrDeath, AssertFatalFaults) {
#if defined(KX_TEST_ASAN)
    // The address sanitizer reports the fault and exits.
    EXPECT_DEATH(os_assert_fatal(), "SEGV");
#else
    EXPECT_EXIT(os_assert_fatal(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST_F(PlErrDeath, HardAssertionLogsThenFaults) {
    EXPECT_DEATH(
        {
            int* p = nullptr;
            PL_ASSERT(p!=NULL);
        },
        "expr\\[p!=NULL\\]: assert failed");
}

}  // namespace
