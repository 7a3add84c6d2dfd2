// Inner steps of the buffered streams, shared by kxfile.cpp (objects,
// opening, closing, lists) and kxfile_io.cpp (reading, writing, positions,
// cipher hooks, buffering). Every step here runs with the stream lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/vfile/kxfile.h"

// Checks the stream (fatal assertion) and holds its lock for the scope.
class KxLock {
public:
    explicit KxLock(kxfile_t* f);
    ~KxLock();
    KxLock(const KxLock&) = delete;
    KxLock& operator=(const KxLock&) = delete;

private:
    kxfile_t* f_;
};

// The fatal assertion of KxLock, without locking.
void kxfile_check(const kxfile_t* f);

// Buffer size of new streams.
uint32_t kxfile_bsize();

// Enters read mode: writes out pending output, drops the write window; -1
// for a write-only stream (error flag) or when the end-of-file flag is set.
int kxfile_toread(kxfile_t* f);
// Reads len bytes into dest and the stream buffer in one step.
int64_t kxfile_fill_read(kxfile_t* f, uint8_t* dest, size_t len);
int kxfile_uflow(kxfile_t* f);
int kxfile_getc_unlocked(kxfile_t* f);
size_t kxfile_read_unlocked(void* buf, size_t size, size_t count, kxfile_t* f);
size_t kxfile_fwritex(const uint8_t* data, size_t len, kxfile_t* f);
int kxfile_putc_unlocked(int c, kxfile_t* f);
// Writes the buffered bytes, then data; see kxfile_io.cpp.
size_t kxfile_writv(kxfile_t* f, const uint8_t* data, size_t len);
int64_t kxfile_comm_read(kxfile_t* f, void* buf, size_t len);
int64_t kxfile_comm_write(kxfile_t* f, const void* data, size_t len);
int64_t kxfile_comm_write_crlf(kxfile_t* f, const uint8_t* data, size_t len);
int64_t kxfile_tell_unlocked(kxfile_t* f);
int kxfile_seek_unlocked(kxfile_t* f, int64_t offset, int whence);
// Skips a UTF-8 byte-order mark at the start of a text stream opened for
// reading (stream lock not needed: the stream is new).
void kxfile_skip_bom(kxfile_t* f);
