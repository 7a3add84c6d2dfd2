// File-system type names by statfs type number.
#include "libpal/os/posix/os_fs_type.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

TEST(OsFsType, NamesByNumber) {
    struct Case {
        unsigned magic;
        const char* name;
    } cases[] = {
        {0x2f, "QNX4"},          // the smallest
        {0xef53, "EXT4"},        // ext2, ext3 and ext4 alike
        {0x5346544e, "ntfs"},    // one of the lower-case names
        {0x564f4654, "vfat"},
        {0x2011bab0, "exfat"},
        {0x28cd3d45, "CRAMFS"},  // both byte orders of the cramfs number
        {0x453dcd28, "CRAMFS"},
        {0x9123683e, "BTRFS"},
        {0x794c7630, "OVERLAYFS"},
        {0x1021994, "TMPFS"},
        {0xf995e849, "HPFS"},    // the largest
    };
    for (const Case& c : cases) EXPECT_STREQ(os_fs_type(c.magic), c.name) << std::hex << c.magic;
}

TEST(OsFsType, UnknownNumbersAreLogged) {
    for (unsigned magic : {0x12345678u, 0u, 0x2eu, 0xffffffffu}) {
        LogCapture cap;
        EXPECT_STREQ(os_fs_type(magic), "UNKOWN");
        char line[64];
        snprintf(line, sizeof line, "unkown fs_type=0x%x", magic);
        EXPECT_TRUE(cap.contains(line)) << line;
    }
}

}  // namespace
