// Collects candidate device paths from overlapping sources and offers them to check_and_add, which
// decides what is listed. linux_lsblk runs the sources in turn, and that order settles the device
// numbers; repeated names are left to check_and_add. The steps share only the context, whose eno
// ends the search or leaves the remaining candidates without effect. The /sys functions work in
// the other direction: they are called back for a node that could not be opened and build its
// record from the major and minor numbers.
#define LOG_TAG "lsblk"
#include "liblsblk/posix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/os/os_file.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_glob.h"
#include "libpal/os/posix/os_sys_root.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"

namespace {

// The fixed names of older disk drivers, in the order they are offered.
std::vector<std::string> fixed_names() {
    std::vector<std::string> v;
    auto letters = [&v](const std::string& prefix, char first, char last) {
        for (char c = first; c <= last; c++) v.push_back(prefix + c);
    };
    // Unlike letters, this can go past one digit, as "/dev/ataraid/d14" needs.
    auto numbers = [&v](const std::string& prefix, int first, int last) {
        for (int n = first; n <= last; n++) v.push_back(prefix + std::to_string(n));
    };
    letters("/dev/hd", 'a', 'h');
    // Eight controllers with eight disks each give 64 names, from c0d0 to c7d7.
    for (char controller = '0'; controller <= '7'; controller++)
        letters(std::string("/dev/ida/c") + controller + "d", '0', '7');
    letters("/dev/cciss/c0d", '0', '7');
    numbers("/dev/rd/c0d", 0, 9);
    numbers("/dev/ataraid/d", 0, 14);
    letters("/dev/pd", 'a', 'd');
    letters("/dev/i2o/hd", 'a', 'z');
    letters("/dev/mmcblk", '0', '9');
    return v;
}

// The sd and nvme patterns name whole disks: "/dev/sda" and "/dev/nvme0n1" match, "/dev/sda1" and
// "/dev/nvme10n1" do not and can come only from the other sources.
constexpr const char* kGlobs[] = {"/dev/sd[a-z]", "/dev/sd[a-z][a-z]", "/dev/mapper/*", "/dev/md*",
                                  "/dev/sr?",     "/dev/dm-*",         "/dev/vd[a-z]",  "/dev/xvd?",
                                  "/dev/loop[0-9]*", "/dev/nvme[0-9]n[0-9]"};

// Entries of "/dev/block" that are never offered.
constexpr const char* kSkipped = "/dev/bpsm0|/dev/audit*|/dev/dumpdev|/dev/stdin|/dev/stdout|/dev/stderr|"
                                 "/dev/urandom|/dev/fd/*";
constexpr const char* kSkipped2 = "/dev/mem|/dev/dsp0";

// A whole decimal number of a /sys file under the root; false when absent.
bool sys_number(const char* path, uint64_t* value) {
    char line[64];
    if (os_sys_read_line(path, line, sizeof line) != 0 || !line[0]) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    const unsigned long long v = strtoull(line, &end, 10);
    // strtoull accepts "-1" and wraps it to a huge value without an error, hence the test of the
    // sign. Text after the digits, a newline included, also fails.
    if (errno || *end || line[0] == '-') return false;
    *value = v;
    return true;
}

}  // namespace

bool lsblk_sysfs_dev_info(unsigned major, unsigned minor, const char* path, os_file_info_t* info) {
    char file[128];
    uint64_t sectors = 0;
    snprintf(file, sizeof file, "/sys/dev/block/%u:%u/size", major, minor);
    // The bound keeps the multiplication by 512 from wrapping; 2048 units give 1048576 bytes.
    if (!sys_number(file, &sectors) || sectors > UINT64_MAX / 512) return false;
    *info = os_file_info_t{};
    info->type = OS_FILE_TYPE_BLK;
    info->size = sectors * 512;  // the kernel counts 512-byte units whatever the sector size
    // A partition has no queue of its own: its disk's is one level up.
    uint64_t sector = 0;
    snprintf(file, sizeof file, "/sys/dev/block/%u:%u/queue/logical_block_size", major, minor);
    if (!sys_number(file, &sector)) {
        // The major:minor entry is a link, and ".." is taken from its target, so for a partition
        // this leads to the directory of its disk.
        snprintf(file, sizeof file, "/sys/dev/block/%u:%u/../queue/logical_block_size", major, minor);
        if (!sys_number(file, &sector)) sector = 512;
    }
    // A size of 0 or above 65536 is not believed and becomes 512.
    info->sector_size = sector > 0 && sector <= 65536 ? static_cast<uint32_t>(sector) : 512;
    os_dev_get_model_imp(-1, info->model, static_cast<int>(sizeof info->model), path);
    log_verb("[%s] %u:%u from sysfs: len=%llu ssize=%u\n", path, major, minor,
             static_cast<unsigned long long>(info->size), info->sector_size);
    return true;
}

bool lsblk_sysfs_info(const char* path, os_file_info_t* info) {
    struct stat st;
    // stat needs no right to open the node, and it follows links, so a link under "/dev/mapper"
    // yields the numbers of its target.
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    return lsblk_sysfs_dev_info(major(st.st_rdev), minor(st.st_rdev), path, info);
}

void lsblk_proc_partitions(lsblk_ctx* ctx) {
    // Closed on every way out, a thrown std::bad_alloc included.
    const std::unique_ptr<FILE, int (*)(FILE*)> f(os_sys_fopen("/proc/partitions"), fclose);
    if (!f) return;
    char line[4096];
    while (fgets(line, sizeof line, f.get())) {
        unsigned major, minor, blocks;
        char name[4096];
        // The heading and the blank line do not give four fields and are skipped. A line "8 1
        // 512000 sda1" offers "/dev/sda1"; the block count is read only to reach the name.
        if (sscanf(line, " %u %u %u %4095[^\n ]", &major, &minor, &blocks, name) != 4) continue;
        const std::string path = std::string("/dev/") + name;
        check_and_add(ctx, path.c_str());
    }
}

int lsblk_glob(lsblk_ctx* ctx, const char* pattern) {
    os_glob_t g;
    if (os_glob(pattern, &g) != 0) {
        log_verb("[%s]: out of memory\n", pattern);
        ctx->eno = VERR_NO_MEMORY;
        return VERR_NO_MEMORY;
    }
    for (size_t i = 0; i < g.count && !ctx->eno; i++) check_and_add(ctx, g.paths[i]);
    os_glob_free(&g);
    // Also reports memory that ran out inside check_and_add, so linux_lsblk stops in both cases.
    return ctx->eno;
}

int hd_enmu_dir(lsblk_ctx* ctx, const char* dir) {
    log_verb("[%s] ==>", dir);
    DIR* d = opendir(dir);
    if (!d) return -1;
    while (const dirent* e = readdir(d)) {
        // Following these two entries would make the recursion endless.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char path[4096];
        path_join2(path, sizeof path, dir, e->d_name);
        if (!path[0] || pl_glob_match_list(path, kSkipped) || pl_glob_match_list(path, kSkipped2)) continue;
        struct stat st;
        // lstat sees a link as a link, so a link to a directory is offered, not entered, and
        // cannot lead the walk in a circle. The result of the inner call is ignored: a
        // subdirectory that does not open is passed over.
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
            hd_enmu_dir(ctx, path);
        else
            check_and_add(ctx, path);
    }
    closedir(d);
    return 0;
}

void linux_lsblk(lsblk_ctx* ctx) {
    log_verb("==>\n");
    lsblk_proc_partitions(ctx);
    for (const std::string& name : fixed_names()) check_and_add(ctx, name.c_str());
    for (const char* pattern : kGlobs)
        if (lsblk_glob(ctx, pattern) != 0) return;
    hd_enmu_dir(ctx, "/dev/block");
}
