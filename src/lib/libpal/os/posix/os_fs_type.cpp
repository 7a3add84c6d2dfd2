// Turns a file-system type number into a name by binary search over a constant table. Two
// compile-time checks guard the table's size and order, so the lookup can rely on the order
// without testing it at run time. Known and unknown numbers alike yield a string literal, which
// the caller must not free.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_fs_type.h"

#include <algorithm>
#include <iterator>

#include "liblog/liblog.h"

namespace {

struct FsName {
    // Unsigned because several numbers have the top bit set, such as 0x9123683e; as signed 32-bit
    // values they would be negative and sort first.
    unsigned magic;
    // Not unique: 0x73727279 and 0x9123683e both give "BTRFS", so a name can't be turned back into
    // one number.
    const char* name;
};

// In ascending order of the number (searched by halving).
constexpr FsName kFsNames[] = {
    {0x2f, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137f, "MINIX"},
    {0x138f, "MINIX"},
    {0x1cd1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4d44, "MSDOS"},
    {0x4d5a, "MINIX3"},
    {0x517b, "SMB"},
    {0x564c, "NCP"},
    {0x6969, "NFS"},
    {0x72b6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9fa0, "PROC"},
    {0x9fa1, "OPENPROM"},
    {0x9fa2, "USBDEVICE"},
    {0xadf5, "ADFS"},
    {0xadff, "AFFS"},
    {0xef53, "EXT4"},
    {0xf15f, "ECRYPTFS"},
    {0x27e0eb, "CGROUP"},
    {0x414a53, "EFS"},
    {0xc0ffee, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xbad1dea, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011bab0, "exfat"},
    {0x28cd3d45, "CRAMFS"},
    {0x2fc12fc1, "ZFS"},
    {0x42494e4d, "BINFMTFS"},
    {0x43415d53, "SMACK"},
    {0x453dcd28, "CRAMFS"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414f, "AFS"},
    {0x5346544e, "ntfs"},
    {0x534f434b, "SOCKFS"},
    {0x564f4654, "vfat"},
    {0x57ac6e9d, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5a3c69f0, "AAFS"},
    {0x6165676c, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6b414653, "AFS"},
    {0x6e736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636f, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794c7630, "OVERLAYFS"},
    {0x858458f6, "RAMFS"},
    {0x9123683e, "BTRFS"},
    {0x958458f6, "HUGETLBFS"},
    {0xabba1974, "XENFS"},
    {0xcafe4a11, "BPF"},
    {0xde5e81e4, "EFIVARFS"},
    {0xf2f52010, "F2FS"},
    {0xf97cff8c, "SELINUX"},
    {0xf995e849, "HPFS"},
};

// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(kFsNames) == 74);
// A row out of order could make the search miss entries that are present. Equal neighbours pass
// this check, and the search would then find the first of them.
static_assert(std::is_sorted(std::begin(kFsNames), std::end(kFsNames),
                             [](const FsName& a, const FsName& b) { return a.magic < b.magic; }));

}  // namespace

const char* os_fs_type(unsigned magic) {
    // Gives the first row whose number is not below magic, which need not be a match: 0xef53 lands
    // on "EXT4", but 0xef54 lands on the next row, 0xf15f.
    const auto* it = std::lower_bound(std::begin(kFsNames), std::end(kFsNames), magic,
                                      [](const FsName& e, unsigned m) { return e.magic < m; });
    // The end test must come first: a number above 0xf995e849 leaves it past the last row, where
    // it can't be read.
    if (it != std::end(kFsNames) && it->magic == magic) return it->name;
    log_verb("unkown fs_type=0x%x\n", magic);
    return "UNKOWN";
}
