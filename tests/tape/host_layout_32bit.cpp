// Compiled with -m32 only: the host header's static_asserts check the records against the
// platform's 32-bit layout.
#include "host/tapeclass.h"
#include "tape/zrt.h"

static_assert(sizeof(void*) == 4, "this check must be compiled for a 32-bit target");
