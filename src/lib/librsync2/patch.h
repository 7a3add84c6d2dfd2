// The patch job: applies a delta streamed in by the request side to a
// basis file on the thread "patch_cmder", writing the result into a
// temporary file that the close renames over the target or removes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "librsync2/librsync2.h"

rsync2_patch_t* rsync2_patch_new(const rsync2_conf_t* conf);
void rsync2_patch_free(rsync2_patch_t* patch);

// Starts the patch of basis into tmp (both taken over). 0, -2 (job open or
// a path too long) or -1 (librsync or the post refused; both files are
// closed and the temporary file removed).
int rsync_patch_open(rsync2_patch_t* patch, void* basis, void* tmp, const char* target, const char* tmp_path, int hold);
// Delta bytes (len 0: its end). The length or a negative code.
int64_t rsync_patch_write(rsync2_patch_t* patch, const void* data, size_t len);
// See rsync2_patch_close.
int rsync_patch_close(rsync2_patch_t* patch, const os_file_stat_t* rec, uint32_t apply, uint32_t new_mode);
