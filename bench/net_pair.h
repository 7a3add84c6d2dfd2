// Benchmark helper: moves total bytes from one net handle to another,
// net_write_all on a thread of its own and net_read_all on the caller's, in
// pieces of bs bytes (both handles' bs are set). True when all arrived.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "libnet/libnet.h"

inline bool net_pair_move(net_ctx_t* from, net_ctx_t* to, unsigned bs, uint64_t total) {
    std::vector<char> out(bs, 'x'), in(bs);
    from->bs = to->bs = static_cast<int>(bs);
    std::thread writer([&] {
        for (uint64_t done = 0; done < total; done += bs)
            if (net_write_all(from, out.data(), bs) != static_cast<int>(bs)) return;
    });
    bool ok = true;
    for (uint64_t done = 0; ok && done < total; done += bs) ok = net_read_all(to, in.data(), bs) == static_cast<int>(bs);
    writer.join();
    return ok;
}
