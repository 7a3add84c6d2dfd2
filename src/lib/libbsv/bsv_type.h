// Record types of the binary records: their schema strings and byte orders,
// and the id tables of applications, systems and architectures carried in
// the network envelope.
//
//   type 1  log record                    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
//   type 2  log record, byte-swapped
//   type 3  log record with processor number and interrupt level
//   type 5  network envelope              "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str"
//   type 6  network envelope, byte-swapped
#pragma once

#include <cstdint>

#include "libbsv/value.h"

enum : int {
    BSV_TYPE_LOG = 1,
    BSV_TYPE_LOG_BE = 2,
    BSV_TYPE_LOG3 = 3,
    BSV_TYPE_NET = 5,
    BSV_TYPE_NET_BE = 6,
};

extern const char* const BSV_SCHEMA_LOG;
extern const char* const BSV_SCHEMA_LOG3;
extern const char* const BSV_SCHEMA_NET;

// The schema text of a record type, NULL for a type outside the table.
const char* bsv_type_get_schema(int type);
// A schema object for a record type, or NULL (logged "type=%d error: not
// found" for a type outside the table).
bsv_value_t* bsv_type_open_value(int type);
// The byte order of a record type in the table (1 for the byte-swapped
// types 2 and 6); 0 (logged) for a type outside it.
int bsv_type_get_os_endian(int type);

// Application id of a program name (this daemon, "kxsd", is 1); 0 for an
// empty or unknown name.
int bsv_app_id_get(const char* name);
// Names of ids given as decimal text; "unkown(%d)" for an id without a row.
const char* bsv_app_id_2_str(const char* id);
const char* bsv_os_id_2_str(const char* id);
const char* bsv_arch_id_2_str(const char* id);
// The id tables are kept sorted by id; nothing to prepare. 0.
int bsv_type_names_init();
