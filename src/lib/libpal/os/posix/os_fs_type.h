// Names of file-system types by the statfs type number (f_type).
#pragma once

// The name of a Linux file-system type number: upper case ("EXT4" for ext2,
// ext3 and ext4 alike, "TMPFS", "BTRFS", ...) except "exfat", "ntfs" and
// "vfat". Any other number logs "unkown fs_type=0x%x" at verb level and
// gives "UNKOWN". A constant text.
const char* os_fs_type(unsigned magic);
