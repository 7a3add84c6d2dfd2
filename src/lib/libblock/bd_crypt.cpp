#define LOG_TAG "block2"
#include "libblock/bd_crypt.h"

#include <cstring>

#include "libcrypt/crypt_bs2.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/url_query.h"

namespace {

constexpr size_t kKeyBuf = 64;  // 128 hex digits at most; the first 32 bytes are the key

// Decodes the key text into key (zero-padded); false for no text, an odd
// count, a non-hex digit or more than 128 digits.
bool decode_key(const char* text, uint8_t* key) {
    memset(key, 0, kKeyBuf);
    return text && text[0] && str_hex_decode_bin(text, 0, key, kKeyBuf) > 0;
}

}  // namespace

int bd_open_cipher(bd_dev* dev, const char* url, const char* path, pl_err_t* errp) {
    char alg[64];
    if (url_get_query(url, "alg", "", alg, sizeof alg) < 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", "(too long)");
        return -1;
    }
    if (!alg[0]) return 0;
    if (bd_driver_id(path) == BD_DRV_KMEM) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    cipher_bs_ctx* ctx = cipher_bs_open(alg);
    if (!ctx) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
        return -1;
    }
    // The device holds it from here (its record's release closes it, on
    // every way out of the open).
    dev->cipher = ctx;
    char* text = url_get_query_dup(url, "key", "");
    uint8_t key[kKeyBuf];
    const size_t digits = text ? strlen(text) : 0;
    int rc = 0;
    if (!decode_key(text, key)) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key: %zu digits", digits);
        rc = -1;
    } else if (cipher_bs_set_key(ctx, key) < 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "cipher_bs_set_key failed");
        rc = -1;
    }
    explicit_bzero(key, sizeof key);
    if (text) explicit_bzero(text, digits);
    os_free(text);
    if (rc < 0) {
        dev->cipher = nullptr;
        cipher_bs_close(ctx);
        return -1;
    }
    return 0;
}
