#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

// A change of a model's document list, which behaves as a Python list of documents: some
// documents leave (`removed`, ids of the list before), new ones come in at `inserted` (ids of the
// list after), and every other document keeps its order. Ids are positions, so the documents
// after a removed one move down.
struct DocumentSplice {
    size_t before = 0;
    std::vector<uint32_t> removed;    // ascending, unique, below `before`
    std::vector<uint32_t> inserted;   // ascending, unique, below after()

    size_t after() const { return before - removed.size() + inserted.size(); }

    // `count` documents appended.
    static DocumentSplice append(size_t before, size_t count) {
        DocumentSplice s;
        s.before = before;
        s.inserted.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            s.inserted.push_back(static_cast<uint32_t>(before + i));
        }
        return s;
    }
    // The documents at `ids` (ascending, unique, in range) removed.
    static DocumentSplice remove(size_t before, std::vector<uint32_t> ids) {
        DocumentSplice s;
        s.before = before;
        s.removed = std::move(ids);
        return s;
    }
    // The documents at `ids` (ascending, unique, in range) put in place of the ones there.
    static DocumentSplice put(size_t before, const std::vector<uint32_t>& ids) {
        DocumentSplice s;
        s.before = before;
        s.removed = ids;
        s.inserted = ids;
        return s;
    }

    // The new id of every document of the list before (kDropped for a removed one), and the new
    // id of every inserted document, in one walk over the list after.
    static constexpr uint32_t kDropped = UINT32_MAX;
    std::vector<uint32_t> kept_positions() const {
        std::vector<uint32_t> position(before, kDropped);
        size_t r = 0;
        size_t next_new = 0;
        uint32_t shift_in = 0;
        for (size_t d = 0; d < before; ++d) {
            if (r < removed.size() && removed[r] == d) {
                ++r;
                continue;
            }
            // The new id, once every inserted document placed before it is counted.
            auto at = static_cast<uint32_t>(d - r + shift_in);
            while (next_new < inserted.size() && inserted[next_new] <= at) {
                ++next_new;
                ++shift_in;
                ++at;
            }
            position[d] = at;
        }
        return position;
    }
};

}  // namespace tarnwick
