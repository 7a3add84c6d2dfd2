// Replies of an HTTP server to the one-shot fetch (the update check's version
// file): status line, header lines, body. A body handed out has exactly the
// length the reply announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "libnet/net_mcat.h"
#include "libpal/basic/pl_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > FuzzPeer::max_input) return 0;
    FuzzPeer peer(data, size, 1000);
    int len = -1;
    char* body = http_bcat_nc(peer.nc(), "http://127.0.0.1:8080/kxsd/update.ini", &len, 0, nullptr, 4096);
    if (body) {
        if (len < 0 || len > 4096 || body[len] != '\0' || static_cast<size_t>(len) > size) abort();
        os_free(body);
    } else if (len != 0) {
        abort();
    }
    return 0;
}
