// Serial lines over a pseudo-terminal pair: the line settings, raw reads
// with time-outs, whole writes and the failures.
#include "libpal/os/posix/os_serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "libpal/os/file_test_util.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/pty_stream.h"
#include "support/watchdog.h"

namespace {

int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

TEST(OsSerialOpen, LineSettings) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    // A pseudo-terminal keeps 8 data bits without parity whatever it is
    // asked for (the kernel resets those two), so of the character format
    // only the stop bits and the odd-parity flag show here.
    struct Case {
        int baud, bits, settings;
        speed_t speed;
        bool odd, stop2;
    } cases[] = {
        {9600, 8, 0, B9600, false, false},
        {38400, 0, 0, B38400, false, false},
        {19200, 7, OS_SERIAL_PARITY_EVEN | OS_SERIAL_STOP2, B19200, false, true},
        {300, 5, OS_SERIAL_PARITY_ODD, B300, true, false},
        {1200, 6, OS_SERIAL_PARITY_ODD | OS_SERIAL_STOP2, B1200, true, true},
        {4800, 8, 0, B4800, false, false},
        {2400, 8, 0, B2400, false, false},
    };
    for (const Case& c : cases) {
        const int fd = os_serial_open(pty.line().c_str(), c.baud, c.bits, c.settings);
        ASSERT_GE(fd, 0) << c.baud;
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        struct termios tio;
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        EXPECT_EQ(cfgetispeed(&tio), c.speed) << c.baud;
        EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.baud;
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.odd) << c.baud;
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop2) << c.baud;
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(os_serial_close(fd), 0);
    }
}

TEST(OsSerialOpen, Refusals) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    text_oracle::TempDir dir;
    const std::string file = (dir.path() / "not_a_line").string();
    text_oracle::write_file(file, "x");
    const int fds = open_fd_count();
    struct Case {
        std::string path;
        int baud, bits, settings;
        const char* log;
    } cases[] = {
        {pty.line(), 115200, 8, 0, "BaudRate=115200 invaild"},
        {pty.line(), 0, 8, 0, "BaudRate=0 invaild"},
        {pty.line(), 9600, 9, 0, nullptr},
        {pty.line(), 9600, 8, OS_SERIAL_PARITY_EVEN | OS_SERIAL_PARITY_ODD, nullptr},
        {pty.line(), 9600, 8, 0x100, nullptr},
        {"/no/such/line", 9600, 8, 0, "open /no/such/line error: "},
        {file, 9600, 8, 0, "tcgetattr error: "},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_serial_open(c.path.c_str(), c.baud, c.bits, c.settings), -1) << c.path << " " << c.baud;
        EXPECT_NE(errno, 0);
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << c.log << "\n" << cap.text();
        }
    }
    EXPECT_EQ(os_serial_open(nullptr, 9600, 8, 0), -1);
    EXPECT_EQ(open_fd_count(), fds);  // nothing left open
}

TEST(OsSerialIo, RawBytesBothWays) {
    Watchdog dog(30);
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    const int fd = os_serial_open(pty.line().c_str(), 9600, 8, 0);
    ASSERT_GE(fd, 0);
    char buf[64];
    // Nothing pending: 0 at once.
    EXPECT_EQ(os_serial_read(fd, buf, sizeof buf, 0), 0);

    // Control characters pass unchanged in both directions.
    const std::string bytes("a\r\n\x03\x7f\x00\x11z", 8);
    ASSERT_EQ(write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(os_serial_read(fd, buf, static_cast<int>(bytes.size()), 5000), static_cast<int>(bytes.size()));
    EXPECT_EQ(std::string(buf, bytes.size()), bytes);
    EXPECT_EQ(os_serial_write(fd, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    EXPECT_EQ(pty.read_master(bytes.size()), bytes);

    // Fewer bytes than asked for: what came, once the line stays quiet.
    ASSERT_EQ(write(pty.master(), "abc", 3), 3);
    EXPECT_EQ(os_serial_read(fd, buf, sizeof buf, 100), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(os_serial_read(fd, buf, 0, 100), 0);
    EXPECT_EQ(os_serial_write(fd, "", 0), 0);

    // A write larger than the line's buffer completes while the other side
    // drains it.
    const std::string big = file_test::pattern(256 * 1024);
    std::string drained;
    std::thread reader([&] { drained = pty.read_master(big.size()); });
    EXPECT_EQ(os_serial_write(fd, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    reader.join();
    EXPECT_EQ(drained, big);

    // The other side hung up: the end of the line, nothing read.
    pty.close_master();
    EXPECT_EQ(os_serial_read(fd, buf, sizeof buf, 1000), 0);
    EXPECT_EQ(os_serial_close(fd), 0);
}

TEST(OsSerialIo, BadDescriptors) {
    char buf[8];
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(os_serial_read(-1, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EBADF);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[1]);
    EXPECT_EQ(os_serial_read(p[0], buf, sizeof buf, 1000), 0);  // the end of the line
    close(p[0]);
    EXPECT_EQ(os_serial_read(p[0], buf, sizeof buf, 0), -1);
    EXPECT_EQ(os_serial_write(p[0], "x", 1), -1);
    EXPECT_EQ(os_serial_write(-1, "x", 1), -1);
    EXPECT_EQ(os_serial_read(0, nullptr, 1, 0), -1);
    EXPECT_EQ(os_serial_close(p[0]), -1);
}

}  // namespace
