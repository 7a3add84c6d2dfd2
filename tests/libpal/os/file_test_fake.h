// A recording operation table for the file handle tests: its handle value is
// the FakeFile itself, and every write, hole, truncate and control request
// is noted in order.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/os/file_test_util.h"

// For a truncate, off holds the new length and len is 0; a sync has both at 0. For writes, len is
// the count reported to the caller, not the count asked for.
struct FakeEvent {
    char kind;  // 'w' positional write, 'W' write, 'v' vector write, 'h' hole, 't' truncate, 's' sync
    uint64_t off;
    uint64_t len;
    bool operator==(const FakeEvent& o) const { return kind == o.kind && off == o.off && len == o.len; }
};

// Lets gtest print readable events when a comparison fails, such as w(4096,512).
inline std::ostream& operator<<(std::ostream& os, const FakeEvent& e) {
    return os << e.kind << "(" << e.off << "," << e.len << ")";
}

// Pass &ctx to the code under test, then check the recorded events. ctx.handle points back at this
// object, so a copy would still record into the original.
struct FakeFile {
    FakeFile();

    // Forgets only the events; size, pos, exits, controls and the failure switches keep their
    // values.
    void clear() { events_.clear(); }
    const std::vector<FakeEvent>& events() const { return events_; }

    os_file_t ctx = {};
    std::vector<FakeEvent> events_;
    int punch_errno = 0;      // non-zero: punching fails with it
    int64_t short_write = 0;  // non-zero: writes report this many bytes
    bool fail_write = false;  // writes fail with EIO
    int sparse = 1;           // answer of OS_FILE_IS_SPARSE
    int64_t pos = 0;          // position of the non-positional writes
    int64_t size = 0;         // answer of the size slot
    int exits = 0;
    // Kept apart from events_, so the order between a control request and a write can't be read
    // back.
    std::vector<std::pair<int, uint32_t>> controls;  // other codes with their u32 value
};

inline FakeFile* fake_of(os_fh_t h) { return static_cast<FakeFile*>(h); }

// Shared end of the three write slots. A failed write leaves no event and no size change. With
// short_write at 100, a 512-byte write at 4096 is noted as (4096,100) and raises a smaller size to
// 4196.
inline int64_t fake_written(FakeFile* f, char kind, uint64_t off, size_t len) {
    if (f->fail_write) {
        errno = EIO;
        return -1;
    }
    const int64_t n = f->short_write ? f->short_write : static_cast<int64_t>(len);
    f->events_.push_back({kind, off, static_cast<uint64_t>(n)});
    if (static_cast<int64_t>(off) + n > f->size) f->size = static_cast<int64_t>(off) + n;
    return n;
}

inline int64_t fake_pwrit(os_fh_t h, const void*, size_t len, uint64_t off) {
    return fake_written(fake_of(h), 'w', off, len);
}

inline int64_t fake_writ(os_fh_t h, const void*, size_t len) {
    FakeFile* f = fake_of(h);
    const int64_t n = fake_written(f, 'W', static_cast<uint64_t>(f->pos), len);
    // Moves by the reported count, so after a short write the next one starts where the accepted
    // bytes ended.
    if (n > 0) f->pos += n;
    return n;
}

// The whole list becomes one event with the summed length: pieces of 512 and 1024 bytes give a
// single v of 1536.
inline int64_t fake_pwritv(os_fh_t h, const os_iovec_t* list, int count, uint64_t off) {
    size_t len = 0;
    for (int i = 0; i < count; ++i) len += list[i].iov_len;
    return fake_written(fake_of(h), 'v', off, len);
}

inline int fake_truncate(os_fh_t h, uint64_t len) {
    // The new length goes in the off field, so truncating to 8192 prints as t(8192,0).
    fake_of(h)->events_.push_back({'t', len, 0});
    fake_of(h)->size = static_cast<int64_t>(len);
    return 1;
}

inline int fake_sync(os_fh_t h) {
    fake_of(h)->events_.push_back({'s', 0, 0});
    return 1;
}

inline int64_t fake_offset(os_fh_t h) { return fake_of(h)->pos; }
inline int64_t fake_size(os_fh_t h) { return fake_of(h)->size; }

inline int fake_exit(os_fh_t h) {
    ++fake_of(h)->exits;
    return 1;
}

inline int fake_ioctl(os_fh_t h, int code, void* rec, size_t) {
    FakeFile* f = fake_of(h);
    switch (code) {
    case OS_FILE_IS_SPARSE:
        return f->sparse;
    case OS_FILE_PUNCH_HOLE: {
        // A refused punch returns 0 with errno set and records no hole, so the events show only
        // holes that succeeded.
        if (f->punch_errno) {
            errno = f->punch_errno;
            return 0;
        }
        const auto* r = static_cast<const os_file_range_t*>(rec);
        f->events_.push_back({'h', r->offset, r->length});
        return 1;
    }
    case OS_FILE_GET_INFO: {
        auto* info = static_cast<os_file_info_t*>(rec);
        *info = {};
        // Reports a character device with 4096-byte sectors; the other fields stay zero from the
        // reset above.
        info->type = OS_FILE_TYPE_CHR;
        info->sector_size = 4096;
        return 1;
    }
    default:
        // Reads four bytes from rec whatever the code is, so a non-null record must be at least
        // that long. A null one is noted as 0.
        f->controls.emplace_back(code, rec ? *static_cast<const uint32_t*>(rec) : 0);
        return 1;
    }
}

// One table serves every FakeFile, since the state lives behind the handle. Slots left null have
// no fake behind them, so code under test must not depend on them.
inline os_file_ops_t g_fake_file_ops = {
    .name = "fake",
    .init = nullptr,
    .create = nullptr,
    .open = nullptr,
    .open_attr = nullptr,
    .exit = fake_exit,
    .read = nullptr,
    .writ = fake_writ,
    .pread = nullptr,
    .pwrit = fake_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = fake_pwritv,
    .sync = fake_sync,
    .truncate = fake_truncate,
    .seek = nullptr,
    .offset = fake_offset,
    .size = fake_size,
    .ioctl = fake_ioctl,
};

// Defined down here because it needs the address of the table, which in turn needs the functions
// that use FakeFile.
inline FakeFile::FakeFile() {
    ctx.handle = this;
    ctx.ops = &g_fake_file_ops;
}
