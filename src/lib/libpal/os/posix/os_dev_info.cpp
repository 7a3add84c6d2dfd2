#define LOG_TAG "pal"
#include "libpal/os/posix/os_dev_info.h"

#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/os_fs_type.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_sys_root.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"

namespace {

// The first n blank-separated columns of a line into cols; the number
// found. *end (when given) is the position right after the last one found.
int split_columns(std::string_view line, std::string_view blanks, std::string_view* cols, int n, size_t* end) {
    size_t pos = 0;
    int found = 0;
    for (; found < n; ++found) {
        pos = line.find_first_not_of(blanks, pos);
        if (pos == std::string_view::npos) break;
        const size_t stop = line.find_first_of(blanks, pos);
        cols[found] = line.substr(pos, stop == std::string_view::npos ? line.size() - pos : stop - pos);
        pos = stop == std::string_view::npos ? line.size() : stop;
    }
    if (end) *end = pos == std::string_view::npos ? line.size() : pos;
    return found;
}

// ---- model sources ------------------------------------------------------------------

// The bytes [offset, offset + len) of a block as a terminated text, trimmed of
// blanks (a NUL byte ends it early).
std::string block_text(const unsigned char* block, size_t offset, size_t len) {
    char text[64];
    const size_t n = len < sizeof text ? len : sizeof text - 1;
    memcpy(text, block + offset, n);
    text[n] = '\0';
    str_trim(text);
    return text;
}

bool all_alnum(const std::string& s) {
    for (unsigned char c : s)
        if (!isalnum(c)) return false;
    return true;
}

void ata_identify(int fd, char* out, size_t size) {
    unsigned char id[OS_DEV_IDENTIFY_SIZE] = {};
    const int ret = ioctl(fd, HDIO_GET_IDENTITY, id);
    log_verb("HDIO_GET_IDENTITY ret=%d [%s]\n", ret, strerror(errno));
    if (ret != 0) return;
    if (os_dev_ata_model(id, out, size) == 0) log_verb("tmp1=%s\n", out);
}

void scsi_inquiry(int fd, char* out, size_t size) {
    int version = 0;
    const int ret = ioctl(fd, SG_GET_VERSION_NUM, &version);
    log_verb("SG_GET_VERSION_NUM ret=%d [%s]\n", ret, strerror(errno));
    if (ret < 0 || version < 30000) return;

    unsigned char cmd[6] = {0x12, 0x00, 0x00, 0x00, OS_DEV_INQUIRY_SIZE, 0x00};
    unsigned char data[OS_DEV_INQUIRY_SIZE] = {};
    unsigned char sense[32] = {};
    sg_io_hdr_t io = {};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cmd;
    io.cmdp = cmd;
    io.dxfer_len = sizeof data;
    io.dxferp = data;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = 20000;
    if (ioctl(fd, SG_IO, &io) < 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return;
    os_dev_inquiry_model(data, out, size);
}

// The last path component of name; empty when it has none that could name
// a directory entry.
std::string last_component(const char* name) {
    std::string_view n(name);
    const size_t sep = n.rfind('/');
    std::string_view base = sep == std::string_view::npos ? n : n.substr(sep + 1);
    if (base == "." || base == "..") return {};
    return std::string(base);
}

void sysfs_model(const char* name, char* out, size_t size) {
    log_verb("read_device_sysfs_file ==>\n");
    const std::string base = last_component(name);
    if (base.empty() || base.size() > NAME_MAX) return;
    char path[NAME_MAX + 64];
    str_sprintf_s(path, sizeof path, "/sys/block/%s/device/%s", base.c_str(), "model");
    char line[256];
    if (os_sys_read_line(path, line, sizeof line) != 0) return;
    str_safecopy_trunc(out, size, line);
}

// The text of a small kernel file under the system root (at most 8 KiB).
bool read_kernel_text(const char* path, std::string* text) {
    std::vector<char> buf(8192);
    if (os_sys_read_text(path, buf.data(), buf.size()) < 0) return false;
    *text = buf.data();
    return true;
}

void mtd_model(const char* name, char* out, size_t size) {
    log_verb("/proc/mtd ==>\n");
    std::string_view n(name);
    const size_t at = n.rfind("mtdblock");
    if (at == std::string_view::npos) return;
    const std::string_view number = n.substr(at + strlen("mtdblock"));
    char key[64];
    if (number.size() + 5 > sizeof key) return;
    str_sprintf_s2(key, sizeof key, "mtd%.*s:", static_cast<int>(number.size()), number.data());
    log_verb("/dev/mtd dev_name=[%s]\n", key);
    std::string table;
    if (!read_kernel_text("/proc/mtd", &table)) {
        log_verb("open /proc/mtd failed\n");
        return;
    }
    // Lines: "mtd3: 00400000 00010000 "kernel"": device, size, erase size
    // and the name in double quotes (which may hold blanks).
    std::string_view rest(table);
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        std::string_view cols[3];
        size_t end;
        if (split_columns(line, " \t", cols, 3, &end) < 3 || cols[0] != key) continue;
        std::string mtd_name(line.substr(end));
        str_del_chr(mtd_name.data(), '"');
        str_trim(mtd_name.data());
        str_safecopy_trunc(out, size, mtd_name.c_str());
        return;
    }
}

// The decimal number after a marker, minus 1; -1 when there is none.
long partition_index(std::string_view after) {
    long value = 0;
    size_t i = 0;
    for (; i < after.size() && isdigit(static_cast<unsigned char>(after[i])); ++i) {
        value = value * 10 + (after[i] - '0');
        if (value > INT_MAX) return -1;
    }
    return value - 1;
}

void cmdline_model(const char* name, char* out, size_t size) {
    log_verb("/proc/cmdline ==>\n");
    std::string_view n(name);
    long idx;
    size_t at = n.rfind("/mmcblk1p");
    if (at != std::string_view::npos) {
        idx = partition_index(n.substr(at + strlen("/mmcblk1p")));
    } else {
        at = n.rfind("/bml");
        if (at == std::string_view::npos) return;
        idx = partition_index(n.substr(at + strlen("/bml")));
    }
    log_verb("/proc/cmdline idx=[%d]\n", static_cast<int>(idx));
    if (idx < 0) return;
    std::string cmdline;
    if (!read_kernel_text("/proc/cmdline", &cmdline)) {
        log_verb("open /proc/cmdline failed\n");
        return;
    }
    log_verb("/proc/cmdline 1==>\n");
    std::string_view text(cmdline);
    const size_t start = text.find("mtdparts=");
    if (start == std::string_view::npos) return;
    text = text.substr(start);
    // The parameter ends at the next blank or line end, or with the line.
    const size_t end = text.find_first_of(" \t\r\n");
    if (end != std::string_view::npos) text = text.substr(0, end);
    // Partitions are separated by commas; the first still carries
    // "mtdparts=" and the device id.
    for (long i = 0; i < idx; ++i) {
        const size_t comma = text.find(',');
        if (comma == std::string_view::npos) return;
        text = text.substr(comma + 1);
    }
    text = text.substr(0, text.find(','));
    const size_t open = text.find('(');
    if (open == std::string_view::npos) return;
    const size_t close = text.find(')', open + 1);
    if (close == std::string_view::npos) return;
    const std::string part(text.substr(open + 1, close - open - 1));
    str_safecopy_trunc(out, size, part.c_str());
}

// ---- mount table ----------------------------------------------------------------------

struct MountEntry {
    std::string dev;
    std::string dir;
    std::string type;
};

// A field of the mount table with its backslash-octal escapes decoded.
std::string decode_field(std::string_view field) {
    const std::string raw(field);
    std::vector<char> buf(raw.size() + 1);
    str_unescape_cstr_buf(raw.c_str(), buf.data(), buf.size(), nullptr);
    return buf.data();
}

// Every entry of the mount table in table order; false (logged) when
// neither table can be opened. The stream and the line buffer go back on
// every way out, a thrown std::bad_alloc included.
bool read_mount_table(std::vector<MountEntry>* entries) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(os_sys_fopen("/etc/mtab"), fclose);
    if (!f) f.reset(os_sys_fopen("/proc/mounts"));
    if (!f) {
        log_error("setmntent failed\n");
        return false;
    }
    struct line_buf {
        char* text = nullptr;
        size_t cap = 0;
        ~line_buf() { free(text); }
    } line;
    ssize_t len;
    while ((len = getline(&line.text, &line.cap, f.get())) >= 0) {
        std::string_view cols[3];
        const int found =
            split_columns(std::string_view(line.text, static_cast<size_t>(len)), " \t\r\n", cols, 3, nullptr);
        if (found < 3 || cols[0].front() == '#') continue;
        entries->push_back({decode_field(cols[0]), decode_field(cols[1]), decode_field(cols[2])});
    }
    return true;
}

// The mount directory of path into out (OS_MOUNT_DIR_SIZE) as
// os_get_mount_dir, and the device of the mount that is seen there (the last
// table entry for that directory) into *dev when given.
int mount_of(const char* path, char* out, std::string* dev) {
    if (os_path_existing_parent(path, out) != 0) return -1;
    struct stat st;
    if (stat(out, &st) != 0) return -1;
    std::vector<MountEntry> table;
    if (!read_mount_table(&table)) return -1;
    for (const MountEntry& e : table) {
        struct stat mst;
        if (stat(e.dir.c_str(), &mst) != 0 || mst.st_dev != st.st_dev) continue;
        if (str_safecopy(out, OS_MOUNT_DIR_SIZE, e.dir.c_str()) != 0) return -1;
        if (dev) {
            for (const MountEntry& later : table)
                if (later.dir == e.dir) *dev = later.dev;
        }
        return 0;
    }
    return -1;
}

// Volume label of a block device through blkid, bounded into out.
void volume_label(const std::string& dev, char* out, size_t size) {
    out[0] = '\0';
    // Only a block device is asked: anything else has no label of this kind,
    // and opening a FIFO or a relative name could stall the run or read an
    // unrelated file.
    struct stat st;
    if (dev.empty() || dev[0] != '/' || stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    const char* const argv[] = {"blkid", "-c", "/dev/null", "-s", "LABEL", "-o", "value", dev.c_str(), nullptr};
    constexpr int32_t kBlkidTimeoutMs = 5000;
    char* text = nullptr;
    pl_err_t err = {};
    int code = -1;
    if (popen2_run_argv(argv, nullptr, kBlkidTimeoutMs, &text, nullptr, &code, &err) != 0) {
        log_error("os_popen error: %s\n", pl_err_msg(&err));
        return;
    }
    if (text && code == 0) {
        // One line: the label as it stands (no quoting in this output form).
        std::string_view label(text);
        label = label.substr(0, label.find('\n'));
        const std::string copy(label);
        str_safecopy_trunc(out, size, copy.c_str());
    }
    os_free(text);
}

}  // namespace

// ---- model text -------------------------------------------------------------------------

int os_dev_ata_model(const unsigned char* id, char* out, size_t size) {
    if (!id || !out || size == 0) return -1;
    out[0] = '\0';
    const std::string model = block_text(id, 54, 40);
    std::string serial = block_text(id, 20, 19);
    if (!all_alnum(serial)) serial.clear();
    if (model.empty()) return -1;
    if (serial.empty())
        str_safecopy_trunc(out, size, model.c_str());
    else
        str_sprintf_s2(out, size, "%s|%s", model.c_str(), serial.c_str());
    return 0;
}

int os_dev_inquiry_model(const unsigned char* inq, char* out, size_t size) {
    if (!inq || !out || size == 0) return -1;
    out[0] = '\0';
    const std::string vendor = block_text(inq, 8, 8);
    const std::string product = block_text(inq, 16, 16);
    const std::string revision = block_text(inq, 32, 4);
    log_verb("1: %s\n", vendor.c_str());
    log_verb("2: %s\n", product.c_str());
    log_verb("3: %s\n", revision.c_str());
    if (vendor.empty() && product.empty()) return -1;
    str_sprintf_s2(out, size, "%s-%s", vendor.c_str(), product.c_str());
    return 0;
}

int os_dev_get_model(int fd, char* out, int size, const char* name) {
    if (!out || size <= 0) return 0;
    if (name && (strcmp(name, "/dev/mem") == 0 || strcmp(name, "/dev/pmem") == 0 || strcmp(name, "/dev/ram") == 0)) {
        str_safecopy_trunc(out, static_cast<size_t>(size), "PhysicalMemory");
        return 0;
    }
    return os_dev_get_model_imp(fd, out, size, name);
}

int os_dev_get_model_imp(int fd, char* out, int size, const char* name) {
    if (!out || size <= 0) return 0;
    if (!name) name = "";
    const size_t n = static_cast<size_t>(size);
    log_verb("fd=%d name=%s\n", fd, name);
    if (out[0] == '\0') ata_identify(fd, out, n);
    if (out[0] == '\0') scsi_inquiry(fd, out, n);
    // The remaining sources go by the name alone: a regular file or a
    // directory that happens to be called like a disk is not one.
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return 0;
    if (out[0] == '\0') sysfs_model(name, out, n);
    if (out[0] == '\0') mtd_model(name, out, n);
    if (out[0] == '\0') cmdline_model(name, out, n);
    return 0;
}

// ---- mount points -----------------------------------------------------------------------

namespace {

// What f gives, or -1 with errno ENOMEM when it ran out of memory (what
// it held went back on the way out).
template <class F>
int no_throw(F f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int dev_mount(const char* dev, const char* key, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!dev || !key) return -1;
    const bool want_dir = strcmp(key, "mnt_dir") == 0;
    if (!want_dir && strcmp(key, "mnt_type") != 0) return -1;
    std::vector<MountEntry> table;
    if (!read_mount_table(&table)) return -1;
    for (const MountEntry& e : table) {
        if (e.dev != dev) continue;
        const std::string& value = want_dir ? e.dir : e.type;
        return str_safecopy(out, size, value.c_str()) == 0 ? 0 : -1;
    }
    return -1;
}

}  // namespace

int os_dev_get_mount(const char* dev, const char* key, char* out, size_t size) {
    return no_throw([&] { return dev_mount(dev, key, out, size); });
}

int os_path_existing_parent(const char* path, char* out) {
    if (!out) return -1;
    out[0] = '\0';
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (str_safecopy(out, OS_MOUNT_DIR_SIZE, path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const bool absolute = out[0] == '/';
    size_t len = strlen(out);
    if (len > 1 && out[len - 1] == '/') out[--len] = '\0';
    while (len > 0 && access(out, F_OK) != 0 && errno == ENOENT) {
        char* sep = strrchr(out, '/');
        if (!sep) {
            len = 0;
            break;
        }
        if (sep == out) {
            out[1] = '\0';  // "/x" climbs to "/"
            return 0;
        }
        *sep = '\0';
        len = static_cast<size_t>(sep - out);
    }
    if (len == 0) str_safecopy(out, OS_MOUNT_DIR_SIZE, absolute ? "/" : ".");
    return 0;
}

int os_get_mount_dir(const char* path, char* out) {
    return no_throw([&] { return mount_of(path, out, nullptr); });
}

// ---- volume figures ----------------------------------------------------------------------

namespace {

int volume_figures(const char* path, os_volume_info_t* info) {
    if (!info) {
        errno = EINVAL;
        return -1;
    }
    memset(info, 0, sizeof *info);
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    char dir[OS_MOUNT_DIR_SIZE];
    std::string dev;
    // On failure dir holds the existing ancestor, which still gives figures.
    const bool mounted = mount_of(path, dir, &dev) == 0;
    if (dir[0] == '\0') {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct statfs st;
    if (statfs(dir, &st) != 0) return -1;
    const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
    info->flags = 0;
    info->name_len = st.f_namelen ? static_cast<uint32_t>(st.f_namelen) : 255;
    info->avail_bytes = bsize * st.f_bavail;
    info->free_bytes = bsize * st.f_bfree;
    info->total_bytes = bsize * st.f_blocks;
    str_safecopy_trunc(info->fs_name, sizeof info->fs_name, os_fs_type(static_cast<unsigned>(st.f_type)));
    if (mounted) volume_label(dev, info->vol_name, sizeof info->vol_name);
    return 0;
}

}  // namespace

int get_popen_val(const char* path, os_volume_info_t* info) {
    return no_throw([&] { return volume_figures(path, info); });
}

int os_statvfs(const char* path, os_statvfs_t* out) {
    if (!path || !out) {
        errno = EINVAL;
        return -1;
    }
    struct statvfs st;
    const int ret = statvfs(path, &st);
    if (ret != 0) return ret;
    out->bsize = st.f_bsize;
    out->frsize = st.f_frsize;
    out->blocks = st.f_blocks;
    out->bfree = st.f_bfree;
    out->bavail = st.f_bavail;
    out->files = st.f_files;
    out->ffree = st.f_ffree;
    out->favail = st.f_favail;
    out->fsid = st.f_fsid;
    out->flag = st.f_flag;
    out->namemax = st.f_namemax;
    return 0;
}
