// Client configuration as the block layer's open uses it: saved-session
// references ("///name/path?query") and the client's time-outs. Saved
// sessions live in the client's configuration; this build has none, so a
// reference fails to resolve.
#pragma once

#include "libpal/basic/pl_err.h"

// Chooses the client configuration directory, once.
void kx_conf_init();
// Normalises path (blanks and quotes trimmed, backslashes to "/") into out
// (PL_URL_MAX bytes). 0, or -1 with errp filled: -2 for a text too long,
// -37 for a saved-session reference.
int kx_conf_resolve_url(const char* path, char* out, pl_err_t* errp);
// Sets "connect_timeout" 6, "read_timeout" 15 and "write_timeout" 8 in the
// URL (PL_URL_MAX bytes) where absent. 0.
int kx_conf_url_add_timeouts(char* url);
