// Rule-expression filter: a rule set loaded from text decides, record by
// record, whether a record is dropped.
//
// Each rule compares a named variable with a value through one operator
// (qparser.h); a rule is a keep rule or a drop rule ("!"); directives ("@")
// set how the rules combine ("@rule_mode or" / "@rule_mode and") and include
// one more rule text from a file ("@include path", one level only). The
// caller evaluates a record with qexpr_filter_drop and a getter that gives
// the value of a variable for that record.
//
// Regular expressions and hex patterns are compiled when a rule is loaded;
// a rule whose pattern does not compile is refused with the load.
#pragma once

#include <cstdint>

#include "libpal/basic/os_lock.h"
#include "libpal/qexpr/qparser.h"

struct ptr_vector_t;
struct str_map_t;
struct pl_map_t;

// A variable's value as the filter sees it.
struct qexpr_var_t {
    int32_t type;  // VALUE_TYPE_U8, _U16, _U32, _U64 or _STRING; other types never match
    union {
        uint64_t u64;       // a number in host order in the low 1, 2, 4 or 8 bytes
        uint32_t u32;
        uint16_t u16;
        uint8_t u8;
        const char* str;    // VALUE_TYPE_STRING
    } value;
    union {
        const char* text;   // a number's decimal text (made by the filter when NULL)
        uint64_t num;       // a text's value as a number (str_to_u64)
    } aux;
};

// Optional variable context of a rule set. With one, every rule must name
// one of its variables, and evaluation without a getter reads them.
struct qexpr_var_ctx_t {
    str_map_t* text_vars;   // name -> text
    str_map_t* typed_vars;  // name -> qexpr_var_t*
    pl_map_t* expand_vars;  // name -> text, for ${name} in rule values
    int32_t debug;          // log every evaluated rule at debug
    int32_t ignore_case;    // texts (and texts of numbers) compare ignoring ASCII case
};

struct qexpr_rule_t {
    int32_t enabled;  // 0 after "~"
    char* var;
    int32_t op;       // operator code (0 for a directive)
    char* value;      // after escape decoding and expansion
    int32_t kind;     // QEXPR_KIND_KEEP, _DROP or _DIRECTIVE
    qexpr_operand_t operand;
};

struct qexpr_t {
    qexpr_var_ctx_t* ctx;
    int32_t mode;                // 0 "or", 1 "and"
    os_mutex_t* mutex;           // guards main and include
    ptr_vector_t* main;          // active rules (qexpr_rule_t*), or NULL
    ptr_vector_t* include;
    ptr_vector_t* pending_main;  // built by a load, committed by it
    ptr_vector_t* pending_include;
    int32_t level;               // 0 loading the main text, 1 an included one
};

// Fills var's type and value for the current record: 0, or negative when it
// has no variable of that name. It does not touch aux.
typedef int (*qexpr_getter_t)(const char* name, qexpr_var_t* var, void* user);
// Rule walk: directive 1 for a directive (op and kind then 0).
typedef int (*qexpr_foreach_fn)(int enabled, int directive, const char* var, int op, const char* value,
                                int kind, void* user);

int qexpr_init();
// New empty set in mode "or"; ctx may be NULL and must outlive the set.
qexpr_t* qexpr_new(qexpr_var_ctx_t* ctx);
int qexpr_free(qexpr_t* q);

// Parses text and replaces the active rules: 0, or -1 with the reason in err
// (QEXPR_ERR_SIZE bytes) and the active rules unchanged.
int qexpr_load_str(qexpr_t* q, const char* text, char* err);
// The whole file through qexpr_check_str and qexpr_load_str; a file that
// cannot be read (or is empty) changes nothing and gives 0.
int qexpr_load_file(qexpr_t* q, const char* path, char* err);
// Adds one rule to the pending list of the current level: 0; -1 for an
// unknown operator, an over-long name or value, a bad pattern or no memory;
// -2 when the context has no variable of that name.
int qexpr_add_rules(qexpr_t* q, int enabled, const char* var, const char* op_name, const char* value, int kind);
// Ends a load built with qexpr_add_rules: runs the pending directives and
// makes the pending lists active. 0 or -1 (err).
int qexpr_load_commit(qexpr_t* q, char* err);
int qexpr_load_reset(qexpr_t* q);
// Deep copy of src's active rules and mode into dst; -1 without memory.
int qexpr_copy(qexpr_t* dst, const qexpr_t* src);

// 1 when the rules drop the record, 0 when they keep it.
int qexpr_filter_drop(qexpr_t* q, qexpr_getter_t getter, void* user);
// One rule on one variable with the operator code op: 1 or 0.
int qexpr_eval(const qexpr_var_t* var, const qexpr_rule_t* rule, int op);
// Two texts compared with one operator (op + 2 with nocase for op > 1).
int expr_operate_str(const char* var_text, const char* rule_text, int op, int nocase, int debug);

int qexpr_foreach(qexpr_t* q, qexpr_foreach_fn cb, void* user);
// 1 when an active list holds an enabled rule that is not a directive.
int qexpr_has_rules(qexpr_t* q);
// Number of rules (directives included) of the active main list.
int qexpr_main_count(qexpr_t* q);
int qexpr_set_mode(qexpr_t* q, int mode);

// "# rule_mode=...", the main rules, (full dump) the included rules, the end
// line; os_free. NULL for q NULL or without memory.
char* qexpr_dump_main_rules(qexpr_t* q);
char* qexpr_dump_rules_str(qexpr_t* q);
// CRC-64 of qexpr_dump_rules_str's text, 0 when there is none.
uint64_t qexpr_rules_crc(qexpr_t* q);
