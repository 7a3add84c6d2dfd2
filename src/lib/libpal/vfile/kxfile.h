// Buffered streams: one stream object, kxfile_t, with open, read, write,
// seek, flush and close over pluggable drivers (OS files, a read-only text,
// an anonymous temporary file, a growable memory buffer, the captured output
// of a command, a raw descriptor), the driver-type registry, the archive
// volume hooks, the cipher hooks, the buffering modes and the standard
// streams kx_stdin, kx_stdout and kx_stderr.
//
// Every operation that takes a stream holds the stream's own mutex for its
// whole duration (unless said otherwise), so one stream may be shared by
// threads. A NULL stream, or one that is not a live stream, is a fatal
// assertion in every locking operation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"

// ---- the stream object ----------------------------------------------------------

// "VFIL" read as a big-endian word; cleared when the stream is freed.
constexpr uint32_t VFILE_MAGIC = 0x5646494C;

// Stream flags.
constexpr uint32_t KXFILE_F_NO_READ = 0x2;    // write-only (mode "w", "a")
constexpr uint32_t KXFILE_F_NO_WRITE = 0x4;   // read-only (mode "r")
constexpr uint32_t KXFILE_F_APPEND = 0x8;     // mode "a": bytes land at the end of the object
constexpr uint32_t KXFILE_F_BINARY = 0x10;    // mode letter "b": no carriage-return handling
constexpr uint32_t KXFILE_F_CRLF = 0x20;      // every LF written goes out as CR LF (no mode sets it)
constexpr uint32_t KXFILE_F_EOF = 0x100;      // end of file seen
constexpr uint32_t KXFILE_F_ERR = 0x200;      // error seen
constexpr uint32_t KXFILE_F_USER_BUF = 0x400; // buffering chosen by the caller (kxfile_setvbuf)
constexpr uint32_t KXFILE_F_VOL = 0x800;      // opened through a volume index ("N:" name)

// Default size of a stream's own buffer.
constexpr uint32_t KXFILE_DEFAULT_BSIZE = 0x40000;
// Bytes of the push-back area in front of every stream buffer.
constexpr size_t KXFILE_PUSHBACK = 8;

// Code page of UTF-8 text, the default of every stream.
constexpr int KXFILE_CP_UTF8 = 65001;

// Driver type codes of the registry.
enum : int {
    KXFILE_TYPE_OS_FILE = 0,
    KXFILE_TYPE_STR = 1,
    KXFILE_TYPE_TMP = 2,
    KXFILE_TYPE_MEM = 3,
    KXFILE_TYPE_POPEN = 4,
    KXFILE_TYPE_FD = 5,
};

// A driver table. Stream drivers leave mount and umount NULL; an archive
// driver sets both. Every slot but mount/umount/open may be NULL when the
// driver lacks the operation; the stream layer then fails the operation
// instead of calling it.
struct kxfile_drv_t {
    void* (*mount)(const char* path, pl_err_t* errp);
    void (*umount)(void* mount_handle);
    // user: the table's user word (stream drivers) or the mount handle
    // (archive drivers). NULL on failure.
    void* (*open)(void* user, const char* name, os_file_flag_t flags);
    int (*close)(void* h);                                       // < 0 on failure
    int64_t (*size)(void* h);
    int64_t (*seek)(void* h, int64_t off, int whence);           // new position, < 0 on failure
    int64_t (*read)(void* h, void* buf, size_t len);             // bytes, 0 at end, < 0 on failure
    int64_t (*write)(void* h, const void* buf, size_t len);      // bytes, < 0 on failure
    int (*flush)(void* h);                                       // never called by the stream layer
    void* user;
};

// One allocation per stream: this header, then the stream's own buffer. The
// buffer in use is always preceded by KXFILE_PUSHBACK writable bytes; for the
// stream's own buffer that is the pushback field.
struct kxfile_t {
    uint32_t magic;
    uint32_t flags;               // KXFILE_F_*
    const kxfile_drv_t* drv;
    uint8_t* rpos;                // read window: next unread byte
    uint8_t* rend;                //   end of the buffered bytes; both NULL while not reading
    uint8_t* wend;                // write window: end of the space
    uint8_t* wpos;                //   next free byte
    uint8_t* wbase;               //   first byte not yet handed to the driver; all NULL while not writing
    uint8_t* buf;                 // the buffer in use
    uint32_t buf_size;            // its size; 0 = unbuffered
    os_mutex_t* lock;             // the stream lock
    int lbf;                      // line-buffer character: -1 none, 10 line buffered
    int owns_handle;              // 1: kxclose closes the driver handle
    int code_page;                // code page of the text (65001 UTF-8)
    int listed;                   // 1 while in the list of writable streams
    void* crypt;                  // cipher state, NULL when none
    void* handle;                 // the driver's handle
    void* vfs_handle;             // archive mount handle the stream was opened through
    uintptr_t vfs_extra;          // second archive word, exchanged by kxfile_reopen
    kxfile_t* list_prev;          // the list of writable streams (under its own lock)
    kxfile_t* list_next;
    uint8_t pushback[KXFILE_PUSHBACK];
};

// ---- drivers and the registry ------------------------------------------------------

// The OS-file driver (handles are os_file_t*), the default driver at start.
extern const kxfile_drv_t kxfile_drv_os_file;

// The table of a type code (KXFILE_TYPE_*), NULL for any other code. The
// registry is fixed: it answers before kxfile_init too.
const kxfile_drv_t* kxfile_drv_by_type(int type);
// The driver of kxfile_open / kxfile_fopen; drv NULL restores the OS-file
// driver.
const kxfile_drv_t* kxfile_drv_default();
void kxfile_set_default_drv(const kxfile_drv_t* drv);
// 1 when the default driver is the OS-file driver.
int kxfile_drv_is_os_file();
// Buffer size of the streams created from now on; a value below 0x40000 is
// logged ("bs=%d error: may too small") and taken all the same. 0.
int kxfile_set_rw_bsize(uint32_t bs);

// ---- creation, opening and closing -------------------------------------------------

// A new stream with its own zeroed buffer of buf_size bytes; it joins the
// list of writable streams unless KXFILE_F_NO_WRITE is set. NULL when the
// allocation fails.
kxfile_t* kxfile_new(uint32_t flags, uint32_t buf_size, int lbf);

// Mode ("r", "w", "a", then "b", "+", "t") and sharing code (0, 16, 32, 48,
// 64, 128) to os_file flags and stream flags. 0, or -1 (a bad sharing code
// sets the error number to -2; a bad mode sets nothing).
int kxfile_mode_parse(const char* mode, int share, os_file_flag_t* os_flags, uint32_t* stream_flags);

// Opens a name (path, optionally with a query) through drv, or without drv
// through the archive hooks and the default driver. NULL on failure.
kxfile_t* kxfile_open_ex(const char* name, const char* mode, int share, const kxfile_drv_t* drv);
kxfile_t* kxfile_open(const char* name, const char* mode, int share);
kxfile_t* kxfile_open_drv(const char* name, const char* mode, const kxfile_drv_t* drv);
kxfile_t* kxfile_fopen(const char* name, const char* mode);
// Opens through the registered driver of a type code (sharing code 32).
kxfile_t* kxfile_open_type(int type, const char* name, const char* mode);
// A read-only stream over the caller's text (not copied: it must outlive the
// stream).
kxfile_t* kxfile_open_str(const char* text);
// An anonymous temporary file, mode "w+".
kxfile_t* kxfile_open_tmp();
// A growable memory buffer, mode "w+".
kxfile_t* kxfile_open_mem();
// The standard output of a shell command, read whole at open.
kxfile_t* kxfile_popen(const char* command, const char* mode);
// Wraps an open driver handle of a type; owns: kxclose closes the handle.
kxfile_t* kxfile_open_handle(void* handle, int type, int owns, const char* mode);
// Wraps a raw descriptor (type 5); the stream owns it.
kxfile_t* kxfile_fdopen(int fd, const char* mode);
// Wraps the handle of an index of the platform's numbered file table (an
// OS-file handle; the table keeps it: closing the stream leaves the index
// open). An empty index fails with the error number -4.
kxfile_t* kxfile_open_fdno(int index, const char* mode);
// Points f at another name: NULL name closes f and gives NULL; a name that
// does not open closes f and gives NULL; otherwise f.
kxfile_t* kxfile_reopen(const char* name, const char* mode, kxfile_t* f);

// Flushes (always) and closes the driver handle (when owned), releases a
// temporary archive mount, frees the stream. 0, or -1 when the flush or the
// close failed (the stream is freed all the same).
int kxclose(kxfile_t* f);
// The same, for callers that need a plain function pointer.
int kxfile_close(kxfile_t* f);

// Lock held by the caller: writes out buffered output; with seek_back, seeks
// the driver back over unread buffered bytes; drops both windows. 0 or -1.
int kxflush_unlock(kxfile_t* f, int seek_back);
int kxflush_seek(kxfile_t* f);
// kxflush_unlock(f, 1) under the lock; NULL flushes every writable stream
// and gives 0.
int kxfile_flush(kxfile_t* f);

// ---- layer start and end, standard streams -----------------------------------------

extern kxfile_t* kx_stdin;
extern kxfile_t* kx_stdout;
extern kxfile_t* kx_stderr;

// Creates the layer's lists and the standard streams over g_pl_stdin,
// g_pl_stdout and g_pl_stderr (not owned; kx_stderr unbuffered). A standard
// stream that exists already is kept. 0; failures are fatal assertions.
int kxfile_init();
// Flushes every writable stream, closes the standard streams (their handles
// stay open) and frees the lists. A second call does nothing. 0.
int kxfile_exit();
// Re-creates a closed standard stream, clears the end-of-file and error
// flags of all three and drops the read-ahead of kx_stdin.
void kxfile_init_std_env();
// Makes kx_stdin (0), kx_stdout (1) or kx_stderr (2), when it exists, use
// handle from now on. 0, or -1 for another index.
int kxfile_std_set_handle(int index, void* handle);
// The same (the name the descriptor layer calls).
int kxfile_set_std_handle(int index, void* handle);
// Sets the matching global to NULL when f is a standard stream.
void kxfile_std_forget(const kxfile_t* f);

// ---- archive volumes ------------------------------------------------------------------

// Installs the archive driver (mount and umount required: fatal assertion).
void kxfile_vfs_set_drv(const kxfile_drv_t* drv);
// Opens an archive name: the handle (*drv and *vfs_handle set), NULL on
// failure, or (void*)-1 when the name is no archive name.
void* kxfile_vfs_open(const char* name, os_file_flag_t flags, const kxfile_drv_t** drv, void** vfs_handle);
// Mounts path as the next volume and writes its index ("%d") into index_out
// (4096 bytes). 0 or -1.
int kxfile_vfs_mount(const char* path, char* index_out);
int kxfile_vfs_umount(const char* index_text);
void kxfile_vfs_umount_all();

// ---- reading ------------------------------------------------------------------------------

// Whole items read. Text mode (no "b") drops every CR.
size_t kxfile_read(void* buf, size_t size, size_t count, kxfile_t* f);
// A byte 0-255, or -1 at end of file or on error; text mode never gives CR.
int kxfile_getc(kxfile_t* f);
int kx_getchar();
// A line of at most n - 1 bytes with its LF; a final CR LF becomes LF and a
// final lone CR goes. buf, or NULL (n 0, nothing read, an error).
char* kxfile_gets(char* buf, size_t n, kxfile_t* f);
char* kx_gets(char* buf, size_t n);
// kxfile_gets, then the line converted to UTF-8 when the stream's code page
// is another (no converter exists: NULL, logged).
char* kxgets_to_utf8(char* buf, size_t n, kxfile_t* f);
// A line with its LF into *line (grown with os_realloc, *cap its size): its
// length, or -1 when nothing was read.
ssize_t kxfile_getline(char** line, size_t* cap, kxfile_t* f);
// Pushes c back (up to 8 bytes besides the buffer's): c & 0xFF, or -1.
int kxfile_ungetc(int c, kxfile_t* f);

// ---- writing --------------------------------------------------------------------------------

// Whole items written.
size_t kxfile_write(const void* data, size_t size, size_t count, kxfile_t* f);
// The byte written (0-255) or -1.
int kxfile_putc(int c, kxfile_t* f);
int kx_putchar(int c);
// The text without a newline: 0 or -1.
int kxfile_puts(const char* text, kxfile_t* f);
// The text and a newline to kx_stdout: 0 or -1.
int kx_puts(const char* text);
// The formatted length (negative when formatting fails).
int kxfile_printf(kxfile_t* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int kxfile_vprintf(kxfile_t* f, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int kx_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- position and status --------------------------------------------------------------------

int64_t kxfile_tell(kxfile_t* f);
int64_t kxfile_tello(kxfile_t* f);
int kxfile_getpos(kxfile_t* f, int64_t* pos);
// whence 0 set, 1 current, 2 end. 0 or -1.
int kxfile_seek(kxfile_t* f, int64_t offset, int whence);
int kxfile_seeko(kxfile_t* f, int64_t offset, int whence);
int kxfile_setpos(kxfile_t* f, int64_t offset);
// Seeks to 0 and clears the error flag.
void kxfile_rewind(kxfile_t* f);
int kxfile_eof(kxfile_t* f);
int kxfile_error(kxfile_t* f);
void kxfile_clearerr(kxfile_t* f);
// The system descriptor behind the stream (OS-file and raw-descriptor
// streams; -1 for other drivers), 0 without a handle.
int kxfile_fileno(kxfile_t* f);
// Index of the stream's handle in the platform's numbered file table, -1.
int kxfile_table_index(kxfile_t* f);
// The driver's size, -1 without handle or size operation. No lock.
int64_t kxfile_size(kxfile_t* f);

// ---- cipher hooks ---------------------------------------------------------------------------

typedef void* (*kxfile_crypt_open_fn)(const char* alg, const char* key);
typedef void (*kxfile_crypt_close_fn)(void* state);
// direction 1 encrypts bytes about to be written, 0 decrypts bytes read;
// pos is the offset of the first byte in the driver's object.
typedef int (*kxfile_crypt_data_fn)(void* state, int direction, void* data, size_t len, int64_t pos);

// Installs the three process-wide hooks (each required: fatal assertion). 0.
int kxfile_set_crypt_func(kxfile_crypt_open_fn o, kxfile_crypt_close_fn c, kxfile_crypt_data_fn d);
// 0, or -1 without open hook or when the hook gives NULL.
int kxfile_crypt_open(kxfile_t* f, const char* alg, const char* key);
// Starts the cipher from the name's query keys "alg" and "key" (no hooks or
// an empty key: 0 without a cipher).
int kxfile_crypt_open_query(kxfile_t* f, const char* name);
// 0, or -1 without close hook or state.
int kxfile_crypt_close(kxfile_t* f);
// -1 without state, else 0.
int kxfile_crypt_apply(kxfile_t* f, int direction, void* data, size_t len, int64_t pos);

// ---- buffering (no lock; before the first read or write) -------------------------------------

// mode 0 full, 1 line, 2 none; a caller buffer of at least 8 bytes gives its
// first 8 bytes to the push-back area. 0, or -1 for another mode.
int kxfile_setvbuf(kxfile_t* f, void* buf, int mode, size_t size);
int kxfile_setlinebuf(kxfile_t* f);
int kxfile_setbuffer(kxfile_t* f, void* buf, size_t size);
int kxfile_setbuf(kxfile_t* f, void* buf);
