// Portable error codes (verr) and their messages; text of errno values.
#pragma once

#include <cstddef>

// Codes with a fixed meaning across the system.
enum : int {
    VERR_OK = 0,
    VERR_GENERAL = -1,
    VERR_INVALID_PARAMETER = -2,
    VERR_INVALID_MAGIC = -3,
    VERR_INVALID_HANDLE = -4,
    VERR_NO_MEMORY = -8,
    VERR_PERMISSION_DENIED = -10,
    VERR_VERSION_MISMATCH = -11,
    VERR_NOT_IMPLEMENTED = -12,
    VERR_CANCELLED = -14,
    VERR_WRONG_ORDER = -22,      // "Incorrect call order."
    VERR_NOT_SUPPORTED = -37,
    VERR_ACCESS_DENIED = -38,
    VERR_TIMEOUT = -40,
    VERR_BUFFER_OVERFLOW = -41,
    VERR_DATA_OVERFLOW = -42,    // "Data size overflow."
    VERR_TRY_AGAIN = -52,
    VERR_STOPPED = -70,
    VERR_NOT_FOUND = -78,
    VERR_FILE_NOT_FOUND = -102,
    VERR_PATH_NOT_FOUND = -103,
    VERR_INVALID_NAME = -104,
    VERR_ALREADY_EXISTS = -105,
    VERR_TOO_MANY_OPEN_FILES = -106,
    VERR_FILENAME_TOO_LONG = -120,
    VERR_EOF = -110,
    VERR_WRITE_PROTECT = -113,
    VERR_SHARING_VIOLATION = -114,
    VERR_INVALID_FILE_HEAD = -147,
    VERR_INVALID_FILE_DATA = -148,
    VERR_DISK_FULL = -152,
    VERR_DEV_IO_ERROR = -250,
    VERR_DEV_NO_DEVICE = -258,
    VERR_BROKEN_PIPE = -301,     // EPIPE
    VERR_NET_ERROR = -400,       // a network failure without a known reason
    VERR_NET_RESET = -452,       // the peer had closed the connection
    VERR_CONN_RESET = -454,      // ECONNRESET
    VERR_NET_PROTOCOL = -466,    // the peer sent something the protocol does not allow
    VERR_CONN_REFUSED = -461,
    VERR_NO_EXTRA_DATA = 203,
};

// Message of a portable code; "Invalid error code" for a code without a row.
const char* verr2str(int code);

// errno of the calling thread from a portable code.
void verr_set_errno(int code);
void verr_set_errno2(int code);
int os_verr_2_errno(int code);

// Text of errno values; none of these changes errno.
char* os_errno_cstr(int eno, char* buf, size_t size);
const char* os_last_errno_cstr();
const char* os_last_error_cstr();
const char* os_last_errno_cstr2();
const char* os_errno2cstr(int eno);
