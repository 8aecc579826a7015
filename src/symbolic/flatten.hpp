#pragma once
// Flattening of nested sums and products.
#include <cstdint>

#include "symbolic/node.hpp"

namespace qv::sym {

// The longest list flattening makes (half a GiB of entries); a longer one is
// refused with an AllocationFailure (MemoryError).
inline constexpr std::uint64_t kMaxFlatEntries = std::uint64_t{1} << 26;

// Consumes `list` and returns it with every Add entry replaced in place by its own
// terms, recursively; every other entry (a Mul included) stays, in order. No node
// is copied: entries are moved or shared.
NodeList flatten_add_terms(NodeList list);

// The same for Mul entries of a product (an Add entry stays).
NodeList flatten_mul_factors(NodeList list);

}  // namespace qv::sym
