// A server's side of an NBD connection fed to the client: input = mode
// (1 byte), then everything the server sends. Mode & 3: 0 negotiates the
// default export (NBD_OPT_GO, or the oldstyle greeting) and then runs
// requests whose replies come from the rest of the input (bits 2-7 pick
// read, write, flush, trim, write-zeroes and a long read); 3 does the same
// for the export "/disk" opened read-only; 1 reads the NBD_OPT_LIST
// replies; 2 reads the NBD_OPT_INFO replies for an export.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "libnbd/nbdcli.h"
#include "libpal/basic/pl_err.h"

namespace {

void requests(nbdcli_ctx* ctx, uint8_t ops) {
    std::vector<uint8_t> buf(70000);
    pl_err_t err{};
    if (ops & 0x04) nbdcli_read(ctx, buf.data(), 4096, 0, &err);
    if (ops & 0x08) nbdcli_write(ctx, buf.data(), 512, 512, &err);
    if (ops & 0x10) nbdcli_flush(ctx);
    if (ops & 0x20) nbdcli_trim(ctx, 0, 4096);
    if (ops & 0x40) nbdcli_write_zeroes(ctx, 4096, 4096);
    if (ops & 0x80) nbdcli_read(ctx, buf.data(), 70000, 1 << 20, &err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > FuzzPeer::max_input) return 0;
    FuzzPeer server(data + 1, size - 1, 1000);
    pl_err_t err{};
    switch (data[0] & 3) {
    case 0:
    case 3:
        if (nbdcli_ctx* ctx = nbdcli_attach(server.hand_over(), (data[0] & 3) ? "/disk" : "", (data[0] & 3) ? RO : RW,
                                            &err)) {
            requests(ctx, data[0]);
            nbdcli_close(ctx);
        }
        break;
    case 1:
    case 2:
        if (nbdcli_ctx* ctx = nbdcli_adopt(server.hand_over(), "", &err)) {
            int oldstyle = 0;
            if (nbdcli_handshake(ctx, &oldstyle) == 0 && !oldstyle) {
                if (data[0] & 1) {
                    nbdcli_names names{};
                    nbdcli_list_names(ctx, &names, &err);
                    nbdcli_names_free(&names);
                } else {
                    uint64_t bytes = 0;
                    uint16_t flags = 0;
                    nbdcli_query_info(ctx, "disk", &bytes, &flags, &err);
                }
            }
            nbdcli_close(ctx);
        }
        break;
    }
    return 0;
}
