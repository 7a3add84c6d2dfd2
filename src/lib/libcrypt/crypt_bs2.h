// Sector cipher of encrypted block devices: AES-256 in XTS mode over data
// units of 512 bytes, one 32-byte key serving as both the data key and the
// tweak key. The data unit number is the device byte offset / 512; the
// tweak is the unit number as a 64-bit little-endian integer in a 16-byte
// block, encrypted under the key.
//
// Transfers of up to 64 KiB run in the calling thread; larger ones are cut
// into one piece per processor, on whole data units, and run on the
// process's shared pool "cipher_thread_pool" (thread_pool_shared: one worker
// per processor, however many devices are encrypted); a transfer waits for
// its own pieces only. A final part of fewer than 16 bytes is left as it
// is.
//
// One context serves one transfer at a time.
#pragma once

#include <cstdint>

#include "libpal/tframe/thread_pool.h"

struct cipher_bs_ctx;
struct cipher_bs_lane;  // the AES state one thread works with

// One piece of a transfer.
struct cipher_bs_item {
    uint64_t offset;        // device byte offset of the piece
    uint8_t* buf;
    uint32_t len;
    cipher_bs_ctx* ctx;
    cipher_bs_lane* lane;   // the piece's own AES state
    int rc;                 // 0, or -1 when the transform failed
    thread_pool_func_t task;  // cipher_bs_enc_item or cipher_bs_dec_item
};

struct cipher_bs_ctx {
    int cipher;              // 1: AES, the only cipher
    cipher_bs_lane* lanes;   // one per piece, then the calling thread's
    int workers;             // pieces of a transfer on the pool
    cipher_bs_item* items;   // one per piece, reused by every transfer
    thread_pool_t* pool;     // the shared "cipher_thread_pool"
    thread_pool_group_t* pieces;  // the pieces of the transfer under way
};

// Transfers above this many bytes run on the pool.
inline constexpr uint32_t CIPHER_BS_INLINE_MAX = 65536;
inline constexpr uint32_t CIPHER_BS_UNIT = 512;
inline constexpr uint32_t CIPHER_BS_KEY_SIZE = 32;

// A context for the algorithm name ("aes" exactly); NULL for another name
// or when the shared pool does not start ("thread_pool_init failed\n"
// logged).
cipher_bs_ctx* cipher_bs_open(const char* name);
// Keys the context with the first 32 bytes of key. 0 or -1.
int cipher_bs_set_key(cipher_bs_ctx* ctx, const uint8_t* key);
// Transform len bytes in place; offset is the device byte offset of the
// first byte, a multiple of 512. 0, or -1 when the cipher failed (the
// buffer must then not be used).
int cipher_bs_encrypt(cipher_bs_ctx* ctx, uint64_t offset, void* buf, uint32_t len);
int cipher_bs_decrypt(cipher_bs_ctx* ctx, uint64_t offset, void* buf, uint32_t len);
// The split of one transfer over the pool with task cipher_bs_enc_item or
// cipher_bs_dec_item; a piece the pool cannot queue runs in the calling
// thread. 0 or -1 as above.
int cipher_bs(cipher_bs_ctx* ctx, uint64_t offset, void* buf, uint32_t len, thread_pool_func_t task);
void cipher_bs_enc_item(void* item);
void cipher_bs_dec_item(void* item);
// Frees everything (key material wiped); the shared pool goes on. NULL is
// accepted. 0.
int cipher_bs_close(cipher_bs_ctx* ctx);
