#include "libpal/vfile/kxfile.h"

kxfile_t* kx_stdin = nullptr;
kxfile_t* kx_stdout = nullptr;
kxfile_t* kx_stderr = nullptr;

int kxfile_init() { return 0; }

int kxfile_exit() { return 0; }

int kxfile_flush(kxfile_t* /*stream*/) { return 0; }

// The buffered streams are not built yet: there is no standard stream to
// rebind, so only the number is checked.
int kxfile_set_std_handle(int num, void* /*handle*/) { return num >= 0 && num <= 2 ? 0 : -1; }
