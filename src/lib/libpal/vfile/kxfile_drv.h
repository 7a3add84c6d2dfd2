// The six stream drivers of the buffered streams (kxfile.h): OS files, a
// read-only text, an anonymous temporary file, a growable memory buffer, the
// captured output of a command and a raw descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/mem_buf.h"
#include "libpal/vfile/kxfile.h"

// Type 1: the caller's text (not copied), read from a position that may be
// set anywhere; no write.
extern const kxfile_drv_t kxfile_drv_str;
// Type 2: the C library's anonymous temporary file under "/tmp"; the name
// is ignored; its size is always reported as 0.
extern const kxfile_drv_t kxfile_drv_tmp;
// Type 3: a growable memory buffer; no read. Opening needs WO, RW or APPEND
// (else the error number -38).
extern const kxfile_drv_t kxfile_drv_mem;
// Type 4: the whole standard output of a shell command, read at open and
// served like type 1; closing the stream collects the child.
extern const kxfile_drv_t kxfile_drv_popen;
// Type 5: a raw system descriptor; no open (wrap with kxfile_fdopen).
extern const kxfile_drv_t kxfile_drv_fd;

// The handle of a memory stream (kxfile_t.handle of a type 3 stream).
struct kxfile_mem_t {
    mem_buf_t mb;  // the data; a NUL byte always follows it
    uint32_t pos;  // next byte written
};

// Handle values of the raw-descriptor driver: the descriptor plus one, so
// that descriptor 0 is not a NULL handle.
inline void* kxfile_fd_to_handle(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1); }
inline int kxfile_handle_to_fd(const void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1); }
