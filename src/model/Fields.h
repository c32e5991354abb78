#pragma once

#include <string_view>

namespace tarnwick {

// A field that a model stores in its files: the key it is saved under and the member that holds
// it. Each model lists its stored fields once (`stored_fields()`, a tuple of these, in the order a
// file writes them); every file format reads that list.
template <class Owner, class T>
struct StoredField {
    using Type = T;
    std::string_view name;
    T Owner::*member;
};

template <class Owner, class T>
constexpr StoredField<Owner, T> stored(std::string_view name, T Owner::*member) {
    return {name, member};
}

}  // namespace tarnwick
