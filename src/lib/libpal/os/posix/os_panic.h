// Fault handling services of the platform.
#pragma once

// Stack trace text of the calling thread, or NULL when the platform gives none.
const char* os_get_stack_str();
