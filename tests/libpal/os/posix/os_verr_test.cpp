/*
 * Checks the two conversions between errno numbers and the library's own codes against one table,
 * kRoundTrips. os_verr_get turns a number into a code and verr_2_posix turns a code back; the way
 * back is not an exact inverse, because several numbers can share one code. The tests walk the
 * table in both directions, then the numbers from 1 to 4095, then values missing from the table.
 * LogCapture shows whether a conversion logged, which is how an unknown value is told from a known
 * one with the same result.
 */
#include "libpal/os/posix/os_verr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string>

#include "libpal/basic/verr.h"
#include "support/log_capture.h"

namespace {

struct RoundTrip {
    int eno;
    int code;
    // Differs from eno where the code leads back to another number: ECHILD gives -50, and -50
    // gives ESRCH.
    int back;  // verr_2_posix(code)
};

// errno -> code -> errno; where several numbers share a code the way back
// gives the first one.
const RoundTrip kRoundTrips[] = {
    {EPERM, -38, EPERM},
    {ENOENT, -102, ENOENT},
    {ESRCH, -50, ESRCH},
    {EINTR, -39, EINTR},
    {EIO, -250, EIO},
    {ENXIO, -258, ENXIO},
    {E2BIG, -42, E2BIG},
    {ENOEXEC, -608, ENOEXEC},
    {EBADF, -4, EBADF},
    {ECHILD, -50, ESRCH},
    {EAGAIN, -52, EAGAIN},
    {EWOULDBLOCK, -52, EAGAIN},
    {ENOMEM, -8, ENOMEM},
    {EACCES, -38, EPERM},
    {EFAULT, -6, EFAULT},
    {EBUSY, -138, EBUSY},
    {EEXIST, -105, EEXIST},
    {EXDEV, -119, EXDEV},
    {ENODEV, -102, ENOENT},
    {ENOTDIR, -103, ENOTDIR},
    {EISDIR, -127, EISDIR},
    {EINVAL, -2, EINVAL},
    {ENFILE, -106, EMFILE},
    {EMFILE, -106, EMFILE},
    {ENOTTY, -36, ENOTTY},
    {ETXTBSY, -114, ETXTBSY},
    {EFBIG, -128, EFBIG},
    {ENOSPC, -152, ENOSPC},
    {ESPIPE, -109, ESPIPE},
    {EROFS, -113, EROFS},
    {EPIPE, -301, EPIPE},
    {EDOM, -2, EINVAL},
    {ERANGE, -2, EINVAL},
    {EDEADLK, -365, EDEADLK},
    {ENOLCK, -115, ENOLCK},
    {ENODATA, -304, ENODATA},
    {ENONET, -405, ENONET},
    {EPROTO, -466, EPROTO},
    {ENAMETOOLONG, -120, ENAMETOOLONG},
    {EOVERFLOW, -42, E2BIG},
    {ENOTUNIQ, -406, ENOTUNIQ},
    {EBADFD, -4, EBADF},
    {EILSEQ, -58, EILSEQ},
    {ENOSYS, -12, EPERM},  // -12 has no way back
    {ELOOP, -156, ELOOP},
    {ERESTART, -39, EINTR},
    {ENOTEMPTY, -125, ENOTEMPTY},
    {ENOTSOCK, -438, ENOTSOCK},
    {EDESTADDRREQ, -439, EDESTADDRREQ},
    {EMSGSIZE, -440, EMSGSIZE},
    {EPROTOTYPE, -441, EPROTOTYPE},
    {ENOPROTOOPT, -442, ENOPROTOOPT},
    {EPROTONOSUPPORT, -443, EPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, -444, ESOCKTNOSUPPORT},
    {EOPNOTSUPP, -37, EOPNOTSUPP},
    {ENOTSUP, -37, EOPNOTSUPP},
    {EPFNOSUPPORT, -446, EPFNOSUPPORT},
    {EAFNOSUPPORT, -447, EAFNOSUPPORT},
    {EADDRINUSE, -448, EADDRINUSE},
    {EADDRNOTAVAIL, -449, EADDRNOTAVAIL},
    {ENETDOWN, -450, ENETDOWN},
    {ENETUNREACH, -451, ENETUNREACH},
    {ENETRESET, -452, ENETRESET},
    {ECONNABORTED, -453, ECONNABORTED},
    {ECONNRESET, -454, ECONNRESET},
    {ENOBUFS, -455, ENOBUFS},
    {EISCONN, -456, EISCONN},
    {ENOTCONN, -457, ENOTCONN},
    {ESHUTDOWN, -458, ESHUTDOWN},
    {ETOOMANYREFS, -459, ETOOMANYREFS},
    {ETIMEDOUT, -40, ETIMEDOUT},
    {ECONNREFUSED, -461, ECONNREFUSED},
    {EHOSTDOWN, -464, EHOSTDOWN},
    {EHOSTUNREACH, -465, EHOSTUNREACH},
    {EALREADY, -437, EALREADY},
    {EINPROGRESS, -436, EINPROGRESS},
    {ECANCELED, -14, ECANCELED},
    {ENOMEDIUM, -121, ENOMEDIUM},
    {EMEDIUMTYPE, -122, EMEDIUMTYPE},
    {EDQUOT, -152, ENOSPC},
};

// Restores errno after a test that plays with it.
struct ErrnoGuard {
    // Taken when the guard is made, so the guard has to be declared before the test overwrites
    // errno.
    int saved = errno;
    ~ErrnoGuard() { errno = saved; }
};

}  // namespace

TEST(OsVerr, RoundTrip) {
    LogCapture cap;
    for (const auto& r : kRoundTrips) {
        SCOPED_TRACE(r.eno);
        EXPECT_EQ(os_verr_get(r.eno), r.code);
        EXPECT_EQ(verr_2_posix(r.code), r.back);
        // Every code that comes out of the conversion has a message.
        EXPECT_STRNE(verr2str(r.code), "Invalid error code");
    }
    // Only the way back of -12 is unknown.
    EXPECT_TRUE(cap.contains("unkown verrno = -12\n")) << cap.text();
    EXPECT_FALSE(cap.contains("unkown eno=")) << cap.text();
}

TEST(OsVerr, EveryListedNumberAndNoOther) {
    // Walking the whole number range finds exactly the listed errno values
    // (aliases such as EWOULDBLOCK and ENOTSUP share a number on Linux).
    std::set<int> listed;
    // The set drops repeated numbers: the table's 80 rows hold two aliases, EWOULDBLOCK and
    // ENOTSUP, which leaves 78.
    for (const auto& r : kRoundTrips) listed.insert(r.eno);
    EXPECT_EQ(listed.size(), 78u);

    LogCapture cap;
    std::set<int> found;
    // Linux error numbers stay below 4096, so this range covers them all.
    for (int eno = 1; eno < 4096; ++eno) {
        cap.clear();
        int code = os_verr_get(eno);
        // -1 can serve as the mark of an unknown number because no row of the table has it as its
        // code.
        if (code != -1) {
            found.insert(eno);
            EXPECT_TRUE(cap.lines().empty()) << eno;
        } else {
            EXPECT_TRUE(cap.contains("unkown eno=" + std::to_string(eno) + "\n")) << eno;
        }
    }
    EXPECT_EQ(found, listed);
}

TEST(OsVerr, CodesOnlyTheWayBackKnows) {
    struct Case {
        int code;
        int eno;
    } const cases[] = {{0, 0}, {-1, EPERM}, {-70, ECANCELED}, {-252, ENXIO}, {-445, EOPNOTSUPP}};
    // None of these codes appears in kRoundTrips, yet each converts without a log line; -1 gives
    // EPERM here as a known code, not as the fallback.
    LogCapture cap;
    for (const auto& c : cases) EXPECT_EQ(verr_2_posix(c.code), c.eno) << c.code;
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
    EXPECT_EQ(os_verr_get(0), 0);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(OsVerr, UnlistedValuesLogAtWarn) {
    ErrnoGuard guard;
    // -5 checks that a negated EIO is not accepted; INT_MIN has no positive counterpart, so
    // negating it would overflow.
    const int enos[] = {-5, ENOTBLK, EMLINK, ENOMSG, ETIME, ESTALE, INT_MIN, INT_MAX};
    for (int eno : enos) {
        LogCapture cap;
        // 4321 is a marker: the conversion, its log call included, must leave errno as it found
        // it.
        errno = 4321;
        EXPECT_EQ(os_verr_get(eno), -1) << eno;
        EXPECT_EQ(errno, 4321);
        EXPECT_TRUE(cap.contains("unkown eno=" + std::to_string(eno) + "\n")) << cap.text();
    }
    const int codes[] = {-12, 203, -3, -15, 1, INT_MIN};
    for (int code : codes) {
        LogCapture cap;
        errno = 4321;
        // EPERM is also the proper answer for -38 and -1, so the log line is what marks these
        // codes as unknown.
        EXPECT_EQ(verr_2_posix(code), EPERM) << code;
        EXPECT_EQ(errno, 4321);
        EXPECT_TRUE(cap.contains("unkown verrno = " + std::to_string(code) + "\n")) << cap.text();
    }
}

TEST(OsVerr, KnownValuesLeaveErrnoAlone) {
    ErrnoGuard guard;
    LogCapture cap;
    for (const auto& r : kRoundTrips) {
        // Set again for each row, so a change is pinned on the row that made it. The ENOSYS row
        // also passes through logging, as -12 has no way back.
        errno = 4321;
        os_verr_get(r.eno);
        verr_2_posix(r.code);
        EXPECT_EQ(errno, 4321) << r.eno;
    }
}
