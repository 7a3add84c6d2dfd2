#include "libpal/tframe/app.h"

app_t g_app = {};
