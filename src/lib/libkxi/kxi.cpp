// kxi images: the "wcache" form and descriptions, over the write cache and
// the RAID sets.
#define LOG_TAG "kxi"
#include "libkxi/kxi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libblock/block.h"
#include "libconf/conf.h"
#include "libkxi/fcache.h"
#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"
#include "libraid/raid.h"

namespace {

constexpr int kMaxDepth = 4;             // images nested in images
constexpr size_t kDescMax = 1 << 20;     // bytes of a description
// open_desc and the read-back in kxi_wcache_proj_text look these sections and keys up by the same
// names, so a rename here must be made there too. The order of the two %s is raw file, then cache
// file.
constexpr char kTemplate[] = "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n";

libfcache_t* fc(void* h) { return static_cast<libfcache_t*>(h); }
raid_ctx* rc(void* h) { return static_cast<raid_ctx*>(h); }

// Opens nested through descriptions and their devices on this thread.
thread_local int t_depth = 0;

// Holds one level of t_depth for as long as it lives, so every return path gives the level back.
// Copying is deleted because a copy would count down a second time without having counted up.
struct depth_guard {
    depth_guard() { ++t_depth; }
    ~depth_guard() { --t_depth; }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;
};

struct conf_closer {
    void operator()(conf_t* c) const { conf_free(c); }
};
using conf_ptr = std::unique_ptr<conf_t, conf_closer>;

// The description's text, read through what the caller's rules judged.
// NULL with errp filled.
conf_t* load_desc(const char* path, const bd_path_check_t* check, pl_err_t* errp) {
    auto judged = std::make_unique<bd_checked_path>();
    if (bd_check_local(check, path, RO, judged.get(), errp) != 0) return nullptr;
    // Opens the name the check filled in, not the one asked for. O_NONBLOCK keeps a FIFO under
    // that name from blocking the open until a writer comes; the S_ISREG test then refuses it.
    const os_held_fd fd(open(judged->use, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string text;
    // The order matters: fstat runs only on a valid descriptor, and the size is bounded before
    // text is resized to it. A description of exactly kDescMax bytes (1048576) still passes, one
    // byte more does not.
    bool ok = fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kDescMax;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        // Fewer bytes than fstat reported, as from a file shortened in between, count as a
        // failure, so half a description is never parsed. An empty file passes here, since 0 bytes
        // are wanted and 0 are read.
        ok = read(fd.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Saved before the parser and log_error run, as either may change errno.
    const int eno = errno;
    conf_t* conf = ok ? conf_load_str(text.c_str(), CONF_TYPE_INI) : nullptr;
    // A text left unread for want of memory is no fault of the file.
    const bool no_memory = ok && !conf && errno == ENOMEM;
    if (!conf) {
        log_error("conf_load [%s] failed\n", path);
        char buf[256];
        // Three outcomes: the parser ran out of memory; the text was read but does not parse, or
        // no errno is there to report, which is invalid data; else the system's error, so a
        // missing file is reported through ENOENT.
        const int code = no_memory ? VERR_NO_MEMORY : ok || eno == 0 ? VERR_INVALID_FILE_DATA : os_verr_get(eno);
        PL_ERR_SET(errp, code, "conf_load [%s] failed [%s]", path,
                   ok || eno == 0 ? verr2str(code) : os_errno_cstr(eno, buf, sizeof buf));
    }
    return conf;
}

// Takes over h: when the handle cannot be allocated, h is closed through its own table, so the
// caller has nothing to release. A NULL h passes straight through and leaves errp as the failed
// open filled it.
kxi_handle_t* wrap(const kxi_ops_t* ops, void* h, pl_err_t* errp) {
    if (!h) return nullptr;
    auto* k = new (std::nothrow) kxi_handle_t{ops, h};
    if (!k) {
        ops->close(h);
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    }
    return k;
}

kxi_handle_t* open_wcache(const char* url, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp, const char* given,
                          const bd_path_check_t* check) {
    std::vector<char> cache(PL_PATH_MAX);
    if (url_get_query(url, "wcache", "", cache.data(), cache.size()) != 0) {
        PL_ERR_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return nullptr;
    }
    libfcache_open_args a;
    a.path = url;
    // Without a caller's text the expanded URL stands in for it, so given is not NULL in this
    // form.
    a.given = given ? given : url;
    a.cache = cache.data();
    a.flags = flags;
    a.read_cache = url_get_query_int(url, "wcache_read", 0);
    a.read_limit = url_get_query_size(url, "wcache_max_size", 0);
    a.stop = stop;
    a.errp = errp;
    a.check = check;
    return wrap(&kxi_fcache_ops, libfcache_open(&a), errp);
}

kxi_handle_t* open_desc(const char* url, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp,
                        const bd_path_check_t* check) {
    // One allocation holds two buffers of PL_PATH_MAX bytes: the path cut from the URL in the
    // first half, its resolved form in the second. Both last until this function returns.
    std::vector<char> mem(2 * PL_PATH_MAX);
    char* file = mem.data();
    char* path = file + PL_PATH_MAX;
    if (url_get_path(url, file, PL_PATH_MAX) != 0 || !file[0]) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    // Relative names in the description count from its own directory.
    if (!path_resolve(file, nullptr, path, PL_PATH_MAX)[0]) {
        PL_ERR_SET(errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        return nullptr;
    }
    conf_ptr conf(load_desc(path, check, errp));
    if (!conf) return nullptr;
    const std::string type = conf_get_string(conf.get(), "base", "type", "");
    if (type == "cache_wfile") {
        // Everything after the first "?" goes along as the query: "a.kxi?x=1" gives "x=1", and a
        // URL without "?" gives an empty text, not NULL.
        const char* q = strchr(url, '?');
        libfcache_open_args a;
        a.path = conf_get_string(conf.get(), "cache_wfile", "raw_file", "");
        a.given = a.path;
        a.cache = conf_get_string(conf.get(), "cache_wfile", "cache_file", "");
        a.desc_path = path;
        a.desc_query = q ? q + 1 : "";
        a.flags = flags;
        a.stop = stop;
        a.errp = errp;
        a.check = check;
        return wrap(&kxi_fcache_ops, libfcache_open(&a), errp);
    }
    if (type == "raid_raw" || type == "raid_mdadm") {
        // "force=1" in the query forces the open as the description's key does.
        if (url_get_query_int(url, "force", 0)) conf_set_string(conf.get(), "raid_conf", "force", "1");
        // The conf is only lent to the call; conf_ptr frees it when this function returns.
        return wrap(&kxi_raid_ops, kxi_raid_open(type.c_str(), conf.get(), path, flags, stop, errp, check), errp);
    }
    // A description without a type key also ends here, with an empty name in the message, because
    // the lookup defaults to "".
    PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type.c_str());
    return nullptr;
}

// Bytes are compared unsigned so that UTF-8 text passes: 0xC3 is 195 here, but would be negative,
// and so below 0x20, as a signed char. A line feed (0x0A) is caught, which keeps a value from
// starting a line of its own in the INI text.
bool has_control(const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

}  // namespace

// ---- the types' tables ----------------------------------------------------------------------

const kxi_ops_t kxi_fcache_ops = {
    .name = "cache_wfile",
    .open = [](void* a) -> void* { return libfcache_open(static_cast<const libfcache_open_args*>(a)); },
    .close = [](void* h) { return libfcache_close(fc(h)); },
    .size = [](void* h) { return libfcache_get_size(fc(h)); },
    .sector_size = [](void* h) { return libfcache_get_sector_size(fc(h)); },
    .pread = [](void* h, void* buf, size_t len, uint64_t off) { return libfcache_pread(fc(h), buf, len, off); },
    .pwrite = [](void* h, const void* buf, size_t len,
                 uint64_t off) { return libfcache_pwrite(fc(h), buf, len, off); },
    .sync = [](void* h) { return libfcache_sync(fc(h)); },
};

// Unlike the cache's table this one has an info operation. open_desc gets its set from
// kxi_raid_open and uses this table for everything after the open.
const kxi_ops_t kxi_raid_ops = {
    .name = "raid",
    .open = [](void* a) -> void* { return raid_open(static_cast<raid_param*>(a)); },
    .close = [](void* h) { return raid_close(rc(h)); },
    .info = [](void* h, char* out, size_t size) { return raid_dev_info(rc(h), out, size); },
    .size = [](void* h) { return raid_dev_size(rc(h)); },
    .sector_size = [](void* h) { return raid_dev_sector_size(rc(h)); },
    .pread = [](void* h, void* buf, size_t len, uint64_t off) { return raid_dev_pread(rc(h), buf, len, off); },
    .pwrite = [](void* h, const void* buf, size_t len, uint64_t off) { return raid_dev_pwrite(rc(h), buf, len, off); },
    .sync = [](void* h) { return raid_dev_sync(rc(h)); },
};

// ---- operations ---------------------------------------------------------------------------------

int kxi_init() { return 0; }

kxi_handle_t* kxi_open(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp, const char* given,
                       const bd_path_check_t* check) {
    if (!path || strlen(path) >= PL_URL_MAX) {
        PL_ERR_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return nullptr;
    }
    const char* url = path;
    depth_guard depth;
    // The guard has already counted this open, so the outermost one sees 1. With kMaxDepth 4, four
    // opens within each other pass and the fifth is refused.
    if (t_depth > kMaxDepth) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "images nested deeper than %d", kMaxDepth);
        return nullptr;
    }
    // The key decides before any file is looked at: "a.kxi?wcache=memory" puts a cache over the
    // image instead of opening the description directly. Only this form uses given.
    if (url_has_query(url, "wcache")) return open_wcache(url, flags, stop, errp, given, check);
    return open_desc(url, flags, stop, errp, check);
}

int kxi_close(kxi_handle_t* h) {
    if (!h) return -1;
    // The result is kept until the wrapper is freed. The handle is gone even when the close
    // reports a failure, so it must not be closed again.
    const int r = h->ops->close(h->h);
    delete h;
    return r;
}

int kxi_get_info(kxi_handle_t* h, char* out, size_t size) {
    if (size) out[0] = '\0';
    // A NULL info is a type without the operation, as with the write cache; the text emptied above
    // is then the answer.
    return h->ops->info ? h->ops->info(h->h, out, size) : 0;
}

uint64_t kxi_get_size(kxi_handle_t* h) { return h->ops->size(h->h); }

int kxi_get_sector_size(kxi_handle_t* h) { return h->ops->sector_size(h->h); }

int64_t kxi_pread(kxi_handle_t* h, void* buf, size_t len, uint64_t off) { return h->ops->pread(h->h, buf, len, off); }

int64_t kxi_pwrite(kxi_handle_t* h, const void* buf, size_t len, uint64_t off) {
    return h->ops->pwrite(h->h, buf, len, off);
}

int kxi_sync(kxi_handle_t* h) { return h->ops->sync(h->h); }

int kxi_get_file_id(kxi_handle_t* h, void* id, uint32_t len, pl_err_t* errp) {
    // The table's address tells the type. The test must come before fc(), which casts the handle
    // without checking it.
    if (h->ops != &kxi_fcache_ops) {
        PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    bd_dev* dev = fc(h->h)->dev;
    if (bd_ioctl(dev, BD_IOCTL_GET_FILE_ID, id, len) == 0) return 0;
    bd_get_error(dev, errp);
    return -1;
}

int kxi_get_raid_set(kxi_handle_t* h, void** set, pl_err_t* errp) {
    // As in kxi_get_file_id, the table's address tells the type. The set handed out still belongs
    // to h: kxi_close closes it, so it must not be used after that.
    if (h->ops != &kxi_raid_ops) {
        PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    *set = h->h;
    return 0;
}

int kxi_get_cache_name(const char* url, char* out, size_t size) {
    // The number is not padded: a CRC of 0x1a gives "1a.cache". The longest name is 8 digits and 6
    // characters, so 15 bytes with the terminator always suffice.
    const int n = snprintf(out, size, "%x.cache", hash_crc32(url, strlen(url), 0));
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int kxi_wcache_proj_text(const char* raw_url, const char* cache_value, char* out, size_t size, pl_err_t* errp) {
    if (has_control(raw_url) || has_control(cache_value)) {
        PL_ERR_SET(errp, VERR_INVALID_NAME, "a value holds a control character");
        return -1;
    }
    std::vector<char> kept(PL_URL_MAX);
    // Works on a copy because the secrets are cut out in place and the caller's URL must stay
    // whole.
    if (str_safecopy(kept.data(), kept.size(), raw_url) != 0 || url_del_secrets(kept.data()) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_NAME, "the password of [%s] cannot be taken out", url_safe_text(raw_url).text);
        return -1;
    }
    // From here on raw_url is the stripped copy, so the text written and the read-back comparison
    // below both use it.
    raw_url = kept.data();
    // The 3 extra bytes are for two quotes and the terminator.
    std::string raw(strlen(raw_url) + 3, '\0'), cache(strlen(cache_value) + 3, '\0');
    str_quote_dq_if_comment(raw_url, raw.data(), raw.size());
    str_quote_dq_if_comment(cache_value, cache.data(), cache.size());
    const int n = snprintf(out, size, kTemplate, raw.c_str(), cache.c_str());
    if (n < 0 || static_cast<size_t>(n) >= size) {
        PL_ERR_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return -1;
    }
    // Parses the finished text and compares it with the unquoted values, which catches whatever
    // the quoting does not preserve. On a mismatch out already holds the text, so callers must go
    // by the result.
    conf_ptr back(conf_load_str(out, CONF_TYPE_INI));
    if (!back || strcmp(conf_get_string(back.get(), "base", "type", ""), "cache_wfile") != 0 ||
        strcmp(conf_get_string(back.get(), "cache_wfile", "raw_file", ""), raw_url) != 0 ||
        strcmp(conf_get_string(back.get(), "cache_wfile", "cache_file", ""), cache_value) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_NAME, "a value would not read back as it is");
        return -1;
    }
    return 0;
}

int kxi_write_proj_file(const char* path, const char* text, bool make_dirs) {
    // Its folder is walked from "/" and judged (made as needed), and the file
    // is made or taken there, emptied only once it is known to be the
    // daemon's own.
    const auto err = std::make_unique<pl_err_t>();
    const os_held_fd dir(os_own_dir_of(path, make_dirs ? 0755 : 0, err.get()));
    const int fd = dir.fd < 0 ? -1 : os_own_file_openat(dir.fd, path, O_WRONLY | O_CREAT | O_TRUNC, 0600, err.get());
    if (fd < 0 && err->eno == VERR_ACCESS_DENIED) log_error("%s\n", err->emsg);
    bool ok = fd >= 0;
    const size_t len = strlen(text);
    // A short write is a failure and is not retried; the file then keeps whatever part was
    // written.
    ok = ok && write(fd, text, len) == static_cast<ssize_t>(len);
    // close stands first in the condition so that it runs even after a failed write. Its result
    // counts because some file systems report a write error only then.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

int kxi_create_wcache_proj(const char* desc_path, const char* raw_url, const char* cache_path) {
    // For "/a/d.kxi" and "/a/d.cache" only "d.cache" is stored, so the pair can be moved to
    // another directory together.
    const char* cache = path_is_same_dir(desc_path, cache_path) ? path_get_name(cache_path) : cache_path;
    // sizeof kTemplate counts the terminator and the two %s, whose 4 characters make up for the 4
    // possible quotes; the 8 bytes are spare.
    std::string text(strlen(raw_url) + strlen(cache) + sizeof kTemplate + 8, '\0');
    pl_err_t err = {};
    if (kxi_wcache_proj_text(raw_url, cache, text.data(), text.size(), &err) != 0) {
        log_error("kxi_create_wcache_proj error: %s\n", pl_err_msg(&err));
        return -1;
    }
    // Passed as a C string because text is longer than its content; the zero bytes behind it are
    // not written.
    if (kxi_write_proj_file(desc_path, text.c_str(), true) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "kxi_create_wcache_proj error: [%s] ", desc_path);
        return -1;
    }
    return 0;
}

int kxi_get_type(const char* desc_path, char* out, size_t size) {
    conf_ptr conf(conf_load(desc_path));
    if (!conf) return -1;
    // A description without a type gives an empty text and 0; -1 here means that the type could
    // not be copied into out.
    return str_safecopy(out, size, conf_get_string(conf.get(), "base", "type", "")) == 0 ? 0 : -1;
}
