// Normalises a client path into the caller's buffer, refusing saved-session references, and adds
// missing time-outs to a URL.
#define LOG_TAG "block2"
#include "libblock/kx_conf.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

void kx_conf_init() {}

int kx_conf_resolve_url(const char* path, char* out, pl_err_t* errp) {
    out[0] = '\0';
    // The limit leaves room for the terminator. On each failure out is an empty string.
    if (!path || strlen(path) >= PL_URL_MAX) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "path is too long");
        return -1;
    }
    memcpy(out, path, strlen(path) + 1);
    url_str_normalize(out);
    // Testing after normalisation also catches references written with backslashes.
    if (strncmp(out, "///", 3) == 0) {
        char safe[PL_URL_MAX];
        PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "saved session [%s] cannot be resolved: Not supported.",
                   url_safe_fmt(out, safe));
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int kx_conf_url_add_timeouts(char* url) {
    // Values already in the URL win over these defaults.
    url_set_query_int(url, "connect_timeout", 6, set_not_exist);
    url_set_query_int(url, "read_timeout", 15, set_not_exist);
    url_set_query_int(url, "write_timeout", 8, set_not_exist);
    return 0;
}
