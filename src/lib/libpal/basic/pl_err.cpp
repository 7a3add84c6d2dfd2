// Fills, copies, clears and prints error records, and does the logging and faulting for the
// assertion macros. Both setters format through err_fill, and printing goes through pl_err_msg,
// which falls back to the text of eno when emsg is empty. The assertion loggers pass on the
// failing place's file, line and function, so the log names that place.
#define LOG_TAG "pal"

#include "libpal/basic/pl_err.h"

#include <cstdarg>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/string/str_safe.h"

namespace {

// Keeps file and func as pointers, so they must outlive the record, as __FILE__ and __func__ do.
// emsg is emptied before formatting, so it must not be among the arguments.
void err_fill(pl_err_t* errp, const char* file, int line, const char* func, int eno, const char* fmt,
              va_list ap) {
    errp->file = file;
    errp->func = func;
    errp->line = line;
    errp->eno = eno;
    errp->emsg[0] = 0;
    if (fmt && os_vsnprintf(errp->emsg, sizeof errp->emsg, fmt, ap) < 0) errp->emsg[0] = 0;
}

}  // namespace

void pl_err_set(pl_err_t* errp, const char* file, int line, const char* func, int eno, const char* fmt, ...) {
    if (!errp) return;
    va_list ap;
    va_start(ap, fmt);
    err_fill(errp, file, line, func, eno, fmt, ap);
    va_end(ap);
}

void pl_err_set2(pl_err_t* errp, const char* file, int line, const char* func, int eno, const char* text,
                 const char* fmt, ...) {
    if (!errp) return;
    va_list ap;
    va_start(ap, fmt);
    err_fill(errp, file, line, func, eno, fmt, ap);
    va_end(ap);
    size_t len = strlen(errp->emsg);
    // Puts one space before text unless the message ends in one: "open" and "a.txt" give "open
    // a.txt". If the space cannot be added, text is left out.
    if ((len == 0 || errp->emsg[len - 1] != ' ') && str_safecat(errp->emsg, sizeof errp->emsg, " ") != 0) return;
    str_safecat(errp->emsg, sizeof errp->emsg, text ? text : "");
}

const char* pl_err_msg(const pl_err_t* err) { return err->emsg[0] ? err->emsg : verr2str(err->eno); }

void pl_err_copy(pl_err_t* dst, const pl_err_t* src) {
    // Copying a record onto itself would hand memcpy overlapping buffers.
    if (!dst || !src || dst == src) return;
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->eno = src->eno;
    memcpy(dst->emsg, src->emsg, sizeof dst->emsg);
}

void pl_err_clear(pl_err_t* err) {
    err->file = nullptr;
    err->func = nullptr;
    err->line = 0;
    err->eno = 0;
    // One zero byte is enough, since pl_err_msg tests only the first.
    err->emsg[0] = 0;
}

char* pl_err_cstr(const pl_err_t* err, char* buf, size_t size) {
    if (err->file && err->func)
        str_sprintf_s(buf, size, "emsg=[%s] eno=%d, at %s:%d %s()]\n", pl_err_msg(err), err->eno, err->file, err->line,
                      err->func);
    else
        str_sprintf_s(buf, size, "emsg=[%s] eno=%d", pl_err_msg(err), err->eno);
    return buf;
}

// A real invalid access, so that the fault handler sees an ordinary fault.
__attribute__((no_sanitize("undefined"), noinline)) void os_assert_fatal() {
    // Both volatiles keep the compiler from seeing the null or dropping the store.
    volatile int* volatile bad = nullptr;
    *bad = 0;
    // Stops the process even if the store does not fault, as noreturn demands.
    __builtin_trap();
}

void pl_dump_stack() {
    const char* stack = os_get_stack_str();
    if (stack) log_error("[%s]\n", stack);
}

void pl_assert_log(const char* file, int line, const char* func, const char* expr) {
    log2_printf(nullptr, LOG_ERR, LOG_TAG, file, line, func, "expr[%s]: assert failed\n", expr);
}

void pl_chk_assert_log(const char* file, int line, const char* func, const char* expr) {
    log2_printf(nullptr, LOG_ERR, LOG_TAG, file, line, func, "expr[%s]: chk_assert failed\n", expr);
    pl_dump_stack();
}

void pl_validate_log(const char* file, int line, const char* func, const char* expr) {
    // The fixed word fills the brackets and the condition follows the colon, unlike the other two
    // loggers.
    log2_printf(nullptr, LOG_ERR, LOG_TAG, file, line, func, "expr[%s]: %s\n", "_Expr_val", expr);
}
