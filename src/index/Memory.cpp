#include "index/Memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnwick {

void release_freed_memory(size_t temporaries_bytes) {
#ifdef __GLIBC__
    // Trimming walks the heap; worth it only after temporaries of some size.
    if (temporaries_bytes >= (size_t{16} << 20)) {
        malloc_trim(0);
    }
#else
    (void)temporaries_bytes;
#endif
}

}  // namespace tarnwick
