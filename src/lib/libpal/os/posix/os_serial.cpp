// Sets up a terminal line through termios and moves bytes over it with plain read and write calls.
// Opening checks the arguments before it touches the device, then reads the line's current
// settings, changes them and writes them back, and hands the caller a bare descriptor. No state is
// kept between calls, so the caller owns that descriptor and passes it to reading, writing and
// closing. Reading puts a poll before each read, because the descriptor blocks; writing polls only
// after the line refused bytes.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "libpal/basic/os_time.h"
#include "liblog/liblog.h"

namespace {

struct Speed {
    int rate;
    speed_t code;
};

constexpr Speed kSpeeds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800}, {2400, B2400}, {1200, B1200}, {300, B300},
};

// A rate must match a table entry exactly; otherwise *code stays unset, so the caller may use it
// only after true.
bool speed_of(int rate, speed_t* code) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

bool size_flag(int data_bits, tcflag_t* flag) {
    switch (data_bits) {
    case 5: *flag = CS5; return true;
    case 6: *flag = CS6; return true;
    case 7: *flag = CS7; return true;
    case 0:
    case 8: *flag = CS8; return true;
    default: return false;
    }
}

// Waits until fd is readable, at most ms (negative: no limit); an
// interrupted wait goes on with the time left. >0 ready, 0 time-out, -1
// failure.
int wait_readable(int fd, int ms) {
    // The deadline is fixed once, so signals cannot stretch the wait: with ms 100 and an
    // interruption after 30 ms, the next poll gets 70. With ms 0 poll only looks.
    const int64_t deadline = ms >= 0 ? static_cast<int64_t>(os_time_ms()) + ms : 0;
    for (;;) {
        int left = -1;
        if (ms >= 0) {
            const int64_t now = static_cast<int64_t>(os_time_ms());
            left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, left);
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

int os_serial_open(const char* path, int baud, int data_bits, int settings) {
    speed_t speed;
    tcflag_t size;
    if (!path || !size_flag(data_bits, &size) ||
        (settings & ~(OS_SERIAL_PARITY_EVEN | OS_SERIAL_PARITY_ODD | OS_SERIAL_STOP2)) != 0 ||
        (settings & OS_SERIAL_PARITY_EVEN && settings & OS_SERIAL_PARITY_ODD)) {
        errno = EINVAL;
        return -1;
    }
    if (!speed_of(baud, &speed)) {
        log_error("BaudRate=%d invaild\n", baud);
        errno = EINVAL;
        return -1;
    }
    // Without O_NONBLOCK the open itself could hang until the modem reports a carrier; the flag is
    // taken off again below.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "open %s error: ", path);
        return -1;
    }
    // The callers save errno before they log, since both the logging and close may change it.
    auto fail = [fd](int eno) {
        close(fd);
        errno = eno;
        return -1;
    };
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int eno = errno;
        log2_at(LOG_ERR | LOG_ERRNO, "fcntl %s error: ", path);
        return fail(eno);
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        const int eno = errno;
        log2_at(LOG_ERR | LOG_ERRNO, "tcgetattr error: ");
        return fail(eno);
    }
    cfmakeraw(&tio);
    // The size bits are one field, not separate flags, so they are cleared first: cfmakeraw leaves
    // CS8, and CS7 or-ed onto it would still mean 8 bits.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= size | CLOCAL | CREAD;
    if (settings & (OS_SERIAL_PARITY_EVEN | OS_SERIAL_PARITY_ODD)) {
        tio.c_cflag |= PARENB;
        // PARENB alone means even parity; PARODD turns it to odd.
        if (settings & OS_SERIAL_PARITY_ODD) tio.c_cflag |= PARODD;
        tio.c_iflag |= INPCK;
    }
    if (settings & OS_SERIAL_STOP2) tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int eno = errno;
        log2_at(LOG_ERR | LOG_ERRNO, "tcsetattr error: ");
        return fail(eno);
    }
    // Bytes that came in before the new settings took effect may be garbled, so they are dropped.
    tcflush(fd, TCIFLUSH);
    return fd;
}

int os_serial_read(int fd, void* buf, int len, int ms) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!buf || len < 0) {
        errno = EINVAL;
        return -1;
    }
    if (len == 0) return 0;
    auto* p = static_cast<unsigned char*>(buf);
    int done = 0;
    while (done < len) {
        // Each round gets the full ms anew: four bytes arriving 80 ms apart with ms 100 are all
        // read, though that takes about 320 ms.
        const int w = wait_readable(fd, ms);
        if (w < 0) {
            log2_at(LOG_ERR | LOG_ERRNO, "select error: ");
            return -1;
        }
        if (w == 0) break;  // no (further) byte within the time
        const ssize_t n = read(fd, p + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0) break;  // the line ended
        if (errno == EINTR || errno == EAGAIN) continue;
        return done > 0 ? done : -1;
    }
    return done;
}

int os_serial_write(int fd, const void* data, int len) {
    if (!data || len < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    int done = 0;
    while (done < len) {
        const ssize_t n = write(fd, p + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing was taken, so done stays and the same bytes are offered again after the poll,
        // whatever it returned; the number of rounds has no limit.
        if (n == 0 || errno == EAGAIN) {
            struct pollfd w = {fd, POLLOUT, 0};
            poll(&w, 1, 1000);
            continue;
        }
        return -1;
    }
    return len;
}

int os_serial_close(int fd) { return close(fd); }
