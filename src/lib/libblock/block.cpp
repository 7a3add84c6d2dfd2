#define LOG_TAG "block2"
#include "libblock/block.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "libblock/bd_crypt.h"
#include "libblock/bd_file.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_kmem.h"
#include "libblock/bd_mem.h"
#include "libblock/bd_plug.h"
#include "libblock/bd_vol.h"
#include "libblock/c_seek.h"
#include "libconf/conf.h"
#include "libcrypt/crypt_bs2.h"
#include "libkxcli/kx_conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_init.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url_query.h"
#include "libpal/vfile/file_bcount.h"
#include "libpal/vfile/file_hash.h"

namespace {

// The layer's own drivers, registered when no longer list is installed.
constexpr bd_driver_entry kCoreDrivers[] = {
    {.init = bdrv_file_init, .exit = bdrv_file_exit},
    {.init = bdrv_mem_init, .exit = bdrv_mem_exit},
    {.init = bdrv_kmem_init},
};

struct registry {
    std::mutex lock;  // start and stop; opens only read the lists
    bool started = false;
    std::span<const bd_driver_entry> list{kCoreDrivers};
    std::vector<const bd_driver*> builtin;
    std::vector<bd_driver*> plugins;
    const bd_driver* preferred = nullptr;
};

registry& reg() {
    static registry r;
    return r;
}

// Query keys the layer reads itself and never hands to a driver.
constexpr const char* kLayerKeys[] = {"alg", "key", "flags", "sector_size", "sector_offset", "vol_idx",
                                      "write_timeout"};

bool is_std_stream(const char* path) {
    return pl_glob_match_list(path, "/dev/stdin|/dev/stdout|/dev/stderr") == 1;
}

// A saved-session reference ("///name/path?query") opened under a caller's
// path rules, after its expansion into url: its own query may not choose a
// proxy (that would route the saved login through a host of the caller's
// choosing), and the path it reaches (the local path of a "loc" session,
// the path on the server of a "kxp" one) is judged by the rules with the
// open's flags. Any other path, or no rules: 0. Otherwise 0 allowed, or -1
// with errp filled.
// (Kept out of line: its buffers stay off the stack of the opens that nest.)
__attribute__((noinline)) int judge_saved_session(const bd_path_check_t* check, const char* path, const char* url,
                                                  os_file_flag_t flags, pl_err_t* errp) {
    if (!check || !check->check || !path || strlen(path) >= PL_URL_MAX) return 0;
    char text[PL_URL_MAX];
    memcpy(text, path, strlen(path) + 1);
    if (strncmp(url_str_normalize(text), "///", 3) != 0) return 0;
    if (const char* q = strchr(text, '?'); q && (url_has_query(q, "proxy") || url_has_query(q, "proxy_url"))) {
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "a saved-session reference may not choose a proxy");
        return -1;
    }
    char target[PL_URL_MAX];
    if (url_get_path(url, target, sizeof target) != 0 || !target[0]) {
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
        return -1;
    }
    bd_checked_path judged;  // judged only: what is opened is judged again by the driver
    return bd_check_local(check, target, flags, &judged, errp);
}

// A "file://" URL of a local file (no host: "file:///images/a.qcow2?...")
// is rewritten in place as its plain path with the same query
// ("/images/a.qcow2?..."): true. The drivers then see the text the plain
// path gives them, and probe it alike (a URL is probed, as the path is with
// BDEV). Any other text stays: false.
bool plain_local_file(char* url) {
    if (url_is_plain_path(url) || url_get_proto_class(url) != URL_CLASS_FILE) return false;
    char host[PL_URL_HOST_MAX];
    char path[PL_URL_MAX];
    if (url_get_host(url, host) == 0 || url_get_path(url, path, sizeof path) != 0 || path[0] != '/' ||
        path[1] == '/')
        return false;
    const char* q = strchr(url, '?');
    const size_t n = strlen(path), qn = q ? strlen(q) : 0;
    if (n + qn >= PL_URL_MAX) return false;
    memmove(url + n, q ? q : "", qn + 1);  // the query lies after the path's end in url
    memcpy(url, path, n);
    return true;
}

// The layer's query parameters; -1 with dev->err filled when one is refused.
struct open_params {
    uint64_t sector_offset = 0;
    libpart_volume vol = {};  // the partition of vol_idx
};

// url loses the layer's keys; a partition asked for (vol_idx) is looked
// up later, once the driver is judged, through lookup: url as it stood
// before (with vol_idx 0).
int read_params(bd_dev* dev, char* url, char* lookup, bd_open_args* args, open_params* p) {
    if (bd_open_cipher(dev, url, args->path, &dev->err) < 0) return -1;
    char text[64];
    url_get_query_buf(url, "flags", "", text, sizeof text);
    if (text[0]) {
        // Names of the public flags only: the URL is outside input.
        const os_file_flag_t added = os_sflag2pf(text) & OS_FILE_FLAGS_PUBLIC;
        if (!os_pf_is_write(args->flags) && (added & (WO | RW | CREAT | APPEND | TRUNC))) {
            PL_ERR_SET(&dev->err, VERR_ACCESS_DENIED, "flags ask for write access on a read-only open");
            return -1;
        }
        args->flags |= added;
    }
    const int sector_size = url_get_query_int(url, "sector_size", 0);
    if (sector_size != 0 && !bd_is_valid_sector_size(sector_size)) {
        PL_ERR_SET(&dev->err, VERR_INVALID_PARAMETER, "Unsupported sector_size=%d", sector_size);
        return -1;
    }
    dev->sector_size = sector_size;
    args->vol_idx = url_get_query_int(url, "vol_idx", 0);
    if (args->vol_idx != 0) memcpy(lookup, url, strlen(url) + 1);
    args->write_timeout = url_get_query_int(url, "write_timeout", 8);
    p->sector_offset = static_cast<uint64_t>(url_get_query_ll(url, "sector_offset", 0));
    for (const char* key : kLayerKeys) url_del_query(url, key);
    url_set_query_int(url, "connect_timeout", 6, set_not_exist);
    url_set_query_int(url, "read_timeout", 15, set_not_exist);
    return 0;
}

// Sector size, sector offset and window of an opened device: the partition
// of vol_idx moved by the sector offset, else the device from the sector
// offset on. 0 or -1.
int set_window(bd_dev* dev, const open_params* p, int vol_idx, bool std_stream) {
    uint64_t start = 0;
    uint64_t size = 0;
    if (!std_stream) {
        uint32_t ss = 0;
        if (bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &ss, sizeof ss) < 0) return -1;
        dev->sector_size = static_cast<int32_t>(ss);
        const uint64_t sectors = dev->size / ss;
        if (p->sector_offset > UINT64_MAX / ss || (p->sector_offset && p->sector_offset * ss >= dev->size)) {
            PL_ERR_SET(&dev->err, VERR_INVALID_PARAMETER,
                       "Sector offset (%" PRIu64 " sectors) exceeds device size (%" PRIu64 " sectors)",
                       p->sector_offset, sectors);
            return -1;
        }
        start = p->sector_offset * ss;
        size = dev->size - start;
        if (vol_idx && p->vol.size) {
            start += p->vol.start;
            size = bd_clip_volume(dev->size, start, p->vol.size);
            if (!size) {
                PL_ERR_SET(&dev->err, VERR_GENERAL, "volume size error [start=%" PRIu64 " size=%" PRIu64 "]", start,
                           size);
                return -1;
            }
            dev->vol_idx = vol_idx;
        }
        if (bd_seek(dev, start) < 0) return -1;
    }
    dev->vol_start = start;
    dev->vol_size = std_stream ? dev->size : size;
    dev->position = 0;
    return 0;
}

// Opens under way on this thread: the drivers' nested opens run on the
// thread of the open that makes them.
thread_local int t_open_depth = 0;

struct open_depth {
    open_depth() { ++t_open_depth; }
    ~open_depth() { --t_open_depth; }
    open_depth(const open_depth&) = delete;
    open_depth& operator=(const open_depth&) = delete;
};

void free_dev(bd_dev* dev) {
    if (dev->cipher && dev->path) explicit_bzero(dev->path, strlen(dev->path));  // it holds the key
    cipher_bs_close(dev->cipher);
    bd_count_give(&dev->files);
    dev->magic = 0;
    os_free(dev->path);
    os_free(dev);
}

// The device of an open under way: freed on every way out of the open that
// does not hand it over, with what its driver opened (its close throws
// nothing out of here: what it held is then left, and logged).
struct dev_hold {
    bd_dev* dev = nullptr;
    dev_hold() = default;
    dev_hold(const dev_hold&) = delete;
    dev_hold& operator=(const dev_hold&) = delete;
    ~dev_hold() {
        if (!dev) return;
        if (dev->handle) {
            try {
                dev->drv->bdrv_close(dev->handle);
            } catch (const std::exception& e) {
                log_error("close of a device whose open failed: %s\n", e.what());
            }
        }
        free_dev(dev);
    }
    bd_dev* release() {
        bd_dev* d = dev;
        dev = nullptr;
        return d;
    }
};

bd_dev* open_imp(const char* path, os_file_flag_t flags, stop_ctl_t* stop, const bd_path_check_t* check,
                 pl_err_t* errp);

}  // namespace

// ---- registry --------------------------------------------------------------------------

int bd_init(const char*) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.started) return 0;
    pl_init();
    r.started = true;
    r.builtin.reserve(16);
    r.plugins.reserve(16);
    kx_conf_init();
    for (const bd_driver_entry& e : r.list) {
        if (e.stop) e.stop(BD_STOP_NONE);  // a layer started again after a stop
        const bd_driver* drv = e.init();
        r.builtin.push_back(drv);
        if (drv->id == BD_DRV_KXI) r.preferred = drv;
    }
    return 0;
}

int bd_exit() {
    // The children go first, without the registry's lock: the end waits
    // for opens under way, which may take it.
    bd_stop(BD_STOP_END);
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.started) return 0;
    for (const bd_driver_entry& e : r.list)
        if (e.exit) e.exit();
    for (bd_driver* p : r.plugins) libplugin_exit(p);
    r.plugins.clear();
    r.builtin.clear();
    r.preferred = nullptr;
    r.started = false;
    return 0;
}

int bd_stop(int phase) {
    std::span<const bd_driver_entry> list;
    {
        registry& r = reg();
        std::lock_guard<std::mutex> g(r.lock);
        list = r.list;
    }
    for (const bd_driver_entry& e : list)
        if (e.stop) e.stop(phase);
    return 0;
}

int bd_set_driver_list(const bd_driver_entry* list, size_t count) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.started) return -1;
    r.list = std::span<const bd_driver_entry>(list, count);
    return 0;
}

int bd_register_driver(const bd_driver* drv) {
    bd_init(nullptr);
    reg().builtin.push_back(drv);
    return 0;
}

const bd_driver* bd_get_driver(size_t index) {
    const registry& r = reg();
    return index < r.builtin.size() ? r.builtin[index] : nullptr;
}

int bd_load_plugins(const char* list) {
    bd_init(nullptr);
    str_vector_t* v = str_vector_new(0);
    if (!v) return 0;
    if (list && str_split(list, "|", v) == 0) {
        for (uint32_t i = 0; i < v->count; i++) {
            bd_driver* drv = libplugin_init(v->items[i]);
            if (drv) reg().plugins.push_back(drv);
        }
    }
    str_vector_free(v);
    return 0;
}

int bd_load_conf_plugins(const char* path) {
    conf_t* conf = conf_load(path);
    if (!conf) {
        log_verb("load [%s] failed\n", path);
        return -1;
    }
    std::string text;
    if (str_vector_t* v = conf_get_list_string(conf, "bd_plugins_load")) {
        for (uint32_t i = 0; i < v->count; i++) (text += v->items[i]) += "|";
        str_vector_free(v);
    }
    conf_free(conf);
    if (!text.empty()) text.pop_back();
    if (text.size() >= 4096) text.resize(4095);
    log_verb("bd_plug_list=[%s]\n", text.c_str());
    if (!text.empty()) bd_load_plugins(text.c_str());
    return 0;
}

const bd_driver* bd_probe_driver(const char* path, os_file_flag_t flags) {
    const registry& r = reg();
    if (r.preferred && r.preferred->bdrv_probe(path, flags, r.preferred->opaque) == 0) return r.preferred;
    for (const bd_driver* p : r.plugins)
        if (p->bdrv_probe(path, flags, p->opaque) == 0) return p;
    for (auto it = r.builtin.rbegin(); it != r.builtin.rend(); ++it)
        if ((*it)->bdrv_probe(path, flags, (*it)->opaque) == 0) return *it;
    return nullptr;
}

const bd_driver* bd_choose_driver(const char* url, os_file_flag_t flags) {
    return url_is_plain_path(url) && !(flags & BDEV) ? bdrv_file_init() : bd_probe_driver(url, flags);
}

uint8_t bd_driver_reach(const bd_driver* drv, const char* text) {
    return drv->bdrv_reach ? drv->bdrv_reach(text) : drv->reach;
}

const bd_driver* bd_probe_url_driver(const char* path) {
    bd_init(nullptr);
    char url[PL_URL_MAX];
    if (kx_conf_resolve_url(path, url, nullptr) < 0) return nullptr;
    plain_local_file(url);
    return bd_probe_driver(url, RO);
}

int bd_driver_id(const char* path) {
    const bd_driver* drv = bd_probe_url_driver(path);
    return drv ? drv->id : 0;
}

const char* bd_driver_name_of(const char* path) {
    const bd_driver* drv = bd_probe_url_driver(path);
    return drv ? drv->name : "unkown";
}

// ---- local paths of opens ---------------------------------------------------------------------

bd_checked_path::~bd_checked_path() {
    if (check && check->done && held) check->done(check->arg, held);
}

int bd_check_local(const bd_path_check_t* check, const char* path, os_file_flag_t flags, bd_checked_path* out,
                   pl_err_t* errp) {
    if (!check || !check->check) {
        if (str_safecopy(out->use, sizeof out->use, path) == 0) return 0;
        PL_ERR_SET(errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        return -1;
    }
    out->check = check;
    return check->check(check->arg, path, flags, out->use, &out->add, &out->held, errp) == 0 ? 0 : -1;
}

int bd_reach_local_only(void*, const bd_driver* drv, uint8_t reach, const char* text, os_file_flag_t,
                        pl_err_t* errp) {
    if (reach == BD_REACH_LOCAL || reach == BD_REACH_NONE) return 0;
    static constexpr const char* kReach[] = {"anything", "local files", "nothing", "memory", "the network",
                                             "outside code"};
    char safe[PL_URL_MAX];
    log_verb("%s%s reaches %s: refused for [%s]\n", drv ? "driver " : "a cache in memory", drv ? drv->name : "",
             reach < std::size(kReach) ? kReach[reach] : kReach[0], text ? url_safe_fmt(text, safe) : "");
    // A write cache in memory grows the daemon by what the caller writes:
    // the main user's (and other users' without path rules) alone. The
    // caller is told so, and what serves instead.
    if (!drv && reach == BD_REACH_MEMORY) {
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "%s", BD_MEMORY_CACHE_REFUSED);
        return -1;
    }
    PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
    return -1;
}

int bd_reach_any(void*, const bd_driver*, uint8_t, const char*, os_file_flag_t, pl_err_t*) { return 0; }

int bd_check_reach(const bd_path_check_t* check, const bd_driver* drv, uint8_t reach, const char* text,
                   os_file_flag_t flags, pl_err_t* errp) {
    if (!check) return 0;
    const auto judge = check->driver ? check->driver : bd_reach_local_only;
    return judge(check->arg, drv, reach, text, flags, errp) == 0 ? 0 : -1;
}

namespace {

int count_take(int (*take)(void*, int32_t, pl_err_t*), void (*done)(void*, int32_t), void* arg, int32_t n,
               bd_count_hold* hold, pl_err_t* errp) {
    *hold = {};
    if (!take || n <= 0) return 0;
    if (take(arg, n, errp) != 0) return -1;
    *hold = {.done = done, .arg = arg, .n = n};
    return 0;
}

}  // namespace

int bd_tasks_take(const bd_path_check_t* check, int32_t n, bd_count_hold* hold, pl_err_t* errp) {
    if (!check) return count_take(nullptr, nullptr, nullptr, n, hold, errp);
    return count_take(check->tasks, check->tasks_done, check->arg, n, hold, errp);
}

int bd_files_take(const bd_path_check_t* check, int32_t n, bd_count_hold* hold, pl_err_t* errp) {
    if (!check) return count_take(nullptr, nullptr, nullptr, n, hold, errp);
    return count_take(check->files, check->files_done, check->arg, n, hold, errp);
}

void bd_count_give(bd_count_hold* hold) {
    if (hold->done && hold->n > 0) hold->done(hold->arg, hold->n);
    *hold = {};
}

mem_charge_t bd_mem_charge(const bd_path_check_t* check) {
    if (!check || !check->mem) return {};
    return {.take = check->mem, .give = check->mem_done, .arg = check->arg};
}

int bd_child_room(const bd_path_check_t* check, mem_acct_t* acct, uint64_t floor, uint64_t* room, char* why,
                  size_t size, bd_room_hold* hold, pl_err_t* errp) {
    *hold = {};
    if (check && check->child_mem) {
        if (check->child_mem(check->arg, acct, floor, room, why, size, errp) != 0) return -1;
        if (*room != UINT64_MAX) *hold = {.done = check->child_mem_done, .arg = check->arg, .acct = acct, .n = *room};
        return 0;
    }
    *room = UINT64_MAX;
    str_safecopy_trunc(why, size, "no bound");
    const uint64_t bound = mem_acct_bound(acct);
    const uint64_t held = mem_acct_held(acct);
    if (bound) {
        *room = bound > held ? bound - held : 0;
        snprintf(why, size, "the room left in the work of [%s], at most %llu MiB: %llu MiB held", mem_acct_name(acct),
                 mem_mib_up(bound), mem_mib_down(held));
    }
    const uint64_t limit = mem_acct_limit();
    const uint64_t figure = mem_acct_figure();
    if (limit && (limit > figure ? limit - figure : 0) < *room) {
        *room = limit > figure ? limit - figure : 0;
        snprintf(why, size, "the room the process has below its limit of %llu MiB: %llu MiB held", mem_mib_up(limit),
                 mem_mib_down(figure));
    }
    if (*room >= floor) return 0;
    PL_ERR_SET(errp, VERR_NO_MEMORY, "a child that serves a device needs at least %llu MiB: %s",
               mem_mib_up(floor), why);
    return -1;
}

void bd_child_room_give(bd_room_hold* hold, uint64_t n) {
    n = std::min(n, hold->n);
    if (hold->done && n) hold->done(hold->arg, hold->acct, n);
    hold->n -= n;
}

// ---- open and close ------------------------------------------------------------------------

// Memory that runs out anywhere in an open (a driver's, a member's at any
// depth) ends that open alone: everything it took is given back on the
// way out, and the caller gets -8; nothing thrown leaves the layer.
bd_dev* bd_open3s(const char* path, os_file_flag_t flags, stop_ctl_t* stop, const bd_path_check_t* check,
                  pl_err_t* errp) {
    try {
        return open_imp(path, flags, stop, check, errp);
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    } catch (const std::exception& e) {
        log_error("open: %s\n", e.what());
        PL_ERR_SET(errp, VERR_GENERAL, "%s", verr2str(VERR_GENERAL));
    }
    return nullptr;
}

namespace {

bd_dev* open_imp(const char* path, os_file_flag_t flags, stop_ctl_t* stop, const bd_path_check_t* check,
                 pl_err_t* errp) {
    // The drivers hand the open's flags to the caller's check: a mark of
    // the check's own never rides in with them.
    flags &= ~BD_CHECK_NAME;
    // An open inside a driver's open (a member, an underlying device, a
    // partition table's look-up) holds a file for the caller.
    const bool inside = t_open_depth > 0;
    const open_depth depth;
    const bool std_stream = is_std_stream(path);
    bd_init(nullptr);
    // The URL and its shown form live on the heap: opens nest (images over
    // images, sets over images) on threads with small stacks. The URL is
    // wiped: the key parameter passed through it.
    struct texts {
        char url[PL_URL_MAX];
        char lookup[PL_URL_MAX];  // the URL of a partition's look-up
        char safe[PL_URL_MAX];
        ~texts() {
            explicit_bzero(url, sizeof url);
            explicit_bzero(lookup, sizeof lookup);
        }
    };
    const std::unique_ptr<texts> t(new (std::nothrow) texts);
    if (!t) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    char* url = t->url;
    if (kx_conf_resolve_url(path, url, errp) < 0) return nullptr;
    if (judge_saved_session(check, path, url, flags, errp) != 0) return nullptr;
    const bool file_url = plain_local_file(url);
    kx_conf_url_add_timeouts(url);
    dev_hold hold;
    bd_dev* dev = hold.dev = static_cast<bd_dev*>(os_malloc0(sizeof(bd_dev)));
    if (!dev) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    dev->magic = BD_MAGIC;
    dev->sector_size = 512;
    bd_open_args args = {.stop = stop, .flags = flags, .vol_idx = 0, .dev = dev, .opaque = nullptr,
                         .path = path, .check = check, .write_timeout = 8};
    open_params params;
    if (read_params(dev, url, t->lookup, &args, &params) < 0) {
        pl_err_copy(errp, &dev->err);
        return nullptr;
    }
    dev->drv = bd_choose_driver(url, args.flags | (file_url ? BDEV : 0));
    char* safe = t->safe;
    log_verb("open [%s] flags=0x%x driver=%s\n", url_safe_fmt(url, safe), args.flags,
             dev->drv ? dev->drv->name : "none");
    if (!dev->drv) {
        PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "no driver takes [%s]", safe);
        return nullptr;
    }
    // The caller's judgement of the driver and the very text it is given,
    // before anything is opened for it (its partition table included).
    if (bd_check_reach(check, dev->drv, bd_driver_reach(dev->drv, url), url, args.flags, errp) != 0 ||
        (inside && bd_files_take(check, 1, &dev->files, errp) != 0))
        return nullptr;
    if (args.vol_idx != 0 && bd_vol_lookup(t->lookup, args.vol_idx, args.stop, args.check, &params.vol, &dev->err) < 0) {
        pl_err_copy(errp, &dev->err);
        return nullptr;
    }
    args.opaque = dev->drv->opaque;
    dev->handle = dev->drv->bdrv_open(url, &args);
    if (!dev->handle) {
        pl_err_copy(errp, &dev->err);
        return nullptr;
    }
    if (set_window(dev, &params, args.vol_idx, std_stream) < 0 || !(dev->path = os_strdup(path))) {
        if (!dev->path && dev->err.eno == 0) PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        pl_err_copy(errp, &dev->err);
        return nullptr;
    }
    return hold.release();
}

}  // namespace

bd_dev* bd_open2s(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp) {
    return bd_open3s(path, flags, stop, nullptr, errp);
}

bd_dev* bd_open_stop(const char* path, os_file_flag_t flags, stop_ctl_t* stop, char* errtext) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path, flags, stop, &err);
    if (!dev && errtext) snprintf(errtext, 4096, "%s", pl_err_msg(&err));
    return dev;
}

bd_dev* bd_open(const char* path, os_file_flag_t flags, char* errtext) {
    return bd_open_stop(path, flags, nullptr, errtext);
}

bd_dev* bd_open_errp(const char* path, os_file_flag_t flags, pl_err_t* errp) {
    return bd_open2s(path, flags, nullptr, errp);
}

int bd_close(bd_dev* dev) { return bd_close_errp(dev, nullptr); }

int bd_close_errp(bd_dev* dev, pl_err_t* errp) {
    if (bd_is_invalid_handle(dev)) {
        PL_ERR_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return -1;
    }
    if (dev->hash) file_hash_close(dev->hash);
    if (dev->bcount) file_bcount_close(dev->bcount);
    pwritex_free(&dev->pwx);
    os_free(dev->pwx_copy);
    // The record says what the close itself met, not an earlier failure.
    pl_err_clear(&dev->err);
    const int rc = dev->drv->bdrv_close(dev->handle);
    if (rc < 0) {
        if (dev->err.eno == 0)
            PL_ERR_SET(&dev->err, VERR_GENERAL, "close of [%s] by driver %s failed",
                       url_safe_text(dev->path ? dev->path : "").text, dev->drv->name);
        pl_err_copy(errp, &dev->err);
    }
    free_dev(dev);
    return rc;
}

// ---- accessors -----------------------------------------------------------------------------

int bd_is_invalid_handle(const bd_dev* dev) {
    PL_ASSERT(dev!=NULL);
    if (dev->magic == BD_MAGIC) return 0;
    log_error("invalid_handle=%zx\n", reinterpret_cast<size_t>(dev));
    return 1;
}

int bd_errno(const bd_dev* dev) { return bd_is_invalid_handle(dev) ? -1 : dev->err.eno; }

const char* bd_errstr(const bd_dev* dev) { return bd_is_invalid_handle(dev) ? nullptr : pl_err_msg(&dev->err); }

int bd_get_error(bd_dev* dev, pl_err_t* errp) { return bd_ioctl(dev, BD_IOCTL_GET_ERROR, errp, sizeof *errp); }

int bd_driver_id_of(const bd_dev* dev) { return bd_is_invalid_handle(dev) ? -1 : dev->drv->id; }

const char* bd_driver_name(const bd_dev* dev) { return bd_is_invalid_handle(dev) ? nullptr : dev->drv->name; }

int bd_is_iso_image(const char* path) {
    bd_dev* dev = bd_open(path, RO | POPEN, nullptr);
    if (!dev) return 0;
    uint8_t buf[2048];
    const bool ok = bd_pread(dev, buf, sizeof buf, 32768) == static_cast<int>(sizeof buf) &&
                    ((buf[0] == 1 && memcmp(buf + 1, "CD001", 5) == 0 && buf[6] == 1) ||
                     (buf[0] == 0 && memcmp(buf + 1, "BEA01", 5) == 0 && buf[6] == 1));
    bd_close(dev);
    return ok ? 1 : 0;
}

// ---- for drivers ---------------------------------------------------------------------------

const bd_driver* bd_preferred_driver() { return reg().preferred; }

void* bd_not_built_open(const char*, bd_open_args* args) {
    PL_ERR_SET(&args->dev->err, VERR_NOT_SUPPORTED, "%s driver: %s", args->dev->drv->name,
               verr2str(VERR_NOT_SUPPORTED));
    return nullptr;
}

int bd_not_built_close(void*) { return -1; }

int bd_not_built_read(bd_dev*, void*, uint64_t, void*, uint32_t) { return -1; }

uint64_t bd_not_built_size(bd_dev*, void*) { return 0; }

int bd_not_supported_ioctl(bd_dev* dev, void*, int code, void*, uint32_t) {
    if (dev) pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_ioctl", VERR_NOT_SUPPORTED, "code=%d: %s", code,
                        verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

int bd_probe_dev_host(const char* path, const char* host) {
    if (url_get_proto_class(path) != URL_CLASS_DEV) return -1;
    char h[PL_URL_HOST_MAX];
    return url_get_host(path, h) == 0 && strcmp(h, host) == 0 ? 0 : -1;
}

int bd_probe_file_pattern(const char* path, const char* patterns) {
    if (url_get_proto_class(path) != URL_CLASS_FILE) return -1;
    char p[PL_URL_MAX];
    return url_get_path(path, p, sizeof p) == 0 && pl_glob_match_list_nocase(p, patterns) == 1 ? 0 : -1;
}

int bd_fail_errno(bd_dev* dev, const char* func) {
    const int eno = errno;
    char text[256];
    pl_err_set(&dev->err, __FILE__, __LINE__, func, os_verr_get(eno), "%s", os_errno_cstr(eno, text, sizeof text));
    errno = eno;
    return -1;
}
