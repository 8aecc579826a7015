#include "covariance/propagation.hpp"

#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/text.hpp"
#include "support/try.hpp"

namespace qv::cov {
inline namespace propagation_cpp {
namespace {

using Index = std::int64_t;
constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

std::unexpected<PropagationError> error(PropagationError::Kind kind, std::string message) {
  return std::unexpected(PropagationError{kind, std::move(message)});
}

using Positions = std::unordered_map<std::uint64_t, std::size_t, KeyedHash>;

// One call's inputs: the positions of each id, and the transposed jacobians made on
// first use.
class Inputs {
 public:
  Inputs(std::span<const std::uint64_t> ids, std::span<const Jacobian> jacobians)
      : ids_(ids), jacobians_(jacobians), transposed_(jacobians.size()), next_(ids.size(), kNoPosition) {
    // Walked backwards, so that each id ends at its first position and every
    // position links to the next one of the same id.
    for (std::size_t p = ids.size(); p-- > 0;) {
      auto [at, fresh] = first_.try_emplace(ids[p], p);
      if (!fresh) {
        next_[p] = at->second;
        at->second = p;
      }
    }
  }

  std::size_t first_position(std::uint64_t id) const {
    auto at = first_.find(id);
    return at == first_.end() ? kNoPosition : at->second;
  }
  std::size_t next_position(std::size_t position) const { return next_[position]; }

  std::expected<const Jacobian*, PropagationError> jacobian(std::size_t position) const {
    if (position >= jacobians_.size()) {
      return error(PropagationError::Kind::MissingJacobian,
                   "no jacobian for input position " + std::to_string(position) + " (variable " +
                       std::to_string(ids_[position]) + "): " + std::to_string(jacobians_.size()) +
                       " jacobians were given");
    }
    return &jacobians_[position];
  }

  const SparseBlock& jacobian_transposed(std::size_t position) {
    std::optional<SparseBlock>& t = transposed_[position];
    if (!t) t = transposed(jacobians_[position].block);
    return *t;
  }

 private:
  std::span<const std::uint64_t> ids_;
  std::span<const Jacobian> jacobians_;
  std::vector<std::optional<SparseBlock>> transposed_;
  Positions first_;
  std::vector<std::size_t> next_;
};

std::expected<void, PropagationError> check_inner(const Jacobian& jacobian, std::size_t position, Index rows,
                                                  std::uint64_t x, std::uint64_t y) {
  if (jacobian.block.cols() == rows) return {};
  const std::string jacobian_text = "jacobian " + std::to_string(position);
  // An array of another rank is a 0 x 0 block: its shape would mislead, and the
  // rows of the covariance have nothing to do with what is wrong.
  if (jacobian.axes != 1 && jacobian.axes != 2) {
    return error(PropagationError::Kind::ShapeMismatch,
                 jacobian_text + " has " + std::to_string(jacobian.axes) + " axes (a jacobian has 1 or 2)");
  }
  return error(PropagationError::Kind::ShapeMismatch,
               jacobian_text + " has shape " + pair_text(jacobian.block.rows(), jacobian.block.cols()) +
                   ", but the covariance of variable " + std::to_string(x) + " with variable " + std::to_string(y) +
                   " has " + std::to_string(rows) + " rows");
}

// Adds `term` to `sum` (the earlier sum is the left operand).
std::expected<void, PropagationError> accumulate(std::optional<SparseBlock>& sum, SparseBlock&& term,
                                                 std::uint64_t out_id, std::uint64_t y) {
  if (!sum) {
    sum = std::move(term);
    return {};
  }
  if (sum->rows() != term.rows() || sum->cols() != term.cols()) {
    return error(PropagationError::Kind::ShapeMismatch,
                 "covariance terms of shapes " + pair_text(sum->rows(), sum->cols()) + " and " +
                     pair_text(term.rows(), term.cols()) + " cannot be added for the block of variables " +
                     pair_text(out_id, y));
  }
  sum = sum_dropping_zeros(*sum, term);
  return {};
}

// J_p Cov(x, y) by (position p, key of the block, whether the block is seen
// transposed): the output step forms these, and the cross step needs the very same
// products of the very same operands, so it takes them over instead of forming them
// again.
struct ProductKey {
  std::size_t position = 0;
  BlockKey key;
  bool flip = false;
  friend auto operator<=>(const ProductKey&, const ProductKey&) = default;
};
using Products = std::map<ProductKey, SparseBlock>;

// Cov(out, out) = sum over ordered pairs (i, j) with a stored block of J_i S J_j^T.
std::expected<std::optional<SparseBlock>, PropagationError> output_block(const BlockStore& blocks, std::uint64_t out_id,
                                                                         std::span<const std::uint64_t> ids,
                                                                         Inputs& inputs, Products& products) {
  std::optional<SparseBlock> sum;
  if (ids.empty() || blocks.empty()) return sum;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = 0; j < ids.size(); ++j) {
      const std::uint64_t a = ids[i], b = ids[j];
      const BlockKey key = ordered_key(a, b);
      const SparseBlock* stored = find_block(blocks, key);
      if (!stored) continue;
      QV_TRY_ASSIGN(auto ji, inputs.jacobian(i));
      QV_TRY_ASSIGN(auto jj, inputs.jacobian(j));
      const ProductKey product_key{i, key, b < a};
      const SparseBlock* product = nullptr;  // J_i Cov(a, b)
      SparseBlock unkept;
      if (auto at = products.find(product_key); at != products.end()) {
        product = &at->second;
      } else {
        std::optional<SparseBlock> flipped;
        if (product_key.flip) flipped = transposed(*stored);
        const SparseBlock& s = flipped ? *flipped : *stored;  // Cov(a, b), rows of a
        QV_TRY(check_inner(*ji, i, s.rows(), a, b));
        unkept = multiply(ji->block, s);
        // The cross step has no use for a product whose y is the output.
        product = b == out_id ? &unkept : &products.emplace(product_key, std::move(unkept)).first->second;
      }
      QV_TRY(check_inner(*jj, j, product->cols(), b, a));
      SparseBlock term = multiply(*product, inputs.jacobian_transposed(j));
      QV_TRY(accumulate(sum, std::move(term), out_id, out_id));
    }
  }
  return sum;
}

using CrossTerms = std::unordered_map<std::uint64_t, std::optional<SparseBlock>, KeyedHash>;

// Cov(out, y) += J_p Cov(x, y) for every position p of x among the inputs, in
// position order: y = 2 x has Cov(x, y) = 2 Var(x) whether x is passed once with
// jacobian 2 or twice with jacobian 1, as the output block already sums every pair.
// `stored` is the block under `key` = (x, y), or (y, x) when `flip`.
std::expected<void, PropagationError> cross_contribution(std::uint64_t out_id, Inputs& inputs, Products& products,
                                                         std::uint64_t x, std::uint64_t y, BlockKey key,
                                                         const SparseBlock& stored, bool flip, CrossTerms& cross) {
  if (y == out_id) return {};
  std::optional<SparseBlock> flipped;
  for (std::size_t p = inputs.first_position(x); p != kNoPosition; p = inputs.next_position(p)) {
    QV_TRY_ASSIGN(auto jx, inputs.jacobian(p));
    SparseBlock product;
    if (auto at = products.find(ProductKey{p, key, flip}); at != products.end()) {
      product = std::move(at->second);
      products.erase(at);
    } else {
      if (flip && !flipped) flipped = transposed(stored);
      const SparseBlock& s = flip ? *flipped : stored;  // Cov(x, y), rows of x
      QV_TRY(check_inner(*jx, p, s.rows(), x, y));
      product = multiply(jx->block, s);
    }
    QV_TRY(accumulate(cross[y], std::move(product), out_id, y));
  }
  return {};
}

// What one call changes, computed before the store changes.
struct Writes {
  // The new blocks; after the commit, the blocks they replaced.
  std::vector<std::pair<BlockKey, SparseBlock>> blocks;
  // The blocks of out_id that the call does not rewrite (in key order), and where
  // they wait until the change is final.
  std::vector<BlockKey> stale;
  std::vector<SparseBlock> held;
};

// Needs the index of the store's blocks built.
std::expected<Writes, PropagationError> compute(const CovarianceState& state, std::uint64_t out_id,
                                                std::span<const std::uint64_t> ids,
                                                std::span<const Jacobian> jacobians) {
  Inputs inputs(ids, jacobians);
  Products products;
  QV_TRY_ASSIGN(auto own, output_block(state.blocks, out_id, ids, inputs, products));

  // Only the blocks that name an input contribute: each input in the order of its
  // first position, its blocks in key order. The new (out, out) block would add
  // nothing here (its y is the output), so the blocks before the call serve.
  CrossTerms cross;
  std::expected<void, PropagationError> status;
  for (std::size_t i = 0; i < ids.size() && status; ++i) {
    const std::uint64_t x = ids[i];
    if (inputs.first_position(x) != i) continue;
    state.blocks.for_each_naming(x, [&](const BlockKey& key, const SparseBlock& block) {
      if (key.first == x) {
        status = cross_contribution(out_id, inputs, products, x, key.second, key, block, false, cross);
      }
      if (status && key.second == x && key.first != x) {
        status = cross_contribution(out_id, inputs, products, x, key.first, key, block, true, cross);
      }
      return bool(status);
    });
  }
  QV_TRY(status);

  // The earlier blocks of out_id described the variable it was before this call;
  // every one the call does not write goes.
  Writes writes;
  state.blocks.for_each_naming(out_id, [&](const BlockKey& key, const SparseBlock&) {
    const std::uint64_t other = key.first == out_id ? key.second : key.first;
    const bool written = other == out_id ? own.has_value() : cross.contains(other) && key == ordered_key(other, out_id);
    if (!written) writes.stale.push_back(key);
    return true;
  });
  writes.held.resize(writes.stale.size());

  writes.blocks.reserve(cross.size() + 1);
  if (own) writes.blocks.emplace_back(BlockKey{out_id, out_id}, std::move(*own));
  for (auto& [y, p] : cross) {
    if (y < out_id) {
      writes.blocks.emplace_back(BlockKey{y, out_id}, transposed(*p));
    } else {
      writes.blocks.emplace_back(BlockKey{out_id, y}, std::move(*p));
    }
  }
  return writes;
}

// Applies the writes, the removals, the step and the pruning pass as one change:
// allocation failure at any point restores the store as it was.
void commit(CovarianceState& state, std::uint64_t out_id, Writes& writes) {
  std::vector<BlockKey> inserted;
  inserted.reserve(writes.blocks.size());
  bool step_inserted = false;
  auto undo_inserts = [&]() noexcept {
    for (const BlockKey& key : inserted) state.blocks.erase(key);
    if (step_inserted) state.variable_steps.erase(out_id);
  };
  try {
    state.blocks.reserve(state.blocks.size() + writes.blocks.size());
    for (auto& [key, block] : writes.blocks) {
      if (state.blocks.try_emplace(key)) inserted.push_back(key);
    }
    step_inserted = state.variable_steps.try_emplace(out_id, 0).second;
  } catch (...) {
    undo_inserts();
    throw;
  }

  // From here on nothing allocates until the pruning plan. The stale blocks are
  // moved out but their keys stay until the change is final, so that undoing it
  // needs no allocation either.
  auto swap_blocks = [&]() noexcept {
    for (auto& [key, block] : writes.blocks) std::swap(state.blocks.at(key), block);
    for (std::size_t i = 0; i < writes.stale.size(); ++i) std::swap(state.blocks.at(writes.stale[i]), writes.held[i]);
  };
  auto drop_stale = [&]() noexcept {
    for (const BlockKey& key : writes.stale) state.blocks.erase(key);
  };
  swap_blocks();
  std::uint64_t& step = state.variable_steps.find(out_id)->second;
  const std::uint64_t old_step = step;
  state.current_step += 1;
  step = state.current_step;

  if (!state.pruning.enabled) {
    drop_stale();
    return;
  }
  PrunePlan plan;
  try {
    plan = plan_prune(state, writes.stale);
  } catch (...) {
    swap_blocks();
    state.current_step -= 1;
    step = old_step;
    undo_inserts();
    throw;
  }
  drop_stale();
  apply_prune(state, plan);
}

}  // namespace
}  // namespace propagation_cpp

std::expected<void, PropagationError> propagate(CovarianceState& state, std::uint64_t out_id,
                                                std::span<const std::uint64_t> input_ids,
                                                std::span<const Jacobian> jacobians) {
  std::expected<Writes, PropagationError> writes = error(PropagationError::Kind::Internal, {});
  try {
    state.blocks.build_index();
    writes = compute(state, out_id, input_ids, jacobians);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw std::bad_alloc();  // a size beyond what any allocation can hold
  } catch (const std::exception& e) {
    return error(PropagationError::Kind::Internal, std::string("covariance propagation failed: ") + e.what());
  }
  QV_TRY(writes);
  commit(state, out_id, *writes);
  return {};
}

std::expected<void, PropagationError> propagate(CovarianceState& state, std::uint64_t out_id,
                                                std::span<const std::uint64_t> input_ids,
                                                std::span<const DenseView> jacobians) {
  std::vector<Jacobian> blocks;
  blocks.reserve(jacobians.size());
  for (const DenseView& view : jacobians) blocks.push_back(Jacobian{dense_to_csr_pooled(view), view.shape.size()});
  return propagate(state, out_id, input_ids, blocks);
}

}  // namespace qv::cov
