#define LOG_TAG "pal"
#include "libpal/os/posix/os_info.h"

#include <sys/utsname.h>

#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"

int os_get_info(char* out, size_t size) {
    struct utsname u;
    if (uname(&u) != 0) {
        log2_at(LOG_DBG | LOG_ERRNO, "uname error: ");
        return -1;
    }
    str_sprintf_s(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine,
                  u.domainname);
    return 0;
}
