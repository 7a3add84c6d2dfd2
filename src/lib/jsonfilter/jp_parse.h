// Path expressions over JSON documents: the lexer and the grammar that turn
// a path text such as "$.dev[@.size > 5 && @.name ~ /^a/i].name" into a
// tree of nodes.
//
// Grammar (the parser reports a syntax error as the mask of the token kinds
// it would have taken at the failing token, bit n for kind n):
//   input:   path | label "=" path            (the label is ignored)
//   path:    ("$" | "@") segment*
//   segment: "." label | "." "*" | "[" union "]"
//   union:   or ("," or)*
//   or:      and ("||" and)*
//   and:     cmp ("&&" cmp)*
//   cmp:     unary [("<" | "<=" | ">" | ">=" | "=" | "!=" | "~") unary]
//   unary:   boolean | number | string | regexp | "*" | path
//            | "(" or ")" | "!" unary
#pragma once

#include <cstdint>

// Token kinds, which are also the kinds of the nodes made from them.
enum : int {
    JP_T_EOF = 0,  // end of input; blanks, which are skipped, also lex as 0
    JP_T_AND = 1,
    JP_T_OR = 2,
    JP_T_UNION = 3,
    JP_T_EQ = 4,
    JP_T_NE = 5,
    JP_T_GT = 6,
    JP_T_GE = 7,
    JP_T_LT = 8,
    JP_T_LE = 9,
    JP_T_MATCH = 10,
    JP_T_NOT = 11,
    JP_T_LABEL = 12,
    JP_T_ROOT = 13,
    JP_T_THIS = 14,
    JP_T_DOT = 15,
    JP_T_WILDCARD = 16,
    JP_T_BROPEN = 17,
    JP_T_BRCLOSE = 18,
    JP_T_BOOL = 19,
    JP_T_NUMBER = 20,
    JP_T_STRING = 21,
    JP_T_REGEXP = 22,
    JP_T_POPEN = 23,
    JP_T_PCLOSE = 24,
};

// Lexer error codes.
enum : int {
    JP_ERR_UNTERMINATED = -1,  // string or regular expression not closed
    JP_ERR_BAD_ESCAPE = -2,    // bad number, hexadecimal digit or octal value
    JP_ERR_TOO_LONG = -3,      // label or string longer than 127 bytes
    JP_ERR_BAD_CHAR = -4,      // a character that begins no token
};

// Longest label or decoded string.
inline constexpr int JP_TEXT_MAX = 127;

// One node, allocated with its text right behind it. A path node (kind 13
// or 14) has its segments as children; an operator node its operands.
struct jp_opcode_t {
    int type;              // token kind
    jp_opcode_t* next;     // the node made before this one (the parse's list)
    jp_opcode_t* operand;  // first child
    jp_opcode_t* sibling;  // next child of the same parent
    char* str;             // labels, strings, regular expressions; else NULL
    int num;               // numbers, booleans (0, 1), regular-expression flags
};

struct jp_state_t {
    jp_opcode_t* pool;  // every node of the parse, newest first
    jp_opcode_t* path;  // the resulting path (NULL after an error)
    int error_pos;      // offset of the failing token
    int error_code;     // 0, a lexer code (< 0) or a syntax mask (> 0)
    int off;            // offset reached
};

// Parses a path text. NULL when memory runs out (or the expression nests
// deeper than the parser's stack); otherwise a state whose error_code is 0
// on success. Release with jp_free.
jp_state_t* jp_parse(const char* expr);
void jp_free(jp_state_t* state);
