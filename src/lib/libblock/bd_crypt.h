// Encrypted devices: the "alg" and "key" parameters of the open turn into
// the handle's sector cipher (AES-256-XTS, libcrypt).
#pragma once

#include "libblock/block.h"

// Sets dev->cipher from the URL's "alg" and "key" (nothing without "alg").
// path is the caller's text, by which a size-only memory device is told.
// 0, or -1 with -2 in errp: "KMEM_DISK Unsupported encryption",
// "Unsupported encryption algorithm: %s", "invalid encryption key: %zu
// digits" (the key itself never appears); no key at all is refused too.
int bd_open_cipher(bd_dev* dev, const char* url, const char* path, pl_err_t* errp);
