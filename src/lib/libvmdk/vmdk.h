// The system's own streamOptimized VMDK writer (apart from the libvmdk
// reader the image adapters use): a disk written from its start towards its
// end (gaps allowed, never going back) becomes one sparse extent of
// deflated 64 KiB grains, each appended behind a grain marker. A new image
// is in its file from the open on (descriptor, directory, the header of an
// unfinished image holding nothing); grain tables and header are rewritten
// in place at each sync and at close, the tables first, each step flushed to
// the medium, so a crash leaves the state of the last sync. Memory holds the
// table entries of one GiB of the disk at a time: those of a GiB the writes
// have moved past go to the file then (unflushed; the header does not count
// them before a sync), so an image's memory does not grow with its size.
// An image closed before its last byte stays unfinished ("kdmv") with the
// grain-aligned count of bytes taken (up to its last stored grain: grains
// of zeros store nothing and are written again) and the next free sector
// in its header, and a later open with the same size goes on appending
// from there (what the file holds past that state is dropped) once its
// tables and grain markers are found to hold what the header says (else
// -147); a finished image ("KDMV") opens as a fixed-size disk that takes
// no writes (-113).
//
// A failed write or sync ends the image's writing: later writes and syncs
// give the same failure, and the close writes the state of what was stored
// whole before it, then fails, saying where the file resumes.
//
// URL parameters: "fsize" (required, bytes), "pack_level" (deflate level,
// default 0), "sector_size" (512 only; another value is ignored).
#pragma once

#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"

struct vmdk_image;

// The image named by url, or NULL with errp filled. file, when not NULL,
// is the local name to open in place of the URL's path (a name the caller
// has judged); the descriptor names the URL's last path component.
vmdk_image* vmdk_open(const char* url, os_file_flag_t flags, pl_err_t* errp);
vmdk_image* vmdk_open2(const char* url, const char* file, os_file_flag_t flags, pl_err_t* errp);
// Bytes taken, 0 past fsize, or -1.
int64_t vmdk_pwrite(vmdk_image* img, const void* buf, uint32_t len, uint64_t off);
// Makes the file hold what a close would write, without closing: every grain
// below the last 64 KiB boundary the writes reached (the bytes past it are
// written again after a resume), tables and header, flushed to the medium; a
// disk written to its end is finished. 0, or -1 (errp filled).
int vmdk_sync(vmdk_image* img);
// Writes what a sync does (unless the image was opened or already made
// finished), then frees; 0, or -1 when any of the image's data did not land.
int vmdk_close(vmdk_image* img);

// fsize for an image opened finished, else the bytes taken.
uint64_t vmdk_size(const vmdk_image* img);
// 1 when the image was opened finished.
int vmdk_is_finished(const vmdk_image* img);
