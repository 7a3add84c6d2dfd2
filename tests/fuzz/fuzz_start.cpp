// Start-up shared by every fuzz target (libFuzzer and the replay driver call
// LLVMFuzzerInitialize before the first input).
//
// The platform start (pl_init, reached lazily by the block layer and the
// server) installs the daemon's panic handlers for the fatal signals, which
// end the process before libFuzzer or the sanitizer can report the fault and
// keep the input. They are installed here once, with the handlers in place
// put back; later starts find them installed and leave the signals alone.

#include "fuzz/fuzz_support.h"
#include "libpal/os/posix/os_panic.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const FuzzKeepSignals keep;
    os_panic_install_handlers();
    return 0;
}
