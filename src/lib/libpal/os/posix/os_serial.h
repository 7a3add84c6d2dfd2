// Serial lines on raw blocking descriptors: opening with the line settings,
// reading with a time-out, writing everything, closing.
#pragma once

// Bits of the settings word of os_serial_open.
enum : int {
    OS_SERIAL_PARITY_EVEN = 0x1,  // even parity
    OS_SERIAL_PARITY_ODD = 0x2,   // odd parity (neither bit: no parity)
    OS_SERIAL_STOP2 = 0x4,        // two stop bits (else one)
};

// Opens the line at path read-write, not as the controlling terminal,
// close-on-exec, and back in blocking mode once open; sets it raw (no echo,
// no line editing, no character translation, reads return as soon as one
// byte is there) at baud (38400, 19200, 9600, 4800, 2400, 1200 or 300) with
// data_bits 5-8 (0 for 8) and the parity and stop bits of settings, and
// applies that at once with pending input dropped. The descriptor, or -1
// after logging at err level: "open %s error: ", "fcntl %s error: ",
// "tcgetattr error: ", "tcsetattr error: " (each with the error text) or
// "BaudRate=%d invaild" for a rate outside the list (errno EINVAL; bad data
// bits or settings give EINVAL too).
int os_serial_open(const char* path, int baud, int data_bits, int settings);

// Waits up to ms milliseconds (negative: no limit) for the line to become
// readable, then reads until len bytes have arrived, the line reports its
// end, a read fails, or no further byte comes within ms. The bytes read; 0
// when none came in time (or the line ended before any); -1 when the wait
// fails (logged "select error: " at err level with the error text) or a
// read fails before any byte was read. An interrupted wait or read is
// repeated.
int os_serial_read(int fd, void* buf, int len, int ms);

// Writes all len bytes: an interrupted write is repeated at once; a line
// that is not ready (EAGAIN) is waited for up to 1 s at a time and written
// again. len, or -1 on any other failure.
int os_serial_write(int fd, const void* data, int len);

// Closes the descriptor: 0, or -1 with errno.
int os_serial_close(int fd);
