// Finds the partitions of a device reached through the caller's callbacks and hands them out as an
// owned array. libpart_get opens the device, checks its geometry and lets the table readers fill a
// shared context through part_read and part_add; the first reader that leaves entries there ends
// the search. Without entries, one covering the whole device is made up. The device is closed
// before the result is exported, and the caller releases that result with libpart_free, as
// libpart_get_vol does after turning one entry into bytes.
#define LOG_TAG "part"
#include "libpart/libpart.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/string/str_url.h"
#include "libpart/part_ctx.h"

namespace {

constexpr size_t kErrText = 4096;

struct reader {
    const char* name;
    int (*get)(libpart_ctx*);
    uint32_t type;  // LIBPART_VOLUME: the reader sets it
};

constexpr reader kReaders[] = {
    {"dvh_get_parts", dvh_get_parts, LIBPART_DVH},
    {"amiga_get_parts", amiga_get_parts, LIBPART_AMIGA},
    {"apple_get_parts", apple_get_parts, LIBPART_APPLE},
    {"dos_get_parts", dos_get_parts, LIBPART_VOLUME},
};

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

bool valid_sector(uint32_t bytes) { return bytes >= 512 && bytes <= 65536 && (bytes & (bytes - 1)) == 0; }

// Runs the readers in order; 0, or -2 with errtext filled.
int read_tables(libpart_ctx* ctx, char* errtext) {
    for (const reader& r : kReaders) {
        // Just -2 aborts; other results, such as -1 for a bad checksum, let the next reader try.
        // Success is judged by the entries collected.
        if (r.get(ctx) == -2) {
            log_debug("%s failed\n", r.name);
            copy_text(errtext, kErrText, ctx->io->errstr(ctx->dev));
            return -2;
        }
        if (!ctx->entries.empty()) {
            if (r.type != LIBPART_VOLUME) ctx->type = r.type;
            return 0;
        }
    }
    return 0;
}

// The entries as the owned pointer array of libpart_info; false without memory.
bool export_entries(const libpart_ctx& ctx, libpart_info* info) {
    const size_t n = ctx.entries.size();
    info->entries = static_cast<libpart_entry**>(os_malloc0(n * sizeof(libpart_entry*)));
    if (!info->entries) return false;
    for (size_t i = 0; i < n; i++) {
        info->entries[i] = static_cast<libpart_entry*>(os_malloc(sizeof(libpart_entry)));
        if (!info->entries[i]) return false;
        *info->entries[i] = ctx.entries[i];
        // Raised after each filled slot, so that libpart_free releases exactly the entries
        // allocated if a later allocation fails.
        info->count = static_cast<int>(i + 1);
    }
    return true;
}

}  // namespace

int part_read(libpart_ctx* ctx, uint64_t off, void* buf, uint32_t len) {
    // Subtracting avoids the overflow off + len could have. With dev_size 1000, off 512 and len
    // 512, 512 > 488 gives 0.
    if (off > ctx->dev_size || len > ctx->dev_size - off) return 0;
    // A short read counts as a failure too.
    return ctx->io->read(ctx->dev, buf, len, off) == static_cast<int>(len) ? 1 : -2;
}

int part_read_sector(libpart_ctx* ctx, uint64_t sec) {
    // Rejects sector numbers whose byte offset would not fit 64 bits; with a shift of 9 the
    // largest accepted is 2^55 - 1.
    if (sec > (UINT64_MAX >> ctx->sector_shift)) return 0;
    return part_read(ctx, sec << ctx->sector_shift, ctx->buf.data(), ctx->sector_bytes);
}

bool part_add(libpart_ctx* ctx, uint64_t start, uint64_t size, const char* name) {
    if (ctx->entries.size() >= static_cast<size_t>(LIBPART_MAX_ENTRIES)) return false;
    libpart_entry e = {start, size, {}};
    copy_text(e.name, sizeof e.name, name);
    ctx->entries.push_back(e);
    return true;
}

int libpart_get(const char* path, libpart_info* info, char* errtext, const libpart_io* io) {
    // Cleared first, so that info holds no entries on the early error returns.
    memset(info, 0, sizeof *info);
    void* dev = io->open(io->arg, path, errtext);
    if (!dev) {
        char safe[PL_URL_MAX];
        log_debug("open [%s] error: %s\n", url_safe_fmt(path, safe), errtext);
        return -1;
    }
    // The device is closed on every way out, memory running out (a table's
    // entries, the sector buffer) included.
    pl_scope_exit close_dev([&] {
        if (dev) io->close(dev);
    });
    libpart_dev_info di = {};
    if (io->info(dev, &di) < 0) {
        copy_text(errtext, kErrText, io->errstr(dev));
        return -1;
    }
    if (di.size < di.sector_bytes || !valid_sector(di.sector_bytes)) {
        log_debug("size=%" PRIu64 " sector_bytes=%u\n", di.size, di.sector_bytes);
        copy_text(errtext, kErrText, "invalid image file size");
        return -1;
    }
    libpart_ctx ctx = {.dev = dev, .io = io, .sector_bytes = di.sector_bytes, .sector_shift = 0, .buf = {},
                       .entries = {}, .type = LIBPART_VOLUME, .last_ext = UINT64_MAX, .ext_reads = 0,
                       .dev_size = di.size};
    while ((1u << ctx.sector_shift) < di.sector_bytes) ctx.sector_shift++;
    // part_read_sector writes sector_bytes bytes here, so the buffer must have its full size
    // before a reader runs.
    ctx.buf.assign(di.sector_bytes, 0);
    if (!di.size_only && read_tables(&ctx, errtext) < 0) return -2;
    if (ctx.entries.empty()) {
        // Set again because a reader may have changed the type without adding an entry.
        ctx.type = LIBPART_VOLUME;
        // The division drops a trailing partial sector: 1,000,000 bytes at 512 give 1953 sectors.
        part_add(&ctx, 0, di.size / di.sector_bytes, "disk or volume");
    }
    io->close(dev);
    // Tells the scope guard that the device is already closed; otherwise it would close it twice.
    dev = nullptr;
    if (!export_entries(ctx, info)) {
        libpart_free(info);
        copy_text(errtext, kErrText, "Memory allocation failed.");
        return -1;
    }
    info->size = di.size;
    info->sector_bytes = di.sector_bytes;
    info->type = ctx.type;
    info->type_name = libpart_type_name(ctx.type);
    copy_text(info->driver, sizeof info->driver, di.driver);
    copy_text(info->info, sizeof info->info, di.info);
    return 0;
}

int libpart_get_vol(const char* path, int vol_idx, libpart_volume* volume, char* errtext, const libpart_io* io) {
    libpart_info info;
    if (libpart_get(path, &info, errtext, io) < 0) return -1;
    int rc = 0;
    if (vol_idx < 1 || vol_idx > info.count) {
        snprintf(errtext, kErrText, "vol_idx=%d valid values: 1-%d", vol_idx, info.count);
        rc = -1;
    } else {
        const libpart_entry* e = info.entries[vol_idx - 1];
        const uint64_t sb = info.sector_bytes;
        // Passing this check also keeps e->start * sb at or below info.size, so the product cannot
        // overflow. A start exactly at the end passes.
        if (e->start > info.size / sb) {
            // A start beyond the device (or beyond 64 bits in bytes) names no window.
            snprintf(errtext, kErrText, "vol_idx=%d start=%" PRIu64 " lies beyond the device", vol_idx, e->start);
            rc = -1;
        } else {
            volume->start = e->start * sb;
            // The size saturates instead of wrapping: 2^55 sectors of 512 bytes would wrap to 0.
            // It is not cut to the device's end.
            volume->size = e->size > UINT64_MAX / sb ? UINT64_MAX : e->size * sb;
        }
    }
    libpart_free(&info);
    return rc;
}

void libpart_free(libpart_info* info) {
    if (info->entries) {
        for (int i = 0; i < info->count; i++) os_free(info->entries[i]);
        os_free(info->entries);
    }
    // Clearing both fields makes a second call harmless.
    info->entries = nullptr;
    info->count = 0;
}

const char* libpart_type_name(uint32_t type) {
    static constexpr const char* kNames[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    return type < std::size(kNames) ? kNames[type] : "UNKOWN";
}
