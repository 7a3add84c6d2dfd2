// Fault handling services of the platform.
#pragma once

// Stack trace text of the calling thread, or NULL when the platform gives none.
const char* os_get_stack_str();

// Signal handling of the platform start. The application's own handler for
// SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGUSR1 comes with the application frame; until then those signals keep
// their default actions (a stop signal or a fault ends the process, a fault
// with a core file where the system writes one), and nothing is installed.
// SIGPIPE is ignored by the socket start (os_socket_init_env). 0.
int os_panic_install_handlers();
