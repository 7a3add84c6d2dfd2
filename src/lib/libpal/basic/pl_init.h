// Platform start and stop: brings the platform core and the operating-system
// layer up and down in a fixed order, and fills the platform fields of the
// application descriptor g_app once at start.
//
// pl_init and pl_exit run on the main thread, at the start and the end of
// the process; each does its work once per process, later calls return at
// once.
#pragma once

#include <cstdint>

// Memory figures of the process, set once by mem_init.
extern uint32_t g_mem_page_size;   // bytes of a page
extern uint32_t g_mem_page_shift;  // base-2 logarithm of the page size
extern uint64_t g_mem_phys_size;   // bytes of physical memory

// Platform start, in this order: the process environment (limits, file-mode
// mask 022, random seeds, directory lock, signal handling; os_env_init), the
// socket start (SIGPIPE ignored), mem_init, the descriptor layer
// (pl_file_init), the buffered streams (kxfile_init) and the platform fields
// of g_app. Logs "==>" at verbose level on every call. 0.
int pl_init();
// Platform stop, in this order: os_env_exit, the thread-name registry, the
// process-wide logger (closed: nothing is logged afterwards), the buffered
// streams and the descriptor layer. 0.
int pl_exit();

// Page size (4096, with a warning, when the system gives none), its
// logarithm and the physical memory. 0.
int mem_init();
// Fills the platform fields of g_app: os_name, arch_name, os_id, arch_id,
// host_id, host_name, boot_time, start_time, start_ms, then flags = 1.
void os_platform_info_init();

// The code of g_arch_id_names for a machine name of uname ("x86_64" gives
// 2); 0 for a machine the table lacks.
uint8_t pl_arch_id_of_machine(const char* machine);
