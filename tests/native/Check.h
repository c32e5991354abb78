// The check the native test programs report through: a failed check prints what failed and is
// counted, and each program's exit status says whether any failed.
#pragma once

#include <cstdio>
#include <string_view>

namespace tarnwick::native_tests {

inline int failures = 0;

inline void check(bool ok, std::string_view what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
        ++failures;
    }
}

}  // namespace tarnwick::native_tests
