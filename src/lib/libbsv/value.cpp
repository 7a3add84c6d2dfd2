// Turns a schema text into a table of typed fields and reads those fields out of packed binary
// records. One parser, value_get_info, runs twice: first without a schema, only to count, then to
// fill the table allocated for that count. Integer offsets are fixed at that point; string offsets
// depend on the data, so a string read walks the record and writes the offsets back into the
// shared table. The readers by width, by string and by name all go through bsv_value_get, which
// does the bounds checks. The last two functions offer the fields as variables to an expression
// evaluator.
#define LOG_TAG "bsv"

#include "libbsv/value.h"

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/memory/mem_str.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"

// Checked and fatal assertions logged under this module's tag, with the
// condition texts this module has always shown.
#define BSV_CHK(cond, text, ret)                           \
    do {                                                   \
        if (!(cond)) {                                     \
            log_error("expr[%s]: chk_assert failed\n", text); \
            pl_dump_stack();                               \
            return ret;                                    \
        }                                                  \
    } while (0)
// There is no return here: the functions that use it dereference ctx afterwards, so they rely on
// os_assert_fatal not coming back.
#define BSV_ASSERT_CTX(ctx)                                 \
    do {                                                    \
        if (!(ctx)) {                                       \
            log_error("expr[%s]: assert failed\n", "ctx!=NULL"); \
            os_assert_fatal();                              \
        }                                                   \
    } while (0)

namespace {

// One fixed-width type word of the schema text. "str" has no row, since it has no fixed size and
// value_get_info handles it in a branch of its own.
struct type_word {
    const char* word;
    int32_t type;
    int32_t size;
};

constexpr type_word kTypes[] = {
    {"u8", VALUE_TYPE_U8, 1},
    {"u16", VALUE_TYPE_U16, 2},
    {"u32", VALUE_TYPE_U32, 4},
    {"u64", VALUE_TYPE_U64, 8},
};

// Does nothing without a schema, which lets value_get_info run the same code for its counting
// pass.
void set_field(bsv_value_t* s, int index, const std::string& name, int32_t type, int32_t size, int32_t offset) {
    if (!s) return;
    bsv_value_field_t* f = &s->fields[index];
    str_safecopy(f->name, sizeof f->name, name.c_str());
    f->type = type;
    f->size = size;
    f->offset = offset;
}

// Offset of string field index inside the record, or -1 when it, or a string
// before it, does not end inside the record's len bytes.
int64_t string_offset(bsv_value_t* s, const uint8_t* rec, size_t len, int index) {
    // Precondition: index is a string field, so first_str is not -1. Only the first string's
    // offset is known from the schema; a later one starts one byte past the terminator before it.
    // With the first at 4 and the bytes "ab", NUL, "cd", NUL, the first NUL is at 6 and the second
    // string starts at 7.
    size_t off = static_cast<size_t>(s->fields[s->first_str].offset);
    for (int k = s->first_str; k < s->count; k++) {
        bsv_value_field_t* f = &s->fields[k];
        if (f->type != VALUE_TYPE_STRING) continue;
        // Has to come before memchr, or len - off could wrap to a huge count. off equals len when
        // the record stops right after an earlier string.
        if (off >= len) return -1;
        f->offset = static_cast<int32_t>(off);
        const void* nul = memchr(rec + off, 0, len - off);
        if (!nul) return -1;
        if (k == index) return static_cast<int64_t>(off);
        off = static_cast<size_t>(static_cast<const uint8_t*>(nul) - rec) + 1;
    }
    return -1;
}

}  // namespace

// The running offset counts integer groups only: "sec-u64,usec-u32,pid-u32" gives 0, 8 and 12.
// String groups leave it unchanged, so the layout relies on the integer groups standing before the
// first string group.
int value_get_info(bsv_value_t* schema, const char* text) {
    if (!text) return -1;
    int count = 0;
    int32_t offset = 0;
    const char* p = text;
    char group[BSV_VALUE_GROUP_MAX];
    for (;;) {
        const char* end = str_ctok(p, ",", group, sizeof group);
        if (!end) return -1;
        // An empty rest, from empty text or a comma at the very end, ends the parse with the
        // fields found so far.
        if (!*p) return count;
        char* dash = strchr(group, '-');
        // The first "-" splits the group, so a field name cannot contain one.
        if (!dash) {
            log_error("buf=[%s] info=[%s] error\n", group, text);
            return -1;
        }
        *dash = '\0';
        const char* type = dash + 1;
        if (strcmp(type, "str") == 0) {
            const char* name = group;
            for (;;) {
                const char* bar = strchr(name, '|');
                const std::string one = bar ? std::string(name, static_cast<size_t>(bar - name)) : std::string(name);
                // Only the first string of the whole schema takes the running offset; the others
                // get -1 until string_offset finds them. The counting pass has no schema to mark,
                // so first stays false there.
                const bool first = schema ? schema->first_str < 0 : false;
                if (first) schema->first_str = count;
                set_field(schema, count, one, VALUE_TYPE_STRING, -1, first ? offset : -1);
                count++;
                if (!bar) break;
                name = bar + 1;
            }
        } else {
            const type_word* t = nullptr;
            for (const auto& row : kTypes)
                if (strcmp(type, row.word) == 0) t = &row;
            if (!t) {
                log_error("type=[%s] error\n", type);
                return -1;
            }
            set_field(schema, count, group, t->type, t->size, offset);
            offset += t->size;
            count++;
        }
        if (!*end) return count;
        p = end + 1;
    }
}

bsv_value_t* bsv_value_init(const char* text, int order) {
    log_verb("==>\n");
    const int count = value_get_info(nullptr, text);
    if (count < 0) {
        log_debug("value_get_info failed\n");
        return nullptr;
    }
    auto* s = static_cast<bsv_value_t*>(os_malloc0(sizeof(bsv_value_t)));
    if (!s) return nullptr;
    // An empty schema still asks for one record, because a request for zero records may return
    // null and would then look like a lack of memory.
    s->fields = static_cast<bsv_value_field_t*>(os_calloc(count ? static_cast<size_t>(count) : 1,
                                                          sizeof(bsv_value_field_t)));
    s->names = str_map_new(0);
    if (!s->fields || !s->names) {
        bsv_value_exit(s);
        return nullptr;
    }
    s->schema = text;
    s->count = count;
    // Has to be -1 before the second pass: value_get_info takes a negative first_str to mean that
    // no string was seen yet, and the zero left by os_malloc0 would read as field 0.
    s->first_str = -1;
    s->order = order;
    // The result is not checked, since the counting pass has already accepted the same text.
    value_get_info(s, text);
    for (int k = 0; k < count; k++) {
        // Stored as index + 1 so that field 0 does not become a null pointer, which
        // bsv_value_get_by_name takes to mean an unknown name.
        if (str_map_add(s->names, s->fields[k].name, reinterpret_cast<void*>(static_cast<intptr_t>(k + 1))) != 0) {
            bsv_value_exit(s);
            return nullptr;
        }
    }
    str_map_sort(s->names);
    return s;
}

// Also releases a half-built object from bsv_value_init, whose names may still be null.
int bsv_value_exit(bsv_value_t* ctx) {
    BSV_ASSERT_CTX(ctx);
    if (ctx->names) str_map_free(ctx->names);
    os_free(ctx->fields);
    os_free(ctx);
    return 0;
}

int bsv_value_get_count(bsv_value_t* ctx) {
    BSV_ASSERT_CTX(ctx);
    return ctx->count;
}

const char* bsv_value_get_name(bsv_value_t* ctx, int index) {
    BSV_ASSERT_CTX(ctx);
    if (index < 0 || index >= ctx->count) return nullptr;
    return ctx->fields[index].name;
}

// A result of 0 is ambiguous for integers: it is either a stored zero or a field outside the
// record.
uint64_t bsv_value_get(bsv_value_t* ctx, const void* record, size_t len, int idx) {
    BSV_ASSERT_CTX(ctx);
    BSV_CHK(idx >= 0 && idx < ctx->count, "idx<ctx->count_idx", 0);
    if (!record) return 0;
    const auto* rec = static_cast<const uint8_t*>(record);
    const bsv_value_field_t& f = ctx->fields[idx];
    if (f.type == VALUE_TYPE_STRING) {
        const int64_t off = string_offset(ctx, rec, len, idx);
        if (off < 0) return 0;
        ctx->last = rec;
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rec + off));
    }
    const size_t off = static_cast<size_t>(f.offset);
    // Integer offsets are never negative and sizes are 1 to 8. A u32 at offset 8 needs a len of at
    // least 12.
    if (off + static_cast<size_t>(f.size) > len) return 0;
    switch (f.type) {
        case VALUE_TYPE_U8:
            return rec[off];
        case VALUE_TYPE_U16:
            return mem_get_u16(ctx->order, rec, off);
        case VALUE_TYPE_U32:
            return mem_get_u32(ctx->order, rec, off);
        default:
            return mem_get_u64(ctx->order, rec, off);
    }
}

namespace {

// The type check keeps a string's address from being passed off as a number.
uint64_t get_int(bsv_value_t* ctx, const void* record, size_t len, int idx) {
    BSV_ASSERT_CTX(ctx);
    BSV_CHK(idx >= 0 && idx < ctx->count, "idx < ctx->count_idx", 0);
    BSV_CHK(ctx->fields[idx].type != VALUE_TYPE_STRING, "ctx->val[idx].type!=VALUE_TYPE_STRING", 0);
    return bsv_value_get(ctx, record, len, idx);
}

}  // namespace

// Reading a wider field keeps its low bits: a u32 holding 0x1234 gives 0x34 here.
uint8_t bsv_value_get_u8(bsv_value_t* ctx, const void* record, size_t len, int idx) {
    return static_cast<uint8_t>(get_int(ctx, record, len, idx));
}
uint16_t bsv_value_get_u16(bsv_value_t* ctx, const void* record, size_t len, int idx) {
    return static_cast<uint16_t>(get_int(ctx, record, len, idx));
}
uint32_t bsv_value_get_u32(bsv_value_t* ctx, const void* record, size_t len, int idx) {
    return static_cast<uint32_t>(get_int(ctx, record, len, idx));
}
uint64_t bsv_value_get_u64(bsv_value_t* ctx, const void* record, size_t len, int idx) {
    return get_int(ctx, record, len, idx);
}

const char* bsv_value_get_str(bsv_value_t* ctx, const void* record, size_t len, int idx) {
    BSV_ASSERT_CTX(ctx);
    BSV_CHK(idx >= 0 && idx < ctx->count, "idx < ctx->count_idx", nullptr);
    BSV_CHK(ctx->fields[idx].type == VALUE_TYPE_STRING, "ctx->val[idx].type==VALUE_TYPE_STRING", nullptr);
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(bsv_value_get(ctx, record, len, idx)));
}

int bsv_value_get_by_name(bsv_value_t* ctx, const void* record, size_t len, const char* name,
                          bsv_value_var_t* result) {
    BSV_ASSERT_CTX(ctx);
    if (!name || !result) return -1;
    const intptr_t slot = reinterpret_cast<intptr_t>(str_map_get(ctx->names, name));
    if (slot <= 0) return -1;
    const int idx = static_cast<int>(slot - 1);
    result->type = ctx->fields[idx].type;
    // An integer outside the record still counts as found, with the value 0, because only the name
    // decides the return code.
    result->value = bsv_value_get(ctx, record, len, idx);
    return 0;
}

int bsv_value_var_get(const char* name, qexpr_var_t* var, void* user) {
    const auto* ctx = static_cast<const bsv_value_ctx_t*>(user);
    if (!ctx || !var) return -1;
    bsv_value_var_t v;
    if (bsv_value_get_by_name(ctx->schema, ctx->record, ctx->len, name, &v) != 0) return -1;
    // Set before the string check below, so var may have changed even when the result is -1.
    var->type = v.type;
    if (v.type == VALUE_TYPE_STRING) {
        // A string that does not end inside the record is no variable.
        if (!v.value) return -1;
        var->value.str = reinterpret_cast<const char*>(static_cast<uintptr_t>(v.value));
    } else {
        var->value.u64 = v.value;
    }
    return 0;
}

// Nothing is freed, since a string value points into the record itself.
int bsv_value_var_end(qexpr_var_t* var) {
    if (var) var->value.u64 = 0;
    return 0;
}
