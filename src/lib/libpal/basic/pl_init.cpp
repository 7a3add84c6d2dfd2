#define LOG_TAG "pal"
#include "libpal/basic/pl_init.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_host.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/vfile/kxfile.h"

uint32_t g_mem_page_size = 0;
uint32_t g_mem_page_shift = 0;
uint64_t g_mem_phys_size = 0;

namespace {

// Plain bytes: both calls run on the main thread only.
uint8_t g_started = 0;
uint8_t g_stopped = 0;

// The machine name of uname, kept for g_app.arch_name.
char g_machine[sizeof(utsname::machine)];

// Platform hook before anything starts; nothing to do on Linux.
void pl_env_pre_init() {}

// uname machine names and their codes of g_arch_id_names.
struct machine_code_t {
    const char* machine;
    uint8_t code;
};
constexpr machine_code_t kMachineCodes[] = {
    {"i386", 1},       {"i486", 1},         {"i586", 1},         {"i686", 1},
    {"x86_64", 2},     {"amd64", 2},        {"aarch64", 10},     {"arm64", 10},
    {"armv4tl", 12},   {"mips", 20},        {"loongarch32", 24}, {"loongarch64", 25},
    {"s390x", 27},
};

}  // namespace

uint8_t pl_arch_id_of_machine(const char* machine) {
    if (!machine) return 0;
    for (const auto& row : kMachineCodes)
        if (strcmp(row.machine, machine) == 0) return row.code;
    return 0;
}

int mem_init() {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        page = 4096;
        log_warn("mem_pagesize get failed fix=4096");
    }
    g_mem_page_size = static_cast<uint32_t>(page);
    uint32_t shift = 0;
    for (uint32_t v = g_mem_page_size; v > 1; v >>= 1) shift++;
    g_mem_page_shift = shift;
    log_verb("pagesize=%d\n", static_cast<int>(g_mem_page_size));
    g_mem_phys_size = os_mem_total();
    return 0;
}

void os_platform_info_init() {
    struct utsname u;
    if (uname(&u) != 0) u.machine[0] = '\0';
    str_safecopy_trunc(g_machine, sizeof g_machine, u.machine);

    g_app.os_name = "linux";
    g_app.arch_name = g_machine;
    g_app.os_id = 2;
    g_app.arch_id = pl_arch_id_of_machine(g_machine);
    g_app.host_id = os_host_id();
    os_get_host_name(g_app.host_name, sizeof g_app.host_name);
    g_app.boot_time = static_cast<uint64_t>(os_get_boot_time());
    g_app.start_time = os_time_sec();
    g_app.start_ms = os_time_ms();
    // The signal handler reads the flag.
    std::atomic_ref<uint32_t>(g_app.flags).store(APP_FLAG_PLATFORM_READY, std::memory_order_release);
}

int pl_init() {
    log_verb("==>");
    if (g_started) return 0;
    g_started = 1;
    pl_env_pre_init();
    os_env_init();
    if (!os_socket_init_env()) log_error("os_socket_init_env failed\n");
    mem_init();
    mem_acct_tune();
    pl_file_init();
    // Name lists with the kind "X" open extended attributes as files.
    os_xattr_register();
    kxfile_init();
    os_platform_info_init();
    return 0;
}

int pl_exit() {
    if (g_stopped) return 0;
    g_stopped = 1;
    thread_pool_shared_exit();
    os_env_exit();
    os_thread_name_exit();
    log2_exit(nullptr);
    // The logger is closed: the steps below run silently.
    kxfile_exit();
    pl_file_exit();
    log2_exit(nullptr);
    return 0;
}
