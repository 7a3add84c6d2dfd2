// RAID descriptions and md superblocks (0.90, 1.0, 1.1, 1.2) on member
// memory disks, opened as a set, read and written:
//   bytes 0-1   the length L of the description text (LE16), then L bytes of
//               INI text (its "raid_dlist" names the members "m0".."m7",
//               relative to the description's directory "/fuzz")
//   then        the member count k (1-8), and per member a flag byte (bits
//               0-2: sector size 512 << n for n < 4, else an invalid one;
//               bit 4: every read fails with -258; bit 5: every write fails)
//               and its size in blocks (LE32)
//   then        chunks {member (u8), block (LE32), length (LE16), bytes}
//               written into the members; the rest reads as zeros.
// An opened set is read at its start, middle and end, then written and read
// back: what a write reports done must read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libconf/conf.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libraid/conf.h"
#include "libraid/raid.h"

namespace {

constexpr size_t kBlock = 512;

struct mem_member {
    int sector = 512;
    uint64_t blocks = 0;
    bool fail_read = false, fail_write = false;
    std::map<uint64_t, std::string> data;  // block -> its 512 bytes
    pl_err_t err = {};
};

std::vector<mem_member>* g_members = nullptr;
// Slots may share one memory disk, and a set moves its members' transfers
// side by side.
std::mutex g_member_lock;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

mem_member* M(void* h) { return static_cast<mem_member*>(h); }

void* m_open(const char* path, os_file_flag_t, stop_ctl_t*, pl_err_t* errp, const bd_path_check_t*) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (name[0] == 'm' && name[1] >= '0' && name[1] <= '7' && !name[2] &&
        static_cast<size_t>(name[1] - '0') < g_members->size())
        return &(*g_members)[static_cast<size_t>(name[1] - '0')];
    PL_ERR_SET(errp, VERR_FILE_NOT_FOUND, "no member [%s]", path);
    return nullptr;
}
int m_close(void*) { return 0; }
int m_error(void* h, pl_err_t* errp) {
    pl_err_copy(errp, &M(h)->err);
    return 0;
}
int m_info(void* h, os_file_info_t* info) {
    *info = {};
    info->size = M(h)->blocks * kBlock;
    info->sector_size = static_cast<uint32_t>(M(h)->sector);
    return 0;
}
int64_t m_pread(void* h, void* buf, size_t len, uint64_t off) {
    std::lock_guard<std::mutex> hold(g_member_lock);
    mem_member* m = M(h);
    if (m->fail_read) {
        PL_ERR_SET(&m->err, -258, "gone");
        return -1;
    }
    const uint64_t size = m->blocks * kBlock;
    if (off >= size) return 0;
    if (len > size - off) len = static_cast<size_t>(size - off);
    auto* out = static_cast<uint8_t*>(buf);
    memset(out, 0, len);
    for (auto it = m->data.lower_bound(off / kBlock); it != m->data.end() && it->first * kBlock < off + len; ++it) {
        const uint64_t start = it->first * kBlock;
        const uint64_t from = std::max(start, off), to = std::min(start + kBlock, off + len);
        memcpy(out + (from - off), it->second.data() + (from - start), to - from);
    }
    return static_cast<int64_t>(len);
}
int64_t m_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    std::lock_guard<std::mutex> hold(g_member_lock);
    mem_member* m = M(h);
    if (m->fail_write) {
        PL_ERR_SET(&m->err, -250, "write error");
        return -1;
    }
    const uint64_t size = m->blocks * kBlock;
    if (off >= size) return 0;
    if (len > size - off) len = static_cast<size_t>(size - off);
    const auto* in = static_cast<const uint8_t*>(buf);
    for (uint64_t pos = off; pos < off + len;) {
        std::string& blk = m->data[pos / kBlock];
        blk.resize(kBlock);
        const size_t at = pos % kBlock, n = std::min<uint64_t>(kBlock - at, off + len - pos);
        memcpy(blk.data() + at, in + (pos - off), n);
        pos += n;
    }
    return static_cast<int64_t>(len);
}
int m_sync(void*) { return 0; }

const raid_disk_ops kOps = {.open = m_open, .close = m_close, .copy_error = m_error, .get_info = m_info,
                            .pwrite = m_pwrite, .pread = m_pread, .sync = m_sync};

constexpr int kOddSectors[4] = {0, 1000, 8192, 520};

// Whether two member slots share one memory disk (a description may name a
// member twice; writes then land on each other).
bool shares_members(const raid_ctx* set) {
    for (int i = 0; i < set->nlist; ++i)
        for (int j = i + 1; j < set->nlist; ++j)
            if (set->disk[i].handle && set->disk[i].handle == set->disk[j].handle) return true;
    return false;
}

// Reads and writes the set; aborts when a write reported done reads back
// otherwise.
void exercise(raid_ctx* set) {
    const uint64_t size = raid_dev_size(set);
    std::string buf(65536, '\0');
    for (uint64_t off : {uint64_t{0}, size / 2 + 100, size > 4000 ? size - 4000 : 0}) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - std::min(size, off)));
        raid_dev_pread(set, buf.data(), len, off);
    }
    raid_dev_pread(set, buf.data(), 10, size);  // past the end: refused
    const std::string pattern(3000, 'k');
    const uint64_t at = size > 8000 ? size / 3 + 7 : 0;
    if (at + pattern.size() > size) return;
    if (raid_dev_pwrite(set, pattern.data(), pattern.size(), at) != static_cast<int64_t>(pattern.size())) return;
    std::string back(pattern.size(), '\0');
    if (raid_dev_pread(set, back.data(), back.size(), at) == static_cast<int64_t>(back.size()) && back != pattern &&
        !shares_members(set))
        abort();
    // A request large enough that the members' transfers go side by side on
    // the set's threads, written and read back.
    const std::string large(384 * 1024 + 1000, 'L');
    const uint64_t far = size / 4 + 512;
    if (far + large.size() > size) return;
    if (raid_dev_pwrite(set, large.data(), large.size(), far) != static_cast<int64_t>(large.size())) return;
    std::string again(large.size(), '\0');
    if (raid_dev_pread(set, again.data(), again.size(), far) == static_cast<int64_t>(again.size()) && again != large &&
        !shares_members(set))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 3 || size > 1 << 20) return 0;
    const size_t tlen = data[0] | data[1] << 8;
    if (2 + tlen + 1 > size) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), tlen);
    size_t at = 2 + tlen;
    std::vector<mem_member> members((data[at++] & 7) + 1);
    for (mem_member& m : members) {
        if (at + 5 > size) return 0;
        const uint8_t flags = data[at];
        m.sector = (flags & 7) < 4 ? 512 << (flags & 7) : kOddSectors[flags & 3];
        m.fail_read = flags & 0x10;
        m.fail_write = flags & 0x20;
        m.blocks = le32(data + at + 1);
        at += 5;
    }
    while (at + 7 <= size) {
        mem_member& m = members[data[at] % members.size()];
        const uint64_t block = le32(data + at + 1);
        const size_t len = std::min<size_t>(data[at + 5] | data[at + 6] << 8, size - at - 7);
        for (size_t i = 0; i < len; i += kBlock) {
            std::string& blk = m.data[block + i / kBlock];
            blk.assign(reinterpret_cast<const char*>(data + at + 7 + i), std::min(kBlock, len - i));
            blk.resize(kBlock);
        }
        at += 7 + len;
    }
    g_members = &members;
    conf_t* conf = conf_load_str(text.c_str(), CONF_TYPE_INI);
    if (!conf) return 0;
    pl_err_t err = {};
    raid_param p;
    p.flags = RW;
    p.ops = kOps;
    p.errp = &err;
    p.report = tlen & 1;
    if (raid_init_type_conf(conf, "/fuzz/set.kxi", conf_get_string(conf, "base", "type", ""), &p) == 0) {
        if (raid_ctx* set = raid_open(&p)) {
            if (raid_dev_size(set) % kBlock || set->n < 1 || set->n > RAID_MAX_DISKS) abort();
            exercise(set);
            raid_close(set);
        }
    }
    os_free(p.report_text);
    raid_free_disk_list(p.disk_list);
    conf_free(conf);
    g_members = nullptr;
    return 0;
}
