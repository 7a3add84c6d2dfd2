/*
 * Supplies the storage back ends behind the streams, each a table of functions over an untyped
 * handle. For text, command output, temporary files and memory, the open slot allocates a small
 * state record whose pointer is the handle; the other slots cast it back and close frees it. OS
 * files and raw descriptors pass the handle straight on to the platform. No driver locks its own
 * state: the stream's mutex keeps reads, writes and seeks on one handle from overlapping.
 */
#include "libpal/vfile/kxfile_drv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_eintr.h"
#include "libpal/os/posix/os_popen.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

// ---- type 0: OS files ---------------------------------------------------------------

os_file_t* os_of(void* h) { return static_cast<os_file_t*>(h); }

// These adapters only give the os_file calls the table's signatures. The user word is ignored,
// since an OS file needs nothing but its name and flags.
void* os_open(void*, const char* name, os_file_flag_t flags) { return os_file_open(name, flags); }
int os_close(void* h) { return os_file_close_status(os_of(h)); }
int64_t os_size(void* h) { return os_file_size(os_of(h)); }
int64_t os_seek(void* h, int64_t off, int whence) { return os_file_seek(os_of(h), off, whence); }
int64_t os_read(void* h, void* buf, size_t len) { return os_file_read(os_of(h), buf, len); }
int64_t os_write(void* h, const void* buf, size_t len) { return os_file_write(os_of(h), buf, len); }
int os_flush(void* h) { return os_file_fsync_status(os_of(h)); }

// ---- types 1 and 4: a text read from a free position ------------------------------------

struct text_src_t {
    // Borrowed: whoever set it keeps the bytes alive and releases them.
    const char* text;
    int64_t pos;  // any value; reads outside 0 .. len deliver nothing
    int64_t len;
};

// The position is stored unchecked and judged only by the next read. Seeking to -1 from the start
// stores -1 and returns 4294967295, so the caller sees no failure, and the read that follows
// delivers 0 bytes. Only an unknown whence gives -1, with the position untouched.
int64_t text_seek(text_src_t* s, int64_t off, int whence) {
    switch (whence) {
    case 0: s->pos = off; break;
    case 1: s->pos += off; break;
    case 2: s->pos = s->len + off; break;
    default: return -1;
    }
    // Positions are reported as unsigned 32-bit values.
    return static_cast<uint32_t>(s->pos);
}

int64_t text_read(text_src_t* s, void* buf, size_t len) {
    // This test must precede the subtraction below: with pos beyond len the difference would be
    // negative and turn into a huge size_t. With len 10 and pos 7, a request for 8 bytes copies 3
    // and leaves pos at 10, and the next call reports the end.
    if (s->pos < 0 || s->pos >= s->len) return 0;
    const size_t n = std::min(len, static_cast<size_t>(s->len - s->pos));
    memcpy(buf, s->text + s->pos, n);
    s->pos += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

text_src_t* str_of(void* h) { return static_cast<text_src_t*>(h); }

void* str_open(void*, const char* text, os_file_flag_t) {
    if (!text) return nullptr;
    // Zeroed memory puts the read position at the start of the text.
    auto* s = static_cast<text_src_t*>(os_malloc0(sizeof(text_src_t)));
    if (!s) return nullptr;
    s->text = text;
    s->len = static_cast<int64_t>(strlen(text));
    return s;
}
int str_close(void* h) {
    // Frees the record alone; the text belongs to the caller.
    os_free(h);
    return 0;
}
int64_t str_size(void* h) { return str_of(h)->len; }
int64_t str_seek(void* h, int64_t off, int whence) { return text_seek(str_of(h), off, whence); }
int64_t str_read(void* h, void* buf, size_t len) { return text_read(str_of(h), buf, len); }

// ---- type 4: command output --------------------------------------------------------------

// The run of the command and its whole standard output.
struct popen_src_t {
    text_src_t src;  // over text
    char* text;      // own copy (os_free)
    popen_t* run;    // closed with the stream
};

popen_src_t* popen_of(void* h) { return static_cast<popen_src_t*>(h); }

// Starts the command through the shell (always reading its output, whatever
// the stream's mode) and reads its standard output to the end at once.
void* popen_open(void*, const char* command, os_file_flag_t) {
    if (!command) return nullptr;
    auto* p = static_cast<popen_src_t*>(os_malloc0(sizeof(popen_src_t)));
    if (!p) return nullptr;
    p->run = os_popen(command, "r");
    if (!p->run) {
        os_free(p);
        return nullptr;
    }
    // Cleared first so that an ENOMEM seen after the call comes from this read and is no leftover.
    // Any other NULL result counts as empty output, and the open succeeds.
    errno = 0;
    p->text = os_popen_read_out(p->run);
    if (!p->text && errno == ENOMEM) {  // its output could not be kept whole
        os_pclose(p->run);
        os_free(p);
        // Set again because closing the run and freeing the record may have changed errno.
        errno = ENOMEM;
        return nullptr;
    }
    // The literal stands in for missing output so that strlen and reads have a valid pointer.
    // Closing frees p->text, not src.text, so the literal never reaches os_free.
    p->src.text = p->text ? p->text : "";
    // Length is taken with strlen, so a zero byte in the output ends the readable text there.
    p->src.len = static_cast<int64_t>(strlen(p->src.text));
    return p;
}
int popen_close(void* h) {
    popen_src_t* p = popen_of(h);
    os_pclose(p->run);
    os_free(p->text);
    os_free(p);
    return 0;
}
int64_t popen_size(void* h) { return popen_of(h)->src.len; }
int64_t popen_seek(void* h, int64_t off, int whence) { return text_seek(&popen_of(h)->src, off, whence); }
int64_t popen_read(void* h, void* buf, size_t len) { return text_read(&popen_of(h)->src, buf, len); }

// ---- type 2: anonymous temporary file ------------------------------------------------------

// A C stream needs a positioning call between output and input: the driver
// remembers the last direction and inserts one.
struct tmp_file_t {
    FILE* fp;
    int last;  // 0 none, 1 read, 2 write
};

tmp_file_t* tmp_of(void* h) { return static_cast<tmp_file_t*>(h); }

// Called before each transfer. The zero-distance seek keeps the position while meeting C's rule
// for switching direction. Clearing the indicators lets a read try again after an earlier end of
// file and makes the later ferror test speak for this transfer alone.
void turn(tmp_file_t* t, int dir) {
    if (t->last && t->last != dir) fseeko(t->fp, 0, SEEK_CUR);
    t->last = dir;
    clearerr(t->fp);
}

void* tmp_open(void*, const char*, os_file_flag_t) {
    auto* t = static_cast<tmp_file_t*>(os_malloc0(sizeof(tmp_file_t)));
    if (!t) return nullptr;
    t->fp = tmpfile();
    if (!t->fp) {
        os_free(t);
        return nullptr;
    }
    return t;
}
int tmp_close(void* h) {
    const int r = fclose(tmp_of(h)->fp);
    os_free(h);
    return r == 0 ? 0 : -1;
}
int64_t tmp_size(void*) { return 0; }
int64_t tmp_seek(void* h, int64_t off, int whence) {
    tmp_file_t* t = tmp_of(h);
    // The seek below is itself the positioning call, so the next transfer may go either way
    // without another one.
    t->last = 0;
    if (fseeko(t->fp, off, whence) != 0) return -1;
    return ftello(t->fp);
}
int64_t tmp_read(void* h, void* buf, size_t len) {
    tmp_file_t* t = tmp_of(h);
    turn(t, 1);
    const size_t n = fread(buf, 1, len, t->fp);
    // An error after some bytes arrived still returns their count; -1 is kept for a read that
    // delivered nothing.
    return n == 0 && ferror(t->fp) ? -1 : static_cast<int64_t>(n);
}
int64_t tmp_write(void* h, const void* buf, size_t len) {
    tmp_file_t* t = tmp_of(h);
    turn(t, 2);
    const size_t n = fwrite(buf, 1, len, t->fp);
    return n == 0 && len ? -1 : static_cast<int64_t>(n);
}
int tmp_flush(void* h) { return fflush(tmp_of(h)->fp) == 0 ? 0 : -1; }

// ---- type 3: growable memory ----------------------------------------------------------------

kxfile_mem_t* mem_of(void* h) { return static_cast<kxfile_mem_t*>(h); }

void* mem_open(void*, const char*, os_file_flag_t flags) {
    if (!(flags & (WO | RW | APPEND))) {
        verr_set_errno(VERR_ACCESS_DENIED);
        return nullptr;
    }
    auto* m = static_cast<kxfile_mem_t*>(os_malloc0(sizeof(kxfile_mem_t)));
    if (!m) return nullptr;
    if (mem_buf_init(&m->mb, 4096) != 0) {
        os_free(m);
        return nullptr;
    }
    // Keeps the contents a terminated string even before the first write.
    m->mb.data[0] = '\0';
    if (flags & APPEND) m->pos = static_cast<uint32_t>(m->mb.len);
    return m;
}
int mem_close(void* h) {
    mem_buf_exit(&mem_of(h)->mb);
    os_free(h);
    return 0;
}
int64_t mem_size(void* h) { return static_cast<int64_t>(mem_of(h)->mb.len); }
int64_t mem_seek(void* h, int64_t off, int whence) {
    kxfile_mem_t* m = mem_of(h);
    int64_t base = 0;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = m->pos; break;
    case 2: base = static_cast<int64_t>(m->mb.len); break;
    default: verr_set_errno(VERR_INVALID_PARAMETER); return -1;
    }
    const int64_t r = base + off;
    // Seeking past the end is allowed up to the 32-bit limit, and nothing grows until a write. A
    // rejected seek leaves the position as it was.
    if (r < 0 || r > static_cast<int64_t>(UINT32_MAX)) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return -1;
    }
    m->pos = static_cast<uint32_t>(r);
    return r;
}
int64_t mem_write(void* h, const void* buf, size_t len) {
    kxfile_mem_t* m = mem_of(h);
    // Positions are 32-bit: data never reaches beyond them.
    if (len > UINT32_MAX - m->pos) return -1;
    const size_t end = m->pos + len;
    // One byte beyond the data is reserved for the terminator, and at least doubling keeps
    // repeated small writes from reallocating each time. With alloc 4096, pos 4000 and len 200,
    // end is 4200, 4201 bytes are needed and 8192 are requested. On failure position and length
    // are unchanged.
    if (end + 1 > m->mb.alloc && mem_buf_realloc(&m->mb, std::max(end + 1, 2 * m->mb.alloc)) != 0) return -1;
    // Fills the hole left by a seek past the end: with len 10 and pos 15, bytes 10 to 14 become
    // zero instead of exposing old memory.
    if (m->pos > m->mb.len) memset(m->mb.data + m->mb.len, 0, m->pos - m->mb.len);
    if (len) memcpy(m->mb.data + m->pos, buf, len);
    m->pos = static_cast<uint32_t>(end);
    // Overwriting inside the data must not shorten it, so the length only grows.
    if (end > m->mb.len) m->mb.len = end;
    m->mb.data[m->mb.len] = '\0';
    return static_cast<int64_t>(len);
}
int mem_flush(void*) { return 0; }

// ---- type 5: raw descriptor --------------------------------------------------------------------

int fd_of(void* h) { return kxfile_handle_to_fd(h); }

// Unlike read and write, close is not repeated after an interruption: on Linux the descriptor is
// already released by then, and a second call could close a number just reused by another thread.
int fd_close(void* h) { return close(fd_of(h)) == 0 ? 0 : -1; }
int64_t fd_size(void* h) {
    struct stat st = {};
    return fstat(fd_of(h), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
// The whence codes 0, 1 and 2 equal SEEK_SET, SEEK_CUR and SEEK_END on Linux, so they pass through
// unchanged. A pipe or socket cannot seek and gives -1.
int64_t fd_seek(void* h, int64_t off, int whence) { return lseek(fd_of(h), static_cast<off_t>(off), whence); }
int64_t fd_read(void* h, void* buf, size_t len) {
    return os_retry_eintr([&] { return read(fd_of(h), buf, len); });
}
int64_t fd_write(void* h, const void* buf, size_t len) {
    return os_retry_eintr([&] { return write(fd_of(h), buf, len); });
}
int fd_flush(void* h) { return fsync(fd_of(h)) == 0 ? 0 : -1; }

}  // namespace

const kxfile_drv_t kxfile_drv_os_file = {
    .mount = nullptr,
    .umount = nullptr,
    .open = os_open,
    .close = os_close,
    .size = os_size,
    .seek = os_seek,
    .read = os_read,
    .write = os_write,
    .flush = os_flush,
    .user = nullptr,
};

const kxfile_drv_t kxfile_drv_str = {
    .mount = nullptr,
    .umount = nullptr,
    .open = str_open,
    .close = str_close,
    .size = str_size,
    .seek = str_seek,
    .read = str_read,
    .write = nullptr,
    .flush = nullptr,
    .user = nullptr,
};

const kxfile_drv_t kxfile_drv_tmp = {
    .mount = nullptr,
    .umount = nullptr,
    .open = tmp_open,
    .close = tmp_close,
    .size = tmp_size,
    .seek = tmp_seek,
    .read = tmp_read,
    .write = tmp_write,
    .flush = tmp_flush,
    .user = nullptr,
};

// With no read slot, the stream layer fails reads on a memory stream instead of calling the
// driver.
const kxfile_drv_t kxfile_drv_mem = {
    .mount = nullptr,
    .umount = nullptr,
    .open = mem_open,
    .close = mem_close,
    .size = mem_size,
    .seek = mem_seek,
    .read = nullptr,
    .write = mem_write,
    .flush = mem_flush,
    .user = nullptr,
};

const kxfile_drv_t kxfile_drv_popen = {
    .mount = nullptr,
    .umount = nullptr,
    .open = popen_open,
    .close = popen_close,
    .size = popen_size,
    .seek = popen_seek,
    .read = popen_read,
    .write = nullptr,
    .flush = nullptr,
    .user = nullptr,
};

// There is no open slot because a descriptor has no name to open: streams of this type wrap one
// that is already open.
const kxfile_drv_t kxfile_drv_fd = {
    .mount = nullptr,
    .umount = nullptr,
    .open = nullptr,
    .close = fd_close,
    .size = fd_size,
    .seek = fd_seek,
    .read = fd_read,
    .write = fd_write,
    .flush = fd_flush,
    .user = nullptr,
};
