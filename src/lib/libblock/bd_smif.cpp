#define LOG_TAG "block2"
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_smif2.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

namespace {

enum : int { kNotStarted = 0, kStarted = 1, kStartFailed = 2 };
int g_state = kNotStarted;

constexpr const char* kProbePatterns =
    "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.qcow|*.qcow2|*.qcow3";
constexpr const char* kRule = "--------------------------------------------";

// Access flags of the libraries.
enum : int { kAccessRead = 1, kAccessWrite = 2 };

// Expert Witness header values: URL parameter and header identifier.
struct ewf_header {
    const char* param;
    const char* id;
};
constexpr ewf_header kEwfHeaders[] = {
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

struct smif_dev {
    smif_handle_t* lh;  // library handle
    const smif_lib* lib;
    bd_dev* dev;        // its record takes the close's failure
    os_file_flag_t flags;
    pl_md5_ctx_t* md5;  // Expert Witness written: digests of the bytes written
    pl_sha1_ctx_t* sha1;
    uint64_t tail;  // bytes written so far
    uint32_t sector;  // bytes per sector of an image being written, or as the library reads it
    bool opened;    // the library opened the image
    bool writing;
    bool failed;    // a write failed: the image cannot be whole (fault says why)
    char fault[512];
    bd_checked_path* segments;  // an image being written: its first segment's judged name (its directory held)
    char* shown;    // the path as messages and log lines show it (url_safe_fmt)
    mem_charge_t mem;  // what the library's tables hold for the image, charged to the caller
    uint64_t unit;     // an Expert Witness image: the bytes libewf keeps for one chunk it read (0: another)
    bd_count_hold files;  // the files the library opens past the image's first (segments, extents): the caller's
};

smif_dev* sd(void* h) { return static_cast<smif_dev*>(h); }

// The library's error record of one call, released with the record.
struct lib_error {
    const smif_lib* lib;
    smif_error_t* e = nullptr;
    explicit lib_error(const smif_lib* l) : lib(l) {}
    ~lib_error() { reset(); }
    lib_error(const lib_error&) = delete;
    lib_error& operator=(const lib_error&) = delete;
    void reset() {
        if (e && lib->error_free) lib->error_free(&e);
        e = nullptr;
    }
};

// The library's last message from after its first ":" (the whole text
// without one), into the device's error record under -1. The libraries'
// texts quote the names they were given, which may hold a URL's login (a
// client's "kxp:/user:pw@host/x.vhd"): they are shown through the URL mask,
// here and in the log.
void set_last_message(pl_err_t* errp, const smif_lib* lib, smif_error_t* e, const char* func) {
    char text[4096] = "";
    if (e && lib->error_sprint) lib->error_sprint(e, text, sizeof text);
    const char* colon = strchr(text, ':');
    const char* msg = colon ? colon + 1 : text;
    while (*msg == ' ') ++msg;
    pl_err_set(errp, __FILE__, __LINE__, func, VERR_GENERAL, "%s", *msg ? url_safe_text(msg).text : "");
}

// The library's backtrace (every message) at err level, between two lines of
// rule (none when it is empty).
void log_backtrace(const smif_lib* lib, smif_error_t* e, const char* rule = kRule) {
    std::string text(8192, '\0');
    if (e && lib->error_backtrace_sprint) lib->error_backtrace_sprint(e, text.data(), text.size());
    const url_safe_text shown(text.c_str());
    const char* t = text[0] ? shown.text : "";
    if (rule[0])
        log_error("%s\n%s\n%s\n", rule, t, rule);
    else
        log_error("%s\n", t);
}

// The session's judgement of one local path an image open reaches: 0, or
// -1 with the device's error record filled. The library opens the text
// to use (a text that reaches exactly the judged file, for a caller with
// rules) while the record is kept, so a name swapped after the judgement
// leads it nowhere else; a VMDK's extents are found in its directory as
// judged (each extent judged by its name there), names an image being
// written is made by in theirs.
int smif_check_local(const bd_open_args* args, const char* path, os_file_flag_t flags,
                     bd_checked_path* judged = nullptr) {
    bd_checked_path own;
    return bd_check_local(args->check, path, flags, judged ? judged : &own, &args->dev->err);
}

void free_dev_handle(smif_dev* h) {
    if (h->lh && h->lib->free) {
        lib_error err(h->lib);
        h->lib->free(&h->lh, &err.e);
    }
    os_free(h->md5);
    os_free(h->sha1);
    delete h->segments;
    os_free(h->shown);
    mem_charge_give_all(&h->mem);
    bd_count_give(&h->files);
    os_free(h);
}

// The digest as lowercase hexadecimal under the hash value id.
void store_hash(smif_dev* h, const char* id, const uint8_t* digest, size_t n) {
    if (!h->lib->set_utf8_hash_value) return;
    char hex[2 * PL_SHA1_DIGEST_SIZE + 1];
    const ssize_t len = str_bin_encode_hex(digest, static_cast<ssize_t>(n), hex, sizeof hex);
    if (len < 0) return;
    lib_error err(h->lib);
    if (h->lib->set_utf8_hash_value(h->lh, reinterpret_cast<const uint8_t*>(id), strlen(id),
                                    reinterpret_cast<const uint8_t*>(hex), static_cast<size_t>(len), &err.e) != 1)
        log_backtrace(h->lib, err.e, "");
}

// Expert Witness images hold whole sectors: a last sector written in part
// is completed with zeros (which the digests then cover too), else the
// library would drop its bytes.
bool complete_last_sector(smif_dev* h) {
    if (!h->writing || !h->sector || h->tail % h->sector == 0) return true;
    const std::string zeros(h->sector - h->tail % h->sector, '\0');
    lib_error err(h->lib);
    const ssize_t n = h->lib->write_buffer_at_offset(h->lh, zeros.data(), zeros.size(), static_cast<off64_t>(h->tail),
                                                     &err.e);
    if (n < 0) {
        log_backtrace(h->lib, err.e);
        return false;
    }
    const size_t done = std::min(static_cast<size_t>(n), zeros.size());
    if (h->md5) pl_md5_update(h->md5, zeros.data(), done);
    if (h->sha1) pl_sha1_update(h->sha1, zeros.data(), done);
    h->tail += done;
    return true;
}

// Closes the image (storing the digests of one being written) and frees the
// handle: 0, or -1 when a write failed before or the library could not
// finish the image, with the failure in errp (NULL: an open that failed,
// whose own reason stays).
int close_image(smif_dev* h, pl_err_t* errp) {
    bool whole = !h->failed;
    char why[1024] = "";
    if (h->lh && h->opened) {
        if (!complete_last_sector(h)) {
            whole = false;
            snprintf(why, sizeof why, "its last sector could not be written");
        }
        if (h->md5) {
            uint8_t d[PL_MD5_DIGEST_SIZE];
            pl_md5_final(h->md5, d);
            store_hash(h, "MD5", d, sizeof d);
        }
        if (h->sha1) {
            uint8_t d[PL_SHA1_DIGEST_SIZE];
            pl_sha1_final(h->sha1, d);
            store_hash(h, "SHA1", d, sizeof d);
        }
        lib_error err(h->lib);
        if (h->lib->close(h->lh, &err.e) != 0) {
            log_backtrace(h->lib, err.e);
            pl_err_t last{};
            set_last_message(&last, h->lib, err.e, "bdrv_smif_close");
            whole = false;
            snprintf(why, sizeof why, "%s", pl_err_msg(&last));
        }
    }
    if (!whole && h->writing) {
        if (h->failed) snprintf(why, sizeof why, "a write failed: %s", h->fault);
        PL_ERR_SET(errp, VERR_GENERAL, "[%s] is not a whole image: %s", h->shown ? h->shown : "", why);
        log_error("[%s] is not a whole image: %s\n", h->shown ? h->shown : "", why);
    } else if (!whole) {
        PL_ERR_SET(errp, VERR_GENERAL, "[%s] close failed: %s", h->shown ? h->shown : "", why);
    }
    free_dev_handle(h);
    return whole ? 0 : -1;
}

int bdrv_smif_close(void* hv) { return close_image(sd(hv), &sd(hv)->dev->err); }

// The handle of an open that failed, closed without touching its reason.
void drop(smif_dev* h) { close_image(h, nullptr); }

// A failed step of the open: the step logged, the library's backtrace
// logged, its last message recorded, the image closed.
void* fail_step(bd_dev* dev, smif_dev* h, smif_error_t* e, const char* step) {
    log_debug("%s", step);
    log_backtrace(h->lib, e);
    set_last_message(&dev->err, h->lib, e, "bdrv_smif_open");
    if (!e) pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_smif_open", VERR_GENERAL, "%s", step);
    drop(h);
    return nullptr;
}

void* fail_open(bd_dev* dev, int eno, const char* text) {
    pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_smif_open", eno, "%s", text);
    return nullptr;
}

int bdrv_smif_probe(const char* path, os_file_flag_t, void*) { return bd_probe_file_pattern(path, kProbePatterns); }

// The flags an adapter allows: Expert Witness images are read, or created
// and written; the others are read only. NULL, or the refusal.
const char* refuse_flags(const smif_lib* lib, os_file_flag_t flags) {
    if (lib->type_id != SMIF_EWF) return (flags & (RO | WO | RW)) == RO ? nullptr : "Only read-only operations are supported";
    if (flags & APPEND) return "This format does not support resume";
    if ((flags & (WO | RW)) && !(flags & CREAT)) return "Only supports creating and writing files";
    return nullptr;
}

// The named segment is there before the libraries glob it, and every
// globbed one before they open the list: libsmraw's glob and libewf's open
// leak their file handles over a missing segment. false with the device's
// error record filled.
bool segment_exists(bd_dev* dev, const char* use, const char* name) {
    pl_stat_t st;
    if (os_stat(use, &st) == 0) return true;
    pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_smif_open", VERR_GENERAL, "%s: %s", url_safe_text(name).text,
               strerror(errno));
    return false;
}

// ---- what the libraries hold ---------------------------------------------------------------

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
uint32_t le32(const uint8_t* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p + 4)} << 32 | le32(p); }

// A header field past what the format allows: -1 with -147 naming it.
int head_refuse(bd_dev* dev, const char* shown, const char* why) {
    log_error("[%s] %s\n", shown, why);
    PL_ERR_SET(&dev->err, VERR_INVALID_FILE_HEAD, "[%s] %s", shown, why);
    return -1;
}

// The file at use, opened to read its header: closed with the object.
struct head_file {
    os_file_t* f;
    explicit head_file(const char* use) : f(os_file_open_posix(use, PL_O_RDONLY, 0)) {}
    ~head_file() {
        if (f) os_file_close(f);
    }
    head_file(const head_file&) = delete;
    head_file& operator=(const head_file&) = delete;
    // Exactly n bytes at off.
    bool read(void* buf, size_t n, uint64_t off) const {
        return f && os_file_pread(f, buf, n, off) == static_cast<int64_t>(n);
    }
};

// libewf (20140813), libvmdk (20200926) and libvhdi (20210425) keep the
// last 8 units of data they read, each as large as the image's header says
// (measured): libewf chunks, libvmdk grains (a compressed grain twice over:
// its packed bytes beside it), libvhdi the sector map of a VHD's block (a
// 16th of the block). That is measured from the headers before the library
// reads a unit, charged to the caller for as long as the image is open, and
// refused where no image needs that much: chunks past what ewfacquire makes
// at most (32768 sectors of 4 KiB, 128 MiB), grains past 2 MiB (as qcow2
// clusters; VMware's own are 64 KiB), VHD blocks past 32 MiB (Hyper-V's are
// 512 KiB and 2 MiB).
constexpr uint64_t kUnitsCached = 8;
constexpr uint64_t kEwfChunkMax = 32768ull * 4096;
constexpr uint64_t kVmdkGrainMax = 2u << 20;
constexpr uint64_t kVhdBlockMax = 32u << 20;
// Sections of a segment looked at for its media values.
constexpr int kEwfSectionsLooked = 64;

// What libewf will hold for the segment at use: the largest chunk its
// volume, disk and data sections (among its first sections) name, 8 times
// (0 for another format than EWF 1, which the library judges). 0, or -1
// with the device's error record filled (-147).
int ewf_measure(bd_dev* dev, const char* use, const char* shown, uint64_t* bytes) {
    *bytes = 0;
    const head_file f(use);
    uint8_t sig[13];
    if (!f.read(sig, sizeof sig, 0) || memcmp(sig, "EVF\x09\x0d\x0a\xff\x00", 8) != 0) return 0;
    uint64_t at = sizeof sig, chunk = 0;
    uint32_t spc = 0, bps = 0;
    // Each section: its type (16 bytes), the next one's offset, its size,
    // 40 bytes and a checksum; a media section's values follow (the chunk
    // count, then sectors per chunk and bytes per sector, at 4, 8 and 12).
    for (int i = 0; i < kEwfSectionsLooked; ++i) {
        uint8_t d[76 + 16];
        if (!f.read(d, sizeof d, at)) break;
        const auto is = [&](const char* type) { return strncmp(reinterpret_cast<const char*>(d), type, 16) == 0; };
        if (is("volume") || is("disk") || is("data")) {
            const uint64_t c = uint64_t{le32(d + 76 + 8)} * le32(d + 76 + 12);
            if (c > chunk) {
                chunk = c;
                spc = le32(d + 76 + 8);
                bps = le32(d + 76 + 12);
            }
        }
        const uint64_t next = le64(d + 16);
        if (is("done") || is("next") || next <= at) break;
        at = next;
    }
    if (chunk > kEwfChunkMax) {
        char why[256];
        snprintf(why, sizeof why, "sectors_per_chunk=%u, bytes_per_sector=%u: chunks of %llu MiB (at most %llu)", spc,
                 bps, mem_mib_up(chunk), mem_mib_up(kEwfChunkMax));
        return head_refuse(dev, shown, why);
    }
    *bytes = kUnitsCached * chunk;
    return 0;
}

// What libvmdk will hold for the extent at use (a sparse extent, "KDMV" or
// "COWD"; 0 for others, which hold no grains). 0, or -1 with the device's
// error record filled (-147).
int vmdk_measure(bd_dev* dev, const char* use, const char* shown, uint64_t* bytes) {
    *bytes = 0;
    const head_file f(use);
    uint8_t hd[28];
    if (!f.read(hd, sizeof hd, 0)) return 0;
    uint64_t sectors = 0;
    bool packed = false;
    if (memcmp(hd, "KDMV", 4) == 0) {
        sectors = le64(hd + 20);
        packed = (le32(hd + 8) & 0x10000) != 0;  // compressed grains
    } else if (memcmp(hd, "COWD", 4) == 0) {
        sectors = le32(hd + 16);
    } else {
        return 0;
    }
    if (sectors > kVmdkGrainMax / 512) {
        char why[256];
        snprintf(why, sizeof why, "grain_size=%llu: grains of more than %llu sectors (%llu MiB)",
                 static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(kVmdkGrainMax / 512),
                 mem_mib_up(kVmdkGrainMax));
        return head_refuse(dev, shown, why);
    }
    *bytes = kUnitsCached * sectors * 512 * (packed ? 2 : 1);
    return 0;
}

// What libvhdi will hold for the image at use: for a dynamic or
// differencing VHD, the sector maps of 8 blocks (0 for a fixed VHD and
// VHDX, whose reads keep no such map). 0, or -1 with the device's error
// record filled (-147).
int vhd_measure(bd_dev* dev, const char* use, const char* shown, uint64_t* bytes) {
    *bytes = 0;
    const head_file f(use);
    const int64_t size = f.f ? os_file_size(f.f) : -1;
    uint8_t foot[512], dyn[40];
    if (size < 512 || !f.read(foot, sizeof foot, static_cast<uint64_t>(size) - 512) ||
        memcmp(foot, "conectix", 8) != 0)
        return 0;
    const uint32_t type = be32(foot + 60);
    if ((type != 3 && type != 4) || !f.read(dyn, sizeof dyn, be64(foot + 16)) || memcmp(dyn, "cxsparse", 8) != 0)
        return 0;
    const uint32_t block = be32(dyn + 32);
    if (block > kVhdBlockMax) {
        char why[256];
        snprintf(why, sizeof why, "block_size=%u: blocks of %llu MiB (at most %llu)", block, mem_mib_up(block),
                 mem_mib_up(kVhdBlockMax));
        return head_refuse(dev, shown, why);
    }
    *bytes = kUnitsCached * (block / 16);
    return 0;
}

// Opens a globbed name list after each name passes the session's check.
void* open_glob(bd_dev* dev, smif_dev* h, const bd_open_args* args, const char* path) {
    const smif_lib* lib = h->lib;
    char** names = nullptr;
    int count = 0;
    lib_error err(lib);
    const bool ewf = lib->type_id == SMIF_EWF;
    // Looked at as the glob itself looks at the names it tries; judged with
    // the others once globbed.
    if (!segment_exists(dev, path, path)) {
        drop(h);
        return nullptr;
    }
    // libewf's glob loses the names it made when it is refused memory: it is
    // served (mem_acct_served), a few bytes for each segment file there is.
    int rc = -1;
    {
        const mem_acct_served served;
        rc = ewf ? lib->glob_format(path, strlen(path), 0, &names, &count, &err.e)
                 : lib->glob(path, strlen(path), &names, &count, &err.e);
    }
    if (rc != 1) return fail_step(dev, h, err.e, ewf ? "ewf_glob failed\n" : "smraw_glob failed\n");
    // The names go back to the library on every way out.
    pl_scope_exit free_names([&] {
        lib_error free_err(lib);
        lib->glob_free(names, count, &free_err.e);
    });
    int checked = 0;
    std::vector<bd_checked_path> judged(static_cast<size_t>(count));
    std::vector<char*> uses(static_cast<size_t>(count));
    // The chunks the library will keep: the largest any segment names.
    uint64_t held = 0;
    for (int i = 0; i < count; ++i) {
        uint64_t bytes = 0;
        if (smif_check_local(args, names[i], args->flags, &judged[static_cast<size_t>(i)]) == 0 &&
            segment_exists(dev, judged[static_cast<size_t>(i)].use, names[i]) &&
            (!ewf || ewf_measure(dev, judged[static_cast<size_t>(i)].use, h->shown, &bytes) == 0))
            ++checked;
        held = std::max(held, bytes);
        uses[static_cast<size_t>(i)] = judged[static_cast<size_t>(i)].use;
        if (checked != i + 1) break;
    }
    if (checked == count && mem_charge_take(&h->mem, held, &dev->err) < 0) checked = -1;
    h->unit = held / kUnitsCached;
    // The library keeps every segment open: each past the first counts as
    // one more file of the caller's, as a set's members do.
    if (checked == count && bd_files_take(args->check, count - 1, &h->files, &dev->err) != 0) checked = -1;
    int open_rc = -1;
    if (checked == count) open_rc = lib->open_list(h->lh, uses.data(), count, kAccessRead, &err.e);
    if (checked != count) {
        drop(h);
        return nullptr;
    }
    if (open_rc != 1) return fail_step(dev, h, err.e, "handle_glob_open failed\n");
    h->opened = true;
    return h;
}

// The first segment file of an image being written, made empty by its
// judged name (the library then writes it): whatever was there goes, and a
// link is never followed, also not one planted after the removal. false
// with the device's error record filled.
bool make_first_segment(bd_dev* dev, const char* use, const char* shown) {
    os_remove(use);
    errno = 0;
    os_file_t* f = os_file_open_posix(use, PL_O_WRONLY | PL_O_CREAT | PL_O_EXCL | PL_O_NOFOLLOW,
                                     0644 | OS_FILE_MODE_EXACT);
    if (!f) {
        char text[256];
        const int eno = errno ? errno : EEXIST;
        pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_smif_open", os_verr_get(eno) ? os_verr_get(eno) : VERR_GENERAL,
                   "[%s] cannot be made: %s", url_safe_text(shown).text, os_errno_cstr(eno, text, sizeof text));
        return false;
    }
    os_file_close(f);
    return true;
}

// Creates an Expert Witness image: the named file goes, the library gets
// the name without its extension and makes its segments from it, the first
// (<base>.E01) made here. Both names are judged as names in their
// directory, which stays held while the image is written: the library
// reaches it through the judged text.
void* create_ewf(bd_dev* dev, smif_dev* h, const bd_open_args* args, char* path, const char* url) {
    const smif_lib* lib = h->lib;
    std::string first = path;
    first.resize(strlen(path_cut_ext(first.data())));
    first += ".E01";
    bd_checked_path named;
    h->segments = new (std::nothrow) bd_checked_path;
    if (!h->segments) {
        drop(h);
        return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    if (smif_check_local(args, path, args->flags | BD_CHECK_NAME, &named) < 0 ||
        smif_check_local(args, first.c_str(), args->flags | BD_CHECK_NAME, h->segments) < 0) {
        drop(h);
        return nullptr;
    }
    if (strcmp(named.use, h->segments->use) != 0) os_remove(named.use);
    if (!make_first_segment(dev, h->segments->use, first.c_str())) {
        drop(h);
        return nullptr;
    }
    std::string base = h->segments->use;
    base.resize(strlen(path_cut_ext(base.data())));
    char* names[] = {base.data()};
    lib_error err(lib);
    if (lib->open_list(h->lh, names, 1, kAccessWrite, &err.e) != 1)
        return fail_step(dev, h, err.e, "handle_glob_open failed\n");
    h->opened = true;
    h->writing = true;
    if (lib->set_write_format && lib->set_write_format(h->lh, &err.e) != 1)
        return fail_step(dev, h, err.e, "ewf_set_format failed\n");
    h->md5 = static_cast<pl_md5_ctx_t*>(os_malloc0(sizeof(pl_md5_ctx_t)));
    h->sha1 = static_cast<pl_sha1_ctx_t*>(os_malloc0(sizeof(pl_sha1_ctx_t)));
    if (!h->md5 || !h->sha1) {
        drop(h);
        return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    pl_md5_init(h->md5);
    pl_sha1_init(h->sha1);
    const uint32_t ss = bd_is_valid_sector_size(dev->sector_size) ? static_cast<uint32_t>(dev->sector_size) : 512;
    if (lib->set_bytes_per_sector) {
        if (lib->set_bytes_per_sector(h->lh, ss, &err.e) != 1)
            return fail_step(dev, h, err.e, "set_bytes_per_sector failed\n");
        h->sector = ss;
    }
    if (lib->set_maximum_segment_size && lib->set_maximum_segment_size(h->lh, 0, &err.e) != 1)
        return fail_step(dev, h, err.e, "ewf_set_maximum_segment_size failed\n");
    if (lib->set_compression_method && lib->set_compression_method(h->lh, 1, &err.e) != 1)
        return fail_step(dev, h, err.e, "ewf_set_maximum_segment_size failed\n");
    char level[64];
    url_get_query(url, "pack_level", "0", level, sizeof level);
    char* end = nullptr;
    const long lv = strtol(level, &end, 10);
    if (end == level || *end || lv > 2 || lv < -1) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_smif_open", VERR_GENERAL, "url param %s=%s invalid",
                   "pack_level", level);
        drop(h);
        return nullptr;
    }
    if (lib->set_compression_values && lib->set_compression_values(h->lh, static_cast<int8_t>(lv), 1, &err.e) != 1)
        return fail_step(dev, h, err.e, "ewf_set_maximum_segment_size failed\n");
    if (lib->set_utf8_header_value) {
        char value[PL_URL_MAX];
        for (const ewf_header& eh : kEwfHeaders) {
            if (url_get_query(url, eh.param, "", value, sizeof value) < 0 || !value[0]) continue;
            err.reset();
            lib->set_utf8_header_value(h->lh, reinterpret_cast<const uint8_t*>(eh.id), strlen(eh.id),
                                       reinterpret_cast<const uint8_t*>(value), strlen(value), &err.e);
        }
    }
    dev->kind = BD_KIND_FILE;  // grows as it is written: writes of any length reach the library
    log_debug("fsize=%lld ###\n", static_cast<long long>(dev->size));
    return h;
}

// The directory part of path with its separator ("" for none).
std::string dir_of(const char* path) {
    std::string dir(path);
    dir.resize(strlen(path_get_dir(dir.data())));
    return dir;
}

// Every extent file of a VMDK descriptor passes the session's check before
// the library opens it, as a name in the descriptor's directory, where the
// library looks (through judged_dir, the directory of the descriptor as
// judged at the open, with its separator). The name must be no link and the very file the
// library then reaches. An extent name with a directory part is refused:
// the library copies as many bytes of its last part as the directory part
// is long (past the name's end when that is longer). What the library will
// hold for the extents' grains (vmdk_measure, the largest: its grains are
// held for the image) goes into *held, the number of extent files it will
// open into *files.
int check_extents(smif_dev* h, const bd_open_args* args, const char* path, const char* judged_dir,
                  smif_error_t** e, uint64_t* held, int32_t* files) {
    *held = 0;
    *files = 0;
    if (!h->lib->extent_file_name) return 0;
    const std::string dir = dir_of(path);
    for (int i = 0;; ++i) {
        char name[PL_PATH_MAX];
        const int rc = h->lib->extent_file_name(h->lh, i, name, sizeof name, e);
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        if (strchr(name, '/')) {
            PL_ERR_SET(&args->dev->err, VERR_INVALID_FILE_DATA, "extent [%s] of [%s] names a directory, refused", url_safe_text(name).text,
                       h->shown);
            return -2;
        }
        const char* base = path_get_name(static_cast<const char*>(name));
        const std::string full = dir + base;
        bd_checked_path judged;
        if (smif_check_local(args, full.c_str(), args->flags | BD_CHECK_NAME, &judged) < 0) return -2;
        pl_stat_t named, reached;
        if (os_lstat(judged.use, &named) != 0) continue;  // missing: the library says so
        const std::string via = judged_dir + std::string(base);
        if (S_ISLNK(named.attrib_mode) || os_lstat(via.c_str(), &reached) != 0 || reached.st_dev != named.st_dev ||
            reached.st_ino != named.st_ino) {
            PL_ERR_SET(&args->dev->err, VERR_INVALID_FILE_DATA, "extent [%s] of [%s] is a link or was replaced, refused",
                       url_safe_text(name).text, h->shown);
            return -2;
        }
        uint64_t bytes = 0;
        if (vmdk_measure(args->dev, judged.use, h->shown, &bytes) < 0) return -2;
        *held = std::max(*held, bytes);
        ++*files;
    }
}

// ---- what libqcow holds -------------------------------------------------------------------

// libqcow (20201213) reads an image's whole first-level table at the open
// and keeps up to 64 second-level tables and 128 clusters as it reads,
// each as large as the header says: measured from the header before the
// library sees the file, and refused where no image needs that much, as
// qemu refuses it (a first-level table past 32 MiB, clusters past 2 MiB;
// version 1: clusters past 64 KiB, second-level tables of more than 8192
// entries).
constexpr uint64_t kQcowL1Max = 32u << 20;
constexpr uint64_t kQcowL2Cached = 64;
constexpr uint64_t kQcowClustersCached = 128;

// What libqcow will hold for the QCOW image at use (its header read here)
// into *bytes (0 for a header the library will refuse itself). 0, or -1
// with the device's error record filled.
int qcow_measure(bd_dev* dev, const char* use, const char* shown, uint64_t* bytes) {
    *bytes = 0;
    uint8_t hd[72] = {};
    os_file_t* f = os_file_open_posix(use, PL_O_RDONLY, 0);
    if (!f) return 0;  // the library says why
    const int64_t got = os_file_pread(f, hd, sizeof hd, 0);
    os_file_close(f);
    if (got < 48 || memcmp(hd, "QFI\xfb", 4) != 0) return 0;
    const uint32_t version = be32(hd + 4);
    const uint64_t size = be64(hd + 24);
    char why[256];
    uint64_t l1 = 0, l2 = 0, cluster = 0;
    if (version == 1) {
        const uint32_t cb = hd[32], l2b = hd[33];
        if (cb < 9 || cb > 16) {
            snprintf(why, sizeof why, "cluster_bits=%u: outside 9 to 16", cb);
            return head_refuse(dev, shown, why);
        }
        if (l2b < 6 || l2b > 13) {
            snprintf(why, sizeof why, "l2_bits=%u: outside 6 to 13", l2b);
            return head_refuse(dev, shown, why);
        }
        const uint32_t shift = cb + l2b;
        const uint64_t entries = (size >> shift) + ((size & ((uint64_t{1} << shift) - 1)) != 0);
        if (entries > kQcowL1Max / 8) {
            snprintf(why, sizeof why, "size=%llu: its first-level table would take %llu MiB (at most %llu)",
                     static_cast<unsigned long long>(size), mem_mib_up(entries * 8), mem_mib_up(kQcowL1Max));
            return head_refuse(dev, shown, why);
        }
        l1 = entries * 8;
        l2 = (uint64_t{1} << l2b) * 8;
        cluster = uint64_t{1} << cb;
    } else if (version == 2 || version == 3) {
        if (got < 72) return 0;
        const uint32_t cb = be32(hd + 20), l1_size = be32(hd + 36);
        if (cb < 9 || cb > 21) {
            snprintf(why, sizeof why, "cluster_bits=%u: outside 9 to 21", cb);
            return head_refuse(dev, shown, why);
        }
        if (uint64_t{l1_size} * 8 > kQcowL1Max) {
            snprintf(why, sizeof why, "l1_size=%u: its first-level table would take %llu MiB (at most %llu)", l1_size,
                     mem_mib_up(uint64_t{l1_size} * 8), mem_mib_up(kQcowL1Max));
            return head_refuse(dev, shown, why);
        }
        l1 = uint64_t{l1_size} * 8;
        l2 = cluster = uint64_t{1} << cb;
    } else {
        return 0;
    }
    *bytes = l1 + kQcowL2Cached * l2 + kQcowClustersCached * cluster;
    return 0;
}

// What the library will hold for the image at use (its tables, the units
// it keeps), measured before it opens it, charged to the caller for as
// long as the image is open. 0, or -1 with the device's error record
// filled (-147 for a header past the bounds, the caller's refusal, -8, past
// its budget). A VMDK's extents are measured as they are judged
// (check_extents), an Expert Witness image's segments once globbed
// (open_glob).
int charge_tables(bd_dev* dev, smif_dev* h, const char* use) {
    uint64_t bytes = 0;
    if (h->lib->type_id == SMIF_QCOW && qcow_measure(dev, use, h->shown, &bytes) < 0) return -1;
    if (h->lib->type_id == SMIF_VHDI && vhd_measure(dev, use, h->shown, &bytes) < 0) return -1;
    return mem_charge_take(&h->mem, bytes, &dev->err);
}

// A name that is a link, which a library opening by name would follow: true
// with the refusal in the device's error record.
bool is_link(bd_dev* dev, const char* use, const char* shown) {
    pl_stat_t st;
    if (os_lstat(use, &st) != 0 || !S_ISLNK(st.attrib_mode)) return false;
    PL_ERR_SET(&dev->err, VERR_INVALID_FILE_DATA, "[%s] is a link, refused: the image is read by its name", shown);
    return true;
}

// The steps of an open once its handle h is made.
void* open_image(bd_dev* dev, smif_dev* h, bd_open_args* args, char* path, const char* url) {
    const smif_lib* lib = h->lib;
    lib_error err(lib);
    if (lib->initialize(&h->lh, &err.e) != 1) {
        h->lh = nullptr;
        return fail_step(dev, h, err.e, "handle_init failed\n");
    }
    const bool write = (args->flags & (WO | RW)) != 0;
    if (lib->type_id == SMIF_EWF && write) return create_ewf(dev, h, args, path, url);
    // Held until the extents are open: the library reaches the image through
    // the judged text. A VMDK descriptor is judged as a name in its
    // directory, where the library finds the extents (through that judged
    // directory too), and must be no link: the library opens it by name.
    bd_checked_path judged;
    std::string judged_dir;
    if (lib->type_id == SMIF_EWF || lib->type_id == SMIF_SMRAW) {
        if (!open_glob(dev, h, args, path)) return nullptr;
    } else {
        const bool extents = lib->open_extent_data_files && lib->set_extent_data_files_path;
        if (smif_check_local(args, path, args->flags | (extents ? BD_CHECK_NAME : 0), &judged) < 0 ||
            (extents && is_link(dev, judged.use, h->shown))) {
            drop(h);
            return nullptr;
        }
        if (charge_tables(dev, h, judged.use) < 0) {
            drop(h);
            return nullptr;
        }
        if (lib->open(h->lh, judged.use, kAccessRead, &err.e) != 1) return fail_step(dev, h, err.e, "handle_open failed\n");
        h->opened = true;
        judged_dir = dir_of(judged.use);
        const std::string where = judged_dir.empty() ? "." : judged_dir;
        if (extents && lib->set_extent_data_files_path(h->lh, where.c_str(), where.size(), &err.e) != 1)
            return fail_step(dev, h, err.e, "handle_set_extent_path failed\n");
    }
    // An image whose writing never completed (its last segment ends without
    // a done section) holds nothing the library can serve whole.
    if (lib->segment_files_corrupted && lib->segment_files_corrupted(h->lh, &err.e) == 1) {
        const std::string why = "image [" + std::string(h->shown) + "] is not finished or is corrupted: refused";
        drop(h);
        return fail_open(dev, VERR_INVALID_FILE_DATA, why.c_str());
    }
    uint64_t size = 0;
    if (lib->get_media_size(h->lh, &size, &err.e) != 1) return fail_step(dev, h, err.e, "get_msize failed\n");
    dev->size = size;
    if (lib->open_extent_data_files) {
        uint64_t held = 0;
        int32_t files = 0;
        const int rc = check_extents(h, args, path, judged_dir.c_str(), &err.e, &held, &files);
        // Each extent file the library opens counts as one more file of the
        // caller's, as a set's members do.
        if (rc == -2 || (rc == 0 && (mem_charge_take(&h->mem, held, &dev->err) < 0 ||
                                     bd_files_take(args->check, files, &h->files, &dev->err) != 0))) {
            drop(h);
            return nullptr;
        }
        if (rc < 0 || lib->open_extent_data_files(h->lh, &err.e) != 1)
            return fail_step(dev, h, err.e, "handle_openex failed\n");
    } else if (lib->get_bytes_per_sector) {
        uint32_t ss = 0;
        if (lib->get_bytes_per_sector(h->lh, &ss, &err.e) != 1) return fail_step(dev, h, err.e, "get_sector_size failed\n");
        if (bd_is_valid_sector_size(static_cast<int>(ss))) dev->sector_size = static_cast<int32_t>(ss);
        h->sector = ss;
    }
    dev->kind = BD_KIND_BDEV;
    return h;
}

void* bdrv_smif_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    if (g_state == kStartFailed) return fail_open(dev, VERR_GENERAL, "libyal init failed\n");
    char path[PL_URL_MAX];
    if (url_get_path(url, path, sizeof path) < 0) return fail_open(dev, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
    path_normalize(path);
    const smif_lib* lib = smif_find_by_name(path);
    if (!lib) return fail_open(dev, VERR_GENERAL, "libyal drv init failed\n");
    if (const char* refusal = refuse_flags(lib, args->flags)) return fail_open(dev, VERR_GENERAL, refusal);
    auto* h = static_cast<smif_dev*>(os_malloc0(sizeof(smif_dev)));
    if (!h) return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    h->lib = lib;
    h->dev = dev;
    h->flags = args->flags;
    h->mem = bd_mem_charge(args->check);
    h->shown = os_strdup(url_safe_text(path).text);
    if (!h->shown) {
        drop(h);
        return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    // Each failed step drops the image as it returns; memory that runs out
    // in a step drops it here (what the library opened goes with it). A
    // library refused memory says so in its own words ("unable to create
    // sessions array."): the open was refused for memory, whatever step
    // failed of it.
    const uint64_t refused = mem_acct_refused();
    try {
        void* opened = open_image(dev, h, args, path, url);
        if (!opened && mem_acct_refused() != refused && dev->err.eno != VERR_NO_MEMORY) {
            log_debug("[%s] %s: refused memory\n", url_safe_text(path).text, pl_err_msg(&dev->err));
            return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
        }
        return opened;
    } catch (const std::bad_alloc&) {
        drop(h);
        return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
}

// A read of len bytes at off that the library answered: -1 with the
// damage code when it touched a chunk whose checksum failed (the library
// records each such chunk as it reads it, and gives its damaged bytes as
// they are), naming the chunk's sectors; else 0.
int refuse_damaged(bd_dev* dev, smif_dev* h, uint64_t off, uint64_t len) {
    const smif_lib* lib = h->lib;
    if (!lib->get_number_of_checksum_errors || !lib->get_checksum_error || !h->sector || !len) return 0;
    lib_error err(lib);
    uint32_t count = 0;
    if (lib->get_number_of_checksum_errors(h->lh, &count, &err.e) != 1) {
        set_last_message(&dev->err, lib, err.e, "bdrv_smif_read");
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t first = 0, n = 0;
        err.reset();
        if (lib->get_checksum_error(h->lh, i, &first, &n, &err.e) != 1) {
            set_last_message(&dev->err, lib, err.e, "bdrv_smif_read");
            return -1;
        }
        if (!n || first >= UINT64_MAX / h->sector || n > UINT64_MAX / h->sector - first) continue;
        const uint64_t start = first * h->sector, end = (first + n) * h->sector;
        if (end <= off || start >= off + len) continue;
        char why[512];
        snprintf(why, sizeof why,
                 "[%s] is damaged: sectors %llu - %llu (bytes %llu to %llu) fail their checksum", h->shown,
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + n - 1),
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        log_error("%s\n", why);
        PL_ERR_SET(&dev->err, VERR_DEV_IO_ERROR, "%s", why);
        return -1;
    }
    return 0;
}

// A read's memory refused to the caller (her bound, the daemon's ceiling
// or its limit): -1 with -8 in the device's error record, which the server
// answers naming the bound (the thread's count of refusals says which).
int refused_read(bd_dev* dev) {
    PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
}

// libewf (20140813) does not survive a refused allocation in a read: it
// keeps the chunk it could not fill (that chunk reads as damaged, or fails,
// for as long as the image is open) and leaks its buffer. So the chunks a
// read of fetch bytes may add to its cache (8 at most) are judged for the
// caller first, as an allocation of hers would be, and the read then runs
// with the caller's allocations served: a refusal comes before the library
// is touched. true when the read may go on.
bool ewf_room(const smif_dev* h, uint32_t fetch) {
    const uint64_t chunks = std::min<uint64_t>(kUnitsCached, (fetch + h->unit - 1) / h->unit + 1);
    mem_acct_t* caller = mem_acct_current();
    if (!mem_acct_charge(caller, chunks * h->unit)) return false;
    mem_acct_uncharge(caller, chunks * h->unit);
    return true;
}

int bdrv_smif_read(bd_dev* dev, void* hv, uint64_t off, void* buf, uint32_t len) {
    smif_dev* h = sd(hv);
    if (h->writing) {
        PL_ERR_SET(&dev->err, VERR_NOT_SUPPORTED, "an image being written is not read: %s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    uint32_t fetch = len;
    const uint32_t n = bd_read_span(dev, off, len, &fetch);
    if (!n || off >= dev->size) return 0;
    if (h->unit && !ewf_room(h, fetch)) return refused_read(dev);
    lib_error err(h->lib);
    const uint64_t refused = mem_acct_refused();
    ssize_t got = 0;
    {
        std::optional<mem_acct_served> served;
        if (h->unit) served.emplace();
        got = h->lib->read_buffer_at_offset(h->lh, buf, fetch, static_cast<off64_t>(off), &err.e);
    }
    // Whatever the library made of memory it was refused (a failed read, a
    // chunk it took for damaged), the read was refused.
    if (mem_acct_refused() != refused) return refused_read(dev);
    if (got < 0) {
        set_last_message(&dev->err, h->lib, err.e, "bdrv_smif_read");
        return -1;
    }
    if (refuse_damaged(dev, h, off, static_cast<uint64_t>(got)) != 0) return -1;
    return bd_read_span_done(static_cast<uint8_t*>(buf), fetch, n, static_cast<uint32_t>(got));
}

int bdrv_smif_write(bd_dev* dev, void* hv, uint64_t off, const void* buf, uint32_t len) {
    smif_dev* h = sd(hv);
    if (!h->writing || !h->lib->write_buffer_at_offset) {
        PL_ERR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    // The image is written in one pass: its digests cover the bytes in order.
    if (off != h->tail) {
        PL_ERR_SET(&dev->err, VERR_INVALID_PARAMETER, "write at %llu: the image is written in order, next at %llu",
                   static_cast<unsigned long long>(off), static_cast<unsigned long long>(h->tail));
        return -1;
    }
    if (h->failed) {
        PL_ERR_SET(&dev->err, VERR_GENERAL, "[%s] took no more after a failed write: %s", h->shown, h->fault);
        return -1;
    }
    lib_error err(h->lib);
    const ssize_t n = h->lib->write_buffer_at_offset(h->lh, buf, len, static_cast<off64_t>(off), &err.e);
    if (n < 0) {
        log_backtrace(h->lib, err.e);
        set_last_message(&dev->err, h->lib, err.e, "bdrv_smif_write");
        h->failed = true;
        snprintf(h->fault, sizeof h->fault, "%s", pl_err_msg(&dev->err));
        return -1;
    }
    const size_t done = static_cast<size_t>(n) < len ? static_cast<size_t>(n) : len;
    if (h->md5) pl_md5_update(h->md5, buf, done);
    if (h->sha1) pl_sha1_update(h->sha1, buf, done);
    h->tail += done;
    return static_cast<int>(done);
}

uint64_t bdrv_smif_size(bd_dev* dev, void* hv) { return sd(hv)->writing ? sd(hv)->tail : dev->size; }

int bdrv_smif_ioctl(bd_dev* dev, void* hv, int code, void* buf, uint32_t len) {
    if (code == BD_IOCTL_FINISH) return 0;
    if (code != BD_IOCTL_GET_INFO || !buf || len < sizeof(uint32_t)) return bd_not_supported_ioctl(dev, hv, code, buf, len);
    const uint32_t kind = sd(hv)->writing ? BD_KIND_FILE : BD_KIND_BDEV;
    memcpy(buf, &kind, sizeof kind);
    return 0;
}

constexpr bd_driver kSmifDriver = {
    .id = BD_DRV_SMIF,
    .name = "smif",
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_read = bdrv_smif_read,
    .bdrv_write = bdrv_smif_write,
    .bdrv_size = bdrv_smif_size,
    .bdrv_ioctl = bdrv_smif_ioctl,
    .reach = BD_REACH_LOCAL,
};

}  // namespace

const bd_driver* bdrv_smif_init() {
    if (g_state == kNotStarted) {
        g_state = kStarted;
        if (libyal_smif_init() < 0) g_state = kStartFailed;
    }
    return &kSmifDriver;
}
