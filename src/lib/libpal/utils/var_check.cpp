// Returns the value when it lies within the bounds and the caller's fix otherwise; fix itself is
// returned without a range check.
#define LOG_TAG "pal"
#include "libpal/utils/var_check.h"

#include "liblog/liblog.h"

int var_int_check(int value, const char* name, int min, int max, int fix) {
    if (value < min) {
        if (name) log_warn("[%s]=%d < min=%d fix=%d", name, value, min, fix);
        return fix;
    }
    if (max != 0 && value > max) {
        if (name) log_warn("[%s]=%d > max=%d fix=%d", name, value, max, fix);
        return fix;
    }
    return value;
}
