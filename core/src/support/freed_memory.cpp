/*
 * Returns free heap memory to the system under glibc; elsewhere does nothing.
 */
#include "support/freed_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::support {

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quorvane::support
