// Packs log calls into binary records, offers them to two optional hooks and fans them out to the
// ring buffers of open readers, which can turn them back into text. bsv_log_record builds a record
// and bsv_type_dispatch writes it to the enabled readers whose filter lets it through. A reader is
// opened by the name of a registered type and occupies one of that type's slots until closed. The
// lock g_reg guards the type table, the slots and the setting up of filters, and each hook has its
// own lock. Work that may allocate, and so log, is done before g_reg is taken.
#define LOG_TAG "bsv"

#include "libbsv/bsv_log.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/os_localtime.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_query.h"
#include "libpal/utils/str_size.h"

// A failed condition returns ret from the function that uses the macro, so anything that function
// holds must be released beforehand. The do/while makes it a single statement, usable in an
// unbraced if.
#define BSV_CHK(cond, text, ret)                              \
    do {                                                      \
        if (!(cond)) {                                        \
            log_error("expr[%s]: chk_assert failed\n", text); \
            pl_dump_stack();                                  \
            return ret;                                       \
        }                                                     \
    } while (0)

namespace {

constexpr char kBuildPrefix[] = "d:\\work\\kxs\\";
constexpr size_t kBuildPrefixLen = sizeof kBuildPrefix - 1;  // 12
constexpr uint64_t kDefaultRing = 1048576;

// The slot table and the filter schema start out null: bsv_reg_type allocates the first and the
// first bsv_set_filter on a reader supplies the second.
bsv_type_t g_log_type = {"log", BSV_SCHEMA_LOG, BSV_TYPE_LOG, 0, 1472, BSV_READER_SLOTS, 0, nullptr, nullptr};
std::once_flag g_log_once;

// Registry: the type slots and the readers in them.
std::mutex g_reg;
bsv_type_t* g_types[BSV_TYPE_SLOTS];

// A hook with the lock that its callers and its setter share.
struct hook_t {
    // It is held while the hook runs. Once a setter returns, the old function is no longer running
    // and its obj may go away. A hook must not set or clear itself, as it would wait on its own
    // lock.
    std::mutex lock;
    bsv_hook_fn fn = nullptr;
    void* obj = nullptr;
};
hook_t g_net_hook;
hook_t g_file_hook;

void set_hook(hook_t* h, bsv_hook_fn fn, void* obj) {
    std::lock_guard<std::mutex> guard(h->lock);
    h->fn = fn;
    h->obj = fn ? obj : nullptr;
}

// The hook is removed just when obj still owns it, so an owner that shuts down late does not
// remove the hook of its successor.
void clear_hook_if(hook_t* h, void* obj) {
    std::lock_guard<std::mutex> guard(h->lock);
    if (h->fn && h->obj == obj) {
        h->fn = nullptr;
        h->obj = nullptr;
    }
}

const char* or_empty(const char* s) { return s ? s : ""; }

// err may be null, otherwise it must have room for BSV_ERR_BUF bytes.
void err_set(char* err, const char* text) {
    if (err) str_safecopy_trunc(err, BSV_ERR_BUF, text);
}

// Stores the fixed part shared by both record types and packs the strings
// after it; the record length.
int record_make(uint8_t* p, size_t fixed, int level, const char* tag, const char* file, int line, const char* func,
                const char* msg) {
    os_timespec_t ts{};
    os_time_realtime(&ts);
    mem_set_u64(0, p, 0, static_cast<uint64_t>(ts.sec));
    // Nanoseconds are cut to microseconds: 123456789 is stored as 123456.
    mem_set_u32(0, p, 8, static_cast<uint32_t>(ts.nsec / 1000));
    mem_set_u32(0, p, 12, static_cast<uint32_t>(pl_getpid()));
    mem_set_u32(0, p, 16, os_gettid());
    // The level is the last byte of the fixed part in both layouts, which is why its place follows
    // from fixed alone.
    p[fixed - 1] = static_cast<uint8_t>(level);
    char name[256];
    os_thread_name_get(name, sizeof name);
    char line_text[128];
    str_sprintf_s(line_text, sizeof line_text, "%d", line);
    // The null pointer ends the argument list, so null strings are turned into empty ones first.
    // The cast makes sure a full pointer is passed through the variadic call. The order must stay
    // that of parse_strs.
    const int64_t packed = mem_copy_strs(p + fixed, BSV_LOG_STRS_MAX, or_empty(tag), name, or_empty(file), line_text,
                                         or_empty(func), or_empty(msg), static_cast<const char*>(nullptr));
    return static_cast<int>(fixed + static_cast<size_t>(packed));
}

// Fills the strings of out from field first on; false when one does not end
// inside the record.
bool parse_strs(const void* record, size_t len, bsv_value_t* schema, int first, bsv_log_record_t* out) {
    // Same order as the strings packed by record_make. A change to one must be made in both, and
    // in the schemas.
    const char** dst[] = {&out->tag, &out->tid_name, &out->file, &out->line, &out->func, &out->msg};
    for (int k = 0; k < 6; k++) {
        *dst[k] = bsv_value_get_str(schema, record, len, first + k);
        if (!*dst[k]) return false;
    }
    return true;
}

const char* level_prefix(int level) {
    static const char* const kPrefix[] = {"CRIT", "ERROR", "WARN", "NOTI", "INFO", "DEBUG", "VERB"};
    // bsv_read_log compares the result with this exact spelling to recognise a level outside 2 to
    // 8, so both texts must change together.
    return level >= 2 && level <= 8 ? kPrefix[level - 2] : "unkown";
}

// The caller holds g_reg. The length is passed separately because the name may be followed by a
// query: in "log?bsv_rbuf_size=4m" it is 3.
bsv_type_t* find_type_locked(const char* name, size_t name_len) {
    for (bsv_type_t* t : g_types)
        if (t && strlen(t->name) == name_len && strncmp(t->name, name, name_len) == 0) return t;
    return nullptr;
}


}  // namespace

// ---- records ---------------------------------------------------------------------

int bsv_log_record_make(void* buf, int level, const char* tag, const char* file, int line, const char* func,
                        const char* msg) {
    if (!buf) return -1;
    return record_make(static_cast<uint8_t*>(buf), BSV_LOG_FIXED_LEN, level, tag, file, line, func, msg);
}

int bsv_log3_record_make(void* buf, int level, const char* tag, const char* file, int line, const char* func,
                         const char* msg) {
    if (!buf) return -1;
    auto* p = static_cast<uint8_t*>(buf);
    const int len = record_make(p, BSV_LOG3_FIXED_LEN, level, tag, file, line, func, msg);
    // These bytes lie between the thread id and the level and are not written by record_make.
    // bsv_log3_record_parse reads them back as cpu_num and irql.
    mem_set_u16(0, p, 20, 1);
    p[22] = 2;
    return len;
}

int bsv_log_record_parse(const void* record, size_t len, bsv_value_t* schema, bsv_log_record_t* out) {
    // The schema must describe five fixed fields followed by six strings. The other layout has two
    // more fixed fields, hence its limit of 13 and its strings from field 7.
    if (!record || !schema || !out || bsv_value_get_count(schema) < 11) return -1;
    memset(out, 0, sizeof *out);
    out->sec = bsv_value_get_u64(schema, record, len, 0);
    out->usec = bsv_value_get_u32(schema, record, len, 1);
    out->pid = bsv_value_get_u32(schema, record, len, 2);
    out->tid = bsv_value_get_u32(schema, record, len, 3);
    out->level = bsv_value_get_u8(schema, record, len, 4);
    return parse_strs(record, len, schema, 5, out) ? 0 : -1;
}

int bsv_log3_record_parse(const void* record, size_t len, bsv_value_t* schema, bsv_log_record_t* out) {
    if (!record || !schema || !out || bsv_value_get_count(schema) < 13) return -1;
    memset(out, 0, sizeof *out);
    out->sec = bsv_value_get_u64(schema, record, len, 0);
    out->usec = bsv_value_get_u32(schema, record, len, 1);
    out->pid = bsv_value_get_u32(schema, record, len, 2);
    out->tid = bsv_value_get_u32(schema, record, len, 3);
    out->cpu_num = bsv_value_get_u16(schema, record, len, 4);
    out->irql = bsv_value_get_u8(schema, record, len, 5);
    out->level = bsv_value_get_u8(schema, record, len, 6);
    return parse_strs(record, len, schema, 7, out) ? 0 : -1;
}

void bsv_log_record(uint32_t level, const char* tag, const char* file, int line, const char* func, const char* msg) {
    // Code here logs under the tag "bsv", even inside the one-time registration. Letting such a
    // record in would call bsv_reg_log again from within its own call_once, or wait for a lock
    // that is already held.
    if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
    bsv_reg_log();
    if (file && strncmp(file, kBuildPrefix, kBuildPrefixLen) == 0) file += kBuildPrefixLen;
    uint8_t record[BSV_LOG_RECORD_MAX];
    const int len = bsv_log_record_make(record, static_cast<int>(level & 0xff), tag, file, line, func, msg);
    if (len < 0) return;
    const size_t n = static_cast<size_t>(len);
    // The network form is built under the hook's lock and only when a hook is set, so an unused
    // hook costs no packing.
    if (level & 0xc00) {
        std::lock_guard<std::mutex> guard(g_net_hook.lock);
        if (g_net_hook.fn) {
            uint8_t packet[BSV_NET_PACKET_MAX];
            const int plen = bsv_net_pack_log(packet, 0, record, n);
            if (plen > 0) g_net_hook.fn(level, packet, static_cast<size_t>(plen), g_net_hook.obj);
        }
    }
    {
        // The inner blocks release each hook's lock before dispatch takes g_reg, so these locks
        // are never nested here.
        std::lock_guard<std::mutex> guard(g_file_hook.lock);
        if (g_file_hook.fn) g_file_hook.fn(level, record, n, g_file_hook.obj);
    }
    bsv_type_dispatch(&g_log_type, record, n);
}

// Safe to call repeatedly and from several threads: later callers wait for the first registration
// to finish and then return.
int bsv_reg_log() {
    std::call_once(g_log_once, [] {
        log_verb("==>\n");
        bsv_reg_type(&g_log_type);
    });
    return 0;
}

int bsv_reg_log_type() {
    bsv_reg_log();
    return g_log_type.id;
}

void bsv_set_net_hook(bsv_hook_fn fn, void* obj) { set_hook(&g_net_hook, fn, obj); }
void bsv_set_file_hook(bsv_hook_fn fn, void* obj) { set_hook(&g_file_hook, fn, obj); }
void bsv_clear_net_hook_if(void* obj) { clear_hook_if(&g_net_hook, obj); }
void bsv_clear_file_hook_if(void* obj) { clear_hook_if(&g_file_hook, obj); }

// ---- registry and readers ----------------------------------------------------------

int bsv_reg_type(bsv_type_t* type) {
    if (!type || !type->name || type->slot_count == 0) return -1;
    // The reader slots are allocated before the registry's lock is taken:
    // the logger dispatches its records under that lock, and an allocation
    // that fails logs.
    auto* slots = static_cast<bsv_reader_t**>(os_calloc(type->slot_count, sizeof(bsv_reader_t*)));
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(g_reg);
        bsv_type_t** free_slot = nullptr;
        bool known = false;
        // The loop runs through the whole table even after finding a free slot, because the type
        // may already be registered further on. Registering a type twice succeeds and changes
        // nothing.
        for (bsv_type_t*& t : g_types) {
            if (t == type) known = true;
            if (!t && !free_slot) free_slot = &t;
        }
        if (known) {
            rc = 0;
        } else if (!free_slot || (!type->slots && !slots)) {
            rc = -1;
        } else {
            if (!type->slots) {
                type->slots = slots;
                slots = nullptr;
            }
            type->readers = 0;
            *free_slot = type;
        }
    }
    // Still set when the type was known, already had a table or found no room, so the spare table
    // is released here, outside the lock.
    os_free(slots);
    return rc;
}

void bsv_type_dispatch(bsv_type_t* type, const void* record, size_t len) {
    // A count read without the lock lets records of a type with no readers return cheaply. It is
    // read again under the lock before it is relied on.
    if (!type || type->readers.load() == 0) return;
    std::lock_guard<std::mutex> guard(g_reg);
    if (!type->slots) return;
    // The walk stops once as many occupied slots were seen as there are readers. With readers in
    // slots 0 and 3, it ends after slot 3. Stopped readers count too, so the reader count must
    // match the occupied slots.
    uint32_t visited = 0;
    const uint32_t readers = type->readers.load();
    for (uint32_t k = 0; k < type->slot_count && visited < readers; k++) {
        bsv_reader_t* r = type->slots[k];
        if (!r) continue;
        visited++;
        if (!r->enabled.load()) continue;
        // The schema was made when the filter was set: nothing is
        // allocated here, under the lock the logger's records take.
        if (r->filter && type->value && bsv_filter_drop(type->value, record, len, r->filter)) continue;
        // The write happens under g_reg, and bsv_close takes a reader out of its slot under the
        // same lock before freeing the ring, so the ring cannot vanish during the write.
        rbuf_write(r->ring, record, len);
    }
}

bsv_reader_t* bsv_open(const char* name, char* err) {
    void* mem = os_malloc0(sizeof(bsv_reader_t));
    if (!mem) {
        err_set(err, "memory allocation failed");
        return nullptr;
    }
    // The object is constructed in memory from os_malloc0, so bsv_close_imp ends it with an
    // explicit destructor call and os_free instead of delete.
    auto* r = new (mem) bsv_reader_t();
    const char* q = name ? strchr(name, '?') : nullptr;
    const size_t name_len = name ? (q ? static_cast<size_t>(q - name) : strlen(name)) : 0;
    {
        std::lock_guard<std::mutex> guard(g_reg);
        r->type = name ? find_type_locked(name, name_len) : nullptr;
    }
    if (!r->type) {
        err_set(err, "name does not exist");
        bsv_close_imp(r, 0);
        return nullptr;
    }
    char* size_text = url_get_query_dup(name, "bsv_rbuf_size", "1m");
    uint64_t size = size_text ? str_parse_size(size_text) : kDefaultRing;
    os_free(size_text);
    // A size that parses to 0 falls back to the default as well, so the ring is never asked for
    // with no room.
    if (size == 0) size = kDefaultRing;
    r->ring = rbuf_init(static_cast<size_t>(size), r->type->max_len);
    if (!r->ring) {
        err_set(err, "memory allocation failed");
        bsv_close_imp(r, 0);
        return nullptr;
    }
    {
        // The lock is taken a second time here because the ring was allocated between the lookup
        // and this step, and an allocation may log.
        std::lock_guard<std::mutex> guard(g_reg);
        bsv_type_t* t = r->type;
        for (uint32_t k = 0; t->slots && k < t->slot_count; k++) {
            if (!t->slots[k]) {
                t->slots[k] = r;
                t->readers.fetch_add(1);
                break;
            }
        }
    }
    r->enabled = 1;
    return r;
}

// remove is 0 for a reader that bsv_open gives up on before it has a slot. Otherwise the slot is
// emptied first, so dispatch can no longer reach the reader when its ring and filter are freed.
int bsv_close_imp(bsv_reader_t* reader, int remove) {
    if (!reader) return 0;
    if (remove && reader->type) {
        std::lock_guard<std::mutex> guard(g_reg);
        bsv_type_t* t = reader->type;
        for (uint32_t k = 0; t->slots && k < t->slot_count; k++) {
            if (t->slots[k] == reader) {
                t->slots[k] = nullptr;
                t->readers.fetch_sub(1);
                break;
            }
        }
    }
    if (reader->ring) rbuf_exit(reader->ring);
    if (reader->filter) qexpr_free(reader->filter);
    reader->~bsv_reader_t();
    os_free(reader);
    return 0;
}

int bsv_close(bsv_reader_t* reader) { return bsv_close_imp(reader, 1); }

int64_t bsv_read(bsv_reader_t* reader, void* buf, size_t size) {
    if (!reader || !buf) return -1;
    return rbuf_mread_hdr(reader->ring, buf, size);
}

int bsv_get_stat(bsv_reader_t* reader, rbuf_stat_t* stat) {
    if (!reader || !stat) return -1;
    return rbuf_get_stat(reader->ring, stat);
}

int bsv_get_info(bsv_reader_t* reader, bsv_info_t* info) {
    if (!reader || !info || !reader->type) return -1;
    memset(info, 0, sizeof *info);
    info->type_id = static_cast<uint16_t>(reader->type->id);
    info->order = static_cast<uint16_t>(reader->type->order);
    info->max_len = reader->type->max_len;
    str_safecopy_trunc(info->schema, sizeof info->schema, reader->type->schema);
    return 0;
}

int bsv_start(bsv_reader_t* reader) {
    if (!reader) return -1;
    reader->enabled = 1;
    return 0;
}

// Dispatch skips a stopped reader, but bsv_read does not look at the flag, so records already in
// the ring can still be read.
int bsv_stop(bsv_reader_t* reader) {
    if (!reader) return -1;
    reader->enabled = 0;
    return 0;
}

int bsv_set_filter(bsv_reader_t* reader, const char* rules) {
    if (!reader) return -1;
    // The expression is created on the first call and kept until the reader closes. Later calls
    // load their rules into the same one.
    if (!reader->filter) {
        // The filter and the type's schema are made before the registry's
        // lock, under which records are dispatched.
        qexpr_t* q = qexpr_new(nullptr);
        if (!q) return -1;
        bsv_type_t* t = reader->type;
        bsv_value_t* schema = t ? bsv_value_init(t->schema, t->order) : nullptr;
        {
            std::lock_guard<std::mutex> guard(g_reg);
            reader->filter = q;
            // Readers of one type share its schema. If another reader supplied it first, the one
            // made here is surplus and is released after the lock is dropped.
            if (t && !t->value) {
                t->value = schema;
                schema = nullptr;
            }
        }
        if (schema) bsv_value_exit(schema);
    }
    char err[QEXPR_ERR_SIZE] = "";
    const int r = qexpr_load_str(reader->filter, rules ? rules : "", err);
    if (r != 0) log_debug("rules error: %s\n", err);
    return r;
}

int bsv_filter_drop(bsv_value_t* schema, const void* record, size_t len, qexpr_t* rules) {
    if (!rules) return 0;
    bsv_value_ctx_t ctx{schema, record, len};
    // Only a result of exactly 1 drops the record, so any other result of the evaluation keeps it.
    return qexpr_filter_drop(rules, bsv_value_var_get, &ctx) == 1 ? 1 : 0;
}

// Gives 0 for an open reader and -1 otherwise. The pointer is compared and never followed, so a
// handle that was already closed may be asked about.
int bsv_is_open(bsv_reader_t* reader) {
    if (!reader) return -1;
    std::lock_guard<std::mutex> guard(g_reg);
    for (bsv_type_t* t : g_types) {
        for (uint32_t k = 0; t && t->slots && k < t->slot_count; k++)
            if (t->slots[k] == reader) return 0;
    }
    return -1;
}

int bsv_init() { return 0; }

// Types are unhooked and their tables freed, but readers still belong to whoever opened them.
// bsv_close copes with the missing table through its test of t->slots.
int bsv_exit() {
    std::lock_guard<std::mutex> guard(g_reg);
    for (bsv_type_t*& t : g_types) {
        if (!t) continue;
        os_free(t->slots);
        t->slots = nullptr;
        t->readers = 0;
        if (t->value) bsv_value_exit(t->value);
        t->value = nullptr;
        t = nullptr;
    }
    return 0;
}

// ---- the log reader handle ------------------------------------------------------------

bsv_log_t* bsv_open_log() {
    // Zeroed memory makes pos and fill equal, so the first bsv_read_raw_log fetches from the ring.
    auto* h = static_cast<bsv_log_t*>(os_malloc0(sizeof(bsv_log_t)));
    if (!h) return nullptr;
    bsv_reg_log();
    char err[BSV_ERR_BUF] = "";
    h->reader = bsv_open("log", err);
    if (!h->reader) {
        log_error("bsv_open(log), error: %s\n", err);
        os_free(h);
        return nullptr;
    }
    // The handle has a schema of its own, apart from the one dispatch uses for filters, so parsing
    // needs no registry lock.
    h->schema = bsv_value_init(h->reader->type->schema, h->reader->type->order);
    if (!h->schema) {
        log_error("bsv_value_init(log) [%s], failed\n", h->reader->type->schema);
        bsv_close(h->reader);
        os_free(h);
        return nullptr;
    }
    bsv_start(h->reader);
    return h;
}

int bsv_close_log(bsv_log_t* h) {
    if (!h) return 0;
    bsv_close(h->reader);
    if (h->schema) bsv_value_exit(h->schema);
    os_free(h);
    return 0;
}

int bsv_read_raw_log(bsv_log_t* h, const uint8_t** record) {
    BSV_CHK(h != nullptr, "h != NULL", -1);
    // The buffer holds records one after another, each behind a 2-byte length. With 30 bytes
    // filled and a first length of 10, the record starts at 2 and pos becomes 12. A second length
    // of 16 ends exactly at 30, and the following call refills.
    if (h->pos >= h->fill) {
        const int64_t n = bsv_read(h->reader, h->buf, sizeof h->buf);
        if (n < 1) return static_cast<int>(n);
        h->fill = static_cast<size_t>(n);
        h->pos = 0;
    }
    if (h->fill - h->pos < 2) {
        h->pos = h->fill;
        return -1;
    }
    const uint16_t vlen = mem_get_u16(0, h->buf, h->pos);
    BSV_CHK(vlen != 0, "vlen != 0", -1);
    // A length reaching past the filled part means the rest cannot be split into records. It is
    // discarded, so the next call starts with a fresh fill.
    if (h->fill - h->pos - 2 < vlen) {
        h->pos = h->fill;
        return -1;
    }
    // The pointer leads into the handle's own buffer and holds until a later call refills it, so a
    // caller that keeps the record must copy it.
    if (record) *record = h->buf + h->pos + 2;
    h->pos += static_cast<size_t>(vlen) + 2;
    return vlen;
}

int bsv_read_log(bsv_log_t* h, int* level, char* text, size_t size) {
    BSV_CHK(h != nullptr, "h != NULL", -1);
    BSV_CHK(level != nullptr, "log_level != NULL", -1);
    if (!text || size == 0) return -1;
    const uint8_t* rec = nullptr;
    const int n = bsv_read_raw_log(h, &rec);
    // Both 0, for nothing to read, and a negative failure go back to the caller unchanged, with
    // level and text untouched.
    if (n < 1) return n;
    bsv_log_record_t r;
    if (bsv_log_record_parse(rec, static_cast<size_t>(n), h->schema, &r) != 0) return -1;
    *level = r.level;
    text[0] = '\0';
    struct tm* tm = os_localtime(static_cast<int64_t>(r.sec));
    // If the time cannot be converted, the line is still produced, just without date and time.
    if (tm) {
        strcat_printf2(text, size, "%04d-%02d-%02d ", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
        // Microseconds are cut to milliseconds: 123456 shows as 123.
        strcat_printf2(text, size, "%02d:%02d:%02d.%03d ", tm->tm_hour, tm->tm_min, tm->tm_sec,
                       static_cast<int>(r.usec / 1000));
    }
    const char* prefix = level_prefix(r.level);
    char unknown[32];
    if (strcmp(prefix, "unkown") == 0) {
        str_sprintf_s(unknown, sizeof unknown, "unkown(%d)", r.level);
        prefix = unknown;
    }
    strcat_printf2(text, size, "%-5s %d --- [%s] %s %s(): %s", prefix, static_cast<int>(r.pid), r.tid_name, r.tag,
                   r.func, r.msg);
    return static_cast<int>(strlen(text));
}

// The result is a heap copy that the caller must free. Null means a null handle, no statistics or
// no memory.
char* bsv_log_stat_str(bsv_log_t* h) {
    if (!h) return nullptr;
    rbuf_stat_t st;
    if (bsv_get_stat(h->reader, &st) != 0) return nullptr;
    char buf[512] = "";
    strcat_printf2(buf, sizeof buf, "write_byte=%lli\n", static_cast<long long>(st.write_byte));
    strcat_printf2(buf, sizeof buf, "read_byte=%lli\n", static_cast<long long>(st.read_byte));
    strcat_printf2(buf, sizeof buf, "drop_byte=%lli\n", static_cast<long long>(st.drop_byte));
    strcat_printf2(buf, sizeof buf, "write_count=%lli\n", static_cast<long long>(st.write_count));
    strcat_printf2(buf, sizeof buf, "read_count=%lli\n", static_cast<long long>(st.read_count));
    strcat_printf2(buf, sizeof buf, "drop_count=%lli\n", static_cast<long long>(st.drop_count));
    return os_strdup(buf);
}
