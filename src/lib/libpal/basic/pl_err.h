// The error record that callers pass down and handles keep, and the
// assertion primitives.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_err_t {
    const char* file;  // source path of the place that recorded the error
    const char* func;  // function that recorded it
    int32_t line;
    int32_t eno;       // portable error code
    char emsg[4096];   // empty: the message of eno applies
};

void pl_err_set(pl_err_t* errp, const char* file, int line, const char* func, int eno,
                const char* fmt, ...) __attribute__((format(printf, 6, 7)));
void pl_err_set2(pl_err_t* errp, const char* file, int line, const char* func, int eno,
                 const char* text, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
const char* pl_err_msg(const pl_err_t* err);
// A NULL dst or src copies nothing.
void pl_err_copy(pl_err_t* dst, const pl_err_t* src);
void pl_err_clear(pl_err_t* err);
char* pl_err_cstr(const pl_err_t* err, char* buf, size_t size);

// Records an error at the calling place.
#define PL_ERR_SET(errp, eno, ...) pl_err_set((errp), __FILE__, __LINE__, __func__, (eno), __VA_ARGS__)
#define PL_ERR_SET2(errp, eno, text, ...) \
    pl_err_set2((errp), __FILE__, __LINE__, __func__, (eno), (text), __VA_ARGS__)

// Ends the process at once through a fault, so that the fault handler logs
// it and a crash dump can be written.
[[noreturn]] void os_assert_fatal();

// Logs the platform's stack trace text, when it has one.
void pl_dump_stack();

// Logging side of the assertions (module tag "pal").
void pl_assert_log(const char* file, int line, const char* func, const char* expr);
void pl_chk_assert_log(const char* file, int line, const char* func, const char* expr);
void pl_validate_log(const char* file, int line, const char* func, const char* expr);

// Hard assertion: logs "expr[%s]: assert failed" and faults.
#define PL_ASSERT(expr)                                                 \
    do {                                                                \
        if (!(expr)) {                                                  \
            pl_assert_log(__FILE__, __LINE__, __func__, #expr);         \
            os_assert_fatal();                                          \
        }                                                               \
    } while (0)

// Checked assertion: logs "expr[%s]: chk_assert failed" with the text of
// the condition, dumps the stack and returns ret from the calling function.
#define PL_CHK_ASSERT(expr, ret) PL_CHK_TEXT(expr, #expr, ret)

// The same with the text shown given apart from the condition.
#define PL_CHK_TEXT(cond, text, ret)                                    \
    do {                                                                \
        if (!(cond)) {                                                  \
            pl_chk_assert_log(__FILE__, __LINE__, __func__, (text));    \
            return ret;                                                 \
        }                                                               \
    } while (0)

// Precondition of the bounded text functions: logs "expr[_Expr_val]: <cond>"
// and faults.
#define PL_VALIDATE(expr)                                               \
    do {                                                                \
        if (!(expr)) {                                                  \
            pl_validate_log(__FILE__, __LINE__, __func__, #expr);       \
            os_assert_fatal();                                          \
        }                                                               \
    } while (0)
