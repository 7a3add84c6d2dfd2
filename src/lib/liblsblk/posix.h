// The Linux device search of the block device report: the candidates it
// offers to check_and_add, in this order: the kernel's partition list
// ("/proc/partitions" under the system root), the fixed names of older
// disk drivers (hd, ida, cciss, rd, ataraid, pd, i2o, mmcblk), the glob
// patterns of current ones (sd, mapper, md, sr, dm, vd, xvd, loop, nvme),
// then the tree under "/dev/block".
#pragma once

#include "liblsblk/lsblk.h"

void linux_lsblk(lsblk_ctx* ctx);
// Offers every "/dev/<name>" of the kernel's partition list.
void lsblk_proc_partitions(lsblk_ctx* ctx);
// Offers every path the pattern expands to, in sorted order.
void lsblk_glob(lsblk_ctx* ctx, const char* pattern);
// Walks a directory tree without following links into directories and
// offers everything that is no directory; 0, or -1 when dir does not open.
int hd_enmu_dir(lsblk_ctx* ctx, const char* dir);
