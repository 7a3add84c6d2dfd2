// Partition windows of the open ("vol_idx"): the partition table is read
// through the layer itself, so an encrypted device's table is read through
// its cipher and the caller's path rules judge that open too.
#pragma once

#include "libblock/block.h"
#include "libpart/libpart.h"

// Opens url once more with "vol_idx" 0 (the URL is put back afterwards) and
// gives the byte window of partition vol_idx. 0, or -1 with -2 and the
// reader's text in errp ("libpart_get_vol vol_idx=%d error: %s" logged).
int bd_vol_lookup(char* url, int vol_idx, stop_ctl_t* stop, const bd_path_check_t* check, libpart_volume* vol,
                  pl_err_t* errp);
