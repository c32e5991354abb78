/*
 * Estimates how much memory the process may still take, asks glibc to return freed heap, and keeps
 * a small pool of memory mappings for reuse. The estimate combines two readings in which 0 stands
 * for unknown or unlimited. A mapping given to the pool belongs to it until take() hands it out or
 * the pool unmaps it; one mutex guards the list, and munmap runs outside it.
 */
#include "index/Memory.h"
#include "index/SpareMappings.h"

#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#if __has_include(<sys/resource.h>) && __has_include(<unistd.h>)
#include <sys/resource.h>
#include <unistd.h>
#define TARNWICK_HAS_RLIMIT 1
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

namespace {

uint64_t system_available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string rest;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
        // Drops the rest of the line, such as the kB unit, so that the next read starts at a key.
        // A line without a number after its key ends the loop, leaving the fallback below.
        std::getline(meminfo, rest);
    }
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    }
#endif
    return 0;
}

// What is left of the address-space limit, or 0 without one (or when unknown).
uint64_t address_space_left() {
#ifdef TARNWICK_HAS_RLIMIT
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (!(statm >> pages) || page_size <= 0) {
        return 0;
    }
    const uint64_t used = pages * static_cast<uint64_t>(page_size);
    // A used-up limit gives 1, not 0, because available_memory() takes 0 to mean that no limit
    // applies.
    return used < limit.rlim_cur ? limit.rlim_cur - used : 1;
#else
    return 0;
#endif
}

}  // namespace

uint64_t available_memory() {
    const uint64_t system = system_available_memory();
    const uint64_t limited = address_space_left();
    if (limited == 0) {
        return system;
    }
    return system == 0 ? limited : std::min(system, limited);
}

SpareMappings::~SpareMappings() { clear(); }

SpareMappings::Mapping SpareMappings::take(size_t length) {
    const std::lock_guard<std::mutex> hold(mutex_);
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
        const size_t have = kept_[i].length;
        // Best fit, wasting at most about half: for a length of 100, mappings of 100 to 201
        // qualify and the shortest wins.
        if (have >= length && have / 2 <= length && (best == kept_.size() || have < kept_[best].length)) {
            best = i;
        }
    }
    if (best == kept_.size()) {
        return {};
    }
    const Mapping m = kept_[best];
    // Erasing in place keeps the others in order of arrival, which give() relies on to find the
    // oldest at the front.
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    return m;
}

void SpareMappings::give(Mapping m) {
    Mapping oldest;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        // A full pool gives up its oldest mapping to make room for the new one.
        if (kept_.size() == kKept) {
            oldest = kept_.front();
            kept_.erase(kept_.begin());
        }
        kept_.push_back(m);
    }
    if (oldest.start != nullptr) {
        munmap(oldest.start, oldest.length);
    }
}

void SpareMappings::clear() {
    std::vector<Mapping> gone;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        gone.swap(kept_);
    }
    for (const Mapping& m : gone) {
        munmap(m.start, m.length);
    }
}

size_t SpareMappings::kept_bytes() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    size_t bytes = 0;
    for (const Mapping& m : kept_) {
        bytes += m.length;
    }
    return bytes;
}

}  // namespace tarnwick
