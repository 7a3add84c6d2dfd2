// Partition tables (SGI volume header, Amiga rigid disk block, Apple map,
// MBR with extended chains, GPT) read from a sparse memory disk:
//   byte 0      bits 0-1 the sector size (512 << n); bit 2: the disk's data
//               repeats past its last chunk (loops of every kind of chain)
//   bytes 1-4   the device size in sectors, little-endian (0: 2048)
//   then chunks {sector (LE32), length (LE16), bytes}; the rest reads as
//   zeros. Every partition found is then asked for by number.
// What must hold: a disk with no table is one volume of the whole disk;
// every volume asked for by number is the entry of that number in bytes,
// given when and only when the entry starts inside the disk. The readers
// list the entries as the table writes them: one that reaches past the
// end of the disk, or MBR or GPT entries that overlap (which those formats
// forbid), are listed all the same, and the block layer clips the window
// of a volume to the disk; these are counted, not refused. The replay of
// the seeds (fuzz_replay_done) checks that every kind of table was read
// and that such entries were met.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpart/libpart.h"

namespace {

enum Reach { T_VOLUME, T_MBR, T_GPT, T_APPLE, T_AMIGA, T_DVH, PAST_END, OVERLAP, VOL_BEYOND, REACH_COUNT };
const char* const kReachNames[] = {"no table",          "MBR",
                                   "GPT",               "Apple map",
                                   "Amiga blocks",      "SGI volume header",
                                   "entry past the end", "overlapping MBR or GPT entries",
                                   "volume start beyond the disk refused"};
unsigned g_reach[REACH_COUNT];

[[noreturn]] void fail(const char* what, int idx) {
    fprintf(stderr, "part_fuzz: %s (entry %d)\n", what, idx);
    abort();
}

struct mem_disk {
    uint32_t sector = 512;
    uint64_t size = 0;
    bool wrap = false;
    uint64_t end = 0;                             // first byte after the last chunk
    std::map<uint64_t, std::vector<uint8_t>> chunks;  // byte offset -> bytes
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void load(mem_disk* d, const uint8_t* data, size_t size) {
    d->sector = 512u << (data[0] & 3);
    d->wrap = (data[0] & 4) != 0;
    const uint32_t sectors = le32(data + 1);
    d->size = uint64_t{sectors ? sectors : 2048} * d->sector;
    for (size_t at = 5; at + 6 <= size;) {
        const uint64_t off = uint64_t{le32(data + at)} * d->sector;
        const size_t len = std::min<size_t>(data[at + 4] | data[at + 5] << 8, size - at - 6);
        d->chunks[off].assign(data + at + 6, data + at + 6 + len);
        d->end = std::max(d->end, off + len);
        at += 6 + len;
    }
}

// Copies what the chunks hold of [off, off + len) into buf (zeroed first).
void fill(const mem_disk* d, uint8_t* buf, uint32_t len, uint64_t off) {
    memset(buf, 0, len);
    for (const auto& [start, bytes] : d->chunks) {
        const uint64_t stop = start + bytes.size();
        if (bytes.empty() || stop <= off || start >= off + len) continue;
        const uint64_t from = std::max(start, off), to = std::min(stop, off + len);
        memcpy(buf + (from - off), bytes.data() + (from - start), to - from);
    }
}

void* io_open(void* arg, const char*, char*) { return arg; }

int io_info(void* dev, libpart_dev_info* out) {
    const auto* d = static_cast<const mem_disk*>(dev);
    out->size = d->size;
    out->sector_bytes = d->sector;
    out->size_only = 0;
    strcpy(out->driver, "memdisk");
    strcpy(out->info, "fuzz disk");
    return 0;
}

int io_read(void* dev, void* buf, uint32_t len, uint64_t off) {
    const auto* d = static_cast<const mem_disk*>(dev);
    if (off > d->size || len > d->size - off) return -1;
    if (d->wrap && d->end > 0) off %= d->end;  // the chains meet the same bytes again
    fill(d, static_cast<uint8_t*>(buf), len, off);
    return static_cast<int>(len);
}

const char* io_errstr(void*) { return "memdisk read error"; }
int io_close(void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 5 || size > 1 << 20) return 0;
    mem_disk disk;
    load(&disk, data, size);
    libpart_io io;
    io.open = io_open;
    io.info = io_info;
    io.read = io_read;
    io.errstr = io_errstr;
    io.close = io_close;
    io.arg = &disk;
    char err[4096];
    libpart_info info{};
    if (libpart_get("mem", &info, err, &io) != 0) return 0;
    if (info.count < 0 || info.count > LIBPART_MAX_ENTRIES || !libpart_type_name(info.type)) abort();
    for (int i = 0; i < info.count; ++i) {
        const libpart_entry* e = info.entries[i];
        if (!e || strnlen(e->name, sizeof e->name) == sizeof e->name) abort();
    }
    const int count = info.count;
    const uint64_t sb = info.sector_bytes, sectors = disk.size / sb;
    if (info.type <= 5) ++g_reach[T_VOLUME + info.type];
    if (info.type == 0 && (count != 1 || info.entries[0]->start != 0 || info.entries[0]->size != sectors ||
                           strcmp(info.entries[0]->name, "disk or volume") != 0))
        fail("a disk without a table is not one volume of the whole disk", 0);
    std::vector<libpart_entry> entries;
    for (int i = 0; i < count; ++i) {
        const libpart_entry& e = *info.entries[i];
        entries.push_back(e);
        if (e.start > sectors || e.size > sectors - e.start) ++g_reach[PAST_END];
        for (int k = 0; (info.type == 1 || info.type == 2) && k < i && k < 64; ++k) {
            const libpart_entry& o = *info.entries[k];
            if (e.size && o.size && e.start < o.start + o.size && o.start < e.start + e.size) ++g_reach[OVERLAP];
        }
    }
    libpart_free(&info);
    // The volumes by number: none, the first two, the last, one past the end.
    for (int idx = 0; idx <= count + 1; idx = idx < 2 || idx >= count ? idx + 1 : count) {
        libpart_volume vol{};
        const int r = libpart_get_vol("mem", idx, &vol, err, &io);
        if (idx < 1 || idx > count) {
            if (r == 0) fail("a volume was given for a number without an entry", idx);
            continue;
        }
        const libpart_entry& e = entries[idx - 1];
        if ((r == 0) != (e.start <= sectors)) fail("a volume was given or refused against its entry's start", idx);
        if (r != 0) {
            ++g_reach[VOL_BEYOND];
            continue;
        }
        const uint64_t size = e.size > UINT64_MAX / sb ? UINT64_MAX : e.size * sb;
        if (vol.start != e.start * sb || vol.start > disk.size || vol.size != size)
            fail("the volume is not its entry in bytes", idx);
    }
    return 0;
}

// After the seeds: every kind of table, and entries past the end or overlapping.
extern "C" int fuzz_replay_done() { return fuzz_report_unreached("part_fuzz", g_reach, kReachNames, REACH_COUNT); }
