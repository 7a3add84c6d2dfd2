#define LOG_TAG "tag"
#include "libvmdk/vmdk.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

namespace {

constexpr uint32_t kMagicDone = 0x564D444B;  // "KDMV"
constexpr uint32_t kMagicOpen = 0x766D646B;  // "kdmv"
constexpr uint32_t kFlagNewline = 0x1, kFlagCompressed = 0x10000, kFlagMarkers = 0x20000;
constexpr uint64_t kSector = 512;
constexpr uint64_t kGrainSectors = 128;
constexpr uint32_t kEntries = 512;  // grain table entries per table
// Table entries held in memory at a time (64 KiB, the grains of 1 GiB of
// disk), and read or written in one piece.
constexpr uint64_t kWindow = 32 * kEntries;
constexpr uint64_t kDescSectors = 20;
constexpr uint64_t kNone = UINT64_MAX;
constexpr size_t kMarker = 12;
constexpr size_t kPathMax = 4096;
constexpr char kNewline[4] = {'\n', ' ', '\r', '\n'};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put_le(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

struct vmdk_image {
    pl_err_t* errp = nullptr;
    uint64_t fsize = 0, written = 0;
    int level = 0;
    bool finished = false, z_ready = false;
    bool sealed = false;  // finished by this open: nothing is left to write
    bool failed = false;  // a write or a sync failed (fault says why): no more writes
    pl_err_t fault{};
    std::string path;  // normalised, for messages
    std::string name;  // last component of the path, for the descriptor
    // header
    uint32_t version = 3, flags = 0;
    uint64_t capacity = 0, grain_size = kGrainSectors, desc_off = 1, desc_size = kDescSectors;
    uint32_t entries = kEntries;
    uint64_t gd_off = 0, overhead = 0;
    uint64_t grain_bytes = 0;
    // geometry
    uint64_t grains = 0, tables = 0, gd_sectors = 0, gt_sectors = 0, whole_grains = 0, last_bytes = 0;
    // The tables as one array by grain, of which memory holds the window
    // [tbase, tbase + table.size()) alone; it moves forward with the grains
    // stored. The file holds the entries of every grain outside it: those
    // below were written when it moved on, those above are 0 (grains are
    // stored in order). The directory is not held: its entries follow from
    // the layout.
    std::vector<uint32_t> table;
    uint64_t tbase = 0;
    uint64_t gd_sector = 0, next_free = 0;
    uint64_t dirty_lo = kNone, dirty_hi = 0;  // grains whose table entries the file does not hold yet
    uint64_t committed = 0;                   // the written count the header in the file holds
    uint64_t stored_end = 0;                  // the end of the last grain stored (its index + 1, in bytes)
    uint64_t cur = kNone;
    std::vector<uint8_t> grain, out;
    uint64_t lo = 0, hi = 0;  // held range of the current grain not stored yet, empty when lo == hi
    z_stream z{};
    os_file_t* file = nullptr;
};

namespace {

int fail(vmdk_image* img, int eno, const char* msg = nullptr) {
    PL_ERR_SET(img->errp, eno, "%s", msg ? msg : verr2str(eno));
    return -1;
}

int io_fail(vmdk_image* img) { return OS_VERR_RECORD_ERRNO(img->errp, VERR_DEV_IO_ERROR); }

// A write that must be complete: a short one goes on with the rest, so
// that its failure gives the system's reason (a full disk).
int safeWrite(vmdk_image* img, const void* buf, size_t n, uint64_t off) {
    const auto* p = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < n;) {
        errno = 0;
        const int64_t got = os_file_pwrit(img->file, p + done, n - done, off + done);
        if (got <= 0) return io_fail(img);
        if (static_cast<size_t>(got) < n - done) log_error("Short write. Disk full?\n");
        done += static_cast<size_t>(got);
    }
    return 0;
}

int safePread(vmdk_image* img, void* buf, size_t n, uint64_t off) {
    errno = 0;
    const int64_t got = os_file_pread(img->file, buf, n, off);
    if (got == static_cast<int64_t>(n)) return 0;
    if (got >= 0) log_error("Short read, %zu instead of %zu\n", static_cast<size_t>(got), n);
    return io_fail(img);
}

bool pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Table geometry from capacity, grain size and entries; false when they do
// not describe a layout (the sizes are bounded before they are multiplied).
bool vmdk_init_gd(vmdk_image* img) {
    if (!pow2(img->grain_size) || img->grain_size > 128 || img->entries != kEntries) return false;
    if (img->capacity > UINT64_MAX / kSector) return false;
    img->whole_grains = img->capacity / img->grain_size;
    img->last_bytes = img->capacity % img->grain_size * kSector;
    img->grains = img->whole_grains + (img->last_bytes ? 1 : 0);
    img->tables = (img->grains + img->entries - 1) / img->entries;
    img->gt_sectors = (img->entries * 4 + kSector - 1) / kSector;
    img->gd_sectors = (img->tables * 4 + kSector - 1) / kSector;
    img->grain_bytes = img->grain_size * kSector;
    // Directory entries are u32 sectors: the tables must end below 2^32.
    return img->tables <= UINT32_MAX / img->gt_sectors;
}

uint64_t tables_end(const vmdk_image* img) {
    return img->gd_sector + img->gd_sectors + img->tables * img->gt_sectors;
}

uint64_t table_entries(const vmdk_image* img) { return img->tables * img->entries; }

// Directory entry i: the sector of grain table i.
uint64_t dir_entry(const vmdk_image* img, uint64_t i) {
    return img->gd_sector + img->gd_sectors + img->gt_sectors * i;
}

// The file offset of grain g's table entry (the tables lie end to end).
uint64_t entry_at(const vmdk_image* img, uint64_t g) { return (img->gd_sector + img->gd_sectors) * kSector + 4 * g; }

// The window of table entries, zeroed, at the first grain.
bool alloc_tables(vmdk_image* img) {
    try {
        img->table.assign(std::min(kWindow, table_entries(img)), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    img->tbase = 0;
    return true;
}

// Grain g's entry, g at or past the window's start (the current grain is).
uint32_t entry(const vmdk_image* img, uint64_t g) {
    return g - img->tbase < img->table.size() ? img->table[g - img->tbase] : 0;
}

int vmdk_init_zlib(vmdk_image* img) {
    try {
        img->grain.assign(img->grain_bytes, 0);
        const uLong bound = deflateBound(nullptr, static_cast<uLong>(img->grain_bytes)) + kMarker;
        img->out.assign((bound + kSector - 1) / kSector * kSector, 0);
    } catch (const std::bad_alloc&) {
        return fail(img, VERR_NO_MEMORY);
    }
    img->cur = kNone;
    if (deflateInit(&img->z, img->level) != Z_OK) return fail(img, VERR_NO_MEMORY);
    img->z_ready = true;
    return 0;
}

void vmdk_init_new_head(vmdk_image* img) {
    img->flags = kFlagNewline | kFlagCompressed | kFlagMarkers;
    img->capacity = (img->fsize + kSector - 1) / kSector;
    img->gd_off = 1 + kDescSectors;
    img->gd_sector = img->gd_off;
}

// The grains of a new image go right after its tables.
void place_grains(vmdk_image* img) { img->overhead = img->next_free = tables_end(img); }

void mark_dirty(vmdk_image* img, uint64_t g) {
    img->dirty_lo = std::min(img->dirty_lo, g);
    img->dirty_hi = std::max(img->dirty_hi, g);
}

// The table sectors holding entries the file does not have yet (grains are
// stored in order, so they are one run inside the window; the window starts
// on a sector's first entry).
int write_tables(vmdk_image* img) {
    if (img->dirty_lo == kNone) return 0;
    constexpr uint64_t kPerSector = kSector / 4;
    const uint64_t first = img->dirty_lo / kPerSector * kPerSector;
    const uint64_t end = std::min<uint64_t>((img->dirty_hi / kPerSector + 1) * kPerSector,
                                            std::min(img->tbase + img->table.size(), table_entries(img)));
    std::vector<uint8_t> raw((end - first) * 4);
    for (uint64_t g = first; g < end; ++g) put_le(raw.data() + 4 * (g - first), img->table[g - img->tbase], 4);
    if (safeWrite(img, raw.data(), raw.size(), entry_at(img, first)) < 0) return -1;
    img->dirty_lo = kNone;
    img->dirty_hi = 0;
    return 0;
}

// The window made to hold grain g's entry (g at or past its start): past
// its end, the entries it holds go to the file and it moves on to g's part
// of the tables, where every entry is still 0. 0 or -1.
int cover(vmdk_image* img, uint64_t g) {
    if (g - img->tbase < img->table.size()) return 0;
    if (g < img->tbase) {  // its part of the tables is in the file: grains go in order
        log_error("Cannot update already written grain\n");
        return fail(img, VERR_GENERAL);
    }
    if (write_tables(img) < 0) return -1;
    std::fill(img->table.begin(), img->table.end(), 0);
    img->tbase = g / kWindow * kWindow;
    return 0;
}

// Reads the file's table entries in ascending grain order, a window's
// length at a time.
struct entry_reader {
    std::vector<uint8_t> raw = std::vector<uint8_t>(kWindow * 4);
    uint64_t first = 0, count = 0;  // the grains whose entries raw holds
};

// The file's entry of grain g (not below one asked for before) into *v: 0
// or -1.
int file_entry(vmdk_image* img, entry_reader* r, uint64_t g, uint32_t* v) {
    if (g < r->first || g - r->first >= r->count) {
        r->first = g;
        r->count = std::min(kWindow, table_entries(img) - g);
        if (safePread(img, r->raw.data(), r->count * 4, entry_at(img, g)) < 0) return -1;
    }
    *v = le32(r->raw.data() + 4 * (g - r->first));
    return 0;
}

// What an unfinished image's file holds past its header's state (a sync or a
// close cut short, or the window moving on since) is no part of it: table
// entries of grains at or past the written count are zeroed in the file and
// the file is cut at the next free sector, so those grains are written
// again. Then the window holds the entries from the written count's part of
// the tables on. 0 or -1.
int drop_uncommitted(vmdk_image* img, uint64_t file_size) {
    img->committed = img->written;
    const uint64_t stored = img->written / img->grain_bytes, total = table_entries(img);
    std::vector<uint8_t> raw(kWindow * 4);
    for (uint64_t g = stored; g < total;) {
        const size_t n = static_cast<size_t>(std::min(kWindow, total - g)) * 4;
        if (safePread(img, raw.data(), n, entry_at(img, g)) < 0) return -1;
        if (std::any_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b; })) {
            std::fill(raw.begin(), raw.end(), 0);
            if (safeWrite(img, raw.data(), n, entry_at(img, g)) < 0) return -1;
        }
        g += n / 4;
    }
    if (file_size > img->next_free * kSector && !os_file_ftruncate(img->file, img->next_free * kSector))
        log_warn("[%s] keeps %llu bytes past its last grain\n", img->path.c_str(),
                 static_cast<unsigned long long>(file_size - img->next_free * kSector));
    img->tbase = stored / kWindow * kWindow;
    const uint64_t n = std::min<uint64_t>(img->table.size(), total - img->tbase);
    if (safePread(img, raw.data(), n * 4, entry_at(img, img->tbase)) < 0) return -1;
    for (uint64_t i = 0; i < n; ++i) img->table[i] = le32(raw.data() + 4 * i);
    return 0;
}

int bad_head(vmdk_image* img, const char* what) {
    log_error("invalid vmdk header: %s\n", what);
    return fail(img, VERR_INVALID_FILE_HEAD);
}

// What an unfinished image cannot be resumed with: -1 (-147), the path and
// the reason named.
int bad_resume(vmdk_image* img, const std::string& why) {
    PL_ERR_SET(img->errp, VERR_INVALID_FILE_HEAD, "[%s] cannot be resumed: %s", img->path.c_str(), why.c_str());
    log_error("%s\n", pl_err_msg(img->errp));
    return -1;
}

// A directory or table entry that an unfinished image cannot be resumed
// with: -1 (-147).
int bad_table(vmdk_image* img, const std::string& what, uint64_t sector) {
    return bad_resume(img, what + " names sector " + std::to_string(sector));
}

// The grains from..to - 1 have no marker: their entries in the file must
// be 0 (grains of zeros, not stored). 0 or -1 (-147).
int no_entries(vmdk_image* img, entry_reader* r, uint64_t from, uint64_t to) {
    for (uint64_t g = from; g < to; ++g) {
        uint32_t v = 0;
        if (file_entry(img, r, g, &v) < 0) return -1;
        if (v) return bad_table(img, "the table entry of grain " + std::to_string(g), v);
    }
    return 0;
}

// Every directory entry names its table where the layout has it. 0 or -1.
int check_directory(vmdk_image* img) {
    std::vector<uint8_t> raw(kWindow * 4);
    for (uint64_t i = 0; i < img->tables;) {
        const uint64_t n = std::min(kWindow, img->tables - i);
        if (safePread(img, raw.data(), n * 4, img->gd_sector * kSector + 4 * i) < 0) return -1;
        for (uint64_t k = 0; k < n; ++k, ++i)
            if (le32(raw.data() + 4 * k) != dir_entry(img, i))
                return bad_table(img, "grain directory entry " + std::to_string(i), le32(raw.data() + 4 * k));
    }
    return 0;
}

// The directory and the tables of an unfinished image, checked before it is
// resumed: a resume writes the tables back where they are read from and
// finishes the image, so what they say must be true. The header and every
// directory entry name the tables where the layout has them. The grain
// markers lie one right after the other from the overhead up to the next
// free sector (grains are stored in their order, each at the next free
// sector), for ascending grains (only grains at or past the written count,
// which the resume drops, may follow one another again); each holds its
// data up to its last sector, zeros after it, and names the grain's own
// first sector. Every grain below the written count that has a marker has
// its table entry naming it; every other one has 0 (a grain of zeros). The
// written count is a grain boundary and does not pass the last grain
// stored, as a writer never counts past it. So a table entry zeroed, a
// marker cut short and a count raised are all refused. Only the markers'
// heads and last sectors are read, and the tables a window at a time.
int check_tables(vmdk_image* img) {
    if (img->gd_off != img->gd_sector) return bad_table(img, "the header's directory offset", img->gd_off);
    if (check_directory(img) < 0) return -1;
    entry_reader r;
    const uint64_t stored = img->written / img->grain_bytes;
    uint64_t next = 0;  // the first grain the next marker may hold
    std::vector<uint8_t> tail(kSector);
    for (uint64_t at = img->overhead; at < img->next_free;) {
        uint8_t m[kMarker];
        if (safePread(img, m, sizeof m, at * kSector) < 0) return -1;
        const uint64_t lba = le64(m), data_end = at * kSector + kMarker + le32(m + 8);
        const uint64_t g = lba / img->grain_size, end = (data_end + kSector - 1) / kSector;
        if (le32(m + 8) == 0)
            return bad_resume(img, "sector " + std::to_string(at) + " holds no grain marker, below the next free "
                                   "sector " + std::to_string(img->next_free));
        if (lba % img->grain_size || g >= img->grains || g < next || end > img->next_free)
            return bad_resume(img, "the grain marker at sector " + std::to_string(at) + " (lba " +
                                       std::to_string(lba) + ") does not follow the grains before it up to the "
                                       "next free sector " + std::to_string(img->next_free));
        const size_t pad = static_cast<size_t>(end * kSector - data_end);
        if (pad && safePread(img, tail.data(), pad, data_end) < 0) return -1;
        if (!std::all_of(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(pad), [](uint8_t b) { return !b; }))
            return bad_resume(img, "the marker of grain " + std::to_string(g) + " at sector " + std::to_string(at) +
                                       " is shorter than the grain's data");
        if (g < stored) {
            uint32_t v = 0;
            if (no_entries(img, &r, next, g) < 0 || file_entry(img, &r, g, &v) < 0) return -1;
            if (v != at) return bad_table(img, "the table entry of grain " + std::to_string(g), v);
        }
        next = g < stored ? g + 1 : stored;
        img->stored_end = (g + 1) * img->grain_bytes;
        at = end;
    }
    if (next < stored && no_entries(img, &r, next, stored) < 0) return -1;
    if (img->written % img->grain_bytes || img->written > img->stored_end)
        return bad_resume(img, "its written count " + std::to_string(img->written) +
                                   " is no grain boundary at or below the end of its last stored grain (" +
                                   std::to_string(img->stored_end) + ")");
    return 0;
}

// Reads sector 0 and the tables of an existing image; every value that
// places something in the file is checked against the file's size.
int vmdk_init_old_head(vmdk_image* img, uint64_t file_size) {
    uint8_t h[kSector];
    if (safePread(img, h, sizeof h, 0) < 0) return -1;
    const uint32_t magic = le32(h);
    if (magic != kMagicDone && magic != kMagicOpen) return bad_head(img, "magic");
    img->finished = magic == kMagicDone;
    img->version = le32(h + 4);
    img->flags = le32(h + 8);
    if (img->version > 3 || img->flags > 0x3FFFF) return bad_head(img, "version or flags");
    if ((img->flags & kFlagNewline) && memcmp(h + 73, kNewline, 4) != 0) return bad_head(img, "newline bytes");
    if ((img->flags & kFlagMarkers) && !(img->flags & kFlagCompressed)) return bad_head(img, "markers");
    img->capacity = le64(h + 12);
    img->grain_size = le64(h + 20);
    img->desc_off = le64(h + 28);
    img->desc_size = le64(h + 36);
    img->entries = le32(h + 44);
    img->gd_off = le64(h + 56);
    img->overhead = le64(h + 64);
    // The capacity is fsize in whole sectors (rounded up when it was made),
    // so an image of any size reopens with the size it was made with.
    if (img->capacity > UINT64_MAX / kSector || img->capacity != (img->fsize + kSector - 1) / kSector) {
        log_error("n_fize=%ld != o_fize=%ld\n", static_cast<long>(img->fsize),
                  static_cast<long>(img->capacity * kSector));
        return fail(img, VERR_INVALID_FILE_HEAD);
    }
    img->written = img->finished ? img->fsize : le64(h + 79);
    if (!img->finished && img->written >= img->fsize) {
        log_error("w_offset=%ld > o_fize=%ld\n", static_cast<long>(img->written), static_cast<long>(img->fsize));
        return fail(img, VERR_INVALID_FILE_HEAD);
    }
    img->next_free = le32(h + 87);
    const int old_level = static_cast<int8_t>(h[91]);
    if (!img->finished && old_level != img->level) {
        log_warn("zflag=%d !=old_zflag=%d\n", img->level, old_level);
        img->level = old_level;
    }
    if (img->level < 0 || img->level > 9) return bad_head(img, "compression level");
    if (!vmdk_init_gd(img)) return bad_head(img, "geometry");
    const uint64_t sectors = file_size / kSector;
    if (img->desc_size >= sectors) return bad_head(img, "descriptor");
    img->gd_sector = img->desc_size + 1;
    if (tables_end(img) > sectors || img->overhead < tables_end(img)) return bad_head(img, "tables");
    if (!img->finished && (img->next_free < img->overhead || img->next_free > sectors))
        return bad_head(img, "next free sector");
    if (img->finished) return 0;  // it takes no writes: its tables are neither read nor written
    if (!alloc_tables(img)) return fail(img, VERR_NO_MEMORY);
    if (check_tables(img) < 0) return -1;
    return drop_uncommitted(img, file_size);
}

// Bytes of grain g: a whole grain, the last partial one, 0 beyond.
uint64_t grain_len(const vmdk_image* img, uint64_t g) {
    return g < img->whole_grains ? img->grain_bytes : g < img->grains ? img->last_bytes : 0;
}

int fillGrain(vmdk_image* img) {
    const uint64_t full = grain_len(img, img->cur);
    if (img->lo == 0 && img->hi == full) return 0;
    if (entry(img, img->cur)) {
        log_error("Unimplemented read-modify-write.\n");
        return fail(img, VERR_NOT_SUPPORTED);
    }
    memset(img->grain.data(), 0, img->lo);
    memset(img->grain.data() + img->hi, 0, full - img->hi);
    img->lo = 0;
    img->hi = full;
    return 0;
}

int flushGrain(vmdk_image* img) {
    if (img->cur == kNone || img->lo == img->hi) return 0;
    if (fillGrain(img) < 0) return -1;
    if (entry(img, img->cur)) {
        log_error("Cannot update already written grain\n");
        return fail(img, VERR_GENERAL);
    }
    const uint8_t* g = img->grain.data();
    if (std::all_of(g, g + img->hi, [](uint8_t b) { return b == 0; })) {
        img->lo = img->hi = 0;
        return 0;
    }
    if (deflateReset(&img->z) != Z_OK) {
        log_error("DeflateReset failed\n");
        return fail(img, VERR_GENERAL);
    }
    img->z.next_in = const_cast<Bytef*>(g);
    img->z.avail_in = static_cast<uInt>(img->hi);
    img->z.next_out = img->out.data() + kMarker;
    img->z.avail_out = static_cast<uInt>(img->out.size() - kMarker);
    if (deflate(&img->z, Z_FINISH) != Z_STREAM_END) {
        log_error("Deflate failed\n");
        return fail(img, VERR_GENERAL);
    }
    const uint64_t zlen = img->z.total_out;
    put_le(img->out.data(), img->cur * img->grain_size, 8);
    put_le(img->out.data() + 8, zlen, 4);
    const uint64_t padded = (kMarker + zlen + kSector - 1) / kSector * kSector;
    // Table entries and the header's next free sector are u32 sectors: a
    // grain must end below sector 2^32.
    if (img->next_free + padded / kSector > UINT32_MAX) {
        log_error("grain marker at sector %llu is beyond the tables' reach\n",
                  static_cast<unsigned long long>(img->next_free));
        return fail(img, VERR_BUFFER_OVERFLOW);
    }
    memset(img->out.data() + kMarker + zlen, 0, padded - kMarker - zlen);
    if (cover(img, img->cur) < 0 || safeWrite(img, img->out.data(), padded, img->next_free * kSector) < 0)
        return -1;
    img->table[img->cur - img->tbase] = static_cast<uint32_t>(img->next_free);
    img->stored_end = (img->cur + 1) * img->grain_bytes;
    mark_dirty(img, img->cur);
    img->next_free += padded / kSector;
    img->lo = img->hi = 0;
    return 0;
}

int write_descriptor(vmdk_image* img) {
    std::random_device rd;
    uint32_t cid;
    do cid = rd();
    while (cid >= 0xFFFFFFFE);
    const uint32_t r1 = rd(), r2 = rd(), r3 = rd();
    const uint64_t cyl = std::min<uint64_t>((img->capacity + 16064) / 16065, 65535);
    char text[kDescSectors * kSector];
    const int n = snprintf(
        text, sizeof text,
        "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
        "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
        "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\nddb.virtualHWVersion = \"4\"\n"
        "ddb.geometry.cylinders = \"%u\"\nddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
        "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\nddb.toolsVersion = \"%s\"",
        cid, static_cast<unsigned long long>(img->capacity), img->name.c_str(), r1, r2, r3, cid,
        static_cast<unsigned>(cyl), "2147483647");
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return fail(img, VERR_FILENAME_TOO_LONG);
    return safeWrite(img, text, static_cast<size_t>(n), img->desc_off * kSector);
}

// The written count an unfinished header may hold: the grain boundary below
// the tail, never past a grain still held for storing (one whose store
// failed), below fsize (the last grain of a disk whose finishing failed is
// written again), and never past the last grain stored: grains of zeros
// leave nothing in the file, so a count past them could not be told from
// one raised by damage; they are written again after a resume.
uint64_t tail_mark(const vmdk_image* img) {
    uint64_t mark = std::min(img->written, img->fsize - 1) / img->grain_bytes * img->grain_bytes;
    if (img->cur != kNone && img->lo != img->hi) mark = std::min(mark, img->cur * img->grain_bytes);
    return std::min(mark, img->stored_end);
}

int write_head(vmdk_image* img, bool done) {
    uint8_t h[kSector] = {};
    put_le(h, done ? kMagicDone : kMagicOpen, 4);
    put_le(h + 4, img->version, 4);
    put_le(h + 8, img->flags, 4);
    put_le(h + 12, img->capacity, 8);
    put_le(h + 20, img->grain_size, 8);
    put_le(h + 28, img->desc_off, 8);
    put_le(h + 36, img->desc_size, 8);
    put_le(h + 44, img->entries, 4);
    put_le(h + 56, img->gd_off, 8);
    put_le(h + 64, img->overhead, 8);
    memcpy(h + 73, kNewline, 4);
    put_le(h + 77, 1, 2);
    const uint64_t mark = done ? img->fsize : tail_mark(img);
    if (!done) {
        put_le(h + 79, mark, 8);
        put_le(h + 87, img->next_free, 4);
        h[91] = static_cast<uint8_t>(img->level);
    }
    if (safeWrite(img, h, sizeof h, 0) < 0) return -1;
    img->committed = mark;
    return 0;
}

int flush_file(vmdk_image* img) {
    errno = 0;
    return os_file_fsync(img->file) ? 0 : io_fail(img);
}

// The state in memory made the file's: the tables on the medium first, then
// the header that refers to them. A crash at any point leaves the header of
// the last state that was made whole.
int commit(vmdk_image* img, bool done) {
    if (!done && img->dirty_lo == kNone && tail_mark(img) == img->committed) return 0;  // the file holds it already
    if (write_tables(img) < 0 || flush_file(img) < 0 || write_head(img, done) < 0) return -1;
    return flush_file(img);
}

// A new image is in its file from the open on: descriptor, directory, room
// for the tables (a hole until they are written) and the header of an
// unfinished image that holds nothing yet, on the medium.
int vmdk_init_file(vmdk_image* img) {
    if (write_descriptor(img) < 0) return -1;
    std::vector<uint8_t> raw(kWindow * 4);
    for (uint64_t i = 0; i < img->tables;) {
        const uint64_t n = std::min(kWindow, img->tables - i);
        for (uint64_t k = 0; k < n; ++k) put_le(raw.data() + 4 * k, dir_entry(img, i + k), 4);
        if (safeWrite(img, raw.data(), n * 4, img->gd_sector * kSector + 4 * i) < 0) return -1;
        i += n;
    }
    errno = 0;
    if (!os_file_ftruncate(img->file, img->overhead * kSector)) return io_fail(img);
    if (write_head(img, false) < 0) return -1;
    return flush_file(img);
}

// What a close writes, and a sync too: the current grain when the tail ends
// it, the tables and the header. A disk written to its end is finished
// (end-of-stream marker, finished magic); any other stays unfinished at its
// grain boundary.
int vmdk_finish(vmdk_image* img) {
    const bool done = img->written == img->fsize;
    if ((img->written % img->grain_bytes == 0 || done) && flushGrain(img) < 0) return -1;
    if (done) {
        const uint8_t eos[kSector] = {};
        if (safeWrite(img, eos, sizeof eos, img->next_free * kSector) < 0) return -1;
    }
    if (commit(img, done) < 0) return -1;
    img->sealed = done;
    return 0;
}

// A failure after which the image takes no more: the reason is kept for
// every later call.
int fault(vmdk_image* img) {
    if (!img->failed) {
        img->failed = true;
        if (img->errp) img->fault = *img->errp;
        if (!img->fault.eno) PL_ERR_SET(&img->fault, VERR_GENERAL, "%s", verr2str(VERR_GENERAL));
    }
    return -1;
}

int refault(vmdk_image* img) {
    PL_ERR_SET(img->errp, img->fault.eno, "[%s] failed before: %s", img->path.c_str(), pl_err_msg(&img->fault));
    return -1;
}

// The close of an image that failed: what was stored whole before the
// failure is made the file's state (nothing more is stored); the close
// reports the failure and where the file resumes.
int close_failed(vmdk_image* img) {
    pl_err_t why = img->fault;
    if (commit(img, false) < 0) log_warn("[%s] keeps its last synced state\n", img->path.c_str());
    PL_ERR_SET(img->errp, why.eno, "[%s] not all written: %s; the file holds its first %llu bytes and resumes there",
               img->path.c_str(), pl_err_msg(&why), static_cast<unsigned long long>(img->committed));
    log_error("%s\n", pl_err_msg(img->errp));
    return -1;
}

void vmdk_free(vmdk_image* img) {
    if (img->z_ready) deflateEnd(&img->z);
    if (img->file) os_file_close(img->file);
    delete img;
}

int open_image(vmdk_image* img, const char* url, const char* file, os_file_flag_t flags) {
    char path[kPathMax];
    if (url_get_path(url, path, sizeof path) < 0) return fail(img, VERR_INVALID_PARAMETER);
    path_normalize(path);
    img->path = path;
    const char* slash = strrchr(path, '/');
    img->name = slash ? slash + 1 : path;
    img->fsize = url_get_query_size(url, "fsize", 0);
    if (!img->fsize) return fail(img, VERR_INVALID_PARAMETER, "Only supports read-only");
    const int ss = url_get_query_int(url, "sector_size", 512);
    if (ss != 512) log_warn("sector_size=%d vmdk Only supports 512\n", ss);
    img->level = url_get_query_int(url, "pack_level", 0);
    if (flags & (WO | RW)) flags = (flags & ~(WO | APPEND)) | RW;
    img->file = os_file_open2s(file ? file : path, flags, img->errp);
    if (!img->file) return -1;
    errno = 0;
    const int64_t size = os_file_size(img->file);
    if (size < 0) return io_fail(img);
    if (size > 0 && size < static_cast<int64_t>(kSector)) return fail(img, VERR_INVALID_FILE_HEAD);
    if (size == 0) {
        vmdk_init_new_head(img);
        if (!vmdk_init_gd(img) || tables_end(img) > UINT32_MAX) return fail(img, VERR_INVALID_PARAMETER);
        if (!alloc_tables(img)) return fail(img, VERR_NO_MEMORY);
        place_grains(img);
        if (vmdk_init_file(img) < 0) return -1;
    } else if (vmdk_init_old_head(img, static_cast<uint64_t>(size)) < 0) {
        return -1;
    }
    return vmdk_init_zlib(img);
}

}  // namespace

vmdk_image* vmdk_open2(const char* url, const char* file, os_file_flag_t flags, pl_err_t* errp) {
    auto* img = new (std::nothrow) vmdk_image;
    if (!img) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    img->errp = errp;
    try {
        if (open_image(img, url, file, flags) == 0) return img;
    } catch (const std::bad_alloc&) {  // what the open took goes with the image
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    }
    vmdk_free(img);
    return nullptr;
}

vmdk_image* vmdk_open(const char* url, os_file_flag_t flags, pl_err_t* errp) {
    return vmdk_open2(url, nullptr, flags, errp);
}

int64_t vmdk_pwrite(vmdk_image* img, const void* buf, uint32_t len, uint64_t off) {
    if (img->finished) return fail(img, VERR_WRITE_PROTECT);
    if (img->failed) return refault(img);
    if (off < img->written) {
        log_error("pos=%ld < w_offset=%ld\n", static_cast<long>(off), static_cast<long>(img->written));
        return fail(img, VERR_INVALID_PARAMETER, "Only supports tail write data");
    }
    if (off > img->fsize) {
        log_error("pos=%ld > fsize=%ld\n", static_cast<long>(off), static_cast<long>(img->fsize));
        return 0;
    }
    const uint64_t n = std::min<uint64_t>(len, img->fsize - off);
    if (n == 0) return 0;  // nothing taken: the tail stays where it is
    const auto* src = static_cast<const uint8_t*>(buf);
    for (uint64_t done = 0; done < n;) {
        const uint64_t at = off + done;
        const uint64_t g = at / img->grain_bytes;
        const uint64_t in = at % img->grain_bytes;
        const uint64_t piece = std::min<uint64_t>(n - done, img->grain_bytes - in);
        if (g != img->cur) {
            if (flushGrain(img) < 0) return fault(img);
            img->cur = g;
            img->lo = img->hi = 0;
        }
        if (img->lo != img->hi && (in + piece < img->lo || in > img->hi) && fillGrain(img) < 0) return fault(img);
        memcpy(img->grain.data() + in, src + done, piece);
        if (img->lo == img->hi) {
            img->lo = in;
            img->hi = in + piece;
        } else {
            img->lo = std::min(img->lo, in);
            img->hi = std::max(img->hi, in + piece);
        }
        done += piece;
        img->written = at + piece;  // a later piece's failure keeps what was taken
    }
    return static_cast<int64_t>(n);
}

int vmdk_sync(vmdk_image* img) {
    if (img->failed) return refault(img);
    if (img->finished || img->sealed) return 0;
    return vmdk_finish(img) < 0 ? fault(img) : 0;
}

int vmdk_close(vmdk_image* img) {
    if (!img) return 0;
    int rc = 0;
    if (!img->failed && !img->finished && !img->sealed && vmdk_finish(img) < 0) fault(img);
    if (img->failed) rc = close_failed(img);
    vmdk_free(img);
    return rc;
}

uint64_t vmdk_size(const vmdk_image* img) { return img->finished ? img->fsize : img->written; }

int vmdk_is_finished(const vmdk_image* img) { return img->finished ? 1 : 0; }
