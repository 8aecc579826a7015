#pragma once
// The value of a covariance store: blocks keyed by pairs of caller-chosen ids, the
// step at which each id was last written, the step counter and the pruning settings.
#include <compare>
#include <cstdint>
#include <set>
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

// The blocks of a store, and an index of the blocks that name each variable, so that
// a propagation visits only the blocks of its inputs and of its output instead of
// the whole store. The index is built on first use (a store that is only restored
// or registered into never pays for it), then kept up to date by every change made
// through this class; replacing all blocks at once drops it. It lists a variable's
// blocks in key order, so whatever visits them does so in an order that depends on
// the blocks alone, not on the history of the map.
class BlockStore {
 public:
  using const_iterator = BlockMap::const_iterator;

  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  bool contains(const BlockKey& key) const { return map_.contains(key); }
  const_iterator find(const BlockKey& key) const { return map_.find(key); }
  operator const BlockMap&() const noexcept { return map_; }

  // Stores `block` under `key`, replacing any block there; on failure nothing changed.
  void insert_or_assign(const BlockKey& key, SparseBlock block);
  // An empty block under `key` unless there is one; true when it was added. On
  // failure nothing changed.
  bool try_emplace(const BlockKey& key);
  // The block under `key`, which must be present, to change in place.
  SparseBlock& at(const BlockKey& key) { return map_.find(key)->second; }
  void erase(const BlockKey& key) noexcept;
  void reserve(std::size_t blocks) { map_.reserve(blocks); }
  // Replaces every block by those of `other`, which receives the blocks held before.
  void swap(BlockMap& other) noexcept;

  // Builds the index unless it is built; on failure nothing changed.
  void build_index();
  // visit(key, block) for every block whose key names `id`, in key order, until it
  // returns false. Needs the index built.
  template <class Visit>
  void for_each_naming(std::uint64_t id, Visit&& visit) const {
    for (auto at = links_.lower_bound(Link{id, {0, 0}}); at != links_.end() && at->id == id; ++at) {
      if (!visit(at->key, map_.find(at->key)->second)) return;
    }
  }

 private:
  struct Link {
    std::uint64_t id = 0;
    BlockKey key;
    friend auto operator<=>(const Link&, const Link&) = default;
  };
  void link(const BlockKey& key);
  void unlink(const BlockKey& key) noexcept;

  BlockMap map_;
  std::set<Link> links_;  // (a, key) and (b, key) for every key (a, b)
  bool indexed_ = false;
};

struct PruningSettings {
  std::uint64_t max_age = 100;
  bool enabled = false;
  double corr_threshold = 1e-6;
};

struct CovarianceState {
  BlockStore blocks;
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
