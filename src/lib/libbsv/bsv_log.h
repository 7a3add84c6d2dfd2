// Binary log records and their consumers.
//
// Every log call that passes the logger's level filter is also turned into a
// compact binary record (type 1, integers in the machine's order):
//
//   offset  size  field
//   0       8     sec: wall-clock seconds since the epoch
//   8       4     usec: microseconds within that second
//   12      4     pid
//   16      4     tid: kernel thread id
//   20      1     level: level number (low byte of the level word)
//   21      -     NUL-terminated strings: tag, tid_name, file, line (decimal
//                 text), func, msg; packed into at most 1449 bytes (a string
//                 that does not fit is cut with a zero in the last byte and the
//                 strings after it are left out), so a record has at most 1470
//                 bytes
//
// The record goes to up to three consumers: the network hook (the record
// stream; only for level words with bit 0x400 or 0x800), the file hook (a pcap
// log file) and the readers of the log record type, rings that keep the
// newest records until someone reads them. The readers live in a small
// registry of record types (8 types, 8 readers per type), each reader with an
// optional rule filter.
//
// Lock order: the logger's mutex, the hook lock, the registry mutex, a
// reader ring's own lock. Setting a hook to NULL waits for a call of the old
// hook in progress, so its object may be released afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libbsv/value.h"
#include "libpal/memory/rbuf.h"

inline constexpr size_t BSV_LOG_FIXED_LEN = 21;
inline constexpr size_t BSV_LOG3_FIXED_LEN = 24;
inline constexpr size_t BSV_LOG_STRS_MAX = 1449;
inline constexpr size_t BSV_LOG_RECORD_MAX = BSV_LOG_FIXED_LEN + BSV_LOG_STRS_MAX;  // 1470
inline constexpr size_t BSV_TYPE_SLOTS = 8;
inline constexpr size_t BSV_READER_SLOTS = 8;
inline constexpr size_t BSV_ERR_BUF = 4096;
inline constexpr size_t BSV_LOG_READ_BUF = 4096;

// A log record read back: integers by value, strings pointing into the
// record.
struct bsv_log_record_t {
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint8_t level;
    const char* tag;
    const char* tid_name;
    const char* file;
    const char* line;
    const char* func;
    const char* msg;
    uint16_t cpu_num;  // type-3 records only
    uint8_t irql;      // type-3 records only
};

struct bsv_reader_t;

// A registered record type.
struct bsv_type_t {
    const char* name;
    const char* schema;
    int32_t id;
    int32_t order;
    uint32_t max_len;           // largest record in bytes
    uint32_t slot_count;        // reader slots
    std::atomic<uint32_t> readers;
    bsv_reader_t** slots;       // slot_count entries, NULL = free
    bsv_value_t* value;         // schema object for the filters, made on first use
};

struct qexpr_t;

struct bsv_reader_t {
    rbuf_t* ring;
    uint32_t unused;
    qexpr_t* filter;  // NULL = keeps every record
    std::atomic<int32_t> enabled;
    bsv_type_t* type;
};

// Type information of a reader.
struct bsv_info_t {
    uint16_t type_id;
    uint16_t order;
    uint32_t max_len;
    char schema[512];
};

// The log reader handle of the log view.
struct bsv_log_t {
    bsv_reader_t* reader;
    bsv_value_t* schema;
    uint8_t buf[BSV_LOG_READ_BUF];
    size_t fill;
    size_t pos;
};

// Hook of a record consumer: (level word, bytes, length, object).
typedef void (*bsv_hook_fn)(uint32_t level, const void* data, size_t len, void* obj);

// ---- records ---------------------------------------------------------------------

// Builds one record and hands it to the hooks and readers (the logger's
// step). Calls with the tags "bsv" and "net" make no record.
void bsv_log_record(uint32_t level, const char* tag, const char* file, int line, const char* func, const char* msg);
// Builds a record into buf (at least BSV_LOG_RECORD_MAX bytes). The record
// length, or -1.
int bsv_log_record_make(void* buf, int level, const char* tag, const char* file, int line, const char* func,
                        const char* msg);
// The same for a type-3 record (cpu_num 1, irql 2); buf of at least
// BSV_LOG3_FIXED_LEN + BSV_LOG_STRS_MAX bytes.
int bsv_log3_record_make(void* buf, int level, const char* tag, const char* file, int line, const char* func,
                         const char* msg);
// Reads a record through its schema. 0, or -1 when a string does not end
// inside the record.
int bsv_log_record_parse(const void* record, size_t len, bsv_value_t* schema, bsv_log_record_t* out);
int bsv_log3_record_parse(const void* record, size_t len, bsv_value_t* schema, bsv_log_record_t* out);

// Registers the log record type (once). 0.
int bsv_reg_log();
// bsv_reg_log, then the log record type's id, 1.
int bsv_reg_log_type();
// Sets or, with NULL, clears a hook.
void bsv_set_net_hook(bsv_hook_fn fn, void* obj);
void bsv_set_file_hook(bsv_hook_fn fn, void* obj);
// Clears a hook only when obj is its object (an owner closing); waits for a
// call of it in progress like setting NULL.
void bsv_clear_net_hook_if(void* obj);
void bsv_clear_file_hook_if(void* obj);

// ---- registry and readers ----------------------------------------------------------

// Registers a type (kept by pointer). 0 (also when already registered), or
// -1 when the type slots are full or memory runs out.
int bsv_reg_type(bsv_type_t* type);
// Appends a record to every enabled reader of the type whose filter keeps it.
void bsv_type_dispatch(bsv_type_t* type, const void* record, size_t len);
// Opens a reader on the type named before the first "?" of name; the query
// key "bsv_rbuf_size" (size suffixes, default "1m") sizes its ring. NULL with
// the reason in err (BSV_ERR_BUF bytes) when it fails. A reader opened when
// every slot of its type is taken is returned but receives no records.
bsv_reader_t* bsv_open(const char* name, char* err);
int bsv_close(bsv_reader_t* reader);
// remove: take the reader out of its type's slot first.
int bsv_close_imp(bsv_reader_t* reader, int remove);
// As many whole records as fit into buf, each as its 2-byte length (machine
// order) and its bytes; 0 when there is none. Never waits.
int64_t bsv_read(bsv_reader_t* reader, void* buf, size_t size);
int bsv_get_stat(bsv_reader_t* reader, rbuf_stat_t* stat);
int bsv_get_info(bsv_reader_t* reader, bsv_info_t* info);
int bsv_start(bsv_reader_t* reader);
int bsv_stop(bsv_reader_t* reader);
// Loads the reader's rule filter from text (replacing earlier rules): the
// loader's result, -1 when the rule set cannot be made.
int bsv_set_filter(bsv_reader_t* reader, const char* rules);
// 1 when the rules drop the record, else 0.
int bsv_filter_drop(bsv_value_t* schema, const void* record, size_t len, qexpr_t* rules);
// 0 when the reader is in a slot of some type, else -1.
int bsv_is_open(bsv_reader_t* reader);
int bsv_init();
// Takes every reader out of the registry (they receive no more records;
// their owners still close them) and frees the registry. 0.
int bsv_exit();

// ---- the log reader handle ------------------------------------------------------------

bsv_log_t* bsv_open_log();
int bsv_close_log(bsv_log_t* h);
// The next record's length with its address in *record; 0 when there is
// none; -1 for a bad handle or a zero length.
int bsv_read_raw_log(bsv_log_t* h, const uint8_t** record);
// The next record as a text line into text (size bytes) and its level number
// into *level: the line's length, 0 when there is no record, negative on
// failure.
int bsv_read_log(bsv_log_t* h, int* level, char* text, size_t size);
// The reader's counters as text (release with os_free), or NULL.
char* bsv_log_stat_str(bsv_log_t* h);
