// File hashing jobs.
//
// Both modes run on a pool: the caller's, else the process's shared
// "hash_thread_pool" (one worker per processor, whatever the number of
// jobs), so that a job adds no thread of its own.
//
// Sequential mode: the caller's thread reads a range into the slots of a
// ring of blocks (helped, for a source that allows reads on several threads
// at once, by helper reader tasks while the lanes wait for blocks: blocks
// are claimed in order, read in any order and committed in order), and
// lanes hash them: each lane takes every block in order
// for its share of the selected algorithms, so a whole-file state always
// sees the bytes in order while several algorithms run side by side, one
// lane per processor at most. A lane is a pool task that hashes the
// committed blocks and ends once it has caught up and no further block has
// come within a moment (it waits that moment only while no other task waits
// for a worker); a commit wakes it, or queues it again unless it is queued
// or running, so a lane never waits on a worker. A slot
// is filled again once every lane is past it; the ring is small enough to
// stay in the processor's caches. Pool mode (only per-block algorithms): the
// caller's thread reads the blocks of an mbuf2_t, reused in turn, and
// queues one task per block.
//
// Whatever block size the client names, a job keeps at most
// FILE_HASH_RING_BYTES of its source's data: the ring's slots are pieces of
// at most FILE_HASH_PIECE_MAX, and a larger block is read and hashed piece
// by piece (its per-block digests are computed over its pieces in order and
// finished at its last). In pool mode such blocks are read by their tasks,
// each into a piece buffer of its own, and their digests are added in
// block order once the range is done, so that a short or failed block ends
// the range as reading the blocks one by one would.
//
// Tasks never wait for one another, and the job waits for its own tasks
// alone (a task group, the ring's counters), never for the pool to idle.
// What a task touches is counted by references: the ring (sequential
// mode) or the shared record (pool mode) is held by the job and by every
// queued task. So closing a job waits at most for the block a lane or a
// helper reader has in hand: a task still queued or lingering then sees the
// stop (cancel) flag, drops its reference, and the last reference frees the
// record.
#define LOG_TAG "pal"
#include "libpal/vfile/file_hash.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_safe.h"

// The per-block digests of one block fed in pieces: a state per selected
// per-block algorithm, begun at the block's first piece and finished after
// its last.
struct hash_block_acc_t {
    uint32_t algo = 0;  // its per-block algorithms
    pl_md5_ctx_t md5{};
    pl_sha1_ctx_t sha1{};
    pl_sha256_ctx_t sha256{};
    pl_sha512_ctx_t sha512{};
    pl_sm3_ctx_t sm3{};
    pl_xxh3_128_t* xxh3 = nullptr;
    ~hash_block_acc_t() { pl_xxh3_128_free(xxh3); }
};

// Sequential mode: the ring of blocks and its lanes. The ring's slots hold
// pieces: a block, or a piece of a block larger than FILE_HASH_PIECE_MAX
// (called blocks below). Blocks are numbered over the job's life (seq);
// block seq lives in slot seq % slots. The reader fills a slot once every
// lane has finished the block that was there before, then commits it; each
// lane hashes the committed blocks in order. mu guards the counters and flags; the slots' bytes are written by
// the reader before the commit and read by the lanes after it. refs: the
// job's and each queued lane task's; the last one frees the ring.
struct hash_lane_t {
    struct hash_ring_t* ring = nullptr;
    hash_block_acc_t* acc = nullptr;  // its per-block algorithms over blocks of several pieces
    uint32_t algo = 0;      // the lane's share of the job's algorithms
    uint64_t done = 0;      // blocks finished (seq of the next one)
    bool queued = false;    // its task is queued or running
    bool running = false;   // its task runs (queued and not yet running: it waits for a worker)
    bool busy = false;      // its task is hashing a block (into the job's states)
    bool lingering = false; // its task waits for the reader's next block (more)
};

// A helper reader: a pool task that reads blocks of the range beside the
// job's thread (sources whose reads may run on several threads at once).
struct hash_reader_t {
    struct hash_ring_t* ring = nullptr;
    bool queued = false;    // its task is queued or running
    bool running = false;   // its task runs
};

// Bytes of the rings mapped now (file_hash_mapped_bytes).
std::atomic<size_t> g_ring_mapped{0};

// The ring's bytes: a mapping of its own in huge pages where the system
// gives them, so that a new job's ring costs a few page faults rather than
// one per 4 KiB (in a virtual machine a fault costs many microseconds) and
// its blocks few misses of the address cache. No allocator sees a mapping,
// so the ring is charged, whole, to the account the mapping thread works
// for (the user whose job it is) before it is mapped, and judged as an
// allocation of hers: past her bound, or the daemon's ceiling or limit,
// the ring is refused (a refusal the thread's count notes). The charge
// goes back at the unmap, whichever thread frees the ring.
struct ring_mem_t {
    void* map = MAP_FAILED;
    size_t map_len = 0;
    uint8_t* bytes = nullptr;
    mem_acct_t* acct = nullptr;

    static constexpr size_t kHuge = 2u << 20;
    bool alloc(size_t len) {
        map_len = len + kHuge;
        acct = mem_acct_current();
        if (!mem_acct_charge(acct, map_len)) return false;
        map = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            mem_acct_uncharge(acct, map_len);
            return false;
        }
        g_ring_mapped.fetch_add(map_len, std::memory_order_relaxed);
        const uintptr_t at = (reinterpret_cast<uintptr_t>(map) + kHuge - 1) & ~uintptr_t{kHuge - 1};
        bytes = reinterpret_cast<uint8_t*>(at);
        madvise(bytes, (len + kHuge - 1) & ~(kHuge - 1), MADV_HUGEPAGE);  // a hint: 4 KiB pages otherwise
        return true;
    }
    ~ring_mem_t() {
        if (map == MAP_FAILED) return;
        munmap(map, map_len);
        g_ring_mapped.fetch_sub(map_len, std::memory_order_relaxed);
        mem_acct_uncharge(acct, map_len);
    }
};

struct hash_ring_t {
    file_hash_t* job = nullptr;
    ring_mem_t ring_mem;
    uint8_t* mem = nullptr;             // slots * piece bytes (in ring_mem)
    size_t slots = 0;
    size_t piece = 0;                   // bytes of a slot: the job's piece
    uint64_t ppb = 1;                   // pieces per block
    std::vector<uint32_t> len;          // per slot: bytes of its piece
    std::vector<uint32_t> index;        // per slot: its block's place in its range
    std::vector<uint8_t> first;         // per slot: the piece begins its block
    std::vector<uint8_t> last;          // per slot: the piece ends its block
    std::vector<uint64_t> filled;       // per slot: seq + 1 of the piece read into it
    std::vector<hash_lane_t> lanes;
    std::vector<hash_reader_t> readers;
    thread_pool_t* pool = nullptr;
    std::mutex mu;
    std::condition_variable progress;   // a lane finished a block, a read ended, or a task ended
    std::condition_variable more;       // a commit while a lane lingers, or the stop
    uint64_t committed = 0;             // blocks committed (seq of the next one)
    // The range being read: pieces seq0 to end - 1 at off0, claimed in order
    // (claimed: seq of the next one) by the job's thread and the helpers,
    // read in any order and committed in order. A read that fails, or gives
    // nothing at a block's start, moves end down to its piece (failed_seq:
    // the range fails); a short piece (nothing is one inside a block) ends
    // its block and moves end to the piece after it (a failure after it no
    // longer counts), as reading the blocks one by one would end.
    uint64_t seq0 = 0, end = 0, claimed = 0, failed_seq = UINT64_MAX;
    uint64_t off0 = 0, len0 = 0;
    int64_t fail_n = 0;                 // the failed read's result and system error
    int fail_eno = 0;
    int reading = 0;                    // reads in flight
    uint64_t ticks = 0;                 // blocks read or hashed: the progress a wait sees
    bool starved = false;               // the lanes had hashed every block when the last read ended
    bool stop = false;
    int refs = 1;

    ~hash_ring_t() {
        for (auto& l : lanes) delete l.acc;
    }
};

// Pool mode with blocks larger than a piece: a block's task, its buffer
// (one piece) and what it found.
struct hash_big_task_t {
    struct file_hash_shared_t* sh = nullptr;
    uint8_t* buf = nullptr;  // piece bytes of sh->bufs
    uint32_t block = 0;      // its place in the range
    uint64_t off = 0;        // of the block in the source
    uint32_t len = 0;        // bytes of the range in the block
};

struct hash_big_result_t {
    uint64_t bytes = 0;      // read of the block
    bool failed = false;     // a read failed (the job's error is that of the first such block)
    bool cut = false;        // the cancel stopped the task
    uint8_t digest[6][64] = {};  // per selected per-block algorithm
};

struct file_hash_shared_t {
    std::atomic<int32_t> refs{1};
    std::atomic<bool> cancel{false};
    uint32_t algo = 0;
    mem_add_t* psum[6] = {};
    mbuf2_t* mbuf2 = nullptr;
    thread_pool_group_t* tasks = nullptr;  // the job's blocks on the pool
    std::mutex mu;                         // busy, the big tasks' state
    std::condition_variable freed;         // a block or a buffer was given back, a read ended
    std::vector<uint8_t> busy;             // per block of mbuf2, or per buffer: its task has it
    // Blocks larger than a piece: the source as the tasks read it (the
    // job's fields, which a close must not leave them reading), their
    // buffers and results.
    void* handle = nullptr;
    file_hash_read_fn read = nullptr;
    file_hash_vperror_fn vperror = nullptr;
    uint8_t parallel_read = 0;  // else the reads take turns under read_mu
    uint64_t source_size = 0;
    size_t block_size = 0;
    size_t piece = 0;
    std::mutex read_mu;
    uint8_t* bufs = nullptr;               // busy.size() pieces
    std::vector<hash_big_task_t> big;      // one per buffer
    std::vector<hash_big_result_t> results;  // per block of a range
    int reading = 0;                       // reads of the source in flight (mu)
    uint32_t fail_block = UINT32_MAX;      // the first block whose read failed (mu), its error
    pl_err_t fail_err{};
    int fail_eno = 0;
};

namespace {

constexpr int kErrParam = -2;
constexpr int kErrNoMem = -8;
constexpr int kErrNotSupported = -37;
constexpr int kErrTimeout = -40;
constexpr int kErrEof = -110;
constexpr int kErrBusy = -138;

// The buffer of a read-ahead reader that every read passes by.
constexpr size_t kUncachedReader = 4096;

// A saved state line of any algorithm fits (the longest is XXH3's 1152
// digits); a longer line is cut and then refused by its reader.
constexpr size_t kLineSize = 4096;

struct algo_t {
    const char* name;
    uint32_t bit;
    size_t digest;
    int psum;  // index into psum, -1 for whole-file algorithms
};

constexpr algo_t kAlgos[] = {
    {"crc32c", FILE_HASH_CRC32C, 4, -1},
    {"md5", FILE_HASH_MD5, PL_MD5_DIGEST_SIZE, -1},
    {"sha1", FILE_HASH_SHA1, PL_SHA1_DIGEST_SIZE, -1},
    {"sha256", FILE_HASH_SHA256, PL_SHA256_DIGEST_SIZE, -1},
    {"sha512", FILE_HASH_SHA512, PL_SHA512_DIGEST_SIZE, -1},
    {"sm3", FILE_HASH_SM3, PL_SM3_DIGEST_SIZE, -1},
    {"xxh3", FILE_HASH_XXH3, PL_XXH3_128_DIGEST_SIZE, -1},
    {"pmd5", FILE_HASH_PMD5, PL_MD5_DIGEST_SIZE, 0},
    {"psha1", FILE_HASH_PSHA1, PL_SHA1_DIGEST_SIZE, 1},
    {"psha256", FILE_HASH_PSHA256, PL_SHA256_DIGEST_SIZE, 2},
    {"psha512", FILE_HASH_PSHA512, PL_SHA512_DIGEST_SIZE, 3},
    {"psm3", FILE_HASH_PSM3, PL_SM3_DIGEST_SIZE, 4},
    {"pxxh3", FILE_HASH_PXXH3, PL_XXH3_128_DIGEST_SIZE, 5},
};

// Errors of the job itself carry the portable code's own message.
#define JOB_ERR(job, eno) PL_ERR_SET((job)->errp, (eno), "%s", "")

// ---- saved-state lines -------------------------------------------------------------

// The rest of the first line of text that begins with the algorithm's name
// and a blank, cut to size - 1 bytes; out empty when there is none.
void file_hash_ctx_find(const char* text, uint32_t bit, char* out, size_t size) {
    out[0] = '\0';
    if (!text) return;
    const char* name = nullptr;
    for (const auto& a : kAlgos)
        if (a.bit == bit) name = a.name;
    if (!name) return;
    const size_t nlen = strlen(name);
    for (const char* line = text; *line;) {
        const char* eol = strchr(line, '\n');
        const size_t llen = eol ? static_cast<size_t>(eol - line) : strlen(line);
        if (llen > nlen && memcmp(line, name, nlen) == 0 && line[nlen] == ' ') {
            const size_t vlen = std::min(llen - nlen - 1, size - 1);
            memcpy(out, line + nlen + 1, vlen);
            out[vlen] = '\0';
            return;
        }
        if (!eol) break;
        line = eol + 1;
    }
}

// A saved CRC-32C: 1 to 8 hex digits, nothing else.
bool parse_crc(const char* text, uint32_t* out) {
    const size_t n = strlen(text);
    if (n == 0 || n > 8) return false;
    const auto r = std::from_chars(text, text + n, *out, 16);
    return r.ec == std::errc() && r.ptr == text + n;
}

// Restores one algorithm from its saved line; 0 or -1 (logged).
int restore(file_hash_t* job, const algo_t& a, const char* line) {
    int r = -1;
    switch (a.bit) {
    case FILE_HASH_CRC32C: r = parse_crc(line, &job->crc32c) ? 0 : -1; break;
    case FILE_HASH_MD5: r = pl_md5_set_ctx(job->md5, line); break;
    case FILE_HASH_SHA1: r = pl_sha1_set_ctx(job->sha1, line); break;
    case FILE_HASH_SHA256: r = pl_sha256_set_ctx(job->sha256, line); break;
    case FILE_HASH_SHA512: r = pl_sha512_set_ctx(job->sha512, line); break;
    case FILE_HASH_SM3: r = pl_sm3_set_ctx(job->sm3, line); break;
    case FILE_HASH_XXH3: r = pl_xxh3_128_set_ctx(job->xxh3, line); break;
    default: r = mem_add_set_ctx(job->psum[a.psum], line); break;
    }
    if (r != 0) {
        if (a.bit == FILE_HASH_CRC32C) {
            log_error("crc32c [%s] failed\n", line);
        } else if (a.psum >= 0) {
            log_error("set_sum [%s] failed\n", line);
        } else {
            log_error("pl_%s_set_ctx [%s] failed\n", a.bit == FILE_HASH_XXH3 ? "xxh3_128" : a.name, line);
        }
        return -1;
    }
    return 0;
}

// ---- hashing ------------------------------------------------------------------------

void block_digest(int psum, const void* data, size_t len, uint8_t* out) {
    switch (psum) {
    case 0: pl_md5(data, len, out); break;
    case 1: pl_sha1(data, len, out); break;
    case 2: pl_sha256(data, len, out); break;
    case 3: pl_sha512(data, len, out); break;
    case 4: pl_sm3(data, len, out); break;
    default: pl_xxh3_128(data, len, out); break;
    }
}

// The per-block digests of one block into their sums at slot index.
void add_block_digests(uint32_t algo, mem_add_t* const* psum, const uint8_t* data, size_t len,
                       uint32_t index) {
    for (const auto& a : kAlgos) {
        if (a.psum < 0 || !(algo & a.bit)) continue;
        uint8_t digest[512] = {};
        block_digest(a.psum, data, len, digest);
        mem_add_buf(psum[a.psum], digest, static_cast<int>(index));
    }
}

// One block into the algorithms of algo (a subset of the job's).
void file_hash_update_algo(file_hash_t* job, uint32_t algo, const uint8_t* data, size_t len, uint32_t index) {
    if (algo & FILE_HASH_CRC32C) job->crc32c = hash_crc32c(data, len, job->crc32c);
    if (algo & FILE_HASH_MD5) pl_md5_update(job->md5, data, len);
    if (algo & FILE_HASH_SHA1) pl_sha1_update(job->sha1, data, len);
    if (algo & FILE_HASH_SHA256) pl_sha256_update(job->sha256, data, len);
    if (algo & FILE_HASH_SHA512) pl_sha512_update(job->sha512, data, len);
    if (algo & FILE_HASH_SM3) pl_sm3_update(job->sm3, data, len);
    if (algo & FILE_HASH_XXH3) pl_xxh3_128_update(job->xxh3, data, len);
    if (algo & FILE_HASH_PBLOCK) add_block_digests(algo, job->psum, data, len, index);
}

// ---- blocks hashed in pieces ----------------------------------------------------------

// A state for the per-block algorithms of algo, or NULL without memory.
hash_block_acc_t* acc_new(uint32_t algo) {
    auto* acc = new (std::nothrow) hash_block_acc_t;
    if (!acc) return nullptr;
    acc->algo = algo & FILE_HASH_PBLOCK;
    if ((acc->algo & FILE_HASH_PXXH3) && !(acc->xxh3 = pl_xxh3_128_new())) {
        delete acc;
        return nullptr;
    }
    return acc;
}

void acc_begin(hash_block_acc_t* acc) {
    if (acc->algo & FILE_HASH_PMD5) pl_md5_init(&acc->md5);
    if (acc->algo & FILE_HASH_PSHA1) pl_sha1_init(&acc->sha1);
    if (acc->algo & FILE_HASH_PSHA256) pl_sha256_init(&acc->sha256);
    if (acc->algo & FILE_HASH_PSHA512) pl_sha512_init(&acc->sha512);
    if (acc->algo & FILE_HASH_PSM3) pl_sm3_init(&acc->sm3);
    if (acc->algo & FILE_HASH_PXXH3) pl_xxh3_128_reset(acc->xxh3);
}

void acc_update(hash_block_acc_t* acc, const uint8_t* data, size_t len) {
    if (len == 0) return;
    if (acc->algo & FILE_HASH_PMD5) pl_md5_update(&acc->md5, data, len);
    if (acc->algo & FILE_HASH_PSHA1) pl_sha1_update(&acc->sha1, data, len);
    if (acc->algo & FILE_HASH_PSHA256) pl_sha256_update(&acc->sha256, data, len);
    if (acc->algo & FILE_HASH_PSHA512) pl_sha512_update(&acc->sha512, data, len);
    if (acc->algo & FILE_HASH_PSM3) pl_sm3_update(&acc->sm3, data, len);
    if (acc->algo & FILE_HASH_PXXH3) pl_xxh3_128_update(acc->xxh3, data, len);
}

// The block's digests, by per-block algorithm (psum index), zero-padded.
void acc_final(hash_block_acc_t* acc, uint8_t out[6][64]) {
    memset(out, 0, 6 * 64);
    if (acc->algo & FILE_HASH_PMD5) pl_md5_final(&acc->md5, out[0]);
    if (acc->algo & FILE_HASH_PSHA1) pl_sha1_final(&acc->sha1, out[1]);
    if (acc->algo & FILE_HASH_PSHA256) pl_sha256_final(&acc->sha256, out[2]);
    if (acc->algo & FILE_HASH_PSHA512) pl_sha512_final(&acc->sha512, out[3]);
    if (acc->algo & FILE_HASH_PSM3) pl_sm3_final(&acc->sm3, out[4]);
    if (acc->algo & FILE_HASH_PXXH3) pl_xxh3_128_final(acc->xxh3, out[5]);
}

// Adds a block's digests (acc_final's) into the sums of algo at index.
void add_digests(uint32_t algo, mem_add_t* const* psum, const uint8_t digest[6][64], uint32_t index) {
    for (const auto& a : kAlgos) {
        if (a.psum < 0 || !(algo & a.bit)) continue;
        uint8_t d[512] = {};
        memcpy(d, digest[a.psum], 64);
        mem_add_buf(psum[a.psum], d, static_cast<int>(index));
    }
}

// One piece of a block into the algorithms of algo: the whole-file states
// take it as it comes; the per-block digests are taken of a block that is
// one piece at once, else through acc over its pieces (first: the piece
// begins the block, last: it ends it).
void hash_piece(file_hash_t* job, uint32_t algo, hash_block_acc_t* acc, const uint8_t* data, size_t len,
                uint32_t index, bool first, bool last) {
    if (len) file_hash_update_algo(job, algo & ~FILE_HASH_PBLOCK, data, len, index);
    if (!(algo & FILE_HASH_PBLOCK)) return;
    if (first && last) {
        add_block_digests(algo, job->psum, data, len, index);
        return;
    }
    if (first) acc_begin(acc);
    acc_update(acc, data, len);
    if (last) {
        uint8_t digest[6][64];
        acc_final(acc, digest);
        add_digests(algo, job->psum, digest, index);
    }
}

// Pieces in a block, and in a range of len bytes.
uint64_t pieces_per_block(const file_hash_t* job) { return (job->block_size + job->piece - 1) / job->piece; }

uint64_t pieces_of(const file_hash_t* job, uint64_t len) {
    const uint64_t tail = len % job->block_size;
    return len / job->block_size * pieces_per_block(job) + (tail + job->piece - 1) / job->piece;
}

// Where piece k of a range of len bytes lies: its offset in the range, the
// bytes it asks for, its block and its place in the block.
struct piece_at_t {
    uint64_t at;
    size_t want;
    uint32_t block;
    uint64_t part;
};

piece_at_t piece_of(const file_hash_t* job, uint64_t k, uint64_t len) {
    const uint64_t ppb = pieces_per_block(job);
    const uint64_t b = k / ppb, p = k % ppb;
    const uint64_t at = b * job->block_size + p * job->piece;
    const uint64_t want = std::min<uint64_t>({job->piece, job->block_size - p * job->piece, len - at});
    return {at, static_cast<size_t>(want), static_cast<uint32_t>(b), p};
}

void shared_release(file_hash_shared_t* sh) {
    if (sh->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (mem_add_t* a : sh->psum) mem_add_free(a);
    if (sh->mbuf2) mbuf2_exit(sh->mbuf2);
    os_free(sh->bufs);
    thread_pool_group_free(sh->tasks);
    sh->~file_hash_shared_t();
    os_free(sh);
}

// Gives block or buffer slot back to the job's thread.
void shared_give(file_hash_shared_t* sh, size_t slot) {
    std::lock_guard<std::mutex> g(sh->mu);
    sh->busy[slot] = 0;
    sh->freed.notify_all();
}

// Pool task: one block of mbuf2 into the per-block sums.
void file_hash_task(void* arg) {
    auto* block = static_cast<mbuf2_block_t*>(arg);
    auto* sh = static_cast<file_hash_shared_t*>(block->owner);
    if (!sh->cancel.load(std::memory_order_acquire))
        add_block_digests(sh->algo, sh->psum, block->data, block->len, block->index);
    shared_give(sh, static_cast<size_t>(block - sh->mbuf2->records));
    thread_pool_group_done(sh->tasks);
    shared_release(sh);
}

// A big task's read of want bytes at off into its buffer: the bytes read, 0
// at the end, or negative with the failure kept for the job's thread (the
// first failed block's: the source's error as its vperror copies it right
// after the read, for a source whose reads take turns; else the system
// error, told by errno or by vperror on the job's thread). Reads of a
// source that allows no reads side by side take turns. None starts after
// the cancel (0); a close waits for those in flight.
int64_t big_read(hash_big_task_t* t, uint64_t off, size_t want) {
    file_hash_shared_t* sh = t->sh;
    {
        std::lock_guard<std::mutex> g(sh->mu);
        if (sh->cancel.load(std::memory_order_acquire)) return 0;
        ++sh->reading;
    }
    const size_t len = sh->source_size == 0     ? want
                       : off >= sh->source_size ? 0
                                                : static_cast<size_t>(std::min<uint64_t>(want, sh->source_size - off));
    int64_t n = 0;
    int eno = 0;
    pl_err_t err{};
    {
        std::unique_lock<std::mutex> turn(sh->read_mu, std::defer_lock);
        if (!sh->parallel_read) turn.lock();
        errno = 0;
        if (len) n = sh->read ? sh->read(sh->handle, t->buf, len, off)
                              : os_file_pread(static_cast<os_file_t*>(sh->handle), t->buf, len, off);
        eno = errno;
        if (n < 0 && sh->read && !sh->parallel_read && sh->vperror) sh->vperror(sh->handle, &err);
    }
    std::lock_guard<std::mutex> g(sh->mu);
    if (n < 0 && t->block < sh->fail_block) {
        sh->fail_block = t->block;
        sh->fail_eno = eno;
        pl_err_copy(&sh->fail_err, &err);
    }
    --sh->reading;
    sh->freed.notify_all();
    return n;
}

// Pool task: one block larger than a piece, read and hashed piece by piece
// into its result (added to the sums by the job's thread, in block order).
void file_hash_big_task(void* arg) {
    auto* t = static_cast<hash_big_task_t*>(arg);
    file_hash_shared_t* sh = t->sh;
    hash_big_result_t res;
    std::unique_ptr<hash_block_acc_t> acc(acc_new(sh->algo));
    if (!acc) {
        res.failed = true;
        std::lock_guard<std::mutex> g(sh->mu);
        if (t->block < sh->fail_block) {
            sh->fail_block = t->block;
            sh->fail_eno = ENOMEM;
            pl_err_set(&sh->fail_err, __FILE__, __LINE__, __func__, kErrNoMem, "%s", "");
        }
    }
    if (acc) acc_begin(acc.get());
    while (acc && res.bytes < t->len) {
        if (sh->cancel.load(std::memory_order_acquire)) {
            res.cut = true;
            break;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sh->piece, t->len - res.bytes));
        const int64_t n = big_read(t, t->off + res.bytes, want);
        if (n < 0) {
            res.failed = true;
            break;
        }
        acc_update(acc.get(), t->buf, static_cast<size_t>(n));
        res.bytes += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < want) break;
    }
    if (acc && !res.failed && res.bytes) acc_final(acc.get(), res.digest);
    acc.reset();
    {
        std::lock_guard<std::mutex> g(sh->mu);
        sh->results[t->block] = res;
        sh->busy[static_cast<size_t>(t - sh->big.data())] = 0;  // t is the job thread's again
        sh->freed.notify_all();
    }
    thread_pool_group_done(sh->tasks);
    shared_release(sh);
}

// Drops one reference to the ring (under mu, which it releases); the last
// one frees it.
void ring_release(hash_ring_t* r, std::unique_lock<std::mutex>& lock) {
    const bool last = --r->refs == 0;
    lock.unlock();
    if (last) delete r;
}

void file_hash_thread(void* arg);

// A lane that has caught up (under mu): waits at most THREAD_POOL_LINGER_MS
// for the reader's next block (a range read at the speed of the page cache
// then costs no hand-over to the pool per block), unless it runs on the
// reader's own thread or another task waits for a worker; true when a block
// came.
bool lane_linger(hash_ring_t* r, hash_lane_t* lane, std::unique_lock<std::mutex>& lock, bool in_place) {
    if (in_place || thread_pool_waiting(r->pool) != 0) return false;
    lane->lingering = true;
    r->more.wait_for(lock, std::chrono::milliseconds(THREAD_POOL_LINGER_MS),
                     [&] { return r->stop || lane->done < r->committed; });
    lane->lingering = false;
    return !r->stop && lane->done < r->committed;
}

// One lane: hashes the committed blocks in order into its share of the
// algorithms until it has caught up (and lingered) or the job stops. After a
// ring's worth of blocks it takes turns with the tasks that wait for a
// worker meanwhile, if any, handing the rest on to a new task behind them,
// so that one job's long range does not hold a worker while other jobs
// wait. in_place: on the reader's own thread (the pool did not take it),
// which neither lingers nor hands on.
void lane_run(hash_lane_t* lane, bool in_place) {
    hash_ring_t* r = lane->ring;
    std::unique_lock<std::mutex> lock(r->mu);
    lane->running = true;
    for (size_t budget = r->slots; !r->stop; --budget) {
        if (lane->done == r->committed && !lane_linger(r, lane, lock, in_place)) break;
        if (budget == 0) {
            if (!in_place) {
                lane->running = false;
                lock.unlock();
                if (thread_pool_take_turn(r->pool, file_hash_thread, lane)) return;  // it holds the reference now
                lock.lock();
                lane->running = true;
                if (r->stop) break;
            }
            budget = r->slots;  // the block in hand is still the lane's to hash
        }
        const uint64_t seq = lane->done;
        const size_t slot = static_cast<size_t>(seq % r->slots);
        const uint32_t len = r->len[slot], index = r->index[slot];
        const bool first = r->first[slot], last = r->last[slot];
        lane->busy = true;
        lock.unlock();
        hash_piece(r->job, lane->algo, lane->acc, r->mem + slot * r->piece, len, index, first, last);
        lock.lock();
        lane->busy = false;
        lane->done = seq + 1;
        ++r->ticks;
        r->progress.notify_all();
    }
    lane->queued = lane->running = false;
    r->progress.notify_all();
    ring_release(r, lock);
}

// Pool task: one lane (lane_run).
void file_hash_thread(void* arg) { lane_run(static_cast<hash_lane_t*>(arg), false); }

// After a commit (under mu, which it holds again on return): wakes the
// lanes that linger and queues the task of every lane that has none; a lane
// the pool does not take (the caller is one of its workers) runs here.
// The lanes to start are listed in place: an allocation refused between a
// lane's reference and its task would keep the ring (and its mapping) for
// good.
void wake_lanes(hash_ring_t* r, std::unique_lock<std::mutex>& lock) {
    hash_lane_t* start[std::size(kAlgos)];
    size_t n = 0;
    bool lingering = false;
    for (auto& l : r->lanes) {
        lingering = lingering || l.lingering;
        if (l.queued) continue;
        l.queued = true;
        ++r->refs;
        start[n++] = &l;
    }
    if (lingering) r->more.notify_all();
    if (n == 0) return;
    lock.unlock();
    for (size_t i = 0; i < n; i++)
        if (thead_ctx_create(r->pool, file_hash_thread, start[i]) != 0) lane_run(start[i], true);
    lock.lock();
}

// Blocks every lane has finished (under mu).
uint64_t ring_done(const hash_ring_t* r) {
    uint64_t done = r->committed;
    for (const auto& l : r->lanes) done = std::min(done, l.done);
    return done;
}

// No block of an earlier range is still being hashed.
bool quiet(file_hash_t* job) {
    if (job->shared) return thread_pool_group_pending(job->shared->tasks) == 0;
    if (hash_ring_t* r = job->ring) {
        std::lock_guard<std::mutex> g(r->mu);
        return ring_done(r) == r->committed && r->reading == 0;
    }
    return true;
}

// ---- set-up and release --------------------------------------------------------------

// Stops the lanes: a lane hashing a block (into the job's states) is
// waited for; queued lane tasks end on their own and the last reference
// frees the ring.
void stop_thread(file_hash_t* job) {
    hash_ring_t* r = job->ring;
    if (!r) return;
    job->ring = nullptr;
    std::unique_lock<std::mutex> lock(r->mu);
    r->stop = true;
    r->more.notify_all();
    r->progress.wait(lock, [&] {
        for (const auto& l : r->lanes)
            if (l.busy) return false;
        return r->reading == 0;
    });
    ring_release(r, lock);
}

// Releases what the set-up made, in the order the users need: the pool's
// tasks and the lanes first, then what they use.
void env_free(file_hash_t* job) {
    if (file_hash_shared_t* sh = job->shared) {
        // No task reads the source once this returns: the reads in flight
        // end, and no new one starts.
        std::unique_lock<std::mutex> lock(sh->mu);
        sh->cancel.store(true, std::memory_order_release);
        sh->freed.wait(lock, [&] { return sh->reading == 0; });
    }
    if (job->shared) {
        shared_release(job->shared);
        job->shared = nullptr;
        job->mbuf2 = nullptr;
        for (auto& a : job->psum) a = nullptr;
    }
    stop_thread(job);
    os_free(job->single_block);
    job->single_block = nullptr;
    delete job->acc;
    job->acc = nullptr;
    for (auto& a : job->psum) {
        mem_add_free(a);
        a = nullptr;
    }
    os_free(job->md5);
    os_free(job->sha1);
    os_free(job->sha256);
    os_free(job->sha512);
    os_free(job->sm3);
    pl_xxh3_128_free(job->xxh3);
    job->md5 = nullptr;
    job->sha1 = nullptr;
    job->sha256 = nullptr;
    job->sha512 = nullptr;
    job->sm3 = nullptr;
    job->xxh3 = nullptr;
    job->crc32c = 0;
    job->ready = 0;
}

template <typename T>
T* alloc_state() {
    return static_cast<T*>(os_malloc0(sizeof(T)));
}

// Makes the state of one algorithm, fresh or from its saved line; 0 or a
// portable error code.
int make_state(file_hash_t* job, const algo_t& a, const char* line) {
    const bool saved = line[0] != '\0';
    bool made = true;
    switch (a.bit) {
    case FILE_HASH_CRC32C: job->crc32c = 0; break;
    case FILE_HASH_MD5:
        if ((made = (job->md5 = alloc_state<pl_md5_ctx_t>()) != nullptr)) pl_md5_init(job->md5);
        break;
    case FILE_HASH_SHA1:
        if ((made = (job->sha1 = alloc_state<pl_sha1_ctx_t>()) != nullptr)) pl_sha1_init(job->sha1);
        break;
    case FILE_HASH_SHA256:
        if ((made = (job->sha256 = alloc_state<pl_sha256_ctx_t>()) != nullptr)) pl_sha256_init(job->sha256);
        break;
    case FILE_HASH_SHA512:
        if ((made = (job->sha512 = alloc_state<pl_sha512_ctx_t>()) != nullptr)) pl_sha512_init(job->sha512);
        break;
    case FILE_HASH_SM3:
        if ((made = (job->sm3 = alloc_state<pl_sm3_ctx_t>()) != nullptr)) pl_sm3_init(job->sm3);
        break;
    case FILE_HASH_XXH3: made = (job->xxh3 = pl_xxh3_128_new()) != nullptr; break;
    default:
        made = (job->psum[a.psum] = mem_add_malloc(a.digest, static_cast<int>(job->block_count), nullptr)) !=
               nullptr;
        break;
    }
    if (!made) {
        JOB_ERR(job, kErrNoMem);
        return kErrNoMem;
    }
    // A saved state that its reader refuses fails the job rather than
    // letting the algorithm start again from zero.
    if (saved && restore(job, a, line) != 0) {
        JOB_ERR(job, kErrParam);
        return kErrParam;
    }
    return 0;
}

// The job's pool: the caller's, else the shared one. 0, or -8 recorded.
int take_pool(file_hash_t* job) {
    if (!job->pool && !(job->pool = thread_pool_shared(THREAD_POOL_HASH))) {
        log_error("thread_pool_init failed\n");
        JOB_ERR(job, kErrNoMem);
        return kErrNoMem;
    }
    return 0;
}

// Pool mode. Blocks of at most a piece are read by the job's thread into
// the blocks of an mbuf2_t, reused in turn, as many as fit in the ring's
// bytes (a range's worth at most). Larger blocks are read by their own
// tasks, each into a piece buffer of its own: as many buffers as fit in the
// same bytes, small enough for two tasks per worker of the pool.
constexpr size_t kBigPieceMin = 256u << 10;

int start_pool_mode(file_hash_t* job) {
    if (const int r = take_pool(job)) return r;
    void* mem = os_malloc0(sizeof(file_hash_shared_t));
    thread_pool_group_t* tasks = thread_pool_group_new();
    if (!mem || !tasks) {
        os_free(mem);
        thread_pool_group_free(tasks);
        log_error("mbuf_init(len=%d) failed\n", static_cast<int>(job->max_len));
        JOB_ERR(job, kErrNoMem);
        return kErrNoMem;
    }
    auto* sh = new (mem) file_hash_shared_t();
    sh->algo = job->algo;
    sh->tasks = tasks;
    const size_t bs = job->block_size;
    bool made = false;
    try {
        if (bs <= FILE_HASH_PIECE_MAX) {
            size_t k = std::max<size_t>(1, std::min<size_t>(job->block_count, FILE_HASH_RING_BYTES / bs));
            while (k * bs <= 2) k++;  // the block buffers refuse less than 3 bytes
            if ((sh->mbuf2 = mbuf2_init(k * bs, bs))) {
                sh->busy.assign(sh->mbuf2->max_idx, 0);
                made = true;
            }
        } else {
            const size_t workers = std::max<uint32_t>(1, thread_pool_get_count(job->pool));
            const size_t piece = std::clamp(FILE_HASH_RING_BYTES / (2 * workers), kBigPieceMin, FILE_HASH_PIECE_MAX);
            const size_t k = std::max<size_t>(1, std::min<size_t>(job->block_count, FILE_HASH_RING_BYTES / piece));
            if ((sh->bufs = static_cast<uint8_t*>(os_malloc(k * piece)))) {
                sh->busy.assign(k, 0);
                sh->big.resize(k);
                sh->results.resize(job->block_count);
                for (size_t i = 0; i < k; i++) {
                    sh->big[i].sh = sh;
                    sh->big[i].buf = sh->bufs + i * piece;
                }
                sh->handle = job->handle;
                sh->read = job->read;
                sh->vperror = job->vperror;
                sh->parallel_read = job->parallel_read;
                sh->source_size = job->source_size;
                sh->block_size = bs;
                sh->piece = piece;
                job->piece = piece;
                made = true;
            }
        }
    } catch (const std::bad_alloc&) {
        made = false;
    }
    if (!made) {
        shared_release(sh);
        log_error("mbuf_init(len=%d) failed\n", static_cast<int>(job->max_len));
        JOB_ERR(job, kErrNoMem);
        return kErrNoMem;
    }
    job->shared = sh;
    for (size_t i = 0; i < 6; i++) sh->psum[i] = job->psum[i];
    job->mbuf2 = sh->mbuf2;
    return 0;
}

// Rough cost of each algorithm per byte (table order), to share the
// algorithms out among the lanes.
constexpr unsigned kCost[] = {4, 16, 5, 6, 11, 30, 1, 16, 5, 6, 11, 30, 1};

// The selected algorithms shared out among n lanes, the most costly first,
// each to the lane with the least work so far.
std::vector<uint32_t> share_algos(uint32_t algo, size_t n) {
    std::vector<size_t> order;
    for (size_t i = 0; i < std::size(kAlgos); i++)
        if (algo & kAlgos[i].bit) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [](size_t a, size_t b) { return kCost[a] > kCost[b]; });
    n = std::max<size_t>(1, std::min(n, order.size()));
    std::vector<uint32_t> share(n, 0);
    std::vector<unsigned> load(n, 0);
    for (size_t i : order) {
        const size_t lane = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        share[lane] |= kAlgos[i].bit;
        load[lane] += kCost[i];
    }
    return share;
}

// The ring: pieces stay in the processor's caches between the reader and
// the lanes; never fewer than kRingMinSlots pieces (nor more than a range
// holds), within FILE_HASH_RING_BYTES.
constexpr size_t kRingMinSlots = FILE_HASH_RING_BYTES / FILE_HASH_PIECE_MAX;
// Helper readers beside the job's thread: copying a block out of the page
// cache costs more than hashing it with the fast algorithms, so one thread
// reading would hold the lanes back.
constexpr size_t kRingReaders = 2;

hash_ring_t* ring_new(file_hash_t* job) {
    auto* r = new (std::nothrow) hash_ring_t;
    if (!r) return nullptr;
    r->job = job;
    r->pool = job->pool;
    r->piece = job->piece;
    r->ppb = pieces_per_block(job);
    const uint64_t pieces = static_cast<uint64_t>(job->block_count) * r->ppb;
    r->slots = static_cast<size_t>(std::min<uint64_t>(pieces, std::max(kRingMinSlots, FILE_HASH_RING_BYTES / r->piece)));
    r->mem = r->ring_mem.alloc(r->slots * r->piece) ? r->ring_mem.bytes : nullptr;
    if (!r->mem) {
        delete r;
        return nullptr;
    }
    try {
        const std::vector<uint32_t> share = share_algos(job->algo, std::max<uint32_t>(1, os_cpu_count()));
        r->len.assign(r->slots, 0);
        r->index.assign(r->slots, 0);
        r->first.assign(r->slots, 0);
        r->last.assign(r->slots, 0);
        r->filled.assign(r->slots, 0);
        // Helpers only where reads may run side by side and go straight into
        // the slots (the read-ahead buffer serves one thread).
        if (job->parallel_read && !job->cached) r->readers.resize(kRingReaders);
        for (auto& rd : r->readers) rd.ring = r;
        r->lanes.resize(share.size());
        for (size_t i = 0; i < share.size(); i++) {
            r->lanes[i].ring = r;
            r->lanes[i].algo = share[i];
            // A lane with per-block digests of blocks of several pieces
            // carries them from piece to piece.
            if ((share[i] & FILE_HASH_PBLOCK) && r->ppb > 1 && !(r->lanes[i].acc = acc_new(share[i]))) {
                delete r;
                return nullptr;
            }
        }
    } catch (const std::bad_alloc&) {
        delete r;
        return nullptr;
    }
    return r;
}

int start_sequential_mode(file_hash_t* job) {
    if (!job->pool) job->pool = thread_pool_shared(THREAD_POOL_HASH);
    const uint64_t refused = mem_acct_refused();
    if (job->pool && (job->ring = ring_new(job))) return 0;
    // A ring its user's bound (or the daemon's ceiling or limit) refused
    // refuses the job: a job in a corner would hide the refusal.
    if (mem_acct_refused() != refused) {
        log_verb("ring of %zu bytes refused\n", FILE_HASH_RING_BYTES);
        JOB_ERR(job, kErrNoMem);
        return kErrNoMem;
    }
    log_error("mbuf_init(len=%d) failed\n", static_cast<int>(job->max_len));
    // Without a queue or a thread the pieces are hashed on the caller's
    // thread, one at a time.
    job->single_block = static_cast<uint8_t*>(os_malloc0(job->piece));
    if (!job->single_block || ((job->algo & FILE_HASH_PBLOCK) && pieces_per_block(job) > 1 &&
                               !(job->acc = acc_new(job->algo)))) {
        JOB_ERR(job, kErrNoMem);
        return kErrNoMem;
    }
    return 0;
}

// Set-up once the longest range is known; 0, or -1 with the error recorded
// and everything it made released.
int file_hash_init_env(file_hash_t* job) {
    job->block_count = static_cast<uint32_t>((job->max_len + job->block_size - 1) / job->block_size);
    if ((job->algo & FILE_HASH_PBLOCK) && job->block_count > FILE_HASH_MAX_BLOCKS) {
        log_error("block_count=%u > %zu\n", job->block_count, FILE_HASH_MAX_BLOCKS);
        JOB_ERR(job, kErrParam);
        return -1;
    }
    char* line = static_cast<char*>(os_malloc(kLineSize));
    if (!line) {
        JOB_ERR(job, kErrNoMem);
        return -1;
    }
    int r = 0;
    for (const auto& a : kAlgos) {
        if (!(job->algo & a.bit)) continue;
        file_hash_ctx_find(job->saved, a.bit, line, kLineSize);
        if ((r = make_state(job, a, line)) != 0) break;
        if (a.psum < 0) job->pool_mode = 0;
    }
    os_free(line);
    if (r == 0) r = job->pool_mode ? start_pool_mode(job) : start_sequential_mode(job);
    if (r != 0) {
        env_free(job);
        return -1;
    }
    job->ready = 1;
    return 0;
}

// ---- reading a range -----------------------------------------------------------------

void record_read_error(file_hash_t* job, int eno) {
    if (!job->read) {
        char text[256];
        os_errno_cstr(eno, text, sizeof text);
        PL_ERR_SET(job->errp, os_verr_get(eno), "%s", text);
        return;
    }
    file_hash_t* ctx = job;
    PL_ASSERT(ctx->vperror!=NULL);
    ctx->vperror(ctx->handle, ctx->errp);
}

// Reads want bytes of a range (a piece) without recording a failure: the
// bytes read, 0 at the end, or negative with the system error in *eno.
// Pieces of half the read-ahead buffer or more are read straight into their
// place (the buffer would only copy them once more).
int64_t read_piece(file_hash_t* job, uint8_t* block, uint64_t off, size_t want, int* eno) {
    errno = 0;
    int64_t n;
    if (job->cached) {
        n = pread_cache_read(job->reader, block, want, off);
    } else if (!job->parallel_read) {
        n = readahead_pread_direct(job->reader, block, want, off);
    } else {
        // Reads that may run on several threads at once touch nothing of
        // the job's but the block: no read-ahead state, no error record.
        const size_t len = job->source_size == 0 ? want
                           : off >= job->source_size
                               ? 0
                               : static_cast<size_t>(std::min<uint64_t>(want, job->source_size - off));
        n = len == 0   ? 0
            : job->read ? job->read(job->handle, block, len, off)
                        : os_file_pread(static_cast<os_file_t*>(job->handle), block, len, off);
    }
    *eno = errno;
    return n;
}

// Records the failure of a read that gave n (negative, or 0 bytes: -110).
void record_piece_error(file_hash_t* job, int64_t n, int eno) {
    if (n < 0) record_read_error(job, eno);
    else JOB_ERR(job, kErrEof);
}

// Reads the next block of a range (at most a piece): the bytes read, or -1
// with the error recorded (-110 for a read of 0 bytes).
int64_t read_block(file_hash_t* job, uint8_t* block, uint64_t off, uint64_t left) {
    int eno = 0;
    const int64_t n = read_piece(job, block, off, static_cast<size_t>(std::min<uint64_t>(job->block_size, left)), &eno);
    if (n <= 0) {
        record_piece_error(job, n, eno);
        return -1;
    }
    return n;
}

// Pool mode with blocks larger than a piece: each block's task reads and
// hashes it into a buffer of its own; once every task is done the digests
// are added in block order, up to a short block (the end of the source) or
// the first failed one.
int cal_pool_big(file_hash_t* job, uint64_t off, uint32_t len) {
    file_hash_shared_t* sh = job->shared;
    const size_t bs = job->block_size;
    const auto blocks = static_cast<uint32_t>((static_cast<uint64_t>(len) + bs - 1) / bs);
    const size_t bufs = sh->busy.size();
    {
        std::lock_guard<std::mutex> g(sh->mu);
        sh->fail_block = UINT32_MAX;
        sh->fail_err = pl_err_t{};
        sh->fail_eno = 0;
        for (uint32_t b = 0; b < blocks; b++) sh->results[b] = hash_big_result_t{};
    }
    for (uint32_t b = 0; b < blocks; b++) {
        size_t slot = bufs;
        {
            std::unique_lock<std::mutex> lock(sh->mu);
            const auto free_one = [&] {
                for (slot = 0; slot < bufs && sh->busy[slot]; slot++) {
                }
                return slot < bufs;
            };
            if (!sh->freed.wait_for(lock, std::chrono::milliseconds(job->timeout_ms), free_one)) {
                JOB_ERR(job, kErrTimeout);
                return -1;
            }
            sh->busy[slot] = 1;
        }
        hash_big_task_t* t = &sh->big[slot];
        t->block = b;
        t->off = off + static_cast<uint64_t>(b) * bs;
        t->len = static_cast<uint32_t>(std::min<uint64_t>(bs, len - static_cast<uint64_t>(b) * bs));
        sh->refs.fetch_add(1, std::memory_order_acq_rel);
        thread_pool_group_add(sh->tasks);
        if (thead_ctx_create(job->pool, file_hash_big_task, t) != 0) file_hash_big_task(t);  // hash it here
    }
    if (thread_pool_group_wait(sh->tasks, job->timeout_ms) != 0) {
        JOB_ERR(job, kErrTimeout);
        return -1;
    }
    std::lock_guard<std::mutex> g(sh->mu);
    for (uint32_t b = 0; b < blocks; b++) {
        const hash_big_result_t& r = sh->results[b];
        if (r.failed) {
            if (sh->fail_err.eno) pl_err_copy(job->errp, &sh->fail_err);
            else record_read_error(job, sh->fail_eno);
            return -1;
        }
        if (r.bytes == 0) {
            JOB_ERR(job, kErrEof);
            return -1;
        }
        add_digests(job->algo, job->psum, r.digest, b);
        if (r.bytes < std::min<uint64_t>(bs, len - static_cast<uint64_t>(b) * bs)) break;
    }
    return 0;
}

int cal_pool(file_hash_t* job, uint64_t off, uint32_t len) {
    if (thread_pool_group_pending(job->shared->tasks) != 0) {
        log_error("thread_pool must empty");
        JOB_ERR(job, kErrBusy);
        return -1;
    }
    file_hash_shared_t* sh = job->shared;
    if (!sh->mbuf2) return cal_pool_big(job, off, len);
    // A few blocks on the pool at a time, so that other jobs' blocks come
    // in between; the blocks of mbuf2 in turn, each once its task has
    // given it back.
    const uint32_t window = 2 * thread_pool_get_count(job->pool);
    const size_t slots = sh->busy.size();
    bool failed = false;
    uint64_t left = len;
    for (uint32_t i = 0; left > 0; i++) {
        if (thread_pool_group_wait_most(sh->tasks, window, job->timeout_ms) != 0) {
            JOB_ERR(job, kErrTimeout);
            return -1;
        }
        const size_t slot = i % slots;
        {
            std::unique_lock<std::mutex> lock(sh->mu);
            if (!sh->freed.wait_for(lock, std::chrono::milliseconds(job->timeout_ms), [&] { return !sh->busy[slot]; })) {
                JOB_ERR(job, kErrTimeout);
                return -1;
            }
        }
        if (slot == 0) mbuf2_reset(job->mbuf2);
        mbuf2_block_t* block = mbuf2_get_block(job->mbuf2);
        if (!block) {
            log_error("mbuf2_get_block failed\n");
            JOB_ERR(job, kErrNoMem);
            failed = true;
            break;
        }
        const int64_t n = read_block(job, block->data, off, left);
        if (n < 0) {
            failed = true;
            break;
        }
        block->index = i;
        block->len = static_cast<uint32_t>(n);
        block->owner = sh;
        {
            std::lock_guard<std::mutex> g(sh->mu);
            sh->busy[slot] = 1;
        }
        sh->refs.fetch_add(1, std::memory_order_acq_rel);
        thread_pool_group_add(sh->tasks);
        if (thead_ctx_create(job->pool, file_hash_task, block) != 0) file_hash_task(block);  // hash it here
        off += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < job->block_size) break;
    }
    // Its own blocks alone: the pool may be busy with other jobs' work.
    if (thread_pool_group_wait(sh->tasks, job->timeout_ms) != 0) {
        JOB_ERR(job, kErrTimeout);
        return -1;
    }
    return failed ? -1 : 0;
}

// Waits (under lock) until pred holds, the job stops or the wait passes
// timeout_ms without a lane finishing a block; false without pred.
template <typename P>
bool ring_wait(hash_ring_t* r, std::unique_lock<std::mutex>& lock, int32_t timeout_ms, P pred) {
    for (uint64_t seen = r->ticks;;) {
        if (pred()) return true;
        if (r->stop || !r->progress.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
                return r->stop || pred() || r->ticks != seen;
            }))
            return false;
        seen = r->ticks;
    }
}

// The slot of the next block to claim is free (under mu).
bool slot_free(const hash_ring_t* r) { return r->claimed - ring_done(r) < r->slots; }

// Reads block seq of the range, claimed by the caller, into its slot (mu
// held, released meanwhile), then commits the blocks read so far in order
// and wakes the lanes. The failure of a block before the range's end is
// kept for the job's thread to record.
void ring_read(hash_ring_t* r, std::unique_lock<std::mutex>& lock, uint64_t seq) {
    file_hash_t* job = r->job;
    const piece_at_t p = piece_of(job, seq - r->seq0, r->len0);
    const size_t slot = static_cast<size_t>(seq % r->slots);
    ++r->reading;
    lock.unlock();
    int eno = 0;
    const int64_t n = read_piece(job, r->mem + slot * r->piece, r->off0 + p.at, p.want, &eno);
    lock.lock();
    --r->reading;
    ++r->ticks;
    if (n < 0 || (n == 0 && p.part == 0)) {
        if (seq < r->end) {
            r->end = r->failed_seq = seq;
            r->fail_n = n;
            r->fail_eno = eno;
        }
    } else {
        // A short piece ends its block and the range (nothing, inside a
        // block, ends them after the pieces before it).
        const bool short_piece = static_cast<size_t>(n) < p.want;
        if (short_piece && seq < r->end) {
            r->end = seq + 1;  // the range ends here: a later piece's failure no longer counts
            if (r->failed_seq > seq) r->failed_seq = UINT64_MAX;
        }
        r->len[slot] = static_cast<uint32_t>(n);
        r->index[slot] = p.block;
        r->first[slot] = p.part == 0;
        r->last[slot] = short_piece || p.part + 1 == r->ppb || p.at + p.want == r->len0;
        r->filled[slot] = seq + 1;
    }
    r->starved = ring_done(r) == r->committed;
    const uint64_t was = r->committed;
    while (r->committed < r->end && r->filled[r->committed % r->slots] == r->committed + 1) ++r->committed;
    r->progress.notify_all();
    if (r->committed != was) wake_lanes(r, lock);
}

// Tasks of other work that wait for a worker of the pool (under mu): the
// pool's count less the job's own lanes and helpers not yet running.
uint32_t others_waiting(const hash_ring_t* r) {
    uint32_t own = 0;
    for (const auto& l : r->lanes) own += l.queued && !l.running ? 1 : 0;
    for (const auto& rd : r->readers) own += rd.queued && !rd.running ? 1 : 0;
    const uint32_t all = thread_pool_waiting(r->pool);
    return all > own ? all - own : 0;
}

// One helper reader: claims and reads blocks of the range while there are
// any and no other task waits for a worker; when the ring is full it waits
// a moment for a lane to free a slot, then ends.
void reader_run(hash_reader_t* rd) {
    hash_ring_t* r = rd->ring;
    std::unique_lock<std::mutex> lock(r->mu);
    rd->running = true;
    while (!r->stop && r->claimed < r->end && others_waiting(r) == 0) {
        if (!slot_free(r)) {
            if (!r->progress.wait_for(lock, std::chrono::milliseconds(THREAD_POOL_LINGER_MS),
                                      [&] { return r->stop || r->claimed >= r->end || slot_free(r); }))
                break;
            continue;
        }
        ring_read(r, lock, r->claimed++);
    }
    rd->queued = rd->running = false;
    r->progress.notify_all();
    ring_release(r, lock);
}

// Pool task: one helper reader (reader_run).
void file_hash_reader(void* arg) { reader_run(static_cast<hash_reader_t*>(arg)); }

// Queues the task of every helper reader that has none while the lanes
// wait for the reading (they had hashed every block when the last read
// ended), more than one block is left to claim and no other task waits for
// a worker (mu held; released meanwhile). A helper the pool does not take
// is left out.
void start_readers(hash_ring_t* r, std::unique_lock<std::mutex>& lock) {
    if (r->readers.empty() || !r->starved || r->claimed + 1 >= r->end || others_waiting(r) != 0) return;
    // Listed in place, as the lanes are (wake_lanes).
    hash_reader_t* start[kRingReaders];
    size_t n = 0;
    for (auto& rd : r->readers) {
        if (rd.queued) continue;
        rd.queued = true;
        ++r->refs;
        start[n++] = &rd;
    }
    if (n == 0) return;
    lock.unlock();
    bool refused[kRingReaders] = {};
    for (size_t i = 0; i < n; i++) refused[i] = thead_ctx_create(r->pool, file_hash_reader, start[i]) != 0;
    lock.lock();
    for (size_t i = 0; i < n; i++) {
        if (!refused[i]) continue;
        start[i]->queued = false;
        --r->refs;  // the job's own reference is still held
    }
}

// Sequential mode with the ring: reads the range into free slots, commits
// each block to the lanes, then waits for them to finish the range.
int cal_ring(file_hash_t* job, uint64_t off, uint32_t len) {
    hash_ring_t* r = job->ring;
    std::unique_lock<std::mutex> lock(r->mu);
    if (ring_done(r) != r->committed || r->reading != 0) {
        log_error("hash_cal busy\n");
        JOB_ERR(job, kErrBusy);
        return -1;
    }
    // Blocks read past the end of an earlier range are dropped.
    for (uint64_t s = r->committed; s < r->claimed; s++) r->filled[s % r->slots] = 0;
    r->seq0 = r->claimed = r->committed;
    r->off0 = off;
    r->len0 = len;
    r->end = r->seq0 + pieces_of(job, len);
    r->failed_seq = UINT64_MAX;
    while (!r->stop) {
        start_readers(r, lock);
        if (r->claimed >= r->end) break;
        if (!slot_free(r)) {
            if (!ring_wait(r, lock, job->timeout_ms, [&] { return r->claimed >= r->end || slot_free(r); })) {
                if (!r->stop) JOB_ERR(job, kErrTimeout);
                return -1;
            }
            continue;
        }
        ring_read(r, lock, r->claimed++);
    }
    // The reads in flight, then the lanes up to the range's end.
    if (!ring_wait(r, lock, job->timeout_ms, [&] { return r->reading == 0 && ring_done(r) == r->committed; })) {
        if (!r->stop) JOB_ERR(job, kErrTimeout);
        return -1;
    }
    if (r->failed_seq == UINT64_MAX) return 0;
    record_piece_error(job, r->fail_n, r->fail_eno);
    return -1;
}

// Sequential mode without the ring: each piece hashed on the caller's
// thread.
int cal_single(file_hash_t* job, uint64_t off, uint32_t len) {
    for (uint64_t k = 0, total = pieces_of(job, len); k < total; k++) {
        const piece_at_t p = piece_of(job, k, len);
        int eno = 0;
        const int64_t n = read_piece(job, job->single_block, off + p.at, p.want, &eno);
        if (n < 0 || (n == 0 && p.part == 0)) {
            record_piece_error(job, n, eno);
            return -1;
        }
        const bool short_piece = static_cast<size_t>(n) < p.want;
        const bool last = short_piece || p.part + 1 == pieces_per_block(job) || p.at + p.want == len;
        hash_piece(job, job->algo, job->acc, job->single_block, static_cast<size_t>(n), p.block, p.part == 0, last);
        if (short_piece) break;
    }
    return 0;
}

// ---- texts -----------------------------------------------------------------------------

// Writes the saved state of one algorithm into out (kLineSize bytes).
void state_text(file_hash_t* job, const algo_t& a, char* out) {
    out[0] = '\0';
    switch (a.bit) {
    case FILE_HASH_CRC32C: snprintf(out, kLineSize, "%08x", job->crc32c); break;
    case FILE_HASH_MD5: pl_md5_get_ctx(job->md5, out, kLineSize); break;
    case FILE_HASH_SHA1: pl_sha1_get_ctx(job->sha1, out, kLineSize); break;
    case FILE_HASH_SHA256: pl_sha256_get_ctx(job->sha256, out, kLineSize); break;
    case FILE_HASH_SHA512: pl_sha512_get_ctx(job->sha512, out, kLineSize); break;
    case FILE_HASH_SM3: pl_sm3_get_ctx(job->sm3, out, kLineSize); break;
    case FILE_HASH_XXH3: pl_xxh3_128_get_ctx(job->xxh3, out, kLineSize); break;
    default: mem_add_get_ctx(job->psum[a.psum], out, kLineSize); break;
    }
}

// Copies the built lines into out without the last newline; 0, or -1 with
// out emptied.
int text_out(file_hash_t* job, char* out, size_t size) {
    if (job->text->len != 0) str_buf_del_last(job->text);
    const char* text = str_buf_cstr(job->text);
    if (!text || !*text) {
        out[0] = '\0';
        return 0;
    }
    return str_safecopy(out, size, text) == 0 ? 0 : -1;
}

}  // namespace

// ---- interface -------------------------------------------------------------------------

file_hash_t* file_hash_open(const file_hash_param_t* param, pl_err_t* errp) {
    PL_ASSERT(param!=NULL);
    PL_ASSERT(errp!=NULL);
    if (param->algo & ~FILE_HASH_ALL) {
        log_error("flag=0x%x\n", param->algo);
        PL_ERR_SET(errp, kErrNotSupported, "%s", "");
        return nullptr;
    }
    if (param->algo == 0 || param->size > static_cast<uint64_t>(INT64_MAX)) {
        PL_ERR_SET(errp, kErrParam, "%s", "");
        return nullptr;
    }
    // Without per-block digests the block is only the unit of reading: 0
    // takes the default.
    const size_t block_size =
        param->block_size == 0 && !(param->algo & FILE_HASH_PBLOCK) ? FILE_HASH_DEFAULT_BLOCK : param->block_size;
    if (block_size == 0 || block_size > FILE_HASH_MAX_BLOCK) {
        log_error("block_size=%zu\n", block_size);
        if (block_size == 0)
            PL_ERR_SET(errp, kErrParam, "%s", "per-block digests (pmd5, psha1, ...) need a block size: 0 given");
        else
            PL_ERR_SET(errp, kErrParam, "a block size of %zu bytes is over the limit of %zu bytes (64 MiB)",
                       block_size, FILE_HASH_MAX_BLOCK);
        return nullptr;
    }
    const uint64_t max_len = static_cast<uint64_t>(block_size) * param->block_count;
    if (max_len > FILE_HASH_MAX_RANGE) {
        log_error("max_len=%llu > %zu\n", static_cast<unsigned long long>(max_len), FILE_HASH_MAX_RANGE);
        PL_ERR_SET(errp, kErrParam, "%s", "");
        return nullptr;
    }

    void* mem = os_malloc0(sizeof(file_hash_t));
    if (!mem) {
        PL_ERR_SET(errp, kErrNoMem, "%s", "");
        return nullptr;
    }
    auto* job = new (mem) file_hash_t();
    job->algo = param->algo;
    job->handle = param->handle;
    job->read = param->read;
    job->vperror = param->vperror;
    job->errp = errp;
    job->block_size = block_size;
    job->block_count = param->block_count;
    job->max_len = static_cast<size_t>(max_len);
    job->pool_mode = param->pool_mode ? 1 : 0;
    job->parallel_read = param->parallel_read ? 1 : 0;
    job->source_size = param->size;
    job->timeout_ms = param->timeout_ms > 0 ? param->timeout_ms : FILE_HASH_DEFAULT_TIMEOUT;
    job->pool = param->pool;
    job->caller_pool = param->pool ? 1 : 0;
    if (param->thread_opt) {
        job->thread_opt = *param->thread_opt;
        job->has_thread_opt = 1;
    }
    job->saved = param->saved ? os_strdup(param->saved) : nullptr;
    job->text = str_buf_new();
    // Pieces below half the read-ahead buffer are read through it; larger
    // ones straight into their place, and the reader then keeps no buffer
    // worth the name.
    job->piece = std::min(block_size, FILE_HASH_PIECE_MAX);
    const size_t cache = param->cache_size ? param->cache_size : READAHEAD_DEFAULT_SIZE;
    job->cached = job->piece < cache / 2 ? 1 : 0;
    const pread_cache_conf_t rc = {job->cached ? cache : kUncachedReader, param->size, param->handle, param->read};
    job->reader = pread_cache_new(&rc);
    if ((param->saved && !job->saved) || !job->text || !job->reader) {
        PL_ERR_SET(errp, kErrNoMem, "%s", "");
        file_hash_close(job);
        return nullptr;
    }
    if (job->max_len != 0 && file_hash_init_env(job) != 0) {
        file_hash_close(job);
        return nullptr;
    }
    return job;
}

int file_hash_cal(file_hash_t* job, uint64_t off, uint32_t len) {
    if (!job->ready) {
        const uint64_t max_len = (static_cast<uint64_t>(len) + job->block_size - 1) / job->block_size * job->block_size;
        if (len == 0 || max_len > FILE_HASH_MAX_RANGE) {
            log_error("len=%u max=%zu\n", len, FILE_HASH_MAX_RANGE);
            if (len == 0) JOB_ERR(job, kErrParam);
            else
                PL_ERR_SET(job->errp, kErrParam,
                           "a range of %u bytes is over the limit of %zu bytes (256 MiB) that one request hashes: "
                           "hash it in ranges of at most that",
                           len, FILE_HASH_MAX_RANGE);
            return -1;
        }
        job->max_len = static_cast<size_t>(max_len);
        if (file_hash_init_env(job) != 0) {
            job->max_len = 0;
            return -1;
        }
    }
    if (len > job->max_len) {
        log_error("len=%u > max_len=%u\n", len, static_cast<unsigned>(job->max_len));
        return -1;
    }
    if (len == 0) {
        JOB_ERR(job, kErrEof);
        return -1;
    }
    // The record counts are cleared only once no block of an earlier
    // (timed-out) range is still being hashed; a range that went on without
    // the clear would count more records than the store has slots.
    if (file_hash_get_pstr(job, nullptr, 0) != 0) {
        log_error("hash_cal busy\n");
        JOB_ERR(job, kErrBusy);
        return -1;
    }
    if (job->shared) return cal_pool(job, off, len);
    return job->ring ? cal_ring(job, off, len) : cal_single(job, off, len);
}

int file_hash_cal_thread_pool(file_hash_t* job, uint64_t off, uint32_t len) { return file_hash_cal(job, off, len); }

size_t file_hash_mapped_bytes() { return g_ring_mapped.load(std::memory_order_relaxed); }

int file_hash_get_str(file_hash_t* job, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!job->ready || !quiet(job)) return -1;
    char* state = static_cast<char*>(os_malloc(kLineSize));
    if (!state) return -1;
    str_buf_clear(job->text);
    for (const auto& a : kAlgos) {
        if (!(job->algo & a.bit)) continue;
        state_text(job, a, state);
        if (str_buf_printf(job->text, "%s %s\n", a.name, state) < 0) {
            os_free(state);
            return -1;
        }
    }
    os_free(state);
    return text_out(job, out, size);
}

int file_hash_get_pstr(file_hash_t* job, char* out, size_t size) {
    if (out && size == 0) return -1;
    if (out) out[0] = '\0';
    if (!job->ready) return 0;
    if (!quiet(job)) return -1;
    int r = 0;
    if (out) {
        str_buf_clear(job->text);
        for (const auto& a : kAlgos) {
            if (a.psum < 0 || !(job->algo & a.bit)) continue;
            if (mem_add_get_record(job->psum[a.psum], out, size) != 0) {
                r = -1;
                break;
            }
            if (str_buf_printf(job->text, "%s %s\n", a.name, out) < 0) {
                r = -1;
                break;
            }
        }
        if (r == 0) r = text_out(job, out, size);
        if (r != 0) out[0] = '\0';
    }
    for (mem_add_t* a : job->psum)
        if (a) mem_add_clear_count(a);
    return r;
}

int file_hash_get_result(file_hash_t* job, uint32_t flags, void* out, size_t size) {
    if (!out || !job->ready || !quiet(job)) return -1;
    for (const auto& a : kAlgos) {
        if (!(job->algo & a.bit) || !(flags & a.bit)) continue;
        if (size < a.digest) return -1;
        auto* d = static_cast<uint8_t*>(out);
        // The digest is taken from a copy: the job's own state goes on.
        switch (a.bit) {
        case FILE_HASH_CRC32C: memcpy(d, &job->crc32c, sizeof job->crc32c); break;
        case FILE_HASH_MD5: {
            pl_md5_ctx_t c = *job->md5;
            pl_md5_final(&c, d);
            break;
        }
        case FILE_HASH_SHA1: {
            pl_sha1_ctx_t c = *job->sha1;
            pl_sha1_final(&c, d);
            break;
        }
        case FILE_HASH_SHA256: {
            pl_sha256_ctx_t c = *job->sha256;
            pl_sha256_final(&c, d);
            break;
        }
        case FILE_HASH_SHA512: {
            pl_sha512_ctx_t c = *job->sha512;
            pl_sha512_final(&c, d);
            break;
        }
        case FILE_HASH_SM3: {
            pl_sm3_ctx_t c = *job->sm3;
            pl_sm3_final(&c, d);
            break;
        }
        case FILE_HASH_XXH3: pl_xxh3_128_final(job->xxh3, d); break;
        default: return mem_add_get_digest(job->psum[a.psum], d, size);
        }
        return 0;
    }
    return -1;
}

int file_hash_close(file_hash_t* job) {
    if (!job) return 0;
    env_free(job);
    str_buf_free(job->text);
    pread_cache_free(job->reader);
    os_free(job->saved);
    job->~file_hash_t();
    os_free(job);
    return 0;
}

int file_hash_set_ctx(file_hash_t* job, const char* text) {
    if (!job->ready || !text || !quiet(job)) return -1;
    char* line = static_cast<char*>(os_malloc(kLineSize));
    if (!line) return -1;
    int ret = 0;
    for (const auto& a : kAlgos) {
        if (!(job->algo & a.bit)) continue;
        if (a.psum >= 0) mem_add_reset(job->psum[a.psum]);
        file_hash_ctx_find(text, a.bit, line, kLineSize);
        if (line[0] == '\0') continue;
        const int r = restore(job, a, line);
        if (ret == 0) ret = r;
    }
    os_free(line);
    return ret;
}

const char* file_hash_flags_str(uint32_t flags) {
    static char buf[512];
    buf[0] = '\0';
    for (const auto& a : kAlgos) {
        if (!(flags & a.bit)) continue;
        if (buf[0]) str_safecat(buf, sizeof buf, "|");
        str_safecat(buf, sizeof buf, a.name);
    }
    return buf;
}

int file_hash_names_flags(const char* text) {
    if (!text) return -1;
    str_vector_t v;
    str_vector_init(&v, 0);
    int flags = 0;
    if (str_split(text, ",", &v) == 0) {
        for (uint32_t i = 0; i < v.count; i++)
            for (const auto& a : kAlgos)
                if (strcmp(v.items[i], a.name) == 0) flags |= static_cast<int>(a.bit);
    }
    str_vector_destroy(&v);
    return flags == 0 ? -1 : flags;
}

int file_hash_line_split(char* line, str_vector_t* v) {
    if (!line || !v) return -1;
    char* blank = strchr(line, ' ');
    if (!blank) return -1;
    char* value = blank + 1;
    for (char* p = value; (p = strchr(p, '\n')) != nullptr;) *p++ = '\0';
    return str_split_inplace(value, "|", v);
}
