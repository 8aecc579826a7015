#pragma once
// What comparisons of shared trees have established, so that no pair of nodes is
// walked twice.
//
// Nodes are shared and immutable, so a tree of a few dozen distinct nodes can stand
// for a text of terabytes, and two such trees built apart from each other are
// isomorphic without sharing a node. A comparison that walked every path would
// then take as long as the text is long; one that passes by the pairs of nodes it
// has already settled follows the distinct pairs instead.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "symbolic/flat_map.hpp"
#include "symbolic/node.hpp"
#include "symbolic/text_order.hpp"

namespace qv::sym {

// Two nodes by identity, for the sets and maps below.
struct NodePair {
  const void* a;
  const void* b;
  bool operator==(const NodePair&) const = default;
};

struct NodePairHash {
  std::size_t operator()(const NodePair& p) const noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p.a);
    const auto b = reinterpret_cast<std::uintptr_t>(p.b);
    return static_cast<std::size_t>((a * 0x9e3779b97f4a7c15ULL) ^ (b + 0x632be59bd9b4e019ULL + (a << 6) + (a >> 2)));
  }
};

// The pairs one walk has passed through. A walk over a tree can meet a pair again
// only through a node reached by more than one path, that is a shared node, so only
// pairs with a shared side are kept; and only once the walk has gone on for a while,
// so that the many short walks of an operation allocate nothing.
class VisitedPairs {
 public:
  // True when the pair (of compound nodes) was seen before, and is then passed by;
  // records it otherwise.
  bool seen_before(const Node& x, const Node& y) {
    if (++steps_ <= kFreeSteps || (!x.is_shared() && !y.is_shared())) return false;
    if (!pairs_) pairs_.emplace();
    return !pairs_->insert(NodePair{x.identity(), y.identity()});
  }
  // Steps the walk has taken: a long walk is worth remembering beyond itself.
  std::size_t steps() const noexcept { return steps_; }
  // Past the steps that are free of bookkeeping.
  bool long_walk() const noexcept { return steps_ > kFreeSteps; }

 private:
  static constexpr std::size_t kFreeSteps = 64;
  std::size_t steps_ = 0;
  std::optional<FlatSet<NodePair, NodePairHash>> pairs_;
};

// Results of long comparisons made during one operation (a simplification with
// its sorts and groupings, an integration with its trial derivatives): equality
// and the order of the texts, by pair of nodes. It keeps the nodes of every pair it
// holds alive, since nodes are known by address and an address freed within the
// operation could be taken by another node. Comparisons consult it for the pairs
// they meet inside the trees as well, so a pair settled at one level of a tree is
// not walked again at the next.
class ComparisonMemo {
 public:
  std::optional<bool> equal(const Node& a, const Node& b) const;
  void remember_equal(const Node& a, const Node& b, bool equal);

  // The sign of the comparison of the texts of a and b (negative: a first).
  std::optional<int> order(const Node& a, const Node& b) const;
  void remember_order(const Node& a, const Node& b, int order);

  bool empty() const noexcept { return known_.empty(); }

  // Empties the memo a step at a time (interrupt.hpp): one operation may have learnt
  // millions of pairs, and each keeps its nodes alive.
  void release_in_steps() {
    known_.clear_in_steps();
    text_order_.release_in_steps();
    EntryMeter meter;
    while (!suggested_.empty()) {
      meter.next();
      suggested_.pop_back();
    }
  }

  // The texts this operation has placed in order (text_order.hpp).
  TextOrder& text_order() noexcept { return text_order_; }

  // Nodes that a comparison found long to walk through, to be placed in the text
  // order by the next sort (which takes them with take_suggested), so that later
  // comparisons meeting them stop there.
  void suggest_placing(const Node& a, const Node& b) {
    suggested_.push_back(a);
    suggested_.push_back(b);
  }
  NodeList take_suggested() noexcept { return std::exchange(suggested_, {}); }

  // A walk long enough to be worth remembering: shorter ones cost less than
  // remembering them (unless they were short for having used the memo).
  static bool worth_remembering(std::size_t steps) noexcept { return steps > kShortWalk; }

 private:
  static constexpr std::size_t kShortWalk = 32;
  static constexpr std::int8_t kUnknown = 2;
  struct Known {
    Node first;  // the pair in key order, kept alive
    Node second;
    std::int8_t equal = kUnknown;  // 0 or 1
    std::int8_t order = kUnknown;  // -1, 0 or 1, for (first, second)
  };
  // The key lists the lower address first; `swapped` tells whether a and b were turned.
  static NodePair key(const Node& a, const Node& b, bool& swapped) noexcept;
  Known& entry(const Node& a, const Node& b, bool& swapped);

  FlatMap<NodePair, Known, NodePairHash> known_;
  TextOrder text_order_;
  NodeList suggested_;
};

}  // namespace qv::sym
