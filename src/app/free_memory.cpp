/*
 * Asks the platform's allocator to hand unused heap memory back, and does nothing where neither
 * glibc nor Apple's allocator is present.
 */
#include "app/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace zun::app {

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#elif defined(__APPLE__)
  malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace zun::app
