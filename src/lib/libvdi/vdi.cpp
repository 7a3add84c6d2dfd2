#define LOG_TAG "vdi"
#include "libvdi/vdi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"

namespace {

constexpr uint32_t kSignature = 0xBEDA107F;
constexpr size_t kHeadSize = 512;
constexpr uint32_t kPageEntries = 1024;
constexpr uint32_t kPageBytes = kPageEntries * 4;
// Map entries at or above this carry no data (free and discarded blocks).
constexpr uint32_t kNoData = 0xFFFFFFFE;
constexpr uint32_t kFree = 0xFFFFFFFF;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// One page of the block map (1024 entries), held once it is loaded.
struct vdi_map_page {
    uint32_t e[kPageEntries];
    bool dirty = false;  // changed by a write: written back at the close
};

struct vdi_image {
    uint8_t head[kHeadSize];
    os_file_t* file = nullptr;
    uint64_t pos = 0;
    uint32_t map_off = 0, data_off = 0, block_size = 0, blocks = 0, allocated = 0;
    uint64_t disk_size = 0;
    // The map pages loaded so far, by page number: what the map holds in
    // memory is what has been read of it, whatever the header's count.
    std::unordered_map<uint32_t, std::unique_ptr<vdi_map_page>> pages;
    uint32_t last_pg = UINT32_MAX;  // the page of the last lookup
    vdi_map_page* last = nullptr;
    mem_charge_t mem;  // what the pages hold, charged to the caller
    pl_err_t* errp = nullptr;
};

namespace {

int fail(vdi_image* img, int eno) {
    PL_ERR_SET(img->errp, eno, "%s", verr2str(eno));
    return -1;
}

// A failed transfer: the system's error, or -250 for a short one.
int io_fail(vdi_image* img) { return OS_VERR_RECORD_ERRNO(img->errp, VERR_DEV_IO_ERROR); }

// Offset and length of map page pg in the file.
uint64_t page_off(const vdi_image* img, uint32_t pg) { return img->map_off + static_cast<uint64_t>(pg) * kPageBytes; }
uint32_t page_len(const vdi_image* img, uint32_t pg) {
    const uint64_t left = (static_cast<uint64_t>(img->blocks) - static_cast<uint64_t>(pg) * kPageEntries) * 4;
    return static_cast<uint32_t>(left < kPageBytes ? left : kPageBytes);
}

// Exactly n bytes at off: 0, or -1 (recorded).
int read_whole(vdi_image* img, void* buf, size_t n, uint64_t off) {
    errno = 0;
    return os_file_pread(img->file, buf, n, off) == static_cast<int64_t>(n) ? 0 : io_fail(img);
}
int write_whole(vdi_image* img, const void* buf, size_t n, uint64_t off) {
    errno = 0;
    return os_file_pwrit(img->file, buf, n, off) == static_cast<int64_t>(n) ? 0 : io_fail(img);
}

// The memory one loaded page takes: its entries and its place in the table.
constexpr uint64_t kPageCharge = sizeof(vdi_map_page) + 64;

// The map page of block b, loaded once (read whole, charged to the caller):
// NULL on failure (recorded).
vdi_map_page* load_page(vdi_image* img, uint32_t b) {
    const uint32_t pg = b / kPageEntries;
    if (pg == img->last_pg) return img->last;
    if (const auto it = img->pages.find(pg); it != img->pages.end()) {
        img->last_pg = pg;
        img->last = it->second.get();
        return img->last;
    }
    uint8_t raw[kPageBytes];
    const uint32_t n = page_len(img, pg);
    if (read_whole(img, raw, n, page_off(img, pg)) < 0) return nullptr;
    if (mem_charge_take(&img->mem, kPageCharge, img->errp) < 0) return nullptr;
    std::unique_ptr<vdi_map_page> page(new (std::nothrow) vdi_map_page);
    vdi_map_page* got = page.get();
    try {
        if (!got) throw std::bad_alloc();
        for (uint32_t i = 0; i < kPageEntries; ++i) got->e[i] = i < n / 4 ? le32(raw + 4 * i) : kFree;
        img->pages.emplace(pg, std::move(page));
    } catch (const std::bad_alloc&) {
        mem_charge_give(&img->mem, kPageCharge);
        log_error("Error allocating pageMap.\n");
        fail(img, VERR_NO_MEMORY);
        return nullptr;
    }
    img->last_pg = pg;
    img->last = got;
    return got;
}

// The file offset of the byte at p: 0 when it holds no data; -1 on failure.
int64_t vdi_block_offset(vdi_image* img, uint64_t p) {
    if (p >= img->disk_size) return 0;
    const auto b = static_cast<uint32_t>(p / img->block_size);
    const vdi_map_page* page = load_page(img, b);
    if (!page) return -1;
    const uint32_t e = page->e[b % kPageEntries];
    if (e >= kNoData) return 0;
    // Below 2^32 + 2^64 - 2^32: fits, and must stay a valid file offset.
    const uint64_t off = img->data_off + static_cast<uint64_t>(e) * img->block_size + (p - uint64_t{b} * img->block_size);
    if (off > static_cast<uint64_t>(INT64_MAX) || off < img->data_off) return fail(img, VERR_INVALID_FILE_DATA);
    return static_cast<int64_t>(off);
}

// A header value past what a readable image holds: -1 (-147, naming it).
int bad_field(vdi_image* img, const char* why) {
    log_error("Invalid block geometry: %s\n", why);
    PL_ERR_SET(img->errp, VERR_INVALID_FILE_HEAD, "%s", why);
    return -1;
}

// The header's values, refused (-147, the message naming the field) unless
// they describe an image whose map lies in the file and covers the disk
// with no more blocks than it needs.
int take_header(vdi_image* img, uint64_t file_size) {
    const uint8_t* h = img->head;
    img->map_off = le32(h + 340);
    img->data_off = le32(h + 344);
    img->disk_size = le64(h + 368);
    img->block_size = le32(h + 376);
    img->blocks = le32(h + 384);
    img->allocated = le32(h + 388);
    char why[256];
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (img->block_size == 0) return bad_field(img, "block_size=0");
    if (img->disk_size > static_cast<uint64_t>(INT64_MAX)) {
        snprintf(why, sizeof why, "disk_size=%llu: past the largest offset", ull(img->disk_size));
        return bad_field(img, why);
    }
    const uint64_t need = img->disk_size / img->block_size + (img->disk_size % img->block_size != 0);
    if (img->blocks != need) {
        snprintf(why, sizeof why, "blocks=%u: a disk of %llu bytes in blocks of %u bytes has %llu", img->blocks,
                 ull(img->disk_size), img->block_size, ull(need));
        return bad_field(img, why);
    }
    if (img->map_off + static_cast<uint64_t>(img->blocks) * 4 > file_size) {
        snprintf(why, sizeof why, "map_offset=%u: a map of %u blocks there ends past the file (%llu bytes)",
                 img->map_off, img->blocks, ull(file_size));
        return bad_field(img, why);
    }
    return 0;
}

// A piece of n bytes at the position, within one block.
int read_piece(vdi_image* img, uint8_t* out, uint32_t n) {
    const int64_t at = vdi_block_offset(img, img->pos);
    if (at < 0) return -1;
    if (at == 0) {
        memset(out, 0, n);
        return 0;
    }
    errno = 0;
    const int64_t got = os_file_pread(img->file, out, n, static_cast<uint64_t>(at));
    if (got < 0) return io_fail(img);
    memset(out + got, 0, n - static_cast<size_t>(got));
    return 0;
}

// Zeros a new block is written with, a piece at a time: what a block holds
// is the header's number, up to 4 GiB.
constexpr uint32_t kZeroPiece = 64u << 10;
const uint8_t kZeros[kZeroPiece] = {};

// Gives block b a zeroed block at the end of the data area. 0 or -1.
int allocate(vdi_image* img, vdi_map_page* page, uint32_t b) {
    if (img->allocated >= kNoData) return fail(img, VERR_BUFFER_OVERFLOW);
    const uint64_t off = img->data_off + static_cast<uint64_t>(img->allocated) * img->block_size;
    for (uint32_t done = 0; done < img->block_size;) {
        const uint32_t n = std::min(kZeroPiece, img->block_size - done);
        if (write_whole(img, kZeros, n, off + done) < 0) return -1;
        done += n;
    }
    page->e[b % kPageEntries] = img->allocated++;
    page->dirty = true;
    return 0;
}

int write_piece(vdi_image* img, const uint8_t* in, uint32_t n) {
    if (img->pos >= img->disk_size) return fail(img, VERR_EOF);
    const auto b = static_cast<uint32_t>(img->pos / img->block_size);
    vdi_map_page* page = load_page(img, b);
    if (!page) return -1;
    if (page->e[b % kPageEntries] >= kNoData && allocate(img, page, b) < 0) return -1;
    const int64_t at = vdi_block_offset(img, img->pos);
    return at <= 0 ? -1 : write_whole(img, in, n, static_cast<uint64_t>(at));
}

// Runs fn over the pieces of len bytes from the position, advancing it.
template <typename Buf, typename Fn>
int64_t each_piece(vdi_image* img, Buf* buf, uint32_t len, Fn fn) {
    uint32_t done = 0;
    while (done < len) {
        const uint64_t in_block = img->pos % img->block_size;
        const uint64_t room = img->block_size - in_block;
        const auto n = static_cast<uint32_t>(room < len - done ? room : len - done);
        if (fn(img, buf + done, n) < 0) return -1;
        img->pos += n;
        done += n;
    }
    return len;
}

// Writes the changed map pages, then the header when any was written.
int write_back(vdi_image* img) {
    bool any = false;
    for (const auto& [pg, page] : img->pages) {
        if (!page->dirty) continue;
        uint8_t raw[kPageBytes];
        const uint32_t n = page_len(img, pg);
        for (uint32_t i = 0; i < n / 4; ++i) put_le32(raw + 4 * i, page->e[i]);
        if (write_whole(img, raw, n, page_off(img, pg)) < 0) return -1;
        any = true;
    }
    if (!any) return 0;
    put_le32(img->head + 388, img->allocated);
    return write_whole(img, img->head, kHeadSize, 0);
}

vdi_image* open_image(vdi_image* img, const char* path, os_file_flag_t flags) {
    img->file = os_file_open2s(path, flags, img->errp);
    if (!img->file) {
        log_error("Error opening file.%s\n", pl_err_msg(img->errp));
        return nullptr;
    }
    errno = 0;
    const int64_t size = os_file_size(img->file);
    if (size < 0) {
        io_fail(img);
        return nullptr;
    }
    if (os_file_pread(img->file, img->head, kHeadSize, 0) != static_cast<int64_t>(kHeadSize) ||
        le32(img->head + 64) != kSignature) {
        log_error("Unexpected header size or the magic number has lost its magic.\n");
        fail(img, VERR_INVALID_FILE_HEAD);
        return nullptr;
    }
    if (take_header(img, static_cast<uint64_t>(size)) < 0) return nullptr;
    return img;
}

}  // namespace

vdi_image* vdi_open(const char* path, os_file_flag_t flags, pl_err_t* errp) {
    return vdi_open2(path, flags, errp, nullptr);
}

vdi_image* vdi_open2(const char* path, os_file_flag_t flags, pl_err_t* errp, const mem_charge_t* mem) {
    auto* img = new (std::nothrow) vdi_image;
    if (!img) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    img->errp = errp;
    if (mem) img->mem = {.take = mem->take, .give = mem->give, .arg = mem->arg};
    try {
        if (open_image(img, path, flags)) return img;
    } catch (const std::bad_alloc&) {  // what the open took goes with the image
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    }
    if (img->file) os_file_close(img->file);
    img->pages.clear();
    mem_charge_give_all(&img->mem);
    delete img;
    return nullptr;
}

uint64_t vdi_get_size(const vdi_image* img) { return img->disk_size; }

int64_t vdi_seek(vdi_image* img, int64_t offset, int whence) {
    const uint64_t base = whence == 0 ? 0 : whence == 1 ? img->pos : img->disk_size;
    const uint64_t to = base + static_cast<uint64_t>(offset);
    const bool back = offset < 0;
    if ((back && static_cast<uint64_t>(-(offset + 1)) + 1 > base) || (!back && to < base) || to >= img->disk_size)
        return fail(img, VERR_INVALID_PARAMETER);
    img->pos = to;
    return static_cast<int64_t>(to);
}

int64_t vdi_read(vdi_image* img, void* buf, uint32_t len) {
    return each_piece(img, static_cast<uint8_t*>(buf), len, read_piece);
}

int64_t vdi_write(vdi_image* img, const void* buf, uint32_t len) {
    return each_piece(img, static_cast<const uint8_t*>(buf), len, write_piece);
}

int vdi_close(vdi_image* img) {
    if (!img) return 0;
    const int rc = write_back(img);
    os_file_close(img->file);
    img->pages.clear();
    mem_charge_give_all(&img->mem);
    delete img;
    return rc;
}
