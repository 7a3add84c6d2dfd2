// Test driver "tbuf" (id 100): a device over a buffer of the test's, opened
// as "tbuf://name?size=N&kind=K&ss=S" (defaults: 1 MiB, kind 5, 512-byte
// sectors; "close_fail=1" fails its close without a record). It logs every read and write it receives and can be told to
// answer one of them short, so the layer's aligned path can be judged call
// by call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libblock/block.h"

struct tbuf_call {
    bool write;
    uint64_t off;
    uint32_t len;
    bool operator==(const tbuf_call&) const = default;
};

struct tbuf_state {
    std::vector<uint8_t> data;
    std::vector<tbuf_call> calls;
    std::string url;     // the URL the driver was opened with
    int short_call = -1;  // index in calls of the transfer answered one byte short
    pl_err_t* errp = nullptr;  // ctab: the record its open was given
};

// The state of the device the driver last opened.
tbuf_state& tbuf();

inline constexpr int TBUF_ID = 100;
// "ctab" (id 101): a built-in plug-in table (comm_plugin_ops) over the same
// buffer, opened as "ctab://name?size=N&kind=K&ss=S" (defaults: 1 MiB, kind
// 6, 512-byte sectors; "fail=1" refuses the open, "close_fail=1" fails the
// close with a full disk recorded), served by the plug-in adapter. Its model text is "ctab model"; it has no sync function.
inline constexpr int CTAB_ID = 101;

// Starts the layer with every built-in driver and registers "tbuf" and
// "ctab" once.
void tbuf_setup();
