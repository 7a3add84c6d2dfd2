// kxz compressed images: the logical bytes of a disk or file as a chain of
// independently packed blocks of one logical length B (kxz_fmt.h has the
// layout). An image is written by appending whole blocks at its tail; a
// block shorter than B finishes it (read-only from then on). Random reads go
// through an index of record offsets, one every S logical bytes, kept in a
// side file "<image>_off" while the image is written and appended to the
// image as a trailer when writing is finished.
//
// Offsets and lengths are bytes; a logical offset of -1 (all bits set) is the
// position for byte-range reads, the block cursor for block reads and the
// tail for writes. Failures give -1 (NULL) and put the portable code and its
// message into the error record the image was opened with. A handle has no
// lock: one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/os/os_file.h"

struct kxz_handle;

// Kinds of kxz_get_kind.
enum : int {
    KXZ_KIND_EXTENSIBLE = 2,
    KXZ_KIND_FIXED = 5,
};

// Options of kxz_open2.
enum : uint32_t {
    KXZ_OPEN_NO_SIDE_FILE = 1,  // a read-only open leaves the side file alone
};

// Opens an image; an empty file is a new image whose header is written with
// its first block. Flags asking for writing open read-write and walk the
// records of the logical length: the side file then holds their index
// entries (its old entries, kept with APPEND, and the trailer's are checked
// against them), and whatever follows the records (a trailer, records a
// writer killed before a sync or close appended past the length) is cut,
// so that appends go on right after what the length counts. When the
// records do not reach the length, or an entry names another record, the
// image is left as it is and the handle takes no block (-250) until the
// repair (kxz_off_cache_fix_del) cuts the image where the damage begins.
// An image has one writer (os_writer): while a handle of this process or
// another process holds it for writing, a writable open fails with -114
// before it reads or changes anything (TRUNC included); read-only opens
// take nothing. errp must outlive the handle.
kxz_handle* kxz_open(const char* path, os_file_flag_t flags, pl_err_t* errp);
kxz_handle* kxz_open2(const char* path, os_file_flag_t flags, pl_err_t* errp, uint32_t opts);
// kxz_open2 with the side file named apart (opened, made and deleted by that
// name) rather than "<path>_off".
kxz_handle* kxz_open3(const char* path, const char* side, os_file_flag_t flags, pl_err_t* errp, uint32_t opts);
// kxz_open3 with what the handle's index holds (its slots, the block map,
// a trailer or side file while it is read) charged through mem (NULL: not
// counted) as it grows: a read-only open whose entries the charge refuses
// fails (its refusal recorded), slots a walk would add past it are done
// without (those blocks are walked to). The close gives it all back.
kxz_handle* kxz_open4(const char* path, const char* side, os_file_flag_t flags, pl_err_t* errp, uint32_t opts,
                      const mem_charge_t* mem);
// A writable handle that appended (or finished, or emptied) since its last
// sync syncs as kxz_sync does; then the side file is closed (it stays on
// disk) and the handle freed. 0, or -1 when what it wrote did not land.
int kxz_close(kxz_handle* h);
// A read-only handle follows the image's one writer (in this process or
// another): the length it synced, with the trailer pointer and the index
// entries of the blocks appended. kxz_pread and kxz_preadz do this when a
// read reaches the known end (reads below it cost nothing more); 1 when the
// length grew, 0 when not (also for a writable handle, which knows its
// image, and for an image made again with other block parameters or a
// shorter length), -1 (recorded).
int kxz_refresh(kxz_handle* h);

// Bytes read (0 at or past the end), or -1. The position becomes the end of
// what was read. A block is placed only by a chain of whole records (the
// length word repeated where the record ends) and bad-block words (a stored
// length of 0, four bytes) from the first record, or from a believed index
// entry: one whose interval's chain, from the record it names, ends where
// the next entry's record begins (the last one's where the records end), or
// that a chain from a believed record reached. A range whose records end
// below the logical length fails (-250), as does one at or past a record
// whose repeated length differs (up to the next believed entry), one past
// a record whose repeated length lies past the end of the file, a bad
// block, and the interval of an index entry that names another record than
// the one a chain finds there.
int64_t kxz_pread(kxz_handle* h, uint64_t off, void* buf, size_t len);
// One block in stored form at a block-aligned offset (or the cursor): its
// packed bytes into buf (len bytes, those after the packed ones may change;
// a larger record is refused), their count into *zlen. The block's logical
// length, 0 at or past the logical length, or -1 (records that end below
// it, at an end mark or the end of the file, and the damage kxz_pread names
// are -250). After a bad block the cursor stands past its word; after a
// damaged record it is not taken again (reads there fail).
int64_t kxz_preadz(kxz_handle* h, uint64_t off, void* buf, size_t len, uint32_t* zlen);
// Packs len bytes (1 to B) and appends them as one block at the tail; off
// must be the logical length or -1. Bytes written, 0 for len 0, or -1.
int64_t kxz_pwrite(kxz_handle* h, uint64_t off, const void* buf, size_t len);
// Appends one block in stored form: zlen packed bytes holding len logical
// bytes (zlen 0: buf holds the bytes unpacked). len, or -1.
int64_t kxz_pwritez(kxz_handle* h, uint64_t off, const void* zbuf, size_t len, uint32_t zlen);

uint64_t kxz_size(const kxz_handle* h);  // logical length (negative: a bad header)
uint64_t kxz_tell(const kxz_handle* h);
// 0, or -1 (-2) past the logical length on a writable handle.
int kxz_set_offset(kxz_handle* h, uint64_t off);
// Length 0 empties the image and makes the handle a new image again: 1.
// Other lengths: 0 (-12).
int kxz_truncate(kxz_handle* h, uint64_t len);
// Makes every block written so far survive a crash: the records and the side
// file are flushed, then the logical length is written back and flushed (a
// finished image too: its length went to the header with its last block,
// after the records). 1, or 0 (a failed write or flush gives the system's
// error, a full disk -152).
int kxz_sync(kxz_handle* h);
// Finishes writing: the side file's entries become the index trailer and
// the side file is deleted. 0 or -1 (a damaged image is left as it is:
// -250).
int kxz_woff_cache_write_to_file(kxz_handle* h);

// Block parameters, settable only on a new image before its first block
// (-1 with -2 afterwards).
uint32_t kxz_get_pack_type(const kxz_handle* h);
int kxz_set_pack_type(kxz_handle* h, uint32_t type);
uint32_t kxz_get_block_len(const kxz_handle* h);
// B below 0x8000000 (0 leaves the image unwritable): 0 or -1.
int kxz_set_block_len(kxz_handle* h, uint32_t len);
uint32_t kxz_get_sector_size(const kxz_handle* h);
int kxz_set_sector_size(kxz_handle* h, uint32_t size);
// 1 while the block parameters may be set, else 0.
int kxz_is_new(const kxz_handle* h);
// KXZ_KIND_FIXED once finished, else KXZ_KIND_EXTENSIBLE.
int kxz_get_kind(const kxz_handle* h);

// The index.
// Builds the in-memory index once (trailer, else side file). 0 or negative.
int kxz_off_cache_enable(kxz_handle* h);
// Removes the trailer, or cuts the image where damage was found (an end
// mark a read met, or where a writer's open found the records or the index
// going wrong), the length ending there; a writer then takes blocks again.
// 0 or -1.
int kxz_off_cache_fix_del(kxz_handle* h);
int kxz_has_off_cache(const kxz_handle* h);
// Compares the in-memory index with the trailer: 0, or -2 on a difference.
int kxz_off_cache_verify(kxz_handle* h);
// Writes the in-memory index as the trailer: 0 or -1.
int kxz_off_cache_save(kxz_handle* h);
// Decodes the block of every known slot: the last decode's result.
int64_t kxz_off_cache_test(kxz_handle* h);
