// Reading, writing and positioning of the buffered streams, the cipher hooks
// and the buffering modes.
//
// A stream is idle (no window), reading (rpos/rend set) or writing
// (wbase/wpos/wend set). Reading writes out pending output first; writing
// drops unread bytes without seeking back; flush and seek return to idle.
#include <algorithm>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_fd.h"
#include "libpal/string/str_charset.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_query.h"
#include "libpal/vfile/kxfile_drv.h"
#include "libpal/vfile/kxfile_imp.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

// The cipher hooks: all three installed together, or none.
kxfile_crypt_open_fn g_crypt_open = nullptr;
kxfile_crypt_close_fn g_crypt_close = nullptr;
kxfile_crypt_data_fn g_crypt_data = nullptr;

// Size of the chunks of the CR LF output mode.
constexpr size_t kCrlfChunk = 8191;

// A null wbase means the stream is not in write mode. With wbase set, equal pointers mean that the
// window is open but holds nothing to write.
bool has_pending_output(const kxfile_t* f) { return f->wbase && f->wpos != f->wbase; }

// Makes the stream idle without writing anything, so pending output must have gone out before this
// call or it is lost.
void drop_windows(kxfile_t* f) { f->rpos = f->rend = f->wbase = f->wpos = f->wend = nullptr; }

// Enters write mode: a read-only stream gets the error flag and fails.
bool enter_write(kxfile_t* f) {
    if (f->flags & KXFILE_F_NO_WRITE) {
        f->flags |= KXFILE_F_ERR;
        return false;
    }
    f->rpos = f->rend = nullptr;
    f->wbase = f->wpos = f->buf;
    // Without a buffer (buf_size 0) wend equals wbase. The window then has no room, but its
    // non-null wbase still marks write mode, which the callers test after a write.
    f->wend = f->buf + f->buf_size;
    return true;
}

// Attaches a cipher state to the stream; from then on comm_read and comm_write pass their bytes
// through the data hook. Fails with -1 when no hooks are installed or the hook returns no state.
// Null arguments reach the hook as strings, not as null pointers.
int crypt_open_unlocked(kxfile_t* f, const char* alg, const char* key) {
    if (!g_crypt_open) return -1;
    void* state = g_crypt_open(alg ? alg : "", key ? key : "");
    if (!state) return -1;
    f->crypt = state;
    return 0;
}

}  // namespace

// ---- reading -----------------------------------------------------------------------------

int kxfile_toread(kxfile_t* f) {
    if (has_pending_output(f)) kxfile_writv(f, nullptr, 0);
    f->wbase = f->wpos = f->wend = nullptr;
    if (f->flags & KXFILE_F_NO_READ) {
        f->flags |= KXFILE_F_ERR;
        return -1;
    }
    // The empty read window sits at the end of the buffer, not at its start, so that kxfile_ungetc
    // can step backwards through the whole buffer before it uses the pushback area in front of it.
    f->rpos = f->rend = f->buf + f->buf_size;
    // The end-of-file flag is sticky: reads that need the driver fail here until ungetc, a seek, a
    // rewind or clearerr removes it. The window is set before this test, so ungetc can push a byte
    // back at the end of the file too.
    return (f->flags & KXFILE_F_EOF) ? -1 : 0;
}

int64_t kxfile_comm_read(kxfile_t* f, void* buf, size_t len) {
    int64_t pos = 0;
    if (f->crypt) {
        // The cipher hook gets the absolute offset of the data. It must be taken before the read,
        // because the read moves the driver's position. With a cipher, a driver that cannot tell
        // its position therefore cannot be read.
        pos = f->drv->seek ? f->drv->seek(f->handle, 0, 1) : -1;
        if (pos < 0) return -1;
    }
    // A driver without a read operation cannot be read.
    if (!f->drv->read) return -1;
    const int64_t n = f->drv->read(f->handle, buf, len);
    if (n > 0 && f->crypt) kxfile_crypt_apply(f, 0, buf, static_cast<size_t>(n), pos);
    return n;
}

// Reads len - 1 bytes (len without a buffer) straight into dest, then fills
// the buffer; the first buffered byte completes dest.
int64_t kxfile_fill_read(kxfile_t* f, uint8_t* dest, size_t len) {
    if (len == 0) return 0;
    // Example with len 10 and a 4096-byte buffer: 9 bytes go straight to dest, then the buffer is
    // filled. If that brings 100 bytes, total is 109, dest[9] takes buf[0], and 99 bytes stay in
    // the window. With len 1 the direct read is skipped and only the buffer is filled.
    const size_t first = f->buf_size ? len - 1 : len;
    int64_t total = 0;
    bool fill_buffer = f->buf_size != 0;
    if (first) {
        const int64_t n = kxfile_comm_read(f, dest, first);
        // A short direct read ends the step. Asking the driver again could block on a pipe or
        // terminal although there are already bytes to deliver.
        if (n < 0 || static_cast<size_t>(n) < first) fill_buffer = false;
        total = n;
    }
    if (fill_buffer) {
        const int64_t n = kxfile_comm_read(f, f->buf, f->buf_size);
        if (n < 0) {
            // The bytes already delivered into dest stay delivered.
            if (total > 0) {
                f->flags |= KXFILE_F_ERR;
                return total;
            }
            total = -1;
        } else {
            total += n;
        }
    }
    if (total <= 0) {
        // Reached only when nothing at all was delivered: 0 means end of file, a negative total
        // means an error. A read that gets some bytes and then meets the end returns them without
        // the flag; the next call finds the end.
        f->flags |= total == 0 ? KXFILE_F_EOF : KXFILE_F_ERR;
        return 0;
    }
    if (static_cast<size_t>(total) <= first) return total;
    f->rpos = f->buf;
    f->rend = f->buf + (static_cast<size_t>(total) - first);
    dest[len - 1] = *f->rpos++;
    return static_cast<int64_t>(len);
}

// Refills an empty window and returns its first byte. Entering read mode first also writes out
// pending output, so a getc straight after a putc keeps its order.
int kxfile_uflow(kxfile_t* f) {
    if (kxfile_toread(f) != 0) return -1;
    uint8_t c = 0;
    return kxfile_fill_read(f, &c, 1) == 1 ? c : -1;
}

int kxfile_getc_unlocked(kxfile_t* f) {
    for (;;) {
        const int c = (f->rpos && f->rpos < f->rend) ? *f->rpos++ : kxfile_uflow(f);
        // In text mode each CR is dropped, not just one before LF: "a\rb\r\n" is read as "ab\n".
        // The loop goes on to the next byte, which may need a refill.
        if (c == '\r' && !(f->flags & KXFILE_F_BINARY)) continue;
        return c;
    }
}

size_t kxfile_read_unlocked(void* buf, size_t size, size_t count, kxfile_t* f) {
    if (size == 0 || count == 0) return 0;
    // Limits count so that size * count cannot wrap around.
    if (count > SIZE_MAX / size) count = SIZE_MAX / size;
    const size_t total = size * count;
    auto* d = static_cast<uint8_t*>(buf);
    size_t got = 0;
    // Binary streams copy the window first and then read large blocks straight into the caller's
    // memory. Text streams must go byte by byte, because getc removes the CRs and the number of
    // source bytes is not known beforehand.
    if (f->flags & KXFILE_F_BINARY) {
        if (f->rpos && f->rpos < f->rend) {
            got = std::min(total, static_cast<size_t>(f->rend - f->rpos));
            memcpy(d, f->rpos, got);
            f->rpos += got;
        }
        while (got < total) {
            if (kxfile_toread(f) != 0) break;
            const int64_t n = kxfile_fill_read(f, d + got, total - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    } else {
        while (got < total) {
            const int c = kxfile_getc_unlocked(f);
            if (c < 0) break;
            d[got++] = static_cast<uint8_t>(c);
        }
    }
    // Counts complete items only. With size 4 and 10 bytes read the result is 2; the 2 bytes of
    // the unfinished third item are in buf and have been consumed from the stream.
    return got == total ? count : got / size;
}

size_t kxfile_read(void* buf, size_t size, size_t count, kxfile_t* f) {
    KxLock lock(f);
    return kxfile_read_unlocked(buf, size, count, f);
}

int kxfile_getc(kxfile_t* f) {
    KxLock lock(f);
    return kxfile_getc_unlocked(f);
}

int kx_getchar() { return kxfile_getc(kx_stdin); }

namespace {

// Reads up to and including LF, or until n - 1 bytes are stored, and terminates the text. Whole
// runs are copied from the window with memchr and memcpy; uflow is called only when the window is
// empty. With n == 1 the result is an empty string and nothing is read.
char* gets_unlocked(char* buf, size_t n, kxfile_t* f) {
    if (n == 0) return nullptr;
    size_t used = 0;
    const size_t room = n - 1;
    while (used < room) {
        if (f->rpos && f->rpos < f->rend) {
            size_t k = std::min(room - used, static_cast<size_t>(f->rend - f->rpos));
            const void* lf = memchr(f->rpos, '\n', k);
            if (lf) k = static_cast<size_t>(static_cast<const uint8_t*>(lf) - f->rpos) + 1;
            memcpy(buf + used, f->rpos, k);
            f->rpos += k;
            used += k;
            if (lf) break;
            continue;
        }
        // The window is empty: refill it and take its first byte as it is.
        // A CR stays, as it does inside the window, so that a line reads the
        // same wherever the buffer's edges fall; only its CR LF end becomes
        // LF (below).
        const int c = kxfile_uflow(f);
        if (c < 0) {
            // The end of the file after some bytes yields an unterminated last line. A read error
            // returns null even if bytes were already stored, and so does an end of file with
            // nothing read.
            if (used == 0 || !(f->flags & KXFILE_F_EOF)) return nullptr;
            break;
        }
        buf[used++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[used] = '\0';
    // "ab\r\n" becomes "ab\n". A CR that is last because the file ended or buf is full is removed
    // too, so buf = "ab\r" becomes "ab".
    if (used >= 2 && buf[used - 2] == '\r' && buf[used - 1] == '\n') {
        buf[used - 2] = '\n';
        buf[used - 1] = '\0';
    } else if (used >= 1 && buf[used - 1] == '\r') {
        buf[used - 1] = '\0';
    }
    return buf;
}

}  // namespace

char* kxfile_gets(char* buf, size_t n, kxfile_t* f) {
    KxLock lock(f);
    return gets_unlocked(buf, n, f);
}

char* kx_gets(char* buf, size_t n) { return kxfile_gets(buf, n, kx_stdin); }

char* kxgets_to_utf8(char* buf, size_t n, kxfile_t* f) {
    int code_page = 0;
    {
        // The lock covers the read and the copy of the code page; the conversion afterwards works
        // on the caller's buffer alone and runs without it.
        KxLock lock(f);
        if (!gets_unlocked(buf, n, f)) return nullptr;
        code_page = f->code_page;
    }
    if (code_page == KXFILE_CP_UTF8) return buf;
    char* utf8 = str_iconv_to_utf8(code_page, buf);
    if (!utf8) {
        log_error("str_iconv_to_utf8 failed");
        return nullptr;
    }
    str_safecopy(buf, n, utf8);
    os_free(utf8);
    return buf;
}

ssize_t kxfile_getline(char** line, size_t* cap, kxfile_t* f) {
    KxLock lock(f);
    char* p = *line;
    size_t c = *cap;
    size_t count = 0;
    ssize_t result = 0;
    for (;;) {
        const int ch = kxfile_getc_unlocked(f);
        if (ch < 0) break;
        if (count + 1 >= c) {
            // Grows by a quarter plus 64, so from 0 the capacities are 64, 144, 244. The test
            // above keeps one byte free for the final NUL: a block of 64 grows before the 64th
            // character is stored.
            const size_t grown = c + c / 4 + 64;
            auto* q = static_cast<char*>(os_realloc(p, grown));
            if (!q) {
                result = -1;
                break;
            }
            p = q;
            c = grown;
        }
        p[count++] = static_cast<char>(ch);
        if (ch == '\n') break;
    }
    // Nothing read means end of file or an error, reported as -1. This also keeps the NUL below
    // from being written through a block that was never allocated.
    if (count == 0 && result == 0) result = -1;
    if (p != *line || c != *cap) {
        // The block may have moved: the caller must get it back in any case.
        *line = p;
        *cap = c;
    }
    if (result < 0) return -1;
    p[count] = '\0';
    return static_cast<ssize_t>(count);
}

// Steps the read window back by one and stores c there. On an idle or writing stream it enters
// read mode first; the result of toread is ignored because only rpos matters: it stays null on a
// write-only stream, and -1 is returned.
int kxfile_ungetc(int c, kxfile_t* f) {
    if (c == -1) return -1;
    KxLock lock(f);
    if (!f->rpos) kxfile_toread(f);
    if (f->rpos && f->rpos > f->buf - KXFILE_PUSHBACK) {
        *--f->rpos = static_cast<uint8_t>(c);
        f->flags &= ~KXFILE_F_EOF;
        return c & 0xFF;
    }
    return -1;
}

// ---- writing -----------------------------------------------------------------------------

int64_t kxfile_comm_write(kxfile_t* f, const void* data, size_t len) {
    if (f->crypt && len) {
        // The cipher needs the offset at which the bytes will land. In append mode that is the end
        // of the file, otherwise the current position. Without a known position the write is
        // refused, so no bytes go out unciphered.
        const int whence = (f->flags & KXFILE_F_APPEND) ? 2 : 1;
        const int64_t pos = f->drv->seek ? f->drv->seek(f->handle, 0, whence) : -1;
        if (pos < 0) return -1;
        kxfile_crypt_apply(f, 1, const_cast<void*>(data), len, pos);
    }
    // A driver without a write operation cannot be written.
    if (!f->drv->write) return -1;
    return f->drv->write(f->handle, data, len);
}

// Every LF that is not already preceded by a CR in the input goes out as
// CR LF. The result counts input bytes.
int64_t kxfile_comm_write_crlf(kxfile_t* f, const uint8_t* data, size_t len) {
    uint8_t chunk[kCrlfChunk];
    // Marks the inserted CRs, so that after a short write only input bytes are counted. For "a\nb"
    // four bytes go out, "a\r\nb", and the result is 3.
    bool added[kCrlfChunk];
    size_t i = 0;
    int64_t done = 0;
    while (i < len) {
        size_t out = 0;
        while (i < len) {
            const bool expand = data[i] == '\n' && (i == 0 || data[i - 1] != '\r');
            // A CR LF pair must fit into the chunk as a whole. With 8190 bytes stored an LF that
            // needs a CR waits for the next chunk, while a plain byte still fits.
            if (out + (expand ? 2 : 1) > kCrlfChunk) break;
            if (expand) {
                chunk[out] = '\r';
                added[out++] = true;
            }
            chunk[out] = data[i++];
            added[out++] = false;
        }
        const int64_t n = kxfile_comm_write(f, chunk, out);
        if (n < 0) return -1;
        for (int64_t k = 0; k < n; k++)
            if (!added[k]) done++;
        if (static_cast<size_t>(n) < out) break;
    }
    return done;
}

// Writes the buffered bytes (wbase .. wpos), then data, in passes until all
// went out, a pass fails, or a pass moves nothing. The number of bytes of
// data written (len when everything went out).
size_t kxfile_writv(kxfile_t* f, const uint8_t* data, size_t len) {
    const uint8_t* b = f->wbase;
    size_t blen = f->wbase ? static_cast<size_t>(f->wpos - f->wbase) : 0;
    const uint8_t* d = data;
    size_t dlen = data ? len : 0;
    bool failed = false;
    if (blen + dlen == 0) {
        pl_chk_assert_log(__FILE__, __LINE__, __func__, "f && list && size");
        failed = true;
    }
    while (!failed) {
        struct piece_t {
            const uint8_t* p;
            size_t n;
        };
        const piece_t pieces[2] = {{b, blen}, {d, dlen}};
        size_t pass = 0;
        for (const piece_t& pc : pieces) {
            if (pc.n == 0) continue;
            const int64_t n = (f->flags & KXFILE_F_CRLF) ? kxfile_comm_write_crlf(f, pc.p, pc.n)
                                                          : kxfile_comm_write(f, pc.p, pc.n);
            if (n < 0) {
                failed = true;
                break;
            }
            pass += static_cast<size_t>(n);
            // A short write ends the pass at once. Going on with the next piece would put data
            // behind a gap in the buffered bytes.
            if (static_cast<size_t>(n) < pc.n) break;
        }
        // A pass that moves nothing would be repeated for ever.
        if (failed || pass == 0) {
            failed = true;
            break;
        }
        if (pass == blen + dlen) {
            // Success leaves an empty write window, failure a null wbase. Flush, tell and seek
            // rely on this difference to see whether the buffered bytes went out.
            f->wbase = f->wpos = f->buf;
            f->wend = f->buf + f->buf_size;
            return len;
        }
        // Takes the moved bytes off the buffered part first. With 10 buffered and 5 data bytes, a
        // pass of 12 leaves blen 0 and dlen 3; the next pass moves 3 and the call returns 5.
        const size_t from_buffer = std::min(pass, blen);
        b += from_buffer;
        blen -= from_buffer;
        d += pass - from_buffer;
        dlen -= pass - from_buffer;
    }
    f->wbase = f->wpos = f->wend = nullptr;
    f->flags |= KXFILE_F_ERR;
    // While buffered bytes are left over, none of data has been credited as written, so the result
    // is 0.
    return blen ? 0 : len - dlen;
}

size_t kxfile_fwritex(const uint8_t* data, size_t len, kxfile_t* f) {
    if (!f->wbase && !enter_write(f)) return 0;
    // Too much for the room left: the buffered bytes and data go out together, without copying
    // data first. An unbuffered stream has no room, so each non-empty write takes this path.
    if (len > static_cast<size_t>(f->wend - f->wpos)) return kxfile_writv(f, data, len);
    size_t done = 0;
    if (f->lbf != -1 && len) {
        // Line buffering writes through the last LF and keeps the rest. For "ab\ncd" three bytes
        // go out, "cd" is buffered, and the result is 5. The tail fits because the successful
        // write has emptied the window.
        const void* lf = memrchr(data, '\n', len);
        if (lf) {
            const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1;
            const size_t w = kxfile_writv(f, data, n);
            if (w < n) return w;
            data += n;
            len -= n;
            done = n;
        }
    }
    if (len) memcpy(f->wpos, data, len);
    f->wpos += len;
    return done + len;
}

size_t kxfile_write(const void* data, size_t size, size_t count, kxfile_t* f) {
    KxLock lock(f);
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) count = SIZE_MAX / size;
    const size_t total = size * count;
    const size_t n = kxfile_fwritex(static_cast<const uint8_t*>(data), total, f);
    return n == total ? count : n / size;
}

int kxfile_putc_unlocked(int c, kxfile_t* f) {
    const uint8_t ch = static_cast<uint8_t>(c & 0xFF);
    // One comparison covers both modes: lbf is -1 without line buffering and equals no byte value,
    // so only a line-buffered stream sends its LF to the slower path, where writv flushes the
    // line.
    if (ch != f->lbf && f->wpos && f->wpos < f->wend) {
        *f->wpos++ = ch;
        return ch;
    }
    if (!f->wbase && !enter_write(f)) return -1;
    if (f->wpos < f->wend && ch != f->lbf) {
        *f->wpos++ = ch;
        return ch;
    }
    return kxfile_writv(f, &ch, 1) == 1 ? ch : -1;
}

int kxfile_putc(int c, kxfile_t* f) {
    KxLock lock(f);
    return kxfile_putc_unlocked(c, f);
}

int kx_putchar(int c) { return kxfile_putc(c, kx_stdout); }

int kxfile_puts(const char* text, kxfile_t* f) {
    const size_t n = strlen(text);
    return kxfile_write(text, 1, n, f) == n ? 0 : -1;
}

int kx_puts(const char* text) {
    kxfile_t* f = kx_stdout;
    // Held over the text and its LF, so that output of other threads cannot come between them. For
    // this reason the unlocked steps are used below.
    KxLock lock(f);
    const size_t n = strlen(text);
    if (kxfile_fwritex(reinterpret_cast<const uint8_t*>(text), n, f) != n) return -1;
    return kxfile_putc_unlocked('\n', f) == '\n' ? 0 : -1;
}

// Formats into an allocated string and writes it in one locked call. The result is the length of
// the formatted text; whether the write succeeded shows in the stream's error flag.
int kxfile_vprintf(kxfile_t* f, const char* fmt, va_list ap) {
    char* text = nullptr;
    const int n = os_vasprintf(&text, fmt, ap);
    if (n < 0) return n;
    if (n > 0) kxfile_write(text, 1, static_cast<size_t>(n), f);
    os_free(text);
    return n;
}

int kxfile_printf(kxfile_t* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = kxfile_vprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

int kx_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = kxfile_vprintf(kx_stdout, fmt, ap);
    va_end(ap);
    return n;
}

// ---- positions and status ----------------------------------------------------------------------

int64_t kxfile_tell_unlocked(kxfile_t* f) {
    if (has_pending_output(f)) {
        kxfile_writv(f, nullptr, 0);
        if (!f->wbase) return -1;
    }
    if (!f->drv->seek) return -1;
    int64_t pos = f->drv->seek(f->handle, 0, 1);
    if (pos < 0) return -1;
    // The driver is ahead of the reader by the unread bytes. At driver position 100 with 30 bytes
    // left in the window the stream is at 70.
    if (f->rpos) pos -= f->rend - f->rpos;
    return pos;
}

int kxfile_seek_unlocked(kxfile_t* f, int64_t offset, int whence) {
    // A relative seek starts from the reader's position, not the driver's. With 30 unread bytes,
    // an offset of 10 becomes -20. This must come before the flush, which drops the window.
    if (whence == 1 && f->rpos) offset -= f->rend - f->rpos;
    if (kxflush_unlock(f, 0) != 0) return -1;
    if (!f->drv->seek || f->drv->seek(f->handle, offset, whence) < 0) return -1;
    f->flags &= ~KXFILE_F_EOF;
    f->rpos = f->rend = nullptr;
    return 0;
}

int64_t kxfile_tell(kxfile_t* f) {
    KxLock lock(f);
    return kxfile_tell_unlocked(f);
}

int64_t kxfile_tello(kxfile_t* f) { return kxfile_tell(f); }

int kxfile_getpos(kxfile_t* f, int64_t* pos) {
    const int64_t p = kxfile_tell(f);
    if (p < 0) return -1;
    *pos = p;
    return 0;
}

int kxfile_seek(kxfile_t* f, int64_t offset, int whence) {
    KxLock lock(f);
    return kxfile_seek_unlocked(f, offset, whence);
}

int kxfile_seeko(kxfile_t* f, int64_t offset, int whence) { return kxfile_seek(f, offset, whence); }

int kxfile_setpos(kxfile_t* f, int64_t offset) { return kxfile_seek(f, offset, 0); }

// Unlike a seek, it clears the error flag as well, and it does so even when the seek fails.
void kxfile_rewind(kxfile_t* f) {
    KxLock lock(f);
    kxfile_seek_unlocked(f, 0, 0);
    f->flags &= ~(KXFILE_F_ERR | KXFILE_F_EOF);
}

int kxfile_eof(kxfile_t* f) {
    KxLock lock(f);
    return (f->flags & KXFILE_F_EOF) ? 1 : 0;
}

int kxfile_error(kxfile_t* f) {
    KxLock lock(f);
    return (f->flags & KXFILE_F_ERR) ? 1 : 0;
}

void kxfile_clearerr(kxfile_t* f) {
    KxLock lock(f);
    f->flags &= ~(KXFILE_F_ERR | KXFILE_F_EOF);
}

int kxfile_fileno(kxfile_t* f) {
    KxLock lock(f);
    if (!f->handle) return 0;
    if (f->drv == &kxfile_drv_os_file) return os_file_fd(static_cast<os_file_t*>(f->handle));
    if (f->drv == &kxfile_drv_fd) return kxfile_handle_to_fd(f->handle);
    return -1;
}

int kxfile_table_index(kxfile_t* f) {
    KxLock lock(f);
    return f->handle ? pl_fd_find(f->handle) : -1;
}

// Asks the driver directly, without taking the lock or writing out buffered output first.
int64_t kxfile_size(kxfile_t* f) {
    kxfile_check(f);
    if (!f->handle || !f->drv->size) return -1;
    return f->drv->size(f->handle);
}

// Looks for a UTF-8 byte-order mark and starts reading after it, else at 0.
// A stream that cannot seek (a pipe) is left alone: going back is
// impossible and would lose the read-ahead. The check leaves no error flag
// behind (a driver that cannot be read is found out by the caller's reads).
void kxfile_skip_bom(kxfile_t* f) {
    if (!f->drv->seek || f->drv->seek(f->handle, 0, 1) < 0) return;
    const uint32_t saved_err = f->flags & KXFILE_F_ERR;
    uint8_t b[3] = {};
    const size_t n = kxfile_read_unlocked(b, 1, 3, f);
    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        // Seeks to an absolute offset, since the check has read ahead and text mode may have
        // skipped CRs. The seek also clears the end-of-file flag that a file shorter than three
        // bytes has just set.
        kxfile_seek_unlocked(f, 3, 0);
        f->code_page = KXFILE_CP_UTF8;
    } else {
        kxfile_seek_unlocked(f, 0, 0);
    }
    f->flags = (f->flags & ~KXFILE_F_ERR) | saved_err;
}

// ---- flush ----------------------------------------------------------------------------------------

int kxflush_unlock(kxfile_t* f, int seek_back) {
    if (has_pending_output(f)) {
        kxfile_writv(f, nullptr, 0);
        if (!f->wbase) return -1;
    }
    if (seek_back && f->rpos && f->rpos != f->rend && f->drv->seek)
        f->drv->seek(f->handle, f->rpos - f->rend, 1);
    drop_windows(f);
    return 0;
}

int kxflush_seek(kxfile_t* f) { return kxflush_unlock(f, 1); }

// ---- cipher hooks -----------------------------------------------------------------------------------

int kxfile_set_crypt_func(kxfile_crypt_open_fn _o, kxfile_crypt_close_fn _c, kxfile_crypt_data_fn _d) {
    PL_ASSERT(_o!=NULL);
    PL_ASSERT(_c!=NULL);
    PL_ASSERT(_d!=NULL);
    g_crypt_open = _o;
    g_crypt_close = _c;
    g_crypt_data = _d;
    return 0;
}

int kxfile_crypt_open(kxfile_t* f, const char* alg, const char* key) {
    KxLock lock(f);
    return crypt_open_unlocked(f, alg, key);
}

// Takes the cipher and key from the query part of name. Missing hooks or an empty key are not
// errors: 0 is returned and the stream stays without a cipher.
int kxfile_crypt_open_query(kxfile_t* f, const char* name) {
    if (!g_crypt_open) return 0;
    char alg[4096];
    char key[4096];
    url_get_query_buf(name, "alg", "", alg, sizeof alg);
    url_get_query_buf(name, "key", "", key, sizeof key);
    if (!key[0]) return 0;
    KxLock lock(f);
    return crypt_open_unlocked(f, alg, key);
}

int kxfile_crypt_close(kxfile_t* f) {
    KxLock lock(f);
    if (!g_crypt_close || !f->crypt) return -1;
    g_crypt_close(f->crypt);
    f->crypt = nullptr;
    return 0;
}

// Hands data to the hook with its absolute offset; direction is 0 after a read and 1 before a
// write. Returns -1 only when the stream has no cipher.
int kxfile_crypt_apply(kxfile_t* f, int direction, void* data, size_t len, int64_t pos) {
    if (!f->crypt) return -1;
    if (len == 0 || !g_crypt_data) return 0;
    g_crypt_data(f->crypt, direction, data, len, pos);
    return 0;
}

// ---- buffering ------------------------------------------------------------------------------------------

int kxfile_setvbuf(kxfile_t* f, void* buf, int mode, size_t size) {
    kxfile_check(f);
    f->lbf = -1;
    if (mode == 2) {
        f->buf_size = 0;
    } else if (mode == 0 || mode == 1) {
        if (buf && size >= KXFILE_PUSHBACK) {
            // The start of the caller's memory is set aside for pushed-back bytes, so the usable
            // buffer is smaller by KXFILE_PUSHBACK. With no memory, or too little, the present
            // buffer is kept.
            f->buf = static_cast<uint8_t*>(buf) + KXFILE_PUSHBACK;
            f->buf_size = static_cast<uint32_t>(std::min<size_t>(size - KXFILE_PUSHBACK, UINT32_MAX));
        }
        if (mode == 1 && f->buf_size) f->lbf = '\n';
    } else {
        return -1;
    }
    f->flags |= KXFILE_F_USER_BUF;
    return 0;
}

int kxfile_setlinebuf(kxfile_t* f) { return kxfile_setvbuf(f, nullptr, 1, 0); }

int kxfile_setbuffer(kxfile_t* f, void* buf, size_t size) {
    return kxfile_setvbuf(f, buf, buf ? 0 : 2, size);
}

// The size is not passed in: buf must hold at least kxfile_bsize() bytes.
int kxfile_setbuf(kxfile_t* f, void* buf) { return kxfile_setvbuf(f, buf, buf ? 0 : 2, kxfile_bsize()); }
