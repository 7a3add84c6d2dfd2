// MBR with extended partitions, and the GPT behind a protective MBR.
#define LOG_TAG "part"
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/string/str_charset.h"
#include "libpart/part_ctx.h"

namespace {

// Lists the partitions of an MBR disk, including those in chained extended partitions, or of a GPT
// disk. dos_get_parts checks sector 0 and chooses: a protective entry leads to gpt_get_parts,
// anything else that passes leads to get_extended_parts, which reads sector 0 again as the first
// record and calls itself for each extended entry. Both paths report through part_add, in device
// sectors, and set the context's type before adding. They share the context's single sector
// buffer, so whatever is needed after another sector read must be copied out first.
constexpr size_t kTable = 446;        // four 16-byte entries
constexpr uint8_t kProtective = 0xEE;
// Limits the records read through one context, and with them the recursion depth of
// get_extended_parts.
constexpr uint32_t kMaxChainReads = 128;
constexpr int kMaxScale = 6;          // a GPT block is up to 64 device sectors
// The lower bound is what gpt_add_entries relies on: the name occupies bytes 56 to 127 of an
// entry, so a shorter entry would be read past its end.
constexpr uint32_t kMinEntry = 128, kMaxEntry = 4096;
constexpr size_t kChunk = 65536;      // entry bytes read at once

struct type_row {
    uint8_t type;
    const char* text;
};

// Only the first row of a type is ever found; the later ones name what else
// has used the number.
constexpr type_row kTypes[] = {
    {0x00, "unknown type or empty"},
    {0x01, "12-bit FAT"},
    {0x02, "XENIX root file system"},
    {0x03, "XENIX /usr file system"},
    {0x04, "16-bit FAT, partition <32 MB"},
    {0x05, "Extended partition or Extended volume"},
    {0x06, "16-bit FAT, partition >=32 MB"},
    {0x07, "HPFS, NTFS"},
    {0x07, "exFAT"},
    {0x07, "QNX 2.x"},
    {0x08, "AIX boot partition"},
    {0x08, "SplitDrive"},
    {0x08, "Commodore DOS"},
    {0x08, "DELL partition spanning multiple drives"},
    {0x08, "QNX 1.x and 2.x (qny)"},
    {0x08, "OS/2 (v1.0-1.3 only)"},
    {0x09, "AIX data partition"},
    {0x09, "Coherent file system"},
    {0x09, "QNX 1.x and 2.x (qnz)"},
    {0x09, "OS-9 RBF"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0A, "Coherent swap partition"},
    {0x0A, "OPUS"},
    {0x0B, "32-bit FAT"},
    {0x0C, "32-bit FAT, EXT INT 13"},
    {0x0E, "16-bit FAT >= 32 MB, Ext INT 13"},
    {0x0F, "Extended partition, Ext INT 13"},
    {0x10, "OPUS"},
    {0x11, "Hidden 12-bit FAT"},
    {0x12, "Compaq diagnostics partition"},
    {0x14, "Hidden 16-bit FAT, partition <32 MB"},
    {0x14, "Novell DOS 7.0 FDISK bug"},
    {0x14, "AST DOS with logical sectors"},
    {0x16, "Hidden 16-bit FAT, partition >=32 MB"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST SmartSleep partition"},
    {0x19, "Willowtech Photon coS"},
    {0x1B, "Hidden 32-bit FAT"},
    {0x1C, "Hidden 32-bit FAT, Ext INT 13"},
    {0x1E, "Hidden 16-bit FAT, Ext INT 13"},
    {0x20, "Willowsoft Overture File System"},
    {0x21, "Oxygen FSo2"},
    {0x21, "reserved"},
    {0x22, "Oxygen Extended Partition Table"},
    {0x23, "reserved"},
    {0x24, "NEC MS-DOS 3.x"},
    {0x26, "reserved"},
    {0x31, "reserved"},
    {0x33, "reserved"},
    {0x34, "reserved"},
    {0x36, "reserved"},
    {0x38, "THEOS"},
    {0x3C, "PowerQuest PartitionMagic recovery partition"},
    {0x3D, "Hidden NetWare"},
    {0x40, "VENIX 80286"},
    {0x41, "Personal RISC Boot"},
    {0x41, "PowerPC PReP boot partition"},
    {0x41, "Linux/MINIX sharing disk with DR-DOS"},
    {0x42, "SFS (Secure File System)"},
    {0x42, "Linux swap sharing disk with DR-DOS"},
    {0x42, "Windows 2000 dynamic extended partition marker"},
    {0x43, "Linux native sharing disk with DR-DOS"},
    {0x43, "Linux ext2 sharing disk with DR-DOS"},
    {0x45, "EUMEL/Elan"},
    {0x45, "Boot-US boot manager"},
    {0x46, "EUMEL/Elan"},
    {0x47, "EUMEL/Elan"},
    {0x48, "EUMEL/Elan"},
    {0x4A, "ALFS/THIN lightweight file system for DOS"},
    {0x4D, "QNX 4.x"},
    {0x4E, "QNX 4.x 2nd part"},
    {0x4F, "QNX 4.x 3rd part"},
    {0x4F, "Oberon partition"},
    {0x50, "OnTrack Disk Manager, read-only partition"},
    {0x51, "OnTrack Disk Manager, read/write partition"},
    {0x51, "Novell"},
    {0x52, "CP/M"},
    {0x52, "Microport System V/AT"},
    {0x53, "OnTrack Disk Manager 6.0 Aux3"},
    {0x54, "OnTrack Disk Manager 6.0 Dynamic Drive Overlay"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow VFeature Partitioned Volume"},
    {0x5C, "Priam EDisk"},
    {0x61, "SpeedStor"},
    {0x63, "Unix System V (SCO, ISC Unix, UnixWare)"},
    {0x63, "Mach, MtXinu BSD 4.3 on Mach"},
    {0x63, "GNU HURD"},
    {0x64, "Novell NetWare 286, 2.xx"},
    {0x64, "PC-ARMOUR protected partition"},
    {0x65, "Novell NetWare 386, 3.xx or 4.xx"},
    {0x66, "Novell NetWare SMS partition"},
    {0x67, "Novell"},
    {0x68, "Novell"},
    {0x69, "Novell NetWare 5+, NSS partition"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "IBM PC/IX"},
    {0x80, "MINIX until 1.4a"},
    {0x80, "Old MINIX"},
    {0x81, "MINIX since 1.4b, early Linux"},
    {0x81, "Mitac disk manager"},
    {0x82, "Linux Swap partition"},
    {0x82, "Prime"},
    {0x82, "Solaris x86"},
    {0x83, "Linux (EXT2fs/xiafs)"},
    {0x84, "OS/2 hidden C: drive"},
    {0x84, "Hibernation partition"},
    {0x86, "NTFS volume set (FAT16)"},
    {0x87, "NTFS volume set"},
    {0x87, "HPFS fault-tolerant mirrored partition"},
    {0x8E, "Linux LVM2 Container"},
    {0x93, "Amoeba file system"},
    {0x93, "Hidden Linux native partition"},
    {0x94, "Amoeba bad block table"},
    {0x99, "DCE376 logical drive"},
    {0x9F, "BSD/OS"},
    {0xA0, "Laptop hibernation partition"},
    {0xA1, "Laptop hibernation partition"},
    {0xA3, "reserved"},
    {0xA4, "reserved"},
    {0xA5, "FreeBSD/386"},
    {0xA6, "OpenBSD"},
    {0xA6, "Hidden OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xA9, "NetBSD"},
    {0xAA, "Olivetti FAT12 1.44 MB service partition"},
    {0xB0, "BootStar dummy"},
    {0xB1, "reserved"},
    {0xB3, "reserved"},
    {0xB4, "reserved"},
    {0xB6, "Windows NT mirror set (master), FAT16"},
    {0xB7, "BSDI BSD/386 file system"},
    {0xB8, "BSDI BSD/386 swap partition"},
    {0xBB, "Boot Wizard hidden"},
    {0xBE, "Solaris 8 boot partition"},
    {0xC0, "CTOS"},
    {0xC0, "REAL/32 secure small partition"},
    {0xC1, "DR DOS secured 12-bit FAT"},
    {0xC2, "Hidden Linux"},
    {0xC3, "Hidden Linux swap"},
    {0xC4, "DR DOS secured 16-bit FAT <32 MB"},
    {0xC6, "DR DOS secured 16-bit FAT >=32 MB"},
    {0xC6, "Windows NT corrupted FAT16 volume or stripe set"},
    {0xC7, "Syrinx boot"},
    {0xC7, "Windows NT corrupted NTFS volume or stripe set"},
    {0xC7, "Cyrnix boot"},
    {0xC7, "Corrupted NTFS volume or stripe set"},
    {0xC8, "reserved for DR-DOS 8.0+"},
    {0xC9, "reserved for DR-DOS 8.0+"},
    {0xCA, "reserved for DR-DOS 8.0+"},
    {0xCB, "DR-DOS 7.04+ secured 32-bit FAT (CHS)"},
    {0xCC, "DR-DOS 7.04+ secured 32-bit FAT (LBA)"},
    {0xCD, "CTOS memory dump"},
    {0xCE, "DR-DOS 7.04+ 16-bit FAT (LBA)"},
    {0xCF, "DR-DOS 7.04+ secured extended partition (LBA)"},
    {0xD0, "REAL/32 secure big partition"},
    {0xD1, "Old Multiuser DOS secured 12-bit FAT"},
    {0xD4, "Old Multiuser DOS secured 16-bit FAT <32 MB"},
    {0xD5, "Old Multiuser DOS secured extended partition"},
    {0xD6, "Old Multiuser DOS secured 16-bit FAT >=32 MB"},
    {0xD8, "CP/M-86"},
    {0xDB, "CP/M, Concurrent CP/M, Concurrent DOS"},
    {0xDB, "CTOS (Convergent Technologies OS)"},
    {0xDE, "Dell PowerEdge Server utilities"},
    {0xDF, "DG/UX virtual disk manager partition"},
    {0xE1, "DOS access or SpeedStor 12-bit FAT extended partition"},
    {0xE1, "SpeedStor 12-bit FAT extended partition"},
    {0xE2, "DOS read-only (XFDISK)"},
    {0xE3, "DOS read-only"},
    {0xE4, "SpeedStor 16-bit FAT extended partition <1024 cylinders"},
    {0xE5, "Tandy DOS with logical sectored FAT"},
    {0xE6, "Storage Dimensions SpeedStor"},
    {0xEB, "BeOS file system"},
    {0xED, "reserved for Spryt*x"},
    {0xF1, "SpeedStor"},
    {0xF2, "DOS 3.3+ secondary partition"},
    {0xF2, "Unisys DOS with logical sectored FAT"},
    {0xF3, "reserved"},
    {0xF4, "SpeedStor large partition"},
    {0xF5, "Prologue multi-volume partition"},
    {0xF6, "reserved"},
    {0xFD, "Linux raid partition with autodetect"},
    {0xFE, "SpeedStor partition >1024 cylinders"},
    {0xFE, "LANstep"},
    {0xFE, "IBM PS/2 IML partition"},
    {0xFF, "Xenix bad-block table"},
};
// Adding or removing a row means changing this number too.
static_assert(std::size(kTypes) == 185);

bool has_magic(const part_view& v) { return v.u8(510) == 0x55 && v.u8(511) == 0xAA; }

// Masking the top bit accepts 0x85 as well as 0x05. 0x0F is compared whole, so 0x8F does not count
// as extended.
bool is_extended(uint8_t type) { return (type & 0x7F) == 5 || type == 0x0F; }

// x << shift, all ones when it does not fit.
uint64_t scaled(uint64_t x, int shift) { return x > (UINT64_MAX >> shift) ? UINT64_MAX : x << shift; }

// The partition's name: UTF-16LE text of 36 units, converted to UTF-8.
void gpt_name(const uint8_t* units, char* out, size_t size) {
    // One unit more than the field holds: the last stays zero and ends the text when all 36 units
    // are used.
    uint16_t text[37] = {};
    memcpy(text, units, 72);
    str_utf16_to_utf8_buf(text, out, size);
}

// Adds the used entries among n entries of esize bytes; false once the
// entry list is full.
bool gpt_add_entries(libpart_ctx* ctx, const uint8_t* p, uint32_t n, uint32_t esize, int scale) {
    static constexpr uint8_t kUnused[16] = {};
    for (uint32_t j = 0; j < n; j++, p += esize) {
        const part_view e = {p, esize};
        // An all-zero type GUID marks an unused entry. It is skipped rather than ending the list,
        // since used entries may follow it.
        if (memcmp(p, kUnused, sizeof kUnused) == 0) continue;
        const uint64_t first = e.le64(32), last = e.le64(40);
        char name[256];
        gpt_name(p + 56, name, sizeof name);
        ctx->type = LIBPART_GPT;
        // The last block is inclusive, hence the + 1. With scale 3, blocks 256 to 511 become start
        // 2048 and size 256 << 3 = 2048 sectors. An entry whose last block lies before its first
        // gets size 0 instead of a wrapped difference.
        if (!part_add(ctx, scaled(first, scale), last >= first ? scaled(last - first + 1, scale) : 0, name))
            return false;
    }
    return true;
}

}  // namespace

const char* dos_type_name(uint8_t type) {
    for (const type_row& r : kTypes)
        if (r.type == type) return r.text;
    // An unlisted type gets the text of the first row, so the row for type 0 has to stay at the
    // top of the table.
    return kTypes[0].text;
}

// Finds the header by trying sectors 1, 2, 4 and so on up to 64, because the GPT may have been
// laid out for blocks larger than the device's sectors. The power that matches gives the ratio
// between the two: a GPT with 4096-byte blocks on a device with 512-byte sectors has its header at
// sector 8, so scale is 3. Partition entries are then read in chunks from the array the header
// names.
int gpt_get_parts(libpart_ctx* ctx) {
    int scale = 0;
    for (;; scale++) {
        if (scale > kMaxScale) return -1;
        const int rc = part_read_sector(ctx, uint64_t{1} << scale);
        if (rc < 0) return rc;
        if (rc == 0) return -1;
        if (memcmp(ctx->buf.data(), "EFI PART", 8) == 0) break;
    }
    const part_view h = {ctx->buf.data(), ctx->buf.size()};
    const uint64_t lba = h.le64(72);
    uint32_t count = h.le32(80);
    const uint32_t esize = h.le32(84);
    // Turns GPT block numbers into byte offsets: 512-byte sectors (shift 9) and scale 3 give 12,
    // or 4096 bytes per block.
    const int shift = static_cast<int>(ctx->sector_shift) + scale;
    if (esize < kMinEntry || esize > kMaxEntry || esize % 8) {
        log_debug("entry size %u: no GPT\n", esize);
        return -1;
    }
    // The count comes from the disk, so it is capped before it is used in the size check and the
    // read loop.
    count = std::min<uint32_t>(count, LIBPART_MAX_ENTRIES);
    // The order matters: the first test proves that lba << shift neither overflows nor exceeds the
    // device size, so the subtraction in the second cannot wrap.
    if (lba > (ctx->dev_size >> shift) || uint64_t{count} * esize > ctx->dev_size - (lba << shift)) {
        log_debug("entry array at %" PRIu64 " of %u entries lies beyond the device\n", lba, count);
        return -1;
    }
    const uint64_t off = lba << shift;
    // Whole entries only, so none is split between two reads: 128-byte entries give 512 per chunk,
    // 200-byte entries 327 (65400 bytes).
    const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, kChunk / esize));
    std::vector<uint8_t> chunk(size_t{per_chunk} * esize);
    for (uint32_t j = 0; j < count; j += per_chunk) {
        const uint32_t n = std::min(per_chunk, count - j);
        const int rc = part_read(ctx, off + uint64_t{j} * esize, chunk.data(), n * esize);
        if (rc <= 0) return rc == 0 ? -1 : rc;
        // A full entry list is not an error: the partitions gathered so far are kept and the
        // result is still 0.
        if (!gpt_add_entries(ctx, chunk.data(), n, esize, scale)) break;
    }
    return 0;
}

// Handles one partition record at sector start. Data entries are relative to the record itself,
// while links to further records are relative to base, the start of the outermost extended
// partition (0 while in the MBR). For example, an MBR link to 2048 makes base 2048; a data entry
// of 63 there starts at 2111, and a link of 10240 leads to the record at 12288, whose own entry of
// 63 starts at 12351.
int get_extended_parts(libpart_ctx* ctx, uint64_t start, uint64_t base) {
    log_verb("start=%" PRIu64 " relative=%" PRIu64 " ==>\n", start, base);
    // The counter is shared by all nested calls, so it bounds the total work even when records
    // hold several links. Reaching the limit returns 0, which keeps what was found.
    if (ctx->ext_reads++ >= kMaxChainReads) {
        log_warn("too much nesting exit\n");
        return 0;
    }
    // Catches only a record that links straight to itself. A longer loop, such as A to B to A,
    // runs until the read limit stops it.
    if (start == ctx->last_ext) {
        log_warn("enter circular read exit\n");
        return 0;
    }
    ctx->last_ext = start;
    const int rc = part_read_sector(ctx, start);
    if (rc == 0) return -1;
    if (rc < 0) {
        log_error("read len %d!=%d error\n", -1, static_cast<int>(ctx->sector_bytes));
        return -2;
    }
    if (!has_magic({ctx->buf.data(), ctx->buf.size()})) {
        log_debug("sector=%lld sec_size=%d size=%lld invalid magaic\n", static_cast<long long>(start),
                  static_cast<int>(ctx->sector_bytes), static_cast<long long>(start << ctx->sector_shift));
        return -1;
    }
    // The nested reads reuse the sector buffer: keep this record's table.
    uint8_t table[64];
    memcpy(table, ctx->buf.data() + kTable, sizeof table);
    const part_view t = {table, sizeof table};
    // Data entries are added in a first pass and links followed in a second, so the primary
    // partitions of an MBR come before the logical ones, wherever the extended entry stands in the
    // table.
    for (size_t i = 0; i < 4; i++) {
        const uint8_t type = t.u8(16 * i + 4);
        log_verb("sys_ind=%02x\n", type);
        if (type == 0 || is_extended(type)) continue;
        ctx->type = LIBPART_MBR;
        if (!part_add(ctx, start + t.le32(16 * i + 8), t.le32(16 * i + 12), dos_type_name(type))) return 0;
        log_verb("find vol_start=%" PRIu64 "\n", start + t.le32(16 * i + 8));
    }
    for (size_t i = 0; i < 4; i++) {
        const uint8_t type = t.u8(16 * i + 4);
        if (!is_extended(type)) continue;
        log_verb("extended sys_ind=%02x call\n", type);
        const uint64_t next = base + t.le32(16 * i + 8);
        // Only the call made from the MBR sets base to the new record. Deeper calls hand on the
        // same base, since their links count from there.
        const int r = get_extended_parts(ctx, next, start == 0 ? next : base);
        // A bad or unreadable record ends the whole walk: its code passes up through every nested
        // call.
        if (r != 0) return r;
    }
    log_verb("<==\n");
    return 0;
}

int dos_get_parts(libpart_ctx* ctx) {
    log_verb("==>\n");
    // No record has this number, so the first call, with start 0, is not mistaken for a repeat.
    ctx->last_ext = UINT64_MAX;
    const int rc = part_read_sector(ctx, 0);
    if (rc <= 0) {
        log_debug("read_len %d!=%d error\n", -1, static_cast<int>(ctx->sector_bytes));
        return rc == 0 ? -1 : -2;
    }
    const part_view v = {ctx->buf.data(), ctx->buf.size()};
    if (!has_magic(v)) {
        log_debug("invalid magaic\n");
        return -1;
    }
    bool any_lba = false;
    for (size_t i = 0; i < 4; i++) {
        // Tested before the status bytes and start sectors, so a protective entry in any of the
        // four slots selects the GPT, whatever the rest of the table holds.
        if (v.u8(kTable + 16 * i + 4) == kProtective) return gpt_get_parts(ctx);
        any_lba |= v.le32(kTable + 16 * i + 8) != 0;
    }
    for (size_t i = 0; i < 3; i++)
        if (v.u8(kTable + 16 * i) & 0x7F) return -1;
    // A table in which every entry starts at sector 0 describes no partition, so it is reported as
    // no MBR instead of an empty success.
    if (!any_lba) return -1;
    return get_extended_parts(ctx, 0, 0);
}
