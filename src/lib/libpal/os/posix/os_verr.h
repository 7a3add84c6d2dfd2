// Conversions between system error numbers and portable error codes.
#pragma once

// Portable code of a system error number; 0 gives 0, an unlisted number -1.
int os_verr_get(int eno);

// System error number of a portable code; 0 gives 0, an unlisted code EPERM.
int verr_2_posix(int verrno);

struct pl_err_t;
// Records the portable code of the calling thread's errno and its text in
// errp, or fallback and its message when errno is 0 (a short transfer).
// errno is kept. -1.
int os_verr_record_errno(pl_err_t* errp, const char* file, int line, const char* func, int fallback);
#define OS_VERR_RECORD_ERRNO(errp, fallback) os_verr_record_errno((errp), __FILE__, __LINE__, __func__, (fallback))
