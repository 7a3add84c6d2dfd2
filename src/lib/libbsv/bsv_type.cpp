// Maps record type numbers to a schema text and byte order, and translates application, system and
// architecture ids to names. The type functions share one table lookup and differ in how they
// answer an unknown type; the id functions share one helper that turns decimal text into a number
// before searching a table.
#define LOG_TAG "bsv"

#include "libbsv/bsv_type.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_code_name.h"
#include "libpal/value/str_num.h"

const char* const BSV_SCHEMA_LOG = "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
const char* const BSV_SCHEMA_LOG3 =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str";
const char* const BSV_SCHEMA_NET =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str";

namespace {

struct type_row {
    int type;
    // Address of the exported schema pointer, hence the double dereference in the lookups.
    const char* const* schema;
    int order;
};

// Byte-swapped types reuse the schema of their plain partner and differ only in order.
const type_row kTypes[] = {
    {BSV_TYPE_LOG, &BSV_SCHEMA_LOG, 0},  {BSV_TYPE_LOG_BE, &BSV_SCHEMA_LOG, 1}, {BSV_TYPE_LOG3, &BSV_SCHEMA_LOG3, 0},
    {BSV_TYPE_NET, &BSV_SCHEMA_NET, 0},  {BSV_TYPE_NET_BE, &BSV_SCHEMA_NET, 1},
};

// Applications of the product family; sorted by id.
const pl_code_name_t kApps[] = {
    {1, "kxsd"},    {2, "kxs"},      {3, "kxsc"},     {4, "kxagent"}, {5, "kxmgr"},  {6, "kxbackup"},
    {7, "kxrestore"}, {8, "kxview"}, {9, "kxsync"},   {10, "kxboot"}, {11, "kxpe"}, {12, "kxtool"},
};

const type_row* find_type(int type) {
    for (const auto& row : kTypes)
        if (row.type == type) return &row;
    return nullptr;
}

// A null id counts as 0, which has no row in kApps.
const char* id_name(const char* id, const pl_code_name_t* table, size_t count) {
    return pl_code_name_sorted(id ? str_atoi(id) : 0, table, count);
}

}  // namespace

const char* bsv_type_get_schema(int type) {
    const type_row* row = find_type(type);
    return row ? *row->schema : nullptr;
}

bsv_value_t* bsv_type_open_value(int type) {
    const type_row* row = find_type(type);
    if (!row) {
        log_error("type=%d error: not found\n", type);
        return nullptr;
    }
    return bsv_value_init(*row->schema, row->order);
}

// The 0 for an unknown type equals the order of types 1, 3 and 5, so only the log message tells
// them apart.
int bsv_type_get_os_endian(int type) {
    const type_row* row = find_type(type);
    if (!row) {
        log_error("type=%d error: not found\n", type);
        return 0;
    }
    return row->order;
}

// Matches the exact, case-sensitive name. No application has id 0, so 0 can stand for unknown.
int bsv_app_id_get(const char* name) {
    if (!name || !*name) return 0;
    for (const auto& row : kApps)
        if (strcmp(row.name, name) == 0) return row.code;
    return 0;
}

const char* bsv_app_id_2_str(const char* id) { return id_name(id, kApps, PL_COUNT_OF(kApps)); }
const char* bsv_os_id_2_str(const char* id) { return id_name(id, g_os_id_names, g_os_id_count); }
const char* bsv_arch_id_2_str(const char* id) { return id_name(id, g_arch_id_names, g_arch_id_count); }

int bsv_type_names_init() { return 0; }
