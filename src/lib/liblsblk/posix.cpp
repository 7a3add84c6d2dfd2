#define LOG_TAG "lsblk"
#include "liblsblk/posix.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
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
    auto numbers = [&v](const std::string& prefix, int first, int last) {
        for (int n = first; n <= last; n++) v.push_back(prefix + std::to_string(n));
    };
    letters("/dev/hd", 'a', 'h');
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

constexpr const char* kGlobs[] = {"/dev/sd[a-z]", "/dev/sd[a-z][a-z]", "/dev/mapper/*", "/dev/md*",
                                  "/dev/sr?",     "/dev/dm-*",         "/dev/vd[a-z]",  "/dev/xvd?",
                                  "/dev/loop[0-9]*", "/dev/nvme[0-9]n[0-9]"};

// Entries of "/dev/block" that are never offered.
constexpr const char* kSkipped = "/dev/bpsm0|/dev/audit*|/dev/dumpdev|/dev/stdin|/dev/stdout|/dev/stderr|"
                                 "/dev/urandom|/dev/fd/*";
constexpr const char* kSkipped2 = "/dev/mem|/dev/dsp0";

}  // namespace

void lsblk_proc_partitions(lsblk_ctx* ctx) {
    FILE* f = os_sys_fopen("/proc/partitions");
    if (!f) return;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        unsigned major, minor, blocks;
        char name[4096];
        if (sscanf(line, " %u %u %u %4095[^\n ]", &major, &minor, &blocks, name) != 4) continue;
        const std::string path = std::string("/dev/") + name;
        check_and_add(ctx, path.c_str());
    }
    fclose(f);
}

void lsblk_glob(lsblk_ctx* ctx, const char* pattern) {
    glob_t g = {};
    if (glob(pattern, 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; i++) check_and_add(ctx, g.gl_pathv[i]);
    globfree(&g);
}

int hd_enmu_dir(lsblk_ctx* ctx, const char* dir) {
    log_verb("[%s] ==>", dir);
    DIR* d = opendir(dir);
    if (!d) return -1;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char path[4096];
        path_join2(path, sizeof path, dir, e->d_name);
        if (!path[0] || pl_glob_match_list(path, kSkipped) || pl_glob_match_list(path, kSkipped2)) continue;
        struct stat st;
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
    for (const char* pattern : kGlobs) lsblk_glob(ctx, pattern);
    hd_enmu_dir(ctx, "/dev/block");
}
