/*
 * Checks how status codes turn into message text and errno values, and how errno values turn into
 * text. The code list and the text for a missing row are shared: the table scan requires the list
 * and the lookup to agree in both directions, and the tests after it sample single codes. Tests
 * that write the main thread's errno hold a guard first, since errno outlives a test. Where a
 * helper must leave errno alone, the test plants an odd number beforehand and looks for it
 * afterwards.
 */
#include "libpal/basic/verr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace {

// The lookup gives this text instead of a null pointer when a code has no row, so telling a hit
// from a miss means comparing the text.
constexpr const char* kInvalid = "Invalid error code";

// Every code that has a message, in table order.
constexpr int kCodes[] = {
    0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -18, -19, -20, -21, -22, -23,
    -24, -26, -27, -28, -29, -30, -31, -32, -33, -34, -35, -36, -37, -38, -39, -40, -41, -42, -43,
    -44, -45, -46, -47, -48, -49, -50, -51, -52, -53, -54, -55, -56, -57, -58, -59, -60, -61, -62,
    -63, -64, -65, -66, -67, -68, -69, -70, -71, -72, -73, -74, -75, -76, -77, -78, -79, -80, -81,
    -82, -83, -84, -85, -86, -87, -88, -89, -90, -91, -92, -93, -95, -96, -97, -98, -99, -100, -101,
    -102, -103, -104, -105, -106, -107, -108, -109, -110, -111, -112, -113, -114, -115, -116, -117,
    -118, -119, -120, -121, -122, -123, -124, -125, -126, -127, -128, -129, -130, -131, -132, -133,
    -134, -135, -136, -137, -138, -139, -140, -141, -142, -143, -144, -145, -146, -147, -148, -149,
    -150, -151, -152, -153, -154, -155, -156, -157, -158, -159, -200, -201, -202, 203, -225, -226,
    -227, -228, -229, -230, -231, -232, -233, -234, -250, -251, -252, -253, -254, -255, -256, -257,
    -258, -300, -301, -302, -303, -304, -305, -306, -307, -308, -350, -351, -352, -353, -354, -355,
    -356, -357, -358, -359, -360, -361, -362, -363, -364, -365, -366, -367, -368, -369, -370, -371,
    -372, -373, -374, -375, -376, -377, -400, -401, -402, -403, -404, -405, -406, -436, -437, -438,
    -439, -440, -441, -442, -443, -444, -445, -446, -447, -448, -449, -450, -451, -452, -453, -454,
    -455, -456, -457, -458, -459, -460, -461, -464, -465, -466, -467, -600, -608, -609, -610, -619,
    -901, -902,
};

// Restores errno after a test that plays with it.
struct ErrnoGuard {
    // Taken when the guard is constructed, so the guard has to be declared before the test's first
    // write to errno.
    int saved = errno;
    ~ErrnoGuard() { errno = saved; }
};

}  // namespace

TEST(Verr, TableHasEveryCodeOnceAndOnlyThose) {
    std::set<int> listed(std::begin(kCodes), std::end(kCodes));
    // The array size counts duplicates and the set size does not, so a code entered twice would
    // pass here and fail on the next line. A new row in the table needs a new entry in the list
    // and a new number in both checks.
    ASSERT_EQ(std::size(kCodes), 259u);
    ASSERT_EQ(listed.size(), 259u);

    for (int code : kCodes) {
        SCOPED_TRACE(code);
        std::string msg = verr2str(code);
        EXPECT_NE(msg, kInvalid);
        // Stops the test on an empty message, because back() on an empty string is undefined.
        ASSERT_FALSE(msg.empty());
        EXPECT_EQ(msg.back(), '.');
    }

    // No code outside the list has a row (the gaps and the ends of the ranges
    // included).
    LogCapture cap;
    std::set<int> found;
    // The listed codes run from -902 to 203. Scanning from -1100 to 1100 also catches a stray row
    // beyond either end and one whose sign was mistyped.
    for (int code = -1100; code <= 1100; ++code) {
        if (std::string(verr2str(code)) != kInvalid) found.insert(code);
    }
    EXPECT_EQ(found, listed);
}

TEST(Verr, MessagesVerbatim) {
    struct Case {
        int code;
        const char* msg;
    } const cases[] = {
        {0, "Success."},
        {-1, "General failure - DON'T USE THIS!!!."},
        {-2, "Invalid parameter."},
        {-8, "Memory allocation failed."},
        {-12, "The request function is not implemented."},
        {-37, "Not supported."},
        {-40, "Timeout."},
        {-57, "Encountered a '-' during conversion to an unsigned value."},
        {-70, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
        {-102, "File not found."},
        {-122, "The type of media was not recognized. Not formatted?."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-233, "Internal error: Uninitialized status code. @remarks This is used by value elsewhere."},
        {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
        {-459, "Too many references: can't splice."},
        {-460, "Too many references: can't splice."},
        {-902, "An account is restricted in a certain way."},
    };
    for (const auto& c : cases) EXPECT_STREQ(verr2str(c.code), c.msg) << c.code;
}

// The log line shows the code in decimal and as its 32-bit two's complement pattern: -15 is
// 0x100000000 - 0xf = 0xfffffff1. INT_MIN is included because it has no positive counterpart, so
// negating it on the way would overflow.
TEST(Verr, CodeWithoutRowLogsAtDebug) {
    struct Case {
        int code;
        const char* log;
    } const cases[] = {
        {-15, "Invalid errno=-15 (0xfffffff1)\n"},
        {-94, "Invalid errno=-94 (0xffffffa2)\n"},
        {1, "Invalid errno=1 (0x1)\n"},
        {-903, "Invalid errno=-903 (0xfffffc79)\n"},
        {INT_MIN, "Invalid errno=-2147483648 (0x80000000)\n"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a line logged for an earlier code cannot satisfy the
        // check.
        LogCapture cap;
        EXPECT_STREQ(verr2str(c.code), kInvalid);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    }
    LogCapture cap;
    // The counterpart: -2 has a row, so looking it up must log nothing.
    verr2str(-2);
    EXPECT_TRUE(cap.lines().empty());
}

// Having a message does not give a code an errno of its own: -12 and 203 are both in the table,
// yet they are expected to give EPERM, the same as the general failure -1.
TEST(Verr, SetErrnoFromCode) {
    ErrnoGuard guard;
    struct Case {
        int code;
        int eno;
    } const cases[] = {
        {0, 0}, {-1, EPERM}, {-2, EINVAL}, {-40, ETIMEDOUT}, {-70, ECANCELED},
        {-102, ENOENT}, {-12, EPERM}, {203, EPERM},
    };
    LogCapture cap;
    for (const auto& c : cases) {
        // Planting 12345 makes the success case meaningful: code 0 has to write 0 to errno, and a
        // setter that skipped success would leave 12345 behind.
        errno = 12345;
        verr_set_errno(c.code);
        EXPECT_EQ(errno, c.eno) << c.code;
        errno = 12345;
        verr_set_errno2(c.code);
        EXPECT_EQ(errno, c.eno) << c.code;
        errno = 12345;
        EXPECT_EQ(os_verr_2_errno(c.code), c.eno) << c.code;
        // Unlike the two setters, this function only returns the number and must not write errno.
        EXPECT_EQ(errno, 12345);
    }
}

TEST(Verr, ErrnoCstr) {
    ErrnoGuard guard;
    struct Case {
        int eno;
        size_t size;
        std::string want;
    } const cases[] = {
        {0, 64, "ok"},
        {0, 3, "ok"},
        {ENOENT, 64, strerror(ENOENT)},
        {EINVAL, 256, strerror(EINVAL)},
        {ENOENT, 5, "No s"},        // cut to the buffer
        {ENOENT, 4, "No"},          // cut, then the trailing blank trimmed
        {9999, 64, "Unknown error 9999"},
        {-3, 64, "Unknown error -3"},
    };
    // The size counts the terminator. For ENOENT, whose text starts "No such", size 5 keeps the
    // four characters "No s", while size 4 keeps "No " and then loses the blank. The results "ok"
    // and "No" are therefore both complete strings, although only the second was cut.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eno);
        SCOPED_TRACE(c.size);
        char buf[256];
        memset(buf, 'x', sizeof(buf));
        errno = 4321;
        EXPECT_EQ(os_errno_cstr(c.eno, buf, c.size), buf);
        EXPECT_EQ(buf, c.want);
        EXPECT_EQ(errno, 4321);
    }
}

TEST(Verr, ErrnoCstrOverflowEmptiesBuffer) {
    ErrnoGuard guard;
    {
        // Nothing fits in one byte: the strict print of the fallback text
        // refuses it and logs the overflow.
        LogCapture cap;
        // The filler makes an emptied buffer distinguishable from one that was not written.
        char buf[8] = "zzzzzzz";
        errno = 4321;
        EXPECT_EQ(os_errno_cstr(ENOENT, buf, 1), buf);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(errno, 4321);
        // The fragment is the format string itself with its placeholders unexpanded, so it has to
        // match character for character.
        EXPECT_TRUE(cap.contains("unkown os_errno=%u (0x%x)")) << cap.text();
    }
    {
        // "ok" does not fit in two bytes: strict copy, errno still untouched.
        LogCapture cap;
        char buf[8] = "zzzzzzz";
        errno = 4321;
        // "ok" needs three bytes with its terminator. System texts are cut to the buffer, but this
        // one is dropped as a whole when it does not fit.
        os_errno_cstr(0, buf, 2);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(errno, 4321);
    }
    {
        // A zero-sized buffer is left alone.
        char buf[4] = "abc";
        // With size 0 there is no room even for a terminator, so the pointer comes back and no
        // byte changes.
        EXPECT_EQ(os_errno_cstr(ENOENT, buf, 0), buf);
        EXPECT_STREQ(buf, "abc");
    }
}

TEST(Verr, LastErrnoText) {
    ErrnoGuard guard;
    using Fn = const char* (*)();
    // The three functions must behave alike, so they run through the same cases by pointer.
    const Fn fns[] = {os_last_errno_cstr, os_last_error_cstr, os_last_errno_cstr2};
    const int enos[] = {0, EACCES, ETIMEDOUT, 9999};
    for (Fn fn : fns) {
        for (int eno : enos) {
            errno = eno;
            // Copied into a string before the function under test runs, because strerror may reuse
            // its storage on a later call.
            std::string want = eno == 0 ? "ok" : strerror(eno);
            EXPECT_EQ(std::string(fn()), want) << eno;
            // Reading the text must not use up the error: a caller can still branch on errno after
            // logging it.
            EXPECT_EQ(errno, eno);
            EXPECT_EQ(std::string(os_errno2cstr(eno)), want) << eno;
            EXPECT_EQ(errno, eno);
        }
    }
}

TEST(Verr, LastErrnoTextIsPerThread) {
    // Unknown numbers are formatted into a buffer: each thread keeps its own.
    auto worker = [](int eno, std::string* out) {
        const std::string want = "Unknown error " + std::to_string(eno);
        // Many rounds make it likely that the two threads overlap. A buffer shared between them
        // would sooner or later show one thread the other's number; that wrong text is then stored
        // in the output, so the final comparison prints it.
        for (int i = 0; i < 2000; ++i) {
            errno = eno;
            const char* t = os_last_errno_cstr();
            if (want != t) {
                *out = t;
                return;
            }
        }
        *out = want;
    };
    std::string a, b;
    std::thread ta(worker, 7001, &a), tb(worker, 8002, &b);
    // Both joins come before the strings are read, since the workers write them without a lock.
    ta.join();
    tb.join();
    EXPECT_EQ(a, "Unknown error 7001");
    EXPECT_EQ(b, "Unknown error 8002");
}
