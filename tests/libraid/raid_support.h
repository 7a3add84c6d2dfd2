// Test helpers of the RAID library: member files behind a member-disk
// operation table that reports a chosen sector size, records every transfer
// (and whether it was aligned to that sector size) and fails chosen reads or
// writes with chosen codes; the Python reference of member images as a
// long-running peer; and small file and description helpers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/digest_endian.h"
#include "libpal/os/os_file.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"

namespace raid_test {

// The test binary's fault point in operator new (raid_new_fault.cpp):
// while set, every operator new fails.
extern std::atomic<bool> g_refuse_new;

using text_oracle::read_file;
using text_oracle::TempDir;
using text_oracle::write_file;

// One transfer a member saw.
struct call {
    std::string name;  // file name of the member
    bool write;
    uint64_t off;
    size_t len;
    std::thread::id thread;  // the thread that made it
};

// A failure to inject: the member's reads or writes that touch [from, to)
// give result (a short count when >= 0, else -1 with code), times times
// (-1: always), once the first `skip` of them have gone through.
struct fault {
    std::string name;
    bool write;
    uint64_t from = 0;
    uint64_t to = UINT64_MAX;
    int code = -258;
    int64_t result = -1;
    int times = -1;
    int skip = 0;
};

struct env {
    int sector = 512;                        // reported by every member
    std::map<std::string, int> sector_of;    // by file name
    std::map<std::string, uint64_t> size_of; // reported size by file name (the file's own otherwise)
    std::vector<call> calls;
    std::vector<fault> faults;
    int misaligned = 0;                      // transfers not aligned to the member's sector size
    std::vector<std::string> opened;         // paths as the open saw them
    std::map<std::string, std::string> open_as;  // a path and the file opened for it instead
    std::vector<std::string> close_fails;    // file names whose close gives -1
    std::map<std::string, int> syncs;        // syncs by file name
    // Called before every transfer (from the thread that makes it).
    std::function<void(const call&)> on_call;
    std::mutex lock;                         // a set moves members' transfers side by side
    // The hook and the faults as a set's own threads (its transfers side
    // by side, the keeper of its marks) may meet them at any time.
    void set_on_call(std::function<void(const call&)> fn) {
        std::lock_guard<std::mutex> hold(lock);
        on_call = std::move(fn);
    }
    void set_faults(std::vector<fault> f) {
        std::lock_guard<std::mutex> hold(lock);
        faults = std::move(f);
    }
    int syncs_of(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        return syncs[name];
    }
};

inline env*& current_env() {
    static env* e = nullptr;
    return e;
}

struct handle {
    os_file_t* f;
    std::string name;
    int sector;
    uint64_t size;
    pl_err_t err;
};

inline handle* H(void* h) { return static_cast<handle*>(h); }

inline void* t_open(const char* path, os_file_flag_t flags, stop_ctl_t*, pl_err_t* errp, const bd_path_check_t*) {
    env* e = current_env();
    {
        std::lock_guard<std::mutex> hold(e->lock);  // sets may be opened side by side
        e->opened.push_back(path);
        if (auto it = e->open_as.find(path); it != e->open_as.end()) path = it->second.c_str();
    }
    os_file_t* f = os_file_open2s(path, flags & ~BDEV, errp);
    if (!f) return nullptr;
    auto* h = new handle{f, std::filesystem::path(path).filename().string(), e->sector, 0, {}};
    if (auto it = e->sector_of.find(h->name); it != e->sector_of.end()) h->sector = it->second;
    const int64_t size = os_file_size(f);
    h->size = size < 0 ? 0 : static_cast<uint64_t>(size);
    if (auto it = e->size_of.find(h->name); it != e->size_of.end()) h->size = it->second;
    return h;
}
inline int t_close(void* h) {
    const auto& fails = current_env()->close_fails;
    const int r = std::find(fails.begin(), fails.end(), H(h)->name) == fails.end() ? 0 : -1;
    os_file_close(H(h)->f);
    delete H(h);
    return r;
}
inline int t_error(void* h, pl_err_t* errp) {
    pl_err_copy(errp, &H(h)->err);
    return 0;
}
inline int t_info(void* h, os_file_info_t* info) {
    *info = {};
    info->type = OS_FILE_TYPE_REG;
    info->size = H(h)->size;
    info->sector_size = static_cast<uint32_t>(H(h)->sector);
    snprintf(info->model, sizeof info->model, "tdisk %s", H(h)->name.c_str());
    return 0;
}
// The injected result of a transfer, or 1 when none applies.
inline int64_t t_fault(handle* h, bool write, uint64_t off, size_t len) {
    env* e = current_env();
    std::function<void(const call&)> hook;
    {
        std::lock_guard<std::mutex> hold(e->lock);
        hook = e->on_call;
    }
    if (hook) hook({h->name, write, off, len, std::this_thread::get_id()});
    std::lock_guard<std::mutex> hold(e->lock);
    e->calls.push_back({h->name, write, off, len, std::this_thread::get_id()});
    if (off % static_cast<uint64_t>(h->sector) || len % static_cast<size_t>(h->sector)) ++e->misaligned;
    for (fault& f : e->faults) {
        if (f.name != h->name || f.write != write || f.times == 0 || off >= f.to || off + len <= f.from) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.times > 0) --f.times;
        if (f.result < 0) PL_ERR_SET(&h->err, f.code, "injected %s fault", write ? "write" : "read");
        return f.result;
    }
    return 1;
}
inline int64_t t_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    const int64_t r = t_fault(H(h), true, off, len);
    if (r != 1) return r;
    return os_file_pwrit(H(h)->f, buf, len, off);
}
inline int64_t t_pread(void* h, void* buf, size_t len, uint64_t off) {
    const int64_t r = t_fault(H(h), false, off, len);
    if (r != 1) return r;
    return os_file_pread(H(h)->f, buf, len, off);
}
inline int t_sync(void* h) {
    {
        env* e = current_env();
        std::lock_guard<std::mutex> hold(e->lock);
        ++e->syncs[H(h)->name];
    }
    return os_file_fsync_status(H(h)->f);
}

// The member file's identity from the handle's own descriptor, as the
// library's defaults give it.
inline int t_get_id(void* h, raid_member_id* id) { return g_raid_os_file_ops.get_id(H(h)->f, id); }

inline const raid_disk_ops kTestOps = {.open = t_open, .close = t_close, .copy_error = t_error, .get_info = t_info,
                                       .pwrite = t_pwrite, .pread = t_pread, .sync = t_sync, .get_id = t_get_id};

// Installs an env for its lifetime.
class EnvScope {
public:
    EnvScope() { current_env() = &env_; }
    ~EnvScope() { current_env() = nullptr; }
    env* operator->() { return &env_; }
    env& get() { return env_; }

private:
    env env_;
};

// The Python reference of member images (tests/libraid/raid_ref.py), one
// process for the life of the object.
class RefPeer {
public:
    RefPeer() : peer_({"/usr/bin/python3", KX_RAID_REF}) {}
    ~RefPeer() { peer_.write("quit\n"); }
    bool started() const { return peer_.started(); }
    // One command line; its answer line (without the line end).
    std::string ask(const std::string& line) {
        if (!peer_.write(line + "\n")) return "write failed";
        const std::string mark = "@" + std::to_string(++seq_) + "\n";
        const std::string& out = peer_.read_until(mark, 300000);
        const size_t at = out.find(mark, used_);
        if (at == std::string::npos || at == used_) return "no answer";
        std::string answer = out.substr(used_, at - used_ - 1);
        used_ = at + mark.size();
        return answer;
    }

private:
    PeerProcess peer_;
    size_t used_ = 0;
    int seq_ = 0;
};

inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Bytes [at, at + len) of a file changed in place by fn; only they are
// read and written.
inline void patch_file(const std::string& path, uint64_t at, size_t len, const std::function<void(uint8_t*)>& fn) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> bytes(len);
    f.seekg(static_cast<std::streamoff>(at));
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(len));
    fn(bytes.data());
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(len));
}

// Fields of the version-1 superblock at byte sb_at of a member changed
// (bytes at offset off within it), its checksum made right.
inline void patch_sb1(const std::string& path, uint64_t sb_at, size_t off, const std::vector<uint8_t>& bytes) {
    patch_file(path, sb_at, MD_SB_BYTES, [&](uint8_t* sb) {
        memcpy(sb + off, bytes.data(), bytes.size());
        digest_endian::store_le<uint32_t>(sb + MD_SB1_CSUM, mdadm_sb1_csum(sb, MD_SB_BYTES));
    });
}

// The version-0.90 superblock of a member changed by fn, its checksum made
// right.
inline void patch_sb90(const std::string& path, const std::function<void(uint8_t*)>& fn) {
    patch_file(path, mdadm_sb90_offset(std::filesystem::file_size(path)), MD_SB_BYTES, [&](uint8_t* sb) {
        fn(sb);
        digest_endian::store_le<uint32_t>(sb + MD_SB90_CSUM, mdadm_sb90_csum(sb));
    });
}

// A NULL-terminated list of texts that lives as long as the object.
class DiskList {
public:
    explicit DiskList(std::vector<std::string> items) : items_(std::move(items)) {
        for (auto& s : items_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    char** get() { return ptrs_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> ptrs_;
};

// What a test opens a set with.
struct set_spec {
    int type = RAID_TYPE_RAW;
    int level = -1;
    int layout = 0;
    uint64_t chunk = 4096;  // bytes
    os_file_flag_t flags = RO;
    const raid_disk_ops* ops = &kTestOps;
    const char* desc = nullptr;  // the description the set comes from
    int force = 0;
};

// The parameters of a spec over a list.
inline void fill_param(raid_param* p, DiskList* dl, const set_spec& s, pl_err_t* err) {
    p->type = s.type;
    p->level = s.level;
    p->layout = s.layout;
    p->chunk_size = s.chunk;
    p->flags = s.flags;
    p->disk_list = dl->get();
    p->ops = *s.ops;
    p->errp = err;
    snprintf(p->desc_path, sizeof p->desc_path, "%s", s.desc ? s.desc : "");
    p->force = s.force;
}

inline raid_ctx* open_set(const std::vector<std::string>& list, const set_spec& s, pl_err_t* err) {
    DiskList dl(list);
    raid_param p;
    fill_param(&p, &dl, s, err);
    return raid_open(&p);
}

// mdadm_create on the list; the report text into *report when given.
inline int create_md(const std::vector<std::string>& list, const set_spec& s, pl_err_t* err,
                     std::string* report = nullptr) {
    DiskList dl(list);
    raid_param p;
    fill_param(&p, &dl, s, err);
    p.report = report ? 1 : 0;
    const int r = mdadm_create(&p);
    if (report && p.report_text) *report = p.report_text;
    os_free(p.report_text);
    return r;
}

}  // namespace raid_test
