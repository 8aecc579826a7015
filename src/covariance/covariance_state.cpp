#include "covariance/covariance_state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <unordered_set>

#include "units/siphash.hpp"

namespace qv::cov {
inline namespace covariance_state_cpp {
namespace {

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// One draw from the operating system per process; each map then takes the next
// keys of a generator seeded from it, so making a map costs no system call.
std::uint64_t next_seed() noexcept {
  static std::atomic<std::uint64_t> state = [] {
    std::uint64_t seed = 0;
    try {
      std::random_device device;
      seed = (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
      // No random source: fall back to something that still differs between runs.
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
  }();
  std::uint64_t s = state.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
  return splitmix64(s);
}

}  // namespace
}  // namespace covariance_state_cpp

KeyedHash::KeyedHash() : k0_(next_seed()), k1_(next_seed()) {}

std::size_t KeyedHash::operator()(const BlockKey& key) const noexcept {
  const std::uint64_t words[2] = {key.first, key.second};
  return static_cast<std::size_t>(units::siphash13(words, sizeof words, k0_, k1_));
}

std::size_t KeyedHash::operator()(std::uint64_t id) const noexcept {
  return static_cast<std::size_t>(units::siphash13(&id, sizeof id, k0_, k1_));
}

void BlockStore::link(const BlockKey& key) {
  auto first = links_.insert(Link{key.first, key}).first;
  if (key.second == key.first) return;
  try {
    links_.insert(Link{key.second, key});
  } catch (...) {
    links_.erase(first);
    throw;
  }
}

void BlockStore::unlink(const BlockKey& key) noexcept {
  links_.erase(Link{key.first, key});
  links_.erase(Link{key.second, key});
}

bool BlockStore::try_emplace(const BlockKey& key) {
  auto [at, added] = map_.try_emplace(key);
  if (added && indexed_) {
    try {
      link(key);
    } catch (...) {
      map_.erase(at);
      throw;
    }
  }
  return added;
}

void BlockStore::insert_or_assign(const BlockKey& key, SparseBlock block) {
  try_emplace(key);
  at(key) = std::move(block);
}

void BlockStore::erase(const BlockKey& key) noexcept {
  if (map_.erase(key) != 0 && indexed_) unlink(key);
}

void BlockStore::swap(BlockMap& other) noexcept {
  map_.swap(other);
  links_.clear();
  indexed_ = false;
}

void BlockStore::build_index() {
  if (indexed_) return;
  std::vector<Link> links;
  links.reserve(2 * map_.size());
  for (const auto& [key, block] : map_) {
    links.push_back(Link{key.first, key});
    if (key.second != key.first) links.push_back(Link{key.second, key});
  }
  std::sort(links.begin(), links.end());
  links_ = std::set<Link>(links.begin(), links.end());  // sorted: built in linear time
  indexed_ = true;
}

const SparseBlock* find_block(const BlockMap& blocks, BlockKey key) noexcept {
  auto it = blocks.find(key);
  return it == blocks.end() ? nullptr : &it->second;
}

void register_block(CovarianceState& state, std::uint64_t id, SparseBlock block) {
  auto [step, stamped] = state.variable_steps.try_emplace(id, state.current_step);
  try {
    state.blocks.insert_or_assign(BlockKey{id, id}, std::move(block));
  } catch (...) {
    if (stamped) state.variable_steps.erase(step);
    throw;
  }
  step->second = state.current_step;
}

inline namespace covariance_state_cpp {
namespace {

// Sums of squares start from -0.0, so that an empty block has norm -0.0.
double sum_of_squares(const SparseBlock& block) noexcept {
  double s = -0.0;
  for (double v : block.values()) s += v * v;
  return s;
}

}  // namespace
}  // namespace covariance_state_cpp

bool prune_candidate(const NormMap& diagonal_norms, double corr_threshold, BlockKey key,
                     const SparseBlock& block) noexcept {
  if (key.first == key.second) return false;
  const double s = sum_of_squares(block);
  if (s == 0.0) return true;
  double scale = 1.0;
  if (!diagonal_norms.empty()) {
    auto a = diagonal_norms.find(key.first);
    scale = a == diagonal_norms.end() ? 1.0 : a->second;
    auto b = diagonal_norms.find(key.second);
    if (b != diagonal_norms.end()) scale *= b->second;
  }
  const double ratio = std::sqrt(s) / std::sqrt(scale);
  return corr_threshold > ratio;
}

PrunePlan plan_prune(const CovarianceState& state, std::span<const BlockKey> leaving) {
  PrunePlan plan;
  auto present = [&](const BlockKey& key) {
    return leaving.empty() || !std::binary_search(leaving.begin(), leaving.end(), key);
  };
  const std::uint64_t max_age = state.pruning.max_age;
  const std::uint64_t limit = state.current_step >= max_age ? state.current_step - max_age : 0;
  for (const auto& [id, step] : state.variable_steps) {
    if (step < limit) plan.expired_ids.push_back(id);
  }
  std::unordered_set<std::uint64_t, KeyedHash> expired(plan.expired_ids.begin(), plan.expired_ids.end());
  auto survives_age = [&](const BlockKey& key) {
    return expired.empty() || (!expired.contains(key.first) && !expired.contains(key.second));
  };
  for (const auto& [key, block] : state.blocks) {
    if (present(key) && !survives_age(key)) plan.removed_blocks.push_back(key);
  }

  const double threshold = state.pruning.corr_threshold;
  if (!(threshold > 0.0)) return plan;
  NormMap norms;
  for (const auto& [key, block] : state.blocks) {
    if (key.first == key.second && present(key) && survives_age(key)) {
      norms.insert_or_assign(key.first, std::sqrt(sum_of_squares(block)));
    }
  }
  for (const auto& [key, block] : state.blocks) {
    if (present(key) && survives_age(key) && prune_candidate(norms, threshold, key, block)) {
      plan.removed_blocks.push_back(key);
    }
  }
  return plan;
}

void apply_prune(CovarianceState& state, const PrunePlan& plan) noexcept {
  for (const BlockKey& key : plan.removed_blocks) state.blocks.erase(key);
  for (std::uint64_t id : plan.expired_ids) state.variable_steps.erase(id);
}

}  // namespace qv::cov
