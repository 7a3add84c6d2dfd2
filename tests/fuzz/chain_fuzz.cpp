// Chained read and write lists as a client sends them with the chained
// control requests, carried out against a 64 KiB file in memory. Input =
// flags (1 byte: bit 0 write list, bit 1 measure only), output size (2
// bytes, little-endian), then the list. The output must hold what the file
// holds (reads) and the file what the list carried (writes), within the
// output size. With flag bit 2 the rest is instead what a server answers to
// a chain job's batched list read and list write, which the job walks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpal/vfile/file_chain.h"

namespace {

constexpr size_t kFileSize = 65536;

struct mem_file {
    uint8_t bytes[kFileSize];
};

int64_t mem_pread(void* h, void* buf, size_t len, uint64_t off) {
    const auto* f = static_cast<mem_file*>(h);
    if (off >= kFileSize) return 0;
    const size_t n = std::min<size_t>(len, kFileSize - off);
    memcpy(buf, f->bytes + off, n);
    return static_cast<int64_t>(n);
}

int64_t mem_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    auto* f = static_cast<mem_file*>(h);
    if (off >= kFileSize) return 0;
    const size_t n = std::min<size_t>(len, kFileSize - off);
    memcpy(f->bytes + off, buf, n);
    return static_cast<int64_t>(n);
}

constexpr file_chain_ops_t kOps = {mem_pread, mem_pwrite, nullptr};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint64_t entry_off(const uint8_t* list, size_t pos) {
    uint64_t base = 0;
    for (int i = 7; i >= 0; --i) base = base << 8 | list[i];
    return base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(le32(list + pos))));
}

void check_read(const mem_file& f, const uint8_t* list, size_t list_len, const uint8_t* out, int used, bool measure) {
    size_t at = 0, pos = 8;
    while (at < static_cast<size_t>(used)) {
        if (pos + 8 > list_len) abort();  // more results than entries
        const uint32_t want = le32(list + pos + 4);
        const uint32_t got = le32(out + at);
        if (got > want || at + 4 + got > static_cast<size_t>(used)) abort();
        const uint64_t off = entry_off(list, pos);
        if (!measure && got && (off >= kFileSize || memcmp(out + at + 4, f.bytes + off, got) != 0)) abort();
        at += 4 + got;
        pos += 8;
    }
}

void check_write(const mem_file& f, const uint8_t* list, size_t list_len, const uint8_t* res, int used, bool measure) {
    size_t pos = 8;
    for (int k = 0; k < used / 4; ++k) {
        if (pos + 8 > list_len) abort();
        const uint32_t len = le32(list + pos + 4);
        const uint32_t got = le32(res + 4 * k);
        if (got > len || pos + 8 + got > list_len) abort();
        const uint64_t off = entry_off(list, pos);
        // A later entry may overwrite the same bytes: only the last entry is compared.
        if (!measure && got && k == used / 4 - 1 && memcmp(f.bytes + off, list + pos + 8, got) != 0) abort();
        pos += 8 + len;
    }
}

// The server's answer to every list transfer of a job run.
struct reply {
    const uint8_t* data;
    size_t size;
};
reply g_reply;

int peer_list(void*, const void*, size_t, void* out, size_t out_size) {
    const size_t n = std::min(g_reply.size, out_size);
    memcpy(out, g_reply.data, n);
    return static_cast<int>(n);
}

int64_t no_pread(void*, void*, size_t, uint64_t) { return -1; }
int64_t no_pwrite(void*, const void*, size_t, uint64_t) { return -1; }

void job_run(const uint8_t* data, size_t size) {
    g_reply = {data, size};
    file_chain_t job{};
    job.batch_read = 1;
    job.batch_write = 1;
    job.pread = no_pread;
    job.pwrite = no_pwrite;
    job.cpread = peer_list;
    job.cpwrite = [](void* h, const void* l, size_t n, void* res, size_t res_size) {
        return peer_list(h, l, n, res, res_size);
    };
    job.block_size = 1024;
    if (file_chain_buf_init(&job) == 0 && file_chain_list_init(&job) == 0) {
        for (const auto& r : {std::pair{0, 100u}, {200, 50u}, {1000, 10u}, {5000, 300u}, {9000, 1u}, {0, 0u}})
            file_chain_add(&job, r.first, r.second);
        uint64_t bytes = 0;
        file_chain_pread(nullptr, &job, 4096, &bytes);
        file_chain_pwrite(nullptr, &job, 4096, &bytes);
        const pl_ptr_array_t* entries = job.fctx->entries;
        for (uint32_t i = 0; i < entries->count; ++i) {
            const auto* e = static_cast<const file_chain_entry_t*>(entries->data[i]);
            if (e->rlen < 0 || e->rlen > e->len || e->wlen < 0 || e->wlen > e->rlen) abort();
        }
    }
    file_chain_list_free(&job);
    file_chain_buf_free(&job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 3) return 0;
    if (data[0] & 4) {
        job_run(data + 3, size - 3);
        return 0;
    }
    const bool write = data[0] & 1;
    const bool measure = data[0] & 2;
    const size_t out_size = data[1] | data[2] << 8;
    // The list in a buffer of its own size, so a read past it shows.
    const std::vector<uint8_t> list(data + 3, data + size);
    std::vector<uint8_t> out(out_size);
    static mem_file file;
    for (size_t i = 0; i < kFileSize; ++i) file.bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    pl_err_t err{};
    const file_chain_ops_t* ops = measure ? nullptr : &kOps;
    const int n = write ? file_chain_cpwrite_buf(&file, ops, list.data(), list.size(), out.data(), out.size(), &err)
                        : file_chain_cpread_buf(&file, ops, list.data(), list.size(), out.data(), out.size(), &err);
    if (n < 0) return 0;
    if (static_cast<size_t>(n) > out_size) abort();
    if (write)
        check_write(file, list.data(), list.size(), out.data(), n, measure);
    else
        check_read(file, list.data(), list.size(), out.data(), n, measure);
    return 0;
}
