#pragma once

#include <cstddef>

namespace tarnwick {

// Hands memory freed by large temporaries back to the system. glibc keeps freed heap memory
// for reuse, so without this a build or a model-file load leaves the process holding the peak
// of its temporaries. Does nothing for small amounts or on other C libraries.
void release_freed_memory(size_t temporaries_bytes);

}  // namespace tarnwick
