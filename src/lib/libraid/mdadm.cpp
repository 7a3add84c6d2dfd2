// Reading md superblocks from the members of an mdadm set.
#define LOG_TAG "raid"
#include "libraid/mdadm.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libraid/raid.h"
#include "libraid/raid_state.h"

namespace {

// Fields of a superblock buffer; an offset outside it reads as 0, so a field
// never comes from beyond what was read.
struct sb_view {
    const uint8_t* p;
    size_t n;
    // Compares len with what is left after off, since off + len could wrap. With n 4096, off 4094
    // and len 4, only 2 bytes are left and the answer is false.
    bool has(size_t off, size_t len) const { return off <= n && len <= n - off; }
    // Built byte by byte, so neither the alignment of the buffer nor the byte order of the host
    // matters.
    uint16_t le16(size_t off) const { return has(off, 2) ? static_cast<uint16_t>(p[off] | p[off + 1] << 8) : 0; }
    uint32_t le32(size_t off) const {
        return has(off, 4) ? static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
                                 static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24
                           : 0;
    }
    // All 8 bytes are tested first, so a field cut by the end of the buffer reads as 0 and not as
    // its low half.
    uint64_t le64(size_t off) const { return has(off, 8) ? uint64_t{le32(off + 4)} << 32 | le32(off) : 0; }
};

// Adds the carries above 32 bits back in once: 0x100000005 gives 5 + 1 = 6.
uint32_t fold(uint64_t sum) { return static_cast<uint32_t>((sum & 0xffffffffu) + (sum >> 32)); }

constexpr const char* kInvalidSb = "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)";

// A version is kept as two decimal digits: 12 splits into 1 and 2.
int meta_major(int v) { return v / 10; }
int meta_minor(int v) { return v % 10; }

// A member's superblock against the set's values (those of the members
// applied before it). A mismatch names the member and one that set them.
bool same_set(raid_ctx* set, int slot, const mdadm_probe_info* in) {
    struct cmp {
        uint64_t mine;
        uint64_t set;
        const char* msg;
    };
    // Signed fields are widened through int64_t, so a level of -1 has the same 64-bit pattern on
    // both sides and prints as -1 again in the message.
    const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    const cmp checks[] = {
        {u(in->version), u(set->meta), "mdadm metadata version not match"},
        {u(in->level), u(set->level), "mdadm level not match"},
        {u(in->layout), u(set->layout), "mdadm layout not match"},
        {u(in->raid_disks), u(set->n), "mdadm ndisks not match"},
        {in->chunk, set->chunk, "mdadm chunk not match"},
        {in->size, set->mdadm_sb_size, "mdadm sb size not match"},
    };
    // Finds the lowest slot that already holds a role, to name it as the other side of the
    // mismatch. It relies on the -1 that mdadm_init puts into unused map entries.
    int ref = slot;
    for (int role = 0; role < RAID_MAX_DISKS; ++role)
        if (set->map[role] >= 0) ref = std::min(ref, set->map[role]);
    // Only the first difference in table order is reported.
    for (const cmp& c : checks) {
        if (c.mine == c.set) continue;
        PL_ERR_SET(set->errp, VERR_GENERAL, "[%s] idx=%d %s: %" PRId64 " != %" PRId64 " of [%s] idx=%d",
                   raid_shown_path(set->disk_list[slot]).text, slot, c.msg, static_cast<int64_t>(c.mine),
                   static_cast<int64_t>(c.set), raid_shown_path(set->disk_list[ref]).text, ref);
        return false;
    }
    return true;
}

// A member whose feature map holds bits the library does not take is
// refused, naming the member and each such feature. 0 or -1.
int check_features(raid_ctx* set, int slot, const mdadm_probe_info* in) {
    const uint32_t refused_bits = in->features & ~MD_FEATURES_TAKEN;
    if (!refused_bits) return 0;
    std::string names;
    // Ends after the top bit, when the shift leaves 0. Refused bits 0x204 would give "reshape in
    // progress (0x4), journal (0x200)".
    for (uint32_t bit = 1; bit; bit <<= 1) {
        if (!(refused_bits & bit)) continue;
        char name[40];
        char one[64];
        snprintf(one, sizeof one, "%s%s (0x%x)", names.empty() ? "" : ", ", mdadm_feature_name(bit, name, sizeof name),
                 bit);
        names += one;
    }
    PL_ERR_SET(set->errp, VERR_NOT_SUPPORTED, "[%s] idx=%d md feature %s not supported (feature map 0x%x)",
               raid_shown_path(set->disk_list[slot]).text, slot, names.c_str(), in->features);
    log_error("%s\n", pl_err_msg(set->errp));
    return -1;
}

}  // namespace

uint32_t mdadm_sb1_csum(const uint8_t* sb, size_t len) {
    const sb_view v{sb, len};
    // The length covered comes from the superblock's own max_dev, two bytes for each role, and is
    // then cut to len so that a wild value cannot lead past the buffer.
    size_t size = MD_SB1_DEV_ROLES + 2 * size_t{v.le32(MD_SB1_MAX_DEV_AT)};
    if (size > len) size = len;
    uint64_t sum = 0;
    size_t off = 0;
    // The checksum field itself counts as 0, because the sum cannot include its own result.
    for (; size - off >= 4; off += 4) sum += off == MD_SB1_CSUM ? 0 : v.le32(off);
    // With an odd number of roles one 16-bit entry is left after the last full word.
    if (size - off == 2) sum += v.le16(off);
    return fold(sum);
}

// Takes no length: sb must hold all MD_SB_BYTES.
uint32_t mdadm_sb90_csum(const uint8_t* sb) {
    const sb_view v{sb, MD_SB_BYTES};
    uint64_t sum = 0;
    for (size_t off = 0; off < MD_SB_BYTES; off += 4) sum += off == MD_SB90_CSUM ? 0 : v.le32(off);
    return fold(sum);
}

namespace {

// What a superblock without md's magic fails: no superblock there at all.
constexpr const char* kNoMagic = "no md magic";

// A failed check of a superblock: -1, and its name for the caller.
int refused(const char** why, const char* what) {
    if (why) *why = what;
    return -1;
}

}  // namespace

// Writes *out only when every check has passed. The version is the caller's, derived from where
// the superblock was found; the superblock itself is only checked for major version 1.
int mdadm_parse_sb1(const uint8_t* sb, size_t len, int version, uint64_t sb_offset, mdadm_probe_info* out,
                    const char** why) {
    const sb_view v{sb, len};
    // These reads may come before the checks, as sb_view gives 0 for whatever lies outside the
    // buffer.
    const uint32_t raid_disks = v.le32(MD_SB1_RAID_DISKS), max_dev = v.le32(MD_SB1_MAX_DEV_AT);
    const uint32_t dev_number = v.le32(MD_SB1_DEV_NUMBER);
    if (v.le32(MD_SB1_MAGIC) != MD_SB_MAGIC) return refused(why, kNoMagic);
    if (v.le32(MD_SB1_MAJOR) != 1) return refused(why, "major_version is not 1");
    // The upper bound also keeps every accepted role a valid index into the set's map, which has
    // RAID_MAX_DISKS entries.
    if (raid_disks < 1 || raid_disks > RAID_MAX_DISKS) return refused(why, "raid_disks is not 1 to 128");
    if (max_dev < 1 || max_dev > MD_SB1_MAX_DEV) return refused(why, "max_dev is not 1 to 1920");
    // dev_number indexes the role table below, so it has to lie within max_dev entries.
    if (dev_number >= max_dev) return refused(why, "dev_number is not below max_dev");
    // Must come before the checksum and the role lookup: the checksum would otherwise cover a cut
    // range, and a role beyond the buffer would read as 0, a valid role.
    if (!v.has(MD_SB1_DEV_ROLES, 2 * size_t{max_dev})) return refused(why, "its roles lie past what was read");
    if (mdadm_sb1_csum(sb, len) != v.le32(MD_SB1_CSUM)) return refused(why, "its checksum is wrong");
    // A member does not store its role directly; it is the entry of its dev_number in the table.
    // Device 3 finds its role 6 bytes into the table.
    const uint16_t role = v.le16(MD_SB1_DEV_ROLES + 2 * size_t{dev_number});
    // The two special values are tested before the range check, which would refuse them too but
    // with a less exact reason.
    if (role == MD_ROLE_FAULTY) return refused(why, "it records itself faulty");
    if (role == MD_ROLE_SPARE) return refused(why, "it is a spare");
    if (role >= MD_ROLE_FAULTY || role >= raid_disks) return refused(why, "its role is not below raid_disks");
    *out = {version, static_cast<int32_t>(v.le32(MD_SB1_LEVEL)), static_cast<int>(v.le32(MD_SB1_LAYOUT)),
            static_cast<int>(raid_disks), v.le32(MD_SB1_CHUNK), role, dev_number, v.le64(MD_SB1_SIZE),
            v.le64(MD_SB1_DATA_OFFSET), v.le64(MD_SB1_DATA_SIZE), sb_offset, v.le64(MD_SB1_EVENTS),
            v.le64(MD_SB1_RESYNC_OFFSET) == MD_RESYNC_NONE, {}, v.le32(MD_SB1_FEATURE_MAP),
            v.le64(MD_SB1_RECOVERY_OFFSET)};
    // Copied after the assignment above, which clears the uuid.
    memcpy(out->uuid, sb + MD_SB1_SET_UUID, sizeof out->uuid);
    return 0;
}

int mdadm_parse_sb90(const uint8_t* sb, size_t len, uint64_t sb_offset, mdadm_probe_info* out, const char** why) {
    const sb_view v{sb, len};
    const uint32_t raid_disks = v.le32(MD_SB90_RAID_DISKS), role = v.le32(MD_SB90_THIS_DISK + MD_SB90_D_RAID_DISK);
    // The role and raid_disks were read before this test, which is harmless because a short buffer
    // gives 0 for them.
    if (!v.has(0, MD_SB_BYTES)) return refused(why, "it is shorter than 4096 bytes");
    if (v.le32(MD_SB90_MAGIC) != MD_SB_MAGIC) return refused(why, kNoMagic);
    if (v.le32(MD_SB90_MINOR) != 90) return refused(why, "minor_version is not 90");
    if (raid_disks < 1 || raid_disks > RAID_MAX_DISKS) return refused(why, "raid_disks is not 1 to 128");
    if (role >= raid_disks) return refused(why, "its role is not below raid_disks");
    // This format counts size in KiB and the chunk in bytes; both become 512-byte blocks, the unit
    // of the 1.x fields. A size of 1024 gives 2048, and a chunk of 65536 gives 128. The data
    // starts at block 0, so the data size is the same number.
    const uint64_t size = uint64_t{v.le32(MD_SB90_SIZE)} * 2;
    const uint64_t events = uint64_t{v.le32(MD_SB90_EVENTS_HI)} << 32 | v.le32(MD_SB90_EVENTS_LO);
    *out = {90, static_cast<int32_t>(v.le32(MD_SB90_LEVEL)), static_cast<int>(v.le32(MD_SB90_LAYOUT)),
            static_cast<int>(raid_disks), v.le32(MD_SB90_CHUNK) / 512, static_cast<int>(role),
            v.le32(MD_SB90_THIS_DISK + MD_SB90_D_NUMBER), size, 0, size, sb_offset, events,
            (v.le32(MD_SB90_STATE) & MD_SB90_CLEAN) != 0, {}, 0, 0};
    // The uuid's four words, each shown (and kept) most significant byte first.
    const size_t words[] = {MD_SB90_UUID0, MD_SB90_UUID1, MD_SB90_UUID1 + 4, MD_SB90_UUID1 + 8};
    // The shifts run 24, 16, 8, 0, so a word of 0x01020304 is kept as the bytes 01 02 03 04.
    for (size_t i = 0; i < 4; ++i)
        for (size_t b = 0; b < 4; ++b) out->uuid[4 * i + b] = static_cast<uint8_t>(v.le32(words[i]) >> (24 - 8 * b));
    return 0;
}

// How many bytes of the superblock have to be written back: whole sectors that cover the header
// and its roles.
size_t mdadm_sb_write_bytes(const mdadm_probe_info* info, const uint8_t* sb, int sector_size) {
    if (info->version == 90) return MD_SB_BYTES;
    const sb_view v{sb, MD_SB_BYTES};
    // An unknown sector size, 0 or negative, falls back to RAID_BLOCK and so never divides by 0.
    const size_t sector = sector_size > 0 ? static_cast<size_t>(sector_size) : RAID_BLOCK;
    const size_t own = MD_SB1_DEV_ROLES + 2 * size_t{v.le32(MD_SB1_MAX_DEV_AT)};
    // Rounds up to whole sectors: 600 bytes become 1024 with 512-byte sectors and 4096 with
    // 4096-byte ones. The cap keeps the write within the buffer that was read.
    return std::min(MD_SB_BYTES, (own + sector - 1) / sector * sector);
}

uint64_t mdadm_sb10_offset(uint64_t dev_bytes) {
    const uint64_t sectors = dev_bytes / 512;
    // At least 8 KiB before the end, rounded down to a 4 KiB boundary: 1000005 sectors give
    // 999989, then 999984, which is byte 511991808. Below 16 sectors there is no place, and
    // UINT64_MAX makes probe_one skip the candidate.
    return sectors < 16 ? UINT64_MAX : ((sectors - 16) & ~uint64_t{7}) * 512;
}

uint64_t mdadm_sb90_offset(uint64_t dev_bytes) {
    constexpr uint64_t kReserved = 64 * 1024;
    // Rounds down to a multiple of 64 KiB, and the superblock starts one such unit before that:
    // 1000000 bytes round to 983040 and give offset 917504. A device under 64 KiB gives
    // UINT64_MAX.
    const uint64_t rounded = dev_bytes & ~(kReserved - 1);
    return rounded < kReserved ? UINT64_MAX : rounded - kReserved;
}

int apply_probe_info(raid_ctx* set, int slot, const mdadm_probe_info* in) {
    // A meta of 0 means that no member has been applied yet. The first one sets the values of the
    // set, and each later one must agree with them.
    if (!set->meta) {
        set->level = in->level;
        set->layout = in->layout;
        set->n = in->raid_disks;
        set->chunk = in->chunk;
        set->mdadm_sb_size = in->size;
        set->meta = in->version;
        log_debug("level=%d layout=%d chunk=%u size=%" PRIu64 " ndisks=%d metadata=%d.%d\n", in->level, in->layout,
                  in->chunk, in->size, in->raid_disks, meta_major(in->version), meta_minor(in->version));
    } else if (!same_set(set, slot, in)) {
        // Returns before anything of this slot is stored.
        return -1;
    }
    set->disk[slot].data_offset = in->data_offset;
    set->disk[slot].blocks = in->data_size;
    // The parsers accept only roles below raid_disks, so the index is within the map.
    set->map[in->role] = slot;
    log_debug("idx=%d meta=%d.%d sb_off=%" PRIu64 " off=%" PRIu64 " size=%" PRIu64 " dev=%u -> role=%d\n", slot,
              meta_major(in->version), meta_minor(in->version), in->sb_offset, in->data_offset, in->data_size,
              in->dev_number, in->role);
    return 0;
}

// Tries each place where a superblock may lie and takes the first that passes its parser. sb must
// hold MD_SB_BYTES; on success it and info describe the accepted candidate, on failure sb may hold
// any of those read.
int probe_one(raid_ctx* set, int slot, mdadm_probe_info* info, uint8_t* sb) {
    void* h = set->disk[slot].handle;
    const uint64_t dev = set->disk[slot].dev_blocks * RAID_BLOCK;
    const uint64_t off10 = mdadm_sb10_offset(dev), off90 = mdadm_sb90_offset(dev);
    log_debug("mdadm probe idx=%d dev_bytes=%" PRIu64 " sb90_off=%" PRIu64 " sb10_off=%" PRIu64 "\n", slot, dev, off90,
              off10);
    // The 1.x formats share one parser and differ in their place, so the offset decides the minor
    // version.
    const struct {
        int version;
        uint64_t off;
    } candidates[] = {{12, 4096}, {11, 0}, {10, off10}, {90, off90}};
    // Why the first candidate that carries md's magic failed its checks.
    std::string why = "no md superblock found";
    bool said = false;  // why names such a candidate
    bool fits = false;
    for (const auto& c : candidates) {
        // The first test catches the UINT64_MAX of a device too small for that format, and it also
        // keeps the subtraction in the second from wrapping.
        if (c.off > dev || MD_SB_BYTES > dev - c.off) continue;
        fits = true;
        const int64_t got = set->ops.pread(h, sb, MD_SB_BYTES, c.off);
        if (got < 0) {
            // The member's own failure, not a verdict on its superblock.
            pl_err_t e = {};
            // The handle's own error is fetched first, so that its code and text go into the set's
            // error; without a code VERR_DEV_IO_ERROR is used.
            set->ops.copy_error(h, &e);
            PL_ERR_SET(set->errp, e.eno ? e.eno : VERR_DEV_IO_ERROR, "[%s] idx=%d superblock read at byte %" PRIu64
                       " failed: %s", raid_shown_path(set->disk_list[slot]).text, slot, c.off, pl_err_msg(&e));
            log_error("%s\n", pl_err_msg(set->errp));
            return -1;
        }
        // After a short read the rest of sb may still hold bytes of an earlier candidate, so it is
        // not parsed.
        if (got != static_cast<int64_t>(MD_SB_BYTES)) continue;
        const char* failed = nullptr;
        const int r = c.version == 90 ? mdadm_parse_sb90(sb, MD_SB_BYTES, c.off, info, &failed)
                                      : mdadm_parse_sb1(sb, MD_SB_BYTES, c.version, c.off, info, &failed);
        if (r == 0) return 0;
        // Compares pointers, not text: refused hands on the very constant kNoMagic, so a parser
        // has to use that constant and not a copy of its words. Places without the magic are the
        // normal case and would hide the useful reason.
        if (!said && failed && failed != kNoMagic) {
            said = true;
            char at[96];
            snprintf(at, sizeof at, "the %d.%d one at byte %" PRIu64 ": ", meta_major(c.version),
                     meta_minor(c.version), c.off);
            why = at + std::string(failed);
        }
    }
    // The candidate at byte 0 needs the least room, so this is the answer for a member shorter
    // than MD_SB_BYTES.
    if (!fits) why = "the member is too small to hold one (" + std::to_string(dev) + " bytes)";
    log_debug("mdadm probe idx=%d invalid superblock\n", slot);
    PL_ERR_SET(set->errp, VERR_GENERAL, "[%s] idx=%d %s: %s", raid_shown_path(set->disk_list[slot]).text, slot,
               kInvalidSb, why.c_str());
    return -1;
}

const char* mdadm_feature_name(uint32_t bit, char* out, size_t size) {
    // The index is the bit's number, so the order matters: 0x8 is bit 3, "bad blocks".
    static constexpr const char* kNames[] = {
        "write-intent bitmap", "recovery offset", "reshape in progress", "bad blocks", "replacement",
        "backward reshape", "new data offset", "bitmap-based recovery", "clustered set", "journal",
        "partial parity log", "multiple partial parity logs", "raid0 layout",
    };
    // A value that is not exactly one bit runs to 32 and is named "unknown", like a bit past the
    // end of the table.
    int i = 0;
    while (i < 32 && bit != (1u << i)) ++i;
    snprintf(out, size, "%s", i < static_cast<int>(std::size(kNames)) ? kNames[i] : "unknown");
    return out;
}

const char* mdadm_uuid_text(const uint8_t* u, char* out, size_t size) {
    // The full text takes 36 bytes: 32 digits, 3 colons and the NUL. A smaller buffer gets a cut
    // text.
    snprintf(out, size, "%02x%02x%02x%02x:%02x%02x%02x%02x:%02x%02x%02x%02x:%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
             u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return out;
}

// Works in passes: every present member is probed first, then those of other sets and those being
// rebuilt are left out, and only the rest are applied. Nothing can be applied earlier, because the
// uuid of the set is known only after the last probe. Each later pass skips slots without a
// handle.
int mdadm_init(raid_ctx* set) {
    log_debug("present_disks=%d\n", set->nlist);
    for (int i = 0; i < RAID_MAX_DISKS; ++i) {
        // Slot 0 is a valid member, so -1 marks a role without one.
        set->map[i] = -1;
        set->fail[i] = 0;
    }
    // Has to be 0 before the first apply_probe_info, which otherwise would compare the first
    // member with values left from before.
    set->meta = 0;
    // Each member keeps its own superblock buffer, since raid_state_keep_sb needs it in the last
    // pass, long after the next probe.
    struct probed {
        int slot;
        mdadm_probe_info info;
        std::vector<uint8_t> sb;
    };
    std::vector<probed> found;
    for (int slot = 0; slot < set->nlist; ++slot) {
        if (!set->disk[slot].handle) {
            log_debug("mdadm_init skip idx=%d map=%d disk=%p\n", slot, set->map[slot], set->disk[slot].handle);
            continue;
        }
        probed p{slot, {}, std::vector<uint8_t>(MD_SB_BYTES)};
        // One present member without a readable, valid superblock fails the whole call; only
        // absent ones are passed over.
        if (probe_one(set, slot, &p.info, p.sb.data()) != 0) return -1;
        found.push_back(std::move(p));
    }
    if (found.empty()) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "%s: every listed member is absent", kInvalidSb);
        return -1;
    }
    // The set is the uuid most members carry; a member of another set is
    // no member of this one, whatever its fields say.
    const auto carriers = [&](const probed& a) {
        return std::count_if(found.begin(), found.end(),
                             [&](const probed& b) { return memcmp(a.info.uuid, b.info.uuid, sizeof a.info.uuid) == 0; });
    };
    const probed* own = &found.front();
    // Only a strictly larger count replaces the choice, so a tie goes to the uuid listed first: A,
    // B, B gives B, but A, B, B, A gives A.
    for (const probed& p : found)
        if (carriers(p) > carriers(*own)) own = &p;
    char own_text[40], other_text[40];
    mdadm_uuid_text(own->info.uuid, own_text, sizeof own_text);
    for (const probed& p : found) {
        if (memcmp(p.info.uuid, own->info.uuid, sizeof p.info.uuid) == 0) continue;
        char why[160];
        snprintf(why, sizeof why, "is not a member of this set: its array uuid %s is not the set's %s",
                 mdadm_uuid_text(p.info.uuid, other_text, sizeof other_text), own_text);
        raid_state_left_out(set, p.slot, why);
    }
    // Comes before the rebuild pass, so a refused feature fails the call even on a member that
    // would be left out there.
    for (const probed& p : found)
        if (set->disk[p.slot].handle && check_features(set, p.slot, &p.info) != 0) return -1;
    // A member being rebuilt holds its data only up to its recovery offset
    // (md does not count it in sync): it is no current member.
    for (const probed& p : found) {
        if (!set->disk[p.slot].handle || !(p.info.features & MD_FEATURES_REBUILDING)) continue;
        char why[128];
        snprintf(why, sizeof why, "is being rebuilt (recovered up to block %" PRIu64 " of %" PRIu64 ")",
                 p.info.recovery, p.info.data_size);
        raid_state_left_out(set, p.slot, why);
    }
    for (const probed& p : found) {
        if (!set->disk[p.slot].handle) continue;
        // The superblock is kept only after its fields were found to match the set.
        if (apply_probe_info(set, p.slot, &p.info) != 0 || raid_state_keep_sb(set, p.slot, p.sb.data(), &p.info) != 0)
            return -1;
    }
    // Each version a probe can give is nonzero, so a meta of 0 here means that no member was
    // applied.
    if (!set->meta) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "%s: no listed member is current (%s)", kInvalidSb,
                   raid_state_left_out_text(set));
        return -1;
    }
    // Changed only after all members are applied: same_set compares the level as the superblocks
    // record it, and an earlier change would make the next member with -1 a mismatch.
    if (set->level == -1) set->level = RAID_LEVEL_JBOD;
    log_debug("done level=%d layout=%d chunk=%u ndisks=%d meta=%d\n", set->level, set->layout, set->chunk, set->n,
              set->meta);
    return 0;
}
