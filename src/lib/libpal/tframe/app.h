// The application descriptor: one global record, g_app, that describes the
// running program. The platform start (pl_init) fills its platform fields
// once; afterwards they are read-only.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the host name field, terminator included.
inline constexpr size_t APP_HOST_NAME_SIZE = 128;

// Bit of app_t::flags set by the platform start when it has finished.
inline constexpr uint32_t APP_FLAG_PLATFORM_READY = 0x1;

struct app_t {
    // ---- platform fields, filled once by os_platform_info_init ----
    const char* os_name;    // "linux"
    const char* arch_name;  // the machine of uname ("x86_64")
    uint64_t host_id;       // MAC address of the first network interface as a 48-bit number; 0 for none
    uint64_t boot_time;     // seconds since the epoch at which the system booted
    uint64_t start_ms;      // os_time_ms at platform start (base of uptime displays)
    char host_name[APP_HOST_NAME_SIZE];  // "none" when the system has none
    int64_t start_time;     // wall-clock seconds at platform start
    uint16_t app_id;        // short program id; filled by the binary-record layer on first use
    uint8_t os_id;          // code of g_os_id_names: 2 (linux)
    uint8_t arch_id;        // code of g_arch_id_names for arch_name; 0 when the table lacks it

    // ---- the frame's words ----
    uint32_t ver_id;              // numeric version
    const char* app_conf_file;    // configuration file name without directory
    int stopped;                  // set by the program's stop routine

    uint32_t flags;  // APP_FLAG_PLATFORM_READY once the platform start is done
};

extern app_t g_app;
