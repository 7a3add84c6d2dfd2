// The member-disk operations bound to the block device layer: members may be
// any device path or URL the layer opens.
#pragma once

#include "libraid/raid.h"

extern const raid_disk_ops g_raid_bd_ops;
