// Routes compress and decompress calls to a codec found in a NULL-terminated table, pairing each
// descriptor with the state its create returned. The context calls sit on top: zcomp_open_ex has
// to succeed before packing or unpacking gives anything but -1. zcomp_unpack2_ex unpacks into the
// context's own buffer, so its result holds only until the next call that reuses, regrows or
// closes that buffer.
#define LOG_TAG "pack"
#include "libpack/zcomp.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_init.h"

const zcomp_codec_t* const g_zcomp_codecs[] = {&g_zcomp_none, &g_zcomp_lz4, nullptr};

namespace {

zcomp_codec_inst_t* inst_new(const zcomp_codec_t* codec, const void* opts) {
    void* state = codec->create(opts);
    // A NULL state counts as a failed create, so a codec without state must still return some
    // non-NULL pointer.
    if (!state) return nullptr;
    auto* inst = static_cast<zcomp_codec_inst_t*>(os_malloc(sizeof(zcomp_codec_inst_t)));
    if (!inst) {
        codec->destroy(state);
        return nullptr;
    }
    inst->codec = codec;
    inst->state = state;
    return inst;
}

}  // namespace

int zcomp_init() { return 0; }

// For 1000 bytes this gives 1000 + 3 + 16 = 1019; for 0 it gives 16, so a result of 0 can only
// mean refusal.
size_t zcomp_bound(size_t n) { return n > ZCOMP_BOUND_MAX_INPUT ? 0 : n + n / 255 + 16; }

zcomp_codec_inst_t* zcomp_codec_by_name(const char* name, const void* opts) {
    if (!name) return nullptr;
    for (const zcomp_codec_t* const* c = g_zcomp_codecs; *c; ++c)
        if (strcmp((*c)->name, name) == 0) return inst_new(*c, opts);
    return nullptr;
}

zcomp_codec_inst_t* zcomp_codec_by_id(uint32_t id, const void* opts) {
    for (const zcomp_codec_t* const* c = g_zcomp_codecs; *c; ++c)
        if ((*c)->id == id) return inst_new(*c, opts);
    return nullptr;
}

void zcomp_codec_close(zcomp_codec_inst_t* inst) {
    if (!inst) return;
    inst->codec->destroy(inst->state);
    os_free(inst);
}

uint32_t zcomp_codec_id(const zcomp_codec_inst_t* inst) { return inst->codec->id; }

int zcomp_codec_compress(zcomp_codec_inst_t* inst, const void* src, size_t len, void* dst, size_t cap) {
    return inst->codec->compress(inst->state, src, len, dst, cap);
}

int zcomp_codec_decompress(zcomp_codec_inst_t* inst, const void* src, size_t len, void* dst, size_t cap) {
    return inst->codec->decompress(inst->state, src, len, dst, cap);
}

int zcomp_open_ex(zcomp_ctx_t* ctx) {
    // Closing reads inst and work, hence the zero-filled context before first use. Reopening also
    // drops the work buffer.
    zcomp_close_ex(ctx);
    char name[ZCOMP_NAME_SIZE];
    memcpy(name, ctx->name, sizeof name);
    name[sizeof name - 1] = '\0';
    // An unknown name fails here; it does not fall back to the id.
    ctx->inst = name[0] ? zcomp_codec_by_name(name, ctx->opts) : zcomp_codec_by_id(ctx->id, ctx->opts);
    if (!ctx->inst) return -1;
    ctx->id = zcomp_codec_id(ctx->inst);
    return 0;
}

int zcomp_close_ex(zcomp_ctx_t* ctx) {
    zcomp_codec_close(ctx->inst);
    ctx->inst = nullptr;
    os_free_align(ctx->work);
    ctx->work = nullptr;
    ctx->work_size = 0;
    return 0;
}

int zcomp_pack_ex(zcomp_ctx_t* ctx, const void* src, size_t len, void* dst, size_t cap) {
    return ctx->inst ? zcomp_codec_compress(ctx->inst, src, len, dst, cap) : -1;
}

int zcomp_unpack_ex(zcomp_ctx_t* ctx, const void* src, size_t len, void* dst, size_t cap) {
    return ctx->inst ? zcomp_codec_decompress(ctx->inst, src, len, dst, cap) : -1;
}

int zcomp_unpack2_ex(zcomp_ctx_t* ctx, const void* src, size_t len, void** out, size_t expected) {
    if (!ctx->inst) return -1;
    // With "lz4", 10 packed bytes allow at most 255 * 10 + 16 = 2566, so an expected length of
    // 2567 is refused.
    if (expected > ZCOMP_UNPACK_MAX || expected > ctx->inst->codec->max_unpacked(len)) return -1;
    void* work = zcomp_alloc_align_pagesize(ctx, expected);
    if (!work) return -1;
    *out = work;
    const int n = zcomp_codec_decompress(ctx->inst, src, len, work, expected);
    // The sign is tested before the cast, which would turn -1 into a huge size. *out is already
    // set when this fails.
    return n >= 0 && static_cast<size_t>(n) == expected ? 0 : -1;
}

void* zcomp_alloc_align_pagesize(zcomp_ctx_t* ctx, size_t size) {
    const size_t align = g_mem_page_size ? g_mem_page_size : 4096;
    if (align < 2) {
        log_warn("align must >=2\n");
        return nullptr;
    }
    if (ctx->work && ctx->work_size >= size) {
        *static_cast<uint8_t*>(ctx->work) = 0;
        return ctx->work;
    }
    // At least one byte, so that the first byte can always be cleared.
    void* p = os_malloc_align(size ? size : 1, align);
    // The old buffer goes even when the new allocation failed, and its contents are not carried
    // over.
    os_free_align(ctx->work);
    ctx->work = nullptr;
    ctx->work_size = 0;
    if (!p) return nullptr;
    *static_cast<uint8_t*>(p) = 0;
    ctx->work = p;
    ctx->work_size = size;
    return p;
}
