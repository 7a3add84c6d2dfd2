// Conversions between system error numbers and portable error codes.
#pragma once

// Portable code of a system error number; 0 gives 0, an unlisted number -1.
int os_verr_get(int eno);

// System error number of a portable code; 0 gives 0, an unlisted code EPERM.
int verr_2_posix(int verrno);
