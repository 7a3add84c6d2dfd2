#define LOG_TAG "block2"
#include "libblock/bd_plug.h"

#include "liblog/liblog.h"

bd_driver* libplugin_init(const char* path) {
    log_error("load plugin [%s] failed: Not supported.\n", path);
    return nullptr;
}

void libplugin_exit(bd_driver*) {}
