// Description of the running system.
#pragma once

#include <cstddef>

// "%s %s %s %s %s %s" of uname's system name, node name, release, version,
// machine and domain name into out (strict print). 0, or -1 after logging
// "uname error: " with the error text.
int os_get_info(char* out, size_t size);
