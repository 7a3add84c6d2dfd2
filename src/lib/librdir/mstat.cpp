// The receiving side of listing records.
#define LOG_TAG "rdir"

#include "librdir/mstat.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_array.h"
#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_map.h"
#include "libpal/value/tsv.h"
#include "liblog/liblog.h"

namespace {

// Turns tab-separated listing records into stat items whose texts are copied into one pool.
// str_2_stat cuts the text into lines; add_record splits each in place, applies the Windows drops,
// looks up hard links and hands the attribute items, then the entry, to mstat_cp_alloc. The
// caller's hash table ties records together: the first file with an identity leaves its path there
// and later ones become links to it, so record order decides which name is the source.
// mstat_split_hardlinks can then take those links out of the store.
constexpr uint32_t kBuckets = 311;
constexpr const char* kRecordTypes = "str|str|x32|x32|x32|u64|x64|x64|x64|u32|u32|u64|x64|x64|x64|estr|str";
constexpr const char* kEnd = "\\0\\0";  // the escaped end of a name list

struct hlink_entry {
    uint64_t dev, inode, file_id;
    uint8_t kind;
    std::string path;
};

// The upper 32 bits of each number are dropped, so unequal identities can share a bucket and a
// lookup must still compare all three. Device 5, inode 7 and file id 1 give 5 ^ 7 ^ 65536 = 65538,
// which is bucket 228.
uint32_t bucket_of(uint64_t dev, uint64_t inode, uint64_t file_id) {
    return (static_cast<uint32_t>(dev) ^ static_cast<uint32_t>(inode) ^ (static_cast<uint32_t>(file_id) << 16)) %
           kBuckets;
}

// Null and empty text both give null without touching failed, so a null result alone is no error.
// The caller sets failed to false first and reads it after its last copy.
const char* pool_text(mem_alloc_mgr_t* pool, const char* text, bool* failed) {
    if (!text || !*text) return nullptr;
    const char* copy = mem_pool_mgr_strdup(pool, text);
    if (!copy) *failed = true;
    return copy;
}

std::string escaped(const char* text) {
    char* e = str_escape_tab_alloc(text);
    std::string out = e ? e : "";
    os_free(e);
    return out;
}

// One record line (split in place) into the store.
int add_record(char* line, str_2_stat_opt_t* opt, mstat_t* store) {
    char *name = nullptr, *link = nullptr, *xattr = nullptr, *hash = nullptr;
    mstat_item_t it{};
    const int n = str_scanf_sep_val(line, "\t", 0, kRecordTypes, &name, &link, &it.type, &it.mode, &it.attrib, &it.size,
                                    &it.ctime, &it.mtime, &it.atime, &it.uid, &it.gid, &it.nlink, &it.file_id,
                                    &it.inode, &it.dev, &xattr, &hash);
    // The seventeenth field, the hash, may be missing and then stays null.
    if (n < 16) {
        log_error("ret=%d error: ret<16", n);
        return -1;
    }
    if (it.type & OS_FSTAT_T_ATTRIB) it.uid = it.gid = 0xffffffffu;
    const bool is_dir = pl_ftype_code9(it.type) == PL_FTYPE_DIR;
    if (opt && opt->windows) {
        // The test needs the plain name, because an escaped one can hold backslashes that belong
        // to the escaping.
        std::string plain(strlen(name) + 1, '\0');
        str_unescape_cstr_buf(name, plain.data(), plain.size(), nullptr);
        const bool backslash = strchr(plain.c_str(), '\\') != nullptr;
        if (backslash) log_warn("[%s] Containing '\\' is not supported", name);
        if (!backslash && pl_ftype_code9(it.type) == 3)
            log_warn("[%s] mode=0%o dev-type are not supported on Windows.", name, it.mode);
        if (backslash || pl_ftype_code9(it.type) == 3) {
            // A drop counts as success, so parsing goes on. It comes before the hard-link lookup,
            // so a dropped file is not recorded as the source of later links.
            ++(is_dir ? opt->dir_drops : opt->file_drops);
            return 0;
        }
    }
    std::string own_name = std::string(name) + kEnd;
    std::string link_text = link ? link : "";
    if (opt && opt->hardlink && opt->table && pl_ftype_code9(it.type) == PL_FTYPE_FILE && it.nlink != 0) {
        if (const char* first = hlink_table_find(opt->table, it.dev, it.inode, it.file_id)) {
            it.flags |= MSTAT_F_HARDLINK;
            link_text = first;
            it.size = 0;
        } else {
            // The base is escaped because the record's name already is: base "/data" and name "a"
            // are stored as "/data/a\0\0".
            std::string path = opt->base ? escaped(opt->base) : "";
            if (!path.empty() && path.back() != '/') path += '/';
            hlink_table_add(opt->table, it.dev, it.inode, it.file_id, 0, (path + name + kEnd).c_str());
        }
    }
    const bool attrs_apply = !(it.type & OS_FSTAT_T_ATTRIB) || !(it.type & (OS_FSTAT_T_LINK | OS_FSTAT_T_JUNCTION));
    if (!(it.flags & MSTAT_F_HARDLINK) && xattr && *xattr && attrs_apply) {
        for (char* line_x = xattr; line_x && *line_x;) {
            char* lf = strchr(line_x, '\n');
            if (lf) *lf = '\0';
            char *aname = nullptr, *kind = nullptr, *ahash = nullptr;
            uint64_t asize = 0;
            if (str_scanf_sep_val(line_x, "\t", 0, "str|str|u64|str", &aname, &kind, &asize, &ahash) >= 3) {
                mstat_item_t a = it;
                a.flags = MSTAT_F_XATTR;
                // File "f", kind "user" and attribute "x" give "f\0user\0x\0\0", each \0 being two
                // characters. a.name points into this local string, so it has to be copied into
                // the pool before this turn of the loop ends.
                const std::string list = std::string(name) + "\\0" + kind + "\\0" + escaped(aname) + kEnd;
                a.name = list.c_str();
                a.link = nullptr;
                a.size = asize;
                a.hash = ahash;
                if (is_dir) a.type = PL_FTYPE_FILE;
                mstat_cp_alloc(store, &a);
            }
            line_x = lf ? lf + 1 : nullptr;
        }
    }
    it.name = own_name.c_str();
    it.link = link_text.c_str();
    it.hash = hash;
    // A failed copy does not end the parse; the caller learns of it from mstat_get_fail_count.
    mstat_cp_alloc(store, &it);
    return 0;
}

}  // namespace

struct hlink_table_t {
    std::vector<hlink_entry> buckets[kBuckets];
};

// ---- the store ---------------------------------------------------------------------------

mstat_t* mstat_new(uint32_t item_size, uint32_t) {
    if (item_size != sizeof(mstat_item_t)) return nullptr;
    auto* m = static_cast<mstat_t*>(os_malloc0(sizeof(mstat_t)));
    if (!m) return nullptr;
    m->item_size = item_size;
    m->pool = mem_pool_mgr_init(0, nullptr);
    m->items = pl_array_new(16, item_size);
    if (!m->pool || !m->items) {
        m->refs = 0;
        mstat_free(m);
        return nullptr;
    }
    return m;
}

void mstat_ref_add(mstat_t* m) {
    if (m) ++m->refs;
}

void mstat_free(mstat_t* m) {
    if (!m) return;
    // refs counts the holders beyond the first: mstat_new leaves it at 0, one mstat_ref_add makes
    // it 1, the next free lowers it to 0 and the one after releases the store.
    if (m->refs >= 1) {
        --m->refs;
        return;
    }
    if (m->pool) mem_pool_mgr_exit(m->pool);
    if (m->items) pl_array_free(m->items);
    os_free(m);
}

mstat_item_t* mstat_cp_alloc(mstat_t* m, const mstat_item_t* item) {
    if (!m || !item) return nullptr;
    bool failed = false;
    mstat_item_t copy = *item;
    copy.name = pool_text(m->pool, item->name ? item->name : "", &failed);
    copy.link = pool_text(m->pool, item->link, &failed);
    copy.hash = pool_text(m->pool, item->hash, &failed);
    // The slot is taken last, so a failed text copy leaves no half-filled item. Texts already
    // copied stay in the pool until it is reset or freed.
    auto* slot = failed ? nullptr : static_cast<mstat_item_t*>(pl_array_push_slot(m->items));
    if (!slot) {
        ++m->fails;
        return nullptr;
    }
    *slot = copy;
    m->count = m->items->count;
    if (copy.flags & MSTAT_F_HARDLINK) ++m->hardlinks;
    return slot;
}

void mstat_clear(mstat_t* m) {
    if (!m) return;
    pl_array_clear(m->items);
    // The texts of the cleared items go with the pool, so pointers taken from them must not be
    // used afterwards.
    mem_pool_mgr_reset(m->pool);
    m->count = m->hardlinks = 0;
    m->fails = 0;
}

mstat_item_t* mstat_get_item(mstat_t* m, uint32_t* count) {
    if (count) *count = m ? m->count : 0;
    return m ? static_cast<mstat_item_t*>(m->items->data) : nullptr;
}

uint64_t mstat_get_fail_count(const mstat_t* m) { return m ? m->fails : 0; }
uint32_t mstat_get_hardlink_count(const mstat_t* m) { return m ? m->hardlinks : 0; }

str_map_t* mstat_split_hardlinks(mstat_t* m) {
    str_map_t* map = str_map_new(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    if (!map || !m) return map;
    auto* items = static_cast<mstat_item_t*>(m->items->data);
    uint32_t kept = 0;
    // Kept items move down in their order, and kept cannot pass i, so no unread item is
    // overwritten. A, link B, C become A, C, with B in the map.
    for (uint32_t i = 0; i < m->count; ++i) {
        if (items[i].flags & MSTAT_F_HARDLINK)
            str_map_add(map, items[i].name, items[i].link ? items[i].link : "");
        else
            items[kept++] = items[i];
    }
    pl_array_erase_range(m->items, kept, static_cast<uint32_t>(-1));
    m->count = m->items->count;
    m->hardlinks = 0;
    return map;
}

// ---- hard links -----------------------------------------------------------------------------

hlink_table_t* hlink_table_new() { return new (std::nothrow) hlink_table_t; }

void hlink_table_free(hlink_table_t* t) { delete t; }

// The result points into the table, and a later add to the same bucket can move it, so copy the
// path before adding more, as add_record does.
const char* hlink_table_find(const hlink_table_t* t, uint64_t dev, uint64_t inode, uint64_t file_id) {
    if (!t) return nullptr;
    for (const hlink_entry& e : t->buckets[bucket_of(dev, inode, file_id)])
        if (e.dev == dev && e.inode == inode && e.file_id == file_id) return e.path.c_str();
    return nullptr;
}

// Duplicates are not checked: a second path for the same identity is stored, but a lookup still
// returns the first.
int hlink_table_add(hlink_table_t* t, uint64_t dev, uint64_t inode, uint64_t file_id, uint8_t kind, const char* path) {
    if (!t || !path) return -1;
    t->buckets[bucket_of(dev, inode, file_id)].push_back(hlink_entry{dev, inode, file_id, kind, path});
    return 0;
}

// ---- records -------------------------------------------------------------------------------

int str_2_stat(const char* text, str_2_stat_opt_t* opt, mstat_t* store) {
    if (!text || !store) return -1;
    // Parsing writes terminators into the text, so it works on a copy.
    std::string copy = text;
    for (char* line = copy.data(); line;) {
        char* lf = strchr(line, '\n');
        if (lf) *lf = '\0';
        if (*line && add_record(line, opt, store) != 0) return -1;
        line = lf ? lf + 1 : nullptr;
    }
    return 0;
}
