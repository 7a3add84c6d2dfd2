// Rule-expression text: the operator table, the statement parser and the
// compiled operands of the rules (regular expressions, hex patterns and
// numbers prepared once, when a rule is made).
//
// A statement is "[~][!|@]name op value": "~" disables it, "!" makes it a
// drop rule, "@" a directive ("@rule_mode and", "@include file"). Values may
// be quoted with double quotes (blanks kept) or single quotes (no variable
// expansion). "#" comments to the end of the line (or to ";"), a single
// quote at the start of a statement comments up to the next single quote.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>

// Size of the caller's error buffer of the load, check and format calls.
constexpr size_t QEXPR_ERR_SIZE = 4096;
// Longest variable name, operator text and raw value text of a statement.
constexpr size_t QEXPR_NAME_MAX = 255;
constexpr size_t QEXPR_OP_MAX = 63;
constexpr size_t QEXPR_VALUE_MAX = 255;

// Operator codes. The case-insensitive variant of a code from 2 up is the
// code + 2; it has no name of its own.
enum : int32_t {
    QEXPR_OP_FINDHEX = 0,
    QEXPR_OP_NFINDHEX = 1,
    QEXPR_OP_EQ = 2,
    QEXPR_OP_NE = 3,
    QEXPR_OP_LT = 6,
    QEXPR_OP_GT = 7,
    QEXPR_OP_LE = 10,
    QEXPR_OP_GE = 11,
    QEXPR_OP_FIND = 14,
    QEXPR_OP_NFIND = 15,
    QEXPR_OP_GFIND = 18,
    QEXPR_OP_NGFIND = 19,
    QEXPR_OP_STARTSWITH = 22,
    QEXPR_OP_NSTARTSWITH = 23,
    QEXPR_OP_ENDSWITH = 26,
    QEXPR_OP_NENDSWITH = 27,
    QEXPR_OP_GLOB = 30,
    QEXPR_OP_NGLOB = 31,
    QEXPR_OP_MATCH = 34,
    QEXPR_OP_NMATCH = 35,
    QEXPR_OP_END = 38,  // codes from here on never match
};

// Statement kinds.
enum : int32_t {
    QEXPR_KIND_KEEP = 0,
    QEXPR_KIND_DROP = 1,
    QEXPR_KIND_DIRECTIVE = 2,
};

// The twenty named operators, then an empty end row.
struct pl_code_name_t;
extern const pl_code_name_t g_qexpr_op_names[];
extern const size_t g_qexpr_op_count;  // rows with a name

// Code of an operator name, or -1.
int qexpr_op_code(const char* name);
// Name of a code; "unkown(%d)" for a code without a row.
const char* qexpr_op_name(int code);

// The compiled operand of a rule, made once from its value text.
struct qexpr_operand_t {
    uint64_t num;        // the value as an unsigned number (str_to_u64)
    regex_t* re;         // match operators: case-sensitive form, NULL when it did not compile
    regex_t* re_icase;   // and the case-insensitive form
    uint8_t* hex;        // findhex operators: pattern bytes, NULL when not valid
    char* hex_mask;      // '?' for a wildcard byte, '_' otherwise; NULL without wildcards
    size_t hex_len;
};

// Prepares the operand of op for value. strict: a pattern that does not
// compile (regular expression) or is no hex pattern (findhex) gives -1 with
// the reason in err (may be NULL); line goes into the message. Not strict:
// such an operand is left empty, the reason is logged, and the rule then
// behaves as a pattern that is never found. -1 also when memory runs out.
// On failure nothing is left to free.
int qexpr_operand_make(qexpr_operand_t* o, int op, const char* value, int strict, int line, char* err);
void qexpr_operand_free(qexpr_operand_t* o);

// Called once for each statement: value is the escape-decoded value text,
// expand 1 when its variable references are to be expanded (a rule whose
// value was not in single quotes), kind one of QEXPR_KIND_*, op the operator
// code (0 for a directive), line the statement's last line. A negative
// result ends the parse with it; the callback writes its own error text.
typedef int (*qexpr_rule_fn)(void* user, int enabled, const char* var, int op, const char* value, int expand,
                             int kind, int line);

// Parses text and calls cb for every statement. cb NULL only checks: the
// operands of rules that are not expanded at load (single quotes or no "$")
// are compiled and refused like a load refuses them. 0, or a negative value
// with the error text in err (QEXPR_ERR_SIZE bytes; may be NULL).
int qexpr_parse(const char* text, char* err, qexpr_rule_fn cb, void* user);

// 0 when the text parses, else -1 with the error in err.
int qexpr_check_str(const char* text, char* err);
// The statements of text in normal form, one a line (os_free); NULL with the
// error in err when it does not parse or memory runs out.
char* qexpr_format_str(const char* text, char* err);
// The same for a file; a file that cannot be read puts "file open failed"
// into err and gives -1 / NULL.
int qexpr_check_file(const char* path, char* err);
char* qexpr_format_file(const char* path, char* err);

// One statement in normal form appended to out: prefix "~ " when disabled,
// "!" for a drop rule, "@ " for a directive, the value escaped (and in
// double quotes when it holds a blank). dump_form writes a directive value
// with a blank escaped and in single quotes (the rule dumps). -1 without
// memory.
struct str_buf_t;
int qexpr_format_rule(str_buf_t* out, int enabled, const char* var, int op, const char* value, int kind,
                      int dump_form);

// Bounded print of an error text into err (QEXPR_ERR_SIZE bytes; a longer
// text is cut); does nothing for err NULL.
void qexpr_err_set(char* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
