#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// Hands memory freed by large temporaries back to the system. glibc keeps freed heap memory
// for reuse, so without this a build or a model-file load leaves the process holding the peak
// of its temporaries. Does nothing for small amounts or on other C libraries.
void release_freed_memory(size_t temporaries_bytes);

// Memory this process can still take without swapping, in bytes: the system's available memory,
// or less under an address-space limit (RLIMIT_AS) that is nearer; 0 when unknown.
uint64_t available_memory();

}  // namespace tarnwick
