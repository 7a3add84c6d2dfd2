// Builds the numbered device report in one growing text buffer. vdev_add2 owns the buffer and
// lends it through a context to the device searches, which hand their candidates to check_and_add
// to be filtered, described and appended. The text is also the record of the names already taken.
// A memory failure is kept in the context's eno, which turns later candidates away and makes
// vdev_add2 discard the text. The drop list is shared by the process and read without a lock, so
// it must not change while a report runs.
#define LOG_TAG "lsblk"
#include "liblsblk/lsblk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "liblog/liblog.h"
#include "liblsblk/posix.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_vector.h"
#include "libvdev/vdev.h"

namespace {

// Glob patterns of the names never listed; NULL until lsblk_set_filter.
str_vector_t* g_filter = nullptr;

bool dropped(const char* path) {
    for (uint32_t i = 0; g_filter && i < g_filter->count; i++)
        if (pl_glob_match(g_filter->items[i], path, 1, 0)) return true;
    return false;
}

// The information record of a candidate; false (logged) when it does not
// open or does not answer. A block device that this process may not open
// (a container's device rules, the node's mode) is still the machine's:
// its record then comes from the kernel's /sys tree.
bool read_info(const char* path, os_file_info_t* info) {
    os_file_t* f = os_file_open(path, RO | POPEN);
    if (!f) {
        // Saved first, because the calls below may change errno, and its value decides whether
        // /sys is tried.
        const int eno = errno;
        char text[256];
        log_verb("open %s error: %s\n", path, os_errno_cstr(eno, text, sizeof text));
        return (eno == EPERM || eno == EACCES) && lsblk_sysfs_info(path, info);
    }
    const int ok = os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof *info);
    os_file_close(f);
    if (!ok) log_verb("dev get_info failed\n");
    return ok != 0;
}

// Mount point, file-system type and free bytes of a mounted device.
void mount_of(const char* path, lsblk_dev* dev) {
    os_dev_get_mount(path, "mnt_dir", dev->mnt_dir, sizeof dev->mnt_dir);
    os_dev_get_mount(path, "mnt_type", dev->mnt_type, sizeof dev->mnt_type);
    os_volume_info_t vi;
    // vi is filled only when get_popen_val returns 0; otherwise free_bytes keeps the value the
    // caller put there.
    if (dev->mnt_dir[0] && get_popen_val(dev->mnt_dir, &vi) == 0) dev->free_bytes = vi.free_bytes;
}

}  // namespace

// The brackets in the key make the match cover the whole name: "].name=[/dev/sda]" is not found in
// the line of "/dev/sda1". Only names are compared, so one device reached as "/dev/dm-0" and by a
// link under "/dev/mapper" can be listed twice.
bool lsblk_is_listed(const char* text, const char* name) {
    if (!text || !text[0]) return false;
    char key[4096 + 16];
    snprintf(key, sizeof key, "].name=[%.4096s]\n", name);
    return strstr(text, key) != nullptr;
}

int lsblk_add_dev(lsblk_ctx* ctx, const char* name, const lsblk_dev* dev) {
    if (lsblk_is_listed(str_buf_cstr(ctx->text), name)) return 0;
    const int i = ctx->index;
    str_buf_t* t = ctx->text;
    bool ok = str_buf_printf(t, "dev[%d].name=[%s]\n", i, name) >= 0 &&
              str_buf_printf(t, "dev[%d].len=[%lld]\n", i, static_cast<long long>(dev->size)) >= 0 &&
              str_buf_printf(t, "dev[%d].ssize=[%d]\n", i, dev->sector_size) >= 0;
    if (ok && dev->free_bytes != UINT64_MAX)
        ok = str_buf_printf(t, "dev[%d].free_bytes=[%lld]\n", i, static_cast<long long>(dev->free_bytes)) >= 0;
    if (ok && dev->mnt_type[0]) ok = str_buf_printf(t, "dev[%d].mnt_type=[%s]\n", i, dev->mnt_type) >= 0;
    if (ok && dev->mnt_dir[0]) ok = str_buf_printf(t, "dev[%d].mnt_dir=[%s]\n", i, dev->mnt_dir) >= 0;
    if (ok && dev->model[0]) ok = str_buf_printf(t, "dev[%d].model=[%s]\n", i, dev->model) >= 0;
    // Lines written before the failure stay in the text, but index does not advance and eno makes
    // vdev_add2 drop the whole report.
    if (!ok) {
        ctx->eno = VERR_NO_MEMORY;
        return 0;
    }
    ctx->index++;
    return 1;
}

int check_and_add(lsblk_ctx* ctx, const char* path) {
    if (ctx->eno) return 0;  // the report stops where memory ran out
    log_verb("open [%s]\n", path);
    if (dropped(path)) {
        log_verb("lsblk_filt_drop return!!\n");
        return 0;
    }
    // lsblk_add_dev tests this again; here it spares a second open when several searches offer the
    // same name.
    if (lsblk_is_listed(str_buf_cstr(ctx->text), path)) return 0;
    os_file_info_t info;
    if (!read_info(path, &info)) return 0;
    log_verb("type=0x%x len=%lld ssize=%d\n", info.type, static_cast<long long>(info.size),
             static_cast<int>(info.sector_size));
    // A node may have nothing behind it, such as a loop device with no file attached.
    if (info.size == 0) {
        log_verb("dev len=0 return\n");
        return 0;
    }
    // The pattern "/dev/md*" also matches a directory named "/dev/md", for instance.
    if (info.type == OS_FILE_TYPE_DIR) {
        log_verb("dev is dir return\n");
        return 0;
    }
    const std::unique_ptr<lsblk_dev, decltype(&os_free)> dev(static_cast<lsblk_dev*>(os_malloc0(sizeof(lsblk_dev))),
                                                              os_free);
    if (!dev) {
        ctx->eno = VERR_NO_MEMORY;
        return 0;
    }
    dev->size = info.size;
    dev->sector_size = static_cast<int32_t>(info.sector_size);
    // The precision bounds the read, so a model that fills its field without a terminator is not
    // read past the end.
    snprintf(dev->model, sizeof dev->model, "%.*s", static_cast<int>(sizeof info.model), info.model);
    // Must come before mount_of, which replaces it only when the free space is known.
    dev->free_bytes = UINT64_MAX;
    mount_of(path, dev.get());
    if (!lsblk_add_dev(ctx, path, dev.get())) return 0;
    log_verb("<==\n");
    return 1;
}

char* vdev_add() { return vdev_add2(nullptr); }

char* vdev_add2(pl_err_t* errp) {
    std::unique_ptr<str_buf_t, decltype(&str_buf_free)> text(str_buf_new(), str_buf_free);
    lsblk_ctx ctx = {0, text.get()};
    try {
        if (!text) {
            ctx.eno = VERR_NO_MEMORY;
        } else {
            linux_lsblk(&ctx);
            const char* const more[] = {"/dev/ram", "/dev/pmem"};
            for (const char* name : more)
                if (!ctx.eno) check_and_add(&ctx, name);
            log_verb("==>\n");
            for (int i = 0; const char* name = vdev_get_name(i); i++)
                if (!ctx.eno) check_and_add(&ctx, name);
        }
    } catch (const std::bad_alloc&) {
        // The searches build std::string names, so running out of memory there ends the same way
        // as a failed os_malloc0.
        ctx.eno = VERR_NO_MEMORY;
    }
    if (ctx.eno) {
        log_verb("device report: %s\n", verr2str(ctx.eno));
        PL_ERR_SET(errp, ctx.eno, "%s", verr2str(ctx.eno));
        return nullptr;
    }
    return str_buf_detach(text.release());  // NULL when nothing was listed
}

int lsblk_set_filter(const char* text) {
    if (!g_filter) g_filter = str_vector_new(PL_MODE_COPY_KEY | PL_MODE_NOCASE | PL_MODE_NO_DUP);
    // A NULL text keeps the patterns already set, while any other text replaces them all.
    if (!g_filter || !text) return 0;
    str_vector_clear(g_filter);
    // Patterns are separated by "," as in every list of the configuration,
    // or by "|" as in files written for the first form; blanks around each
    // are no part of it.
    str_vector_t items;
    str_vector_init(&items, 0);
    str_split(text, ",|", &items);
    for (uint32_t i = 0; i < items.count; i++) {
        std::string item = items.items[i];
        const size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        // For " sda\t" b is 1 and e is 3, which gives "sda"; an item of blanks alone gives npos
        // and is passed over.
        if (b != std::string::npos) str_vector_push_back(g_filter, item.substr(b, e - b + 1).c_str());
    }
    str_vector_destroy(&items);
    return 0;
}

int lsblk_clear_filter() {
    if (g_filter) str_vector_free(g_filter);
    // Without the reset, dropped and a later lsblk_set_filter would use the freed list.
    g_filter = nullptr;
    return 0;
}
