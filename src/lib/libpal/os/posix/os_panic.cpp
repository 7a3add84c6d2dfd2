#include "libpal/os/posix/os_panic.h"

// Linux gives no stack trace text from inside the process.
const char* os_get_stack_str() { return nullptr; }

int os_panic_install_handlers() { return 0; }
