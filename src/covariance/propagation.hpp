#pragma once
// First-order propagation of covariance through jacobians into a new variable.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "covariance/covariance_state.hpp"

namespace qv::cov {

struct PropagationError {
  enum class Kind {
    MissingJacobian,  // a stored block needs a jacobian past the end of the list
    ShapeMismatch,    // a product's inner sizes, or the terms of one sum, disagree
    Internal,         // a failure inside the worker pool other than memory
  } kind;
  std::string message;
};

// A jacobian as a call sees it: its block, and the number of axes of the array it
// came from. Only arrays of 1 or 2 axes are matrices; any other counts as a 0 x 0
// block, and an error about its shape has to say so.
struct Jacobian {
  SparseBlock block;
  std::size_t axes = 2;
};

// Advances the step, stamps `out_id`, writes Cov(out, out) and the cross blocks of
// `out_id` with every variable that shares a block with an input, removes the blocks
// of `out_id` that the call did not write (they described the variable `out_id` was
// before), then prunes when the settings say so. `jacobians[k]` belongs to input
// position k; an input at several positions contributes through each of them.
//
// Every new block is computed from the store as it was before the call, and all is
// computed before the store changes: an error, or std::bad_alloc, leaves the store
// exactly as it was.
std::expected<void, PropagationError> propagate(CovarianceState& state, std::uint64_t out_id,
                                                std::span<const std::uint64_t> input_ids,
                                                std::span<const Jacobian> jacobians);

// The same, converting each array with dense_to_csr_pooled first (all of them, also
// those past the last input).
std::expected<void, PropagationError> propagate(CovarianceState& state, std::uint64_t out_id,
                                                std::span<const std::uint64_t> input_ids,
                                                std::span<const DenseView> jacobians);

}  // namespace qv::cov
