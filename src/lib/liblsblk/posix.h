// The Linux device search of the block device report: the candidates it
// offers to check_and_add, in this order: the kernel's partition list
// ("/proc/partitions" under the system root), the fixed names of older
// disk drivers (hd, ida, cciss, rd, ataraid, pd, i2o, mmcblk), the glob
// patterns of current ones (sd, mapper, md, sr, dm, vd, xvd, loop, nvme),
// then the tree under "/dev/block".
#pragma once

#include "liblsblk/lsblk.h"

struct os_file_info_t;

void linux_lsblk(lsblk_ctx* ctx);
// Offers every "/dev/<name>" of the kernel's partition list.
void lsblk_proc_partitions(lsblk_ctx* ctx);
// Offers every path the pattern expands to (os_glob: as glob(3) without
// flags gives them, in sorted order). 0, or VERR_NO_MEMORY (also left in
// ctx->eno) when the expansion ran out of memory: nothing is offered.
int lsblk_glob(lsblk_ctx* ctx, const char* pattern);
// Walks a directory tree without following links into directories and
// offers everything that is no directory; 0, or -1 when dir does not open.
int hd_enmu_dir(lsblk_ctx* ctx, const char* dir);

// The record of a block device node that this process may not open (a
// device the container or the node's mode keeps from it): size, sector
// size and model from the kernel's /sys tree (under the system root) by the
// node's major and minor numbers. false when path is no block device or
// the tree does not know it.
bool lsblk_sysfs_info(const char* path, os_file_info_t* info);
// The same for major:minor; path names the device for its model.
bool lsblk_sysfs_dev_info(unsigned major, unsigned minor, const char* path, os_file_info_t* info);
