// Start-up only registers the binary log record type; init always returns -1.
#define LOG_TAG "dbg"
#include "libdbg/bsv_pipe.h"

#include "libbsv/bsv_log.h"
#include "liblog/liblog.h"

int debug_bsv_pipe_srv_init(const char* /*name*/) {
    bsv_reg_log_type();
    log_verb("==>\n");
    return -1;
}

int debug_bsv_pipe_srv_exit() { return 0; }
