// Builds a table of test devices from a JSON description and serves them through the file layer's
// operation tables. Loading turns each accepted entry into a vdev_info_t, kept in g_devs under its
// normalised name; the registered matcher looks a path up there and hands back the operations of
// its type. vdev_open then makes a handle that points at the shared record, and the other
// operations work from that handle, with "file" passing its transfers on to a backing file.
// Handles borrow the record, so vdev_exit must come after the last close.
#define LOG_TAG "vdev"
#include "libvdev/vdev.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jsonfilter/json_filter.h"
#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "libpal/string/url_query.h"
#include "libpal/utils/str_size.h"
#include "libpal/value/str_num.h"

namespace {

// Owns the records: free_info releases them in vdev_exit. NULL before the first init and after
// vdev_exit, which the lookups answer with NULL.
str_map_t* g_devs = nullptr;  // normalised name -> vdev_info_t*

// An open device. "zero" and "random" use only dev; "bad_zero" keeps its
// position; "file" its delay counter and the backing file's handle.
struct vdev_handle {
    // Borrowed from g_devs and shared by every handle of the device; closing a handle does not
    // free it.
    vdev_info_t* dev;
    uint64_t pos;
    int32_t delay;
    // NULL for every type but "file", which is how vdev_close and vdev_ioctl tell the two cases
    // apart.
    os_fh_t local;
};

vdev_handle* vh(os_fh_t file) { return static_cast<vdev_handle*>(file); }

// Declared ahead because vdev_open needs it, while its definition compares with g_file_ops, which
// in turn names vdev_open.
bool is_file_type(const vdev_info_t* dev);

// ---- every type -------------------------------------------------------------------

os_fh_t vdev_open(const char* name, os_file_flag_t flags) {
    vdev_info_t* dev = vdev_find(name);
    if (!dev) {
        errno = ENOENT;
        return nullptr;
    }
    // Zeroed memory gives the starting state: position 0, no delay on the first read and no
    // backing handle.
    auto* h = static_cast<vdev_handle*>(os_malloc0(sizeof(vdev_handle)));
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    h->dev = dev;
    // The backing file is opened by the name the caller passed, not by the normalised key the
    // lookup used.
    if (is_file_type(dev) && !(h->local = os_local_file_init(name, flags))) {
        // os_free may change errno, so the reason the backing file did not open is kept across it.
        const int eno = errno;
        os_free(h);
        errno = eno;
        return nullptr;
    }
    return h;
}

int vdev_close(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    if (vh(file)->local) os_local_file_exit(vh(file)->local);
    os_free(file);
    return 1;
}

// The information record of the device; "file" starts from the backing
// file's answer (its size and position). 1, or 0.
int vdev_ioctl(os_fh_t file, int code, void* buf, size_t size) {
    PL_CHK_ASSERT(file && buf, 0);
    // The size check comes before any write, so a buffer too small for the record is refused
    // untouched.
    if (code != OS_FILE_GET_INFO || size < sizeof(os_file_info_t)) return 0;
    vdev_handle* h = vh(file);
    auto* info = static_cast<os_file_info_t*>(buf);
    if (h->local) {
        if (!os_local_file_ioctl(h->local, code, buf, size)) return 0;
    } else {
        memset(info, 0, sizeof *info);
        // Size and position come from the record and the handle here; "zero" and "random" never
        // move pos, so their offset stays 0.
        info->size = static_cast<uint64_t>(h->dev->size);
        info->offset = h->pos;
    }
    // Set after the backing file's answer on purpose: type, sector size and model are always the
    // virtual device's, whatever the file reported.
    info->type = OS_FILE_TYPE_BLK;
    info->sector_size = static_cast<uint32_t>(h->dev->sector_bytes);
    snprintf(info->model, sizeof info->model, "%s", h->dev->info);
    return 1;
}

int64_t vdev_size(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    return vh(file)->dev->size;
}

int vdev_sync(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    return 1;
}

// Takes the data and reports all of it as written, but stores nothing, so later reads are
// unaffected.
int64_t vdev_discard(os_fh_t file, const void* data, size_t len) {
    PL_CHK_ASSERT(file && data, -1);
    return static_cast<int64_t>(len);
}

int64_t vdev_pdiscard(os_fh_t file, const void* data, size_t len, uint64_t) { return vdev_discard(file, data, len); }

// These reads do not depend on a position, so there is none to move; vdev_no_offset reports 0 to
// match.
int64_t vdev_no_seek(os_fh_t file, int64_t, int) {
    PL_CHK_ASSERT(file, -1);
    return 0;
}

int64_t vdev_no_offset(os_fh_t file) {
    PL_CHK_ASSERT(file, -1);
    return 0;
}

// ---- "zero" and "random" ------------------------------------------------------------------

int64_t zero_read(os_fh_t file, void* buf, size_t len) {
    PL_CHK_ASSERT(file && buf, -1);
    memset(buf, 0, len);
    return static_cast<int64_t>(len);
}

int64_t zero_pread(os_fh_t file, void* buf, size_t len, uint64_t) { return zero_read(file, buf, len); }

int64_t random_read(os_fh_t file, void* buf, size_t len) {
    PL_CHK_ASSERT(file && buf, -1);
    // The return value is whatever memory_random reports, not len as in zero_read.
    return memory_random(buf, len);
}

int64_t random_pread(os_fh_t file, void* buf, size_t len, uint64_t) { return random_read(file, buf, len); }

// ---- "bad_zero" -----------------------------------------------------------------------

// Whether the sectors [first, last] share one with a bad range.
bool touches_bad(const vdev_bad_list* bad, uint64_t first, uint64_t last) {
    // A device without a list has no bad sectors; the test on bad ends the loop at once.
    for (uint32_t i = 0; bad && i < bad->count; i++) {
        const vdev_bad_range& r = bad->items[i];
        if (r.count <= 0) continue;
        // The last sector is start + count - 1, so start 10 with count 3 ends at 12. The
        // comparison is arranged to avoid signed overflow, and a range running past INT64_MAX is
        // cut there.
        const int64_t end = r.start > INT64_MAX - (r.count - 1) ? INT64_MAX : r.start + (r.count - 1);
        // A range that lies wholly below sector 0 can touch nothing. One that reaches across is
        // cut at 0: start -2 with count 5 covers sectors 0 to 2.
        if (end < 0) continue;
        const uint64_t lo = r.start < 0 ? 0 : static_cast<uint64_t>(r.start);
        // Two closed ranges overlap when each begins no later than the other ends. Against bad
        // sectors 10 to 12, a request for 12 to 15 matches and one for 13 to 15 does not.
        if (first <= static_cast<uint64_t>(end) && lo <= last) return true;
    }
    return false;
}

int64_t bad_pread(os_fh_t file, void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(file && buf, -1);
    // An empty request touches no sector, and len - 1 below would wrap around.
    if (len == 0) return 0;
    const vdev_info_t* dev = vh(file)->dev;
    // Loading refuses a sector size of 0 or below, so the divisions here are defined.
    const auto s = static_cast<uint64_t>(dev->sector_bytes);
    // Every sector the bytes touch, also for a request that is not aligned.
    const uint64_t first = off / s;
    // Working from the remainder avoids forming off + len, which could overflow. With 512-byte
    // sectors, 100 bytes at 1000 start in sector 1 at byte 488; (488 + 99) / 512 is 1, so the last
    // sector is 2.
    const uint64_t last = first + (off % s + (len - 1)) / s;
    const uint64_t count = last - first + 1;
    // Checked before the memset, so a failing read leaves the buffer unchanged.
    if (touches_bad(static_cast<const vdev_bad_list*>(dev->args), first, last)) {
        log_debug(" br.offset=%lld  br.size=%d bad_sectors\n", static_cast<long long>(first), static_cast<int>(count));
        errno = EIO;
        return -1;
    }
    memset(buf, 0, len);
    return static_cast<int64_t>(len);
}

int64_t bad_read(os_fh_t file, void* buf, size_t len) {
    PL_CHK_ASSERT(file && buf, -1);
    const int64_t n = bad_pread(file, buf, len, vh(file)->pos);
    // Only a successful read advances, so a sequential read that hit a bad sector meets the same
    // one again until the caller seeks.
    if (n > 0) vh(file)->pos += static_cast<uint64_t>(n);
    return n;
}

int64_t bad_seek(os_fh_t file, int64_t off, int whence) {
    PL_CHK_ASSERT(file, -1);
    if (whence == SEEK_SET) vh(file)->pos = static_cast<uint64_t>(off);
    return 0;
}

int64_t bad_offset(os_fh_t file) {
    PL_CHK_ASSERT(file, -1);
    return static_cast<int64_t>(vh(file)->pos);
}

// ---- "file" ---------------------------------------------------------------------------------

// Sequential reads wait 0, 1, ... up to the largest delay seconds, then
// start again at 0; positioned reads never wait.
int64_t file_read(os_fh_t file, void* buf, size_t len) {
    PL_CHK_ASSERT(file && buf, -1);
    vdev_handle* h = vh(file);
    // args is NULL when the description gave none, and the read then goes straight to the file.
    if (const auto* args = static_cast<const vdev_file_args*>(h->dev->args)) {
        if (h->delay > 0) os_sleep(h->delay);
        // The counter belongs to the handle, so each open starts its own cycle. With delay_max 2
        // the reads wait 0, 1 and 2 seconds; the third raises the counter to 3, which resets it to
        // 0. A delay_max of 0 resets it every time and never waits.
        if (++h->delay > args->delay_max) h->delay = 0;
    }
    return os_local_file_read(h->local, buf, len);
}

int64_t file_pread(os_fh_t file, void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(file && buf, -1);
    return os_local_file_pread(vh(file)->local, buf, len, off);
}

int64_t file_writ(os_fh_t file, const void* data, size_t len) {
    PL_CHK_ASSERT(file && data, -1);
    return os_local_file_writ(vh(file)->local, data, len);
}

int64_t file_pwrit(os_fh_t file, const void* data, size_t len, uint64_t off) {
    PL_CHK_ASSERT(file && data, -1);
    return os_local_file_pwrit(vh(file)->local, data, len, off);
}

int file_sync(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    return os_local_file_sync(vh(file)->local);
}

int64_t file_seek(os_fh_t file, int64_t off, int whence) {
    PL_CHK_ASSERT(file, -1);
    return os_local_file_seek(vh(file)->local, off, whence);
}

int64_t file_offset(os_fh_t file) {
    PL_CHK_ASSERT(file, -1);
    return os_local_file_offset(vh(file)->local);
}

// Asks the backing file for its present size, whereas dev->size keeps the one found at loading.
int64_t file_size(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    return os_local_file_size(vh(file)->local);
}

// ---- tables -------------------------------------------------------------------------------

const os_file_ops_t g_file_ops = {
    .name = "file", .init = vdev_open, .exit = vdev_close, .read = file_read, .writ = file_writ,
    .pread = file_pread, .pwrit = file_pwrit, .sync = file_sync, .seek = file_seek, .offset = file_offset,
    .size = file_size, .ioctl = vdev_ioctl,
};

// Writes go to the discard functions, so a writer sees success while reads keep returning zeros.
const os_file_ops_t g_zero_ops = {
    .name = "zero", .init = vdev_open, .exit = vdev_close, .read = zero_read, .writ = vdev_discard,
    .pread = zero_pread, .pwrit = vdev_pdiscard, .sync = vdev_sync, .seek = vdev_no_seek,
    .offset = vdev_no_offset, .size = vdev_size, .ioctl = vdev_ioctl,
};

const os_file_ops_t g_random_ops = {
    .name = "random", .init = vdev_open, .exit = vdev_close, .read = random_read, .writ = vdev_discard,
    .pread = random_pread, .pwrit = vdev_pdiscard, .sync = vdev_sync, .seek = vdev_no_seek,
    .offset = vdev_no_offset, .size = vdev_size, .ioctl = vdev_ioctl,
};

const os_file_ops_t g_bad_zero_ops = {
    .name = "bad_zero", .init = vdev_open, .exit = vdev_close, .read = bad_read, .writ = vdev_discard,
    .pread = bad_pread, .pwrit = vdev_pdiscard, .sync = vdev_sync, .seek = bad_seek, .offset = bad_offset,
    .size = vdev_size, .ioctl = vdev_ioctl,
};

// The types in the order of the type table.
const os_file_ops_t* const kTypes[] = {&g_file_ops, &g_zero_ops, &g_random_ops, &g_bad_zero_ops};

// The type is recognised by the address of its table, so each record must point at the one table
// and never at a copy.
bool is_file_type(const vdev_info_t* dev) { return dev->ops == &g_file_ops; }

const os_file_ops_t* type_ops(const char* name) {
    // Names are compared exactly, including case; an unknown one gives NULL, which ends the
    // loading.
    for (const os_file_ops_t* t : kTypes)
        if (strcmp(t->name, name) == 0) return t;
    return nullptr;
}

// Registered by address in vdev_init, hence an object that lives as long as the process.
const os_vdev_match_t kMatcher = {"vdev", vdev_match, {nullptr, nullptr}};

// ---- loading ---------------------------------------------------------------------------

void free_info(vdev_info_t* dev) {
    if (!dev) return;
    // What args points at depends on the type, and only the bad-sector list owns a second block.
    // args may still be NULL when loading failed before it was set.
    if (dev->ops == &g_bad_zero_ops && dev->args) os_free(static_cast<vdev_bad_list*>(dev->args)->items);
    os_free(dev->args);
    os_free(dev);
}

// A value of the description as text; false when it is absent (or null).
bool get_text(json_filter_t* f, const char* path, std::string* out) {
    const char* v = json_filter_get(f, path);
    if (!v) return false;
    *out = v;
    return true;
}

// "start-count": start decimal, 0x hexadecimal or 0 octal (signed 64-bit),
// count decimal (32-bit).
bool parse_range(const std::string& text, vdev_bad_range* r) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long start = strtoll(s, &end, 0);
    // Refuses text without a number, a start out of range and a missing dash. The digit test after
    // the dash is needed because strtol would also accept spaces or a sign there. "0x10-4" gives
    // start 16 and count 4; "100" alone is refused.
    if (end == s || errno || *end != '-' || !isdigit(static_cast<unsigned char>(end[1]))) return false;
    const char* c = end + 1;
    errno = 0;
    const long count = strtol(c, &end, 10);
    // Anything after the count makes the entry invalid. The explicit limit matters where long is
    // 64 bits wide, since strtol alone would accept a count that the cast below would cut.
    if (errno || *end || count > INT32_MAX) return false;
    r->start = start;
    r->count = static_cast<int32_t>(count);
    return true;
}

// The bad ranges of device i; false (logged) at the first that does not parse.
bool load_ranges(json_filter_t* f, int i, vdev_info_t* dev) {
    std::vector<vdev_bad_range> ranges;
    char path[96];
    std::string text;
    for (int j = 0;; j++) {
        snprintf(path, sizeof path, "$.dev[%d].bad_sector_ranges[%d]", i, j);
        // The first index without a value ends the list, so a null entry hides the ones after it.
        if (!get_text(f, path, &text)) break;
        vdev_bad_range r;
        if (!parse_range(text, &r)) {
            log_error("get [%s] error: Invalid range [%s]\n", path, text.c_str());
            return false;
        }
        log_verb("%lli-%d!!\n", static_cast<long long>(r.start), r.count);
        ranges.push_back(r);
    }
    auto* list = static_cast<vdev_bad_list*>(os_malloc0(sizeof(vdev_bad_list)));
    if (!list) return false;
    // Attached before the items are copied, so that on a later failure free_info finds the list
    // and releases it. The zeroed list has count 0 and no items, which is also the valid form for
    // a device without bad ranges.
    dev->args = list;
    if (ranges.empty()) return true;
    list->items = static_cast<vdev_bad_range*>(os_memdup(ranges.data(), ranges.size() * sizeof(vdev_bad_range)));
    if (!list->items) return false;
    // Set only once items is in place, so count never promises entries that are not there.
    list->count = static_cast<uint32_t>(ranges.size());
    return true;
}

bool load_file_args(json_filter_t* f, int i, const char* name, vdev_info_t* dev) {
    char path[64];
    snprintf(path, sizeof path, "$.dev[%d].args", i);
    std::string text;
    // Missing args are no error: dev->args stays NULL and file_read does not wait.
    if (!get_text(f, path, &text)) return true;
    auto* args = static_cast<vdev_file_args*>(os_malloc0(sizeof(vdev_file_args)));
    if (!args) return false;
    args->delay_max = url_get_query_int(text.c_str(), "read_random_delay_max_second", 0);
    log_debug("name=%s read_random_delay_max_second=%d\n", name, args->delay_max);
    dev->args = args;
    return true;
}

// The size of the backing file; false (logged) when it does not open.
bool backing_size(const char* name, vdev_info_t* dev) {
    // Opened only to learn the size and closed again; each vdev_open opens the file anew for its
    // handle.
    os_file_t* file = os_file_open(name, RO);
    if (!file) {
        char text[256];
        log_error("open [%s] error:%s\n", name, os_errno_cstr(errno, text, sizeof text));
        return false;
    }
    dev->size = os_file_size(file);
    os_file_close(file);
    return true;
}

// The loading loop ends only on stop; skipped leaves the device out and goes on with the next
// index.
enum class step { added, skipped, stop };

// Loads device i; stop at the end of the list or at a device that ends the
// loading.
step load_device(json_filter_t* f, int i) {
    char path[64];
    std::string name, text;
    snprintf(path, sizeof path, "$.dev[%d].name", i);
    if (!get_text(f, path, &name)) return step::stop;
    char key[OS_FILE_NAME_MAX];
    path_normalize_buf(name.c_str(), key, sizeof key);
    // Compared in normalised form, so two spellings of one path count as the same device.
    if (vdev_find(key)) {
        log_error("add [%s] error: name exists\n", name.c_str());
        return step::stop;
    }
    snprintf(path, sizeof path, "$.dev[%d].type", i);
    if (!get_text(f, path, &text)) {
        log_error("get [%s] error: Cannot be null\n", path);
        return step::stop;
    }
    const os_file_ops_t* ops = type_ops(text.c_str());
    if (!ops) {
        log_error("get [%s] error: Invalid type\n", path);
        return step::stop;
    }
    // Allocated only after name and type are accepted, so the returns above have nothing to free;
    // from here on each failing path calls free_info.
    auto* dev = static_cast<vdev_info_t*>(os_malloc0(sizeof(vdev_info_t)));
    if (!dev) return step::stop;
    // Set before anything can fail, because free_info reads ops to know what args holds.
    dev->ops = ops;
    if (ops == &g_file_ops) {
        if (!backing_size(name.c_str(), dev)) {
            free_info(dev);
            return step::skipped;
        }
    } else {
        snprintf(path, sizeof path, "$.dev[%d].size", i);
        if (!get_text(f, path, &text)) {
            log_error("get [%s] error: Cannot be null\n", path);
            free_info(dev);
            return step::stop;
        }
        const uint64_t size = str_parse_size(text.c_str());
        // The record keeps the size as a signed 64-bit value, so a larger one could not be stored.
        // A size of 0 is refused as well.
        if (size == 0 || size > INT64_MAX) {
            log_error("get [%s] error: size = 0\n", path);
            free_info(dev);
            return step::stop;
        }
        dev->size = static_cast<int64_t>(size);
    }
    snprintf(path, sizeof path, "$.dev[%d].sector_bytes", i);
    // The default stands when the entry is absent; a value that is present replaces it and is then
    // checked.
    dev->sector_bytes = 512;
    if (!get_text(f, path, &text)) {
        log_debug("get [%s] failed\n", path);
    } else if ((dev->sector_bytes = str_atoll(text.c_str())) <= 0) {
        // Every sector computation divides by it.
        log_error("get [%s] error: sector_bytes = %lld\n", path, static_cast<long long>(dev->sector_bytes));
        free_info(dev);
        return step::stop;
    }
    snprintf(path, sizeof path, "$.dev[%d].info", i);
    if (get_text(f, path, &text)) snprintf(dev->info, sizeof dev->info, "%s", text.c_str());
    // "zero" and "random" take no arguments and pass directly.
    const bool args_ok = ops == &g_bad_zero_ops ? load_ranges(f, i, dev)
                         : ops == &g_file_ops   ? load_file_args(f, i, name.c_str(), dev)
                                                : true;
    // Added last, so the table never holds a half-built device. key is a local buffer, which is
    // why the map is made with PL_MODE_COPY_KEY. Once the add succeeds the table owns dev.
    if (!args_ok || str_map_add(g_devs, key, dev) != 0) {
        free_info(dev);
        return step::stop;
    }
    log_verb("name=[%s] vi.size=%lld\n", name.c_str(), static_cast<long long>(dev->size));
    log_verb("vi.sector_bytes=%lld\n", static_cast<long long>(dev->sector_bytes));
    return step::added;
}

}  // namespace

int vdev_init_form_file(const char* path) {
    char* text = path ? os_cat(path) : nullptr;
    if (!text) {
        log_debug("open [%s] error\n", path ? path : "(null)");
        return -1;
    }
    json_filter_t* f = json_filter_open_string(text);
    if (!f) {
        os_free(text);
        return -1;
    }
    // Created here too, so this function also works without vdev_init. An existing table is kept,
    // and a second file adds to it.
    if (!g_devs) g_devs = str_map_new(PL_MODE_COPY_KEY | PL_MODE_SORTED);
    if (g_devs) {
        if (const char* ver = json_filter_get(f, "$.ver")) log_debug(".ver=[%s]\n", ver);
        for (int i = 0; i < INT_MAX; i++)
            if (load_device(f, i) == step::stop) break;
    }
    // The filter was opened on text, so it is released first and the text after it.
    json_filter_free(f);
    os_free(text);
    log_verb("<==\n");
    return 0;
}

int vdev_init(const char* path) {
    // Outlives vdev_exit, so a later vdev_init fills a new table without registering the matcher
    // twice.
    static bool registered = false;
    if (!g_devs) g_devs = str_map_new(PL_MODE_COPY_KEY | PL_MODE_SORTED);
    // The result is not passed on: with an unreadable description the table simply stays empty and
    // start-up continues.
    if (path) vdev_init_form_file(path);
    if (!registered) {
        os_file_register_vdev(&kMatcher);
        registered = true;
    }
    return 0;
}

int vdev_exit() {
    if (!g_devs) return 0;
    // The records are reachable only through the map, so they are freed before it.
    for (uint32_t i = 0; i < g_devs->count; i++) free_info(static_cast<vdev_info_t*>(str_map_get_val(g_devs, i)));
    str_map_free(g_devs);
    // Lets later lookups return NULL, which the still registered matcher relies on, and lets
    // vdev_init build a new table.
    g_devs = nullptr;
    return 0;
}

vdev_info_t* vdev_find(const char* name) {
    if (!g_devs || !name) return nullptr;
    char key[OS_FILE_NAME_MAX];
    // Applies the same normalisation as load_device, without which a differently spelled path
    // would miss its key.
    path_normalize_buf(name, key, sizeof key);
    return static_cast<vdev_info_t*>(str_map_get(g_devs, key));
}

const os_file_ops_t* vdev_match(const char* path) {
    const vdev_info_t* dev = vdev_find(path);
    return dev ? dev->ops : nullptr;
}

const char* vdev_get_name(int index) {
    // The negative test comes first, because the cast would turn -1 into a large index. Callers
    // can count up from 0 until NULL.
    if (!g_devs || index < 0 || static_cast<uint32_t>(index) >= g_devs->count) return nullptr;
    return str_map_get_key(g_devs, static_cast<uint32_t>(index));
}
