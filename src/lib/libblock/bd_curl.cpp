#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "libblock/bd_drivers.h"

namespace {

int bdrv_curl_probe(const char* path, os_file_flag_t, void*) {
    for (const char* p : {"ftp://", "ftps://", "http://", "https://", "scp://", "sftp://"})
        if (strncasecmp(path, p, strlen(p)) == 0) return 0;
    return -1;
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_CURL, "curl", bdrv_curl_probe);

}  // namespace

const bd_driver* bdrv_curl_init() { return &k_driver; }
