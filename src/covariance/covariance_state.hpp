#pragma once
// The value of a covariance store: blocks keyed by pairs of caller-chosen ids, the
// step at which each id was last written, the step counter and the pruning settings.
#include <compare>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "covariance/sparse_block.hpp"

namespace qv::cov {

// (a, a): the covariance of a with itself; (a, b) with a < b: Cov(a, b), rows
// belonging to a. Lookups always name the smaller id first.
struct BlockKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const BlockKey&, const BlockKey&) = default;
  friend auto operator<=>(const BlockKey&, const BlockKey&) = default;
};

inline BlockKey ordered_key(std::uint64_t a, std::uint64_t b) noexcept {
  return a <= b ? BlockKey{a, b} : BlockKey{b, a};
}

// Keyed SipHash with fresh random keys for every map, so that ids chosen to
// collide cannot make lookups slow. Iteration order therefore differs between maps.
class KeyedHash {
 public:
  KeyedHash();
  std::size_t operator()(const BlockKey& key) const noexcept;
  std::size_t operator()(std::uint64_t id) const noexcept;

 private:
  std::uint64_t k0_, k1_;
};

using BlockMap = std::unordered_map<BlockKey, SparseBlock, KeyedHash>;
using StepMap = std::unordered_map<std::uint64_t, std::uint64_t, KeyedHash>;

struct PruningSettings {
  std::uint64_t max_age = 100;
  bool enabled = false;
  double corr_threshold = 1e-6;
};

struct CovarianceState {
  BlockMap blocks;
  StepMap variable_steps;  // ids without an entry never expire
  std::uint64_t current_step = 0;
  PruningSettings pruning;
};

const SparseBlock* find_block(const BlockMap& blocks, BlockKey key) noexcept;

// Stores `block` under (id, id) and stamps `id` with the current step. Either both
// happen or (on allocation failure, which throws) neither.
void register_block(CovarianceState& state, std::uint64_t id, SparseBlock block);

// What a pruning pass removes, found without changing the store.
struct PrunePlan {
  std::vector<std::uint64_t> expired_ids;
  std::vector<BlockKey> removed_blocks;
};

// Norms of the diagonal blocks, by id.
using NormMap = std::unordered_map<std::uint64_t, double, KeyedHash>;

// The correlation test of one block: true means remove it.
bool prune_candidate(const NormMap& diagonal_norms, double corr_threshold, BlockKey key,
                     const SparseBlock& block) noexcept;

// Age rule, then correlation rule. Planning may throw std::bad_alloc; applying never fails.
// `leaving` (sorted) names blocks that are about to be removed: the plan treats them
// as absent.
PrunePlan plan_prune(const CovarianceState& state, std::span<const BlockKey> leaving = {});
void apply_prune(CovarianceState& state, const PrunePlan& plan) noexcept;
inline void prune_store(CovarianceState& state) { apply_prune(state, plan_prune(state)); }

}  // namespace qv::cov
