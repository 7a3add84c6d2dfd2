// Pack codecs for bulk data: a fixed registry of two, "none" (id 0, a plain
// copy) and "lz4" (id 1, LZ4 block format, acceleration 17), and the pack
// context that holds one open codec and a reusable page-aligned work buffer.
// The packed bytes carry no header of their own: both ends agree on the
// codec by name or id.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    ZCOMP_ID_NONE = 0,
    ZCOMP_ID_LZ4 = 1,
};

enum : size_t {
    ZCOMP_BOUND_MAX_INPUT = 0x7E000000,  // largest length zcomp_bound accepts
    ZCOMP_UNPACK_MAX = 0x8000000,        // largest expected length of zcomp_unpack2_ex
    ZCOMP_NAME_SIZE = 16,
    ZCOMP_OPTS_SIZE = 16,
};

// Codec descriptor (constant data). compress gives the bytes written, 0 or
// below on failure; decompress the bytes written, negative on failure.
struct zcomp_codec_t {
    const char* name = nullptr;
    uint32_t id = 0;
    void* (*create)(const void* opts) = nullptr;
    void (*destroy)(void* state) = nullptr;
    int (*compress)(void* state, const void* src, size_t len, void* dst, size_t cap) = nullptr;
    int (*decompress)(void* state, const void* src, size_t len, void* dst, size_t cap) = nullptr;
    // Most bytes that len packed bytes can unpack to (64 bits).
    uint64_t (*max_unpacked)(size_t len) = nullptr;
    uintptr_t reserved[2] = {0, 0};
};

// The back ends and the registry (NULL-terminated, in lookup order).
extern const zcomp_codec_t g_zcomp_none;
extern const zcomp_codec_t g_zcomp_lz4;
extern const zcomp_codec_t* const g_zcomp_codecs[];

// An open codec (os_malloc).
struct zcomp_codec_inst_t {
    const zcomp_codec_t* codec;
    void* state;
};

// Pack context, embedded in its owner and zero-filled before first use.
struct zcomp_ctx_t {
    zcomp_codec_inst_t* inst;     // the open codec, or NULL
    void* work;                   // page-aligned work buffer, or NULL
    size_t work_size;             // its size (0 without one)
    uint32_t id;                  // codec to open when name is empty; the open codec's id
    char name[ZCOMP_NAME_SIZE];   // codec to open (at most 15 characters); empty: by id
    uint8_t opts[ZCOMP_OPTS_SIZE];  // handed to the codec's create
};

// Start-up hook; 0.
int zcomp_init();
// Worst-case packed size: n + n / 255 + 16, 0 for n above 0x7E000000.
size_t zcomp_bound(size_t n);

// Closes what is open, then opens the codec named in the context (by id
// when the name is empty) and records its id. 0, or -1 for an unknown name
// or id or a failed create (the context then stays closed).
int zcomp_open_ex(zcomp_ctx_t* ctx);
// Destroys the codec and frees the work buffer; name and id stay. 0.
int zcomp_close_ex(zcomp_ctx_t* ctx);
// Packed or unpacked length from the open codec; -1 without one.
int zcomp_pack_ex(zcomp_ctx_t* ctx, const void* src, size_t len, void* dst, size_t cap);
int zcomp_unpack_ex(zcomp_ctx_t* ctx, const void* src, size_t len, void* dst, size_t cap);
// Unpacks into the work buffer (made at least `expected` bytes) and hands it
// out in *out. 0 only when exactly `expected` bytes came out, else -1. An
// expected length above ZCOMP_UNPACK_MAX or above what the codec can make of
// len bytes is refused before anything is allocated.
int zcomp_unpack2_ex(zcomp_ctx_t* ctx, const void* src, size_t len, void** out, size_t expected);
// The work buffer of at least size bytes (page-aligned, grown only, its
// first byte set to 0); NULL on failure.
void* zcomp_alloc_align_pagesize(zcomp_ctx_t* ctx, size_t size);

// A new instance of the registered codec with that exact (case-sensitive)
// name or that id, its state made from the options area; NULL when none.
zcomp_codec_inst_t* zcomp_codec_by_name(const char* name, const void* opts = nullptr);
zcomp_codec_inst_t* zcomp_codec_by_id(uint32_t id, const void* opts = nullptr);
void zcomp_codec_close(zcomp_codec_inst_t* inst);
uint32_t zcomp_codec_id(const zcomp_codec_inst_t* inst);
int zcomp_codec_compress(zcomp_codec_inst_t* inst, const void* src, size_t len, void* dst, size_t cap);
int zcomp_codec_decompress(zcomp_codec_inst_t* inst, const void* src, size_t len, void* dst, size_t cap);
