#pragma once
// The one bottom-up traversal the symbolic algorithms share.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/try.hpp"
#include "symbolic/flat_map.hpp"
#include "symbolic/interrupt.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// The children a visitor hands the traversal.
using NodeRefs = HeldVector<const Node*>;

// Appends the children of `n`, in order, to the children a visitor's `enter` hands
// the traversal. Polls: a sum may have tens of millions of terms.
inline void push_children(const Node& n, NodeRefs& kids) {
  make_room(kids, n.children().size());
  EntryMeter meter;
  for (const Node& c : n.children()) {
    meter.next();
    kids.push_back(&c);
  }
}

// Visits each distinct node reachable from `root` once, in no particular order:
//   std::optional<std::span<const Node>> visit(const Node& n);
// returns the children to go on into (all, some, none), or std::nullopt to stop.
// Nodes met are marked; once another walk may have replaced the marks (marks.hpp),
// they are known by address instead, from the list of all met so far.
template <class Visit>
void for_each_distinct(const Node& root, Visit&& visit) {
  VisitOwner marks;
  HeldVector<const void*> met;
  std::optional<FlatSet<const void*>> met_by_address;
  const auto first_time = [&](const Node& n) {
    if (!met_by_address && marks.may_have_lost()) {
      met_by_address.emplace();
      EntryMeter meter;
      for (const void* m : met) {
        meter.next();
        met_by_address->insert(m);
      }
    }
    if (met_by_address) {
      if (!met_by_address->insert(n.identity())) return false;
    } else {
      if (n.visit_mark(marks)) return false;
      n.set_visit_mark(marks, 0);
    }
    met.push_back(n.identity());
    return true;
  };
  HeldVector<const Node*> pending;
  first_time(root);
  pending.push_back(&root);
  while (!pending.empty()) {
    WorkMeter::tick();
    const Node& n = *pending.back();
    pending.pop_back();
    const std::optional<std::span<const Node>> next = visit(n);
    if (!next) return;
    EntryMeter meter;
    for (const Node& c : *next) {
      meter.next();
      if (first_time(c)) pending.push_back(&c);
    }
  }
}

// Post-order traversal with explicit stacks instead of native recursion: trees
// reach tens of thousands of levels (derivatives of deep inputs grow deeper than
// the inputs), far beyond what a recursive walk can afford on an 8 MiB stack.
//
// The visitor provides
//   std::optional<std::expected<T, E>> enter(const Node& n, NodeRefs& kids);
//     either the finished result of n (children untouched), or std::nullopt after
//     appending, in order, the children whose results n needs (possibly none);
//   std::expected<T, E> leave(const Node& n, std::span<const Node* const> kids, std::span<T> results);
//     combines n from the results of those children (same order, free to move from).
// Children are finished strictly left to right, depth first, and the first error
// ends the whole traversal, so errors surface in the order a recursive walk
// would meet them.
//
// A visitor may also provide
//   std::optional<E> after_child(const Node& parent, std::span<T> results);
//     called each time a child of `parent` is finished, with the results of its
//     children so far (the newest last, all free to change); an error ends the
//     traversal there, before the next child is visited.
//
// The result of a node is a function of the node alone, so a shared node is
// worked out once per traversal and its result reused wherever it occurs again
// (T is copied for that). A visitor that keeps results elsewhere (a cache on the
// node) says so with `static constexpr bool kRemembers = false;`.
template <class T, class E, class Visitor>
std::expected<T, E> bottom_up(const Node& root, Visitor& visitor) {
  constexpr bool remembers = [] {
    if constexpr (requires { Visitor::kRemembers; }) {
      return Visitor::kRemembers;
    } else {
      return true;
    }
  }();
  struct Frame {
    const Node* node;
    std::size_t kids_begin;  // this node's children: kids[kids_begin, kids_end)
    std::size_t kids_end;
    std::size_t next_kid;       // the next child to visit
    std::size_t results_begin;  // results of this node's finished children start here
    bool shared;                // reached by more than one path when entered
  };
  HeldVector<Frame> frames;
  NodeRefs kids;
  HeldVector<T> results;
  // Results of shared nodes, each found through the mark the traversal leaves on
  // its node. Another walk (one the visitor runs, or one run while this one polls)
  // may replace a mark: from then on the results are found by address, in a map
  // made from `remembered_at` (the node of each result) at that moment.
  VisitOwner marks;
  HeldVector<T> remembered;
  HeldVector<const void*> remembered_at;
  FlatMap<const void*, std::size_t> known;
  bool by_address = false;
  const auto recall = [&](const Node& n) -> std::optional<std::size_t> {
    if (const std::optional<std::size_t> slot = n.visit_mark(marks)) return slot;
    if (!marks.may_have_lost()) return std::nullopt;
    if (!by_address) {
      by_address = true;
      EntryMeter meter;
      for (std::size_t slot = 0; slot < remembered_at.size(); ++slot) {
        meter.next();
        known.insert(remembered_at[slot], slot);
      }
    }
    const std::size_t* hit = known.find(n.identity());
    if (hit == nullptr) return std::nullopt;
    n.set_visit_mark(marks, *hit);
    return *hit;
  };

  const Node* pending = &root;
  for (;;) {
    std::optional<std::expected<T, E>> finished;
    const Node* done = nullptr;
    // Whether `done` is shared, judged when it was entered: its own result may hold
    // it by the time it is finished.
    bool done_shared = false;
    if (pending != nullptr) {
      WorkMeter::tick();
      const bool shared =
          remembers && pending->is_shared() && pending->shape() != Shape::Leaf;  // leaves are cheap to redo
      if constexpr (remembers) {
        if (shared) {
          if (const std::optional<std::size_t> slot = recall(*pending)) finished.emplace(remembered[*slot]);
        }
      }
      if (!finished) {
        const std::size_t kids_begin = kids.size();
        finished = visitor.enter(*pending, kids);
        if (!finished) {
          make_room(results, kids.size() - kids_begin);
          frames.push_back(Frame{pending, kids_begin, kids.size(), kids_begin, results.size(), shared});
          pending = nullptr;
          continue;
        }
        kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(kids_begin), kids.end());
        done = pending;
        done_shared = shared;
      }
      pending = nullptr;
    } else {
      Frame& top = frames.back();
      if (top.next_kid < top.kids_end) {
        pending = kids[top.next_kid++];
        continue;
      }
      const std::span<const Node* const> own_kids(kids.data() + top.kids_begin, top.kids_end - top.kids_begin);
      const std::span<T> own_results(results.data() + top.results_begin, results.size() - top.results_begin);
      finished = visitor.leave(*top.node, own_kids, own_results);
      done = top.node;
      done_shared = top.shared;
      kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(top.kids_begin), kids.end());
      results.erase(results.begin() + static_cast<std::ptrdiff_t>(top.results_begin), results.end());
      frames.pop_back();
    }
    QV_TRY(*finished);
    if constexpr (remembers) {
      if (done_shared) {
        const std::size_t slot = remembered.size();
        remembered.push_back(**finished);
        remembered_at.push_back(done->identity());
        if (by_address) known.insert(done->identity(), slot);
        done->set_visit_mark(marks, slot);
      }
    }
    if (frames.empty()) return std::move(*finished);
    results.push_back(std::move(**finished));
    if constexpr (requires { visitor.after_child(root, std::span<T>()); }) {
      const Frame& parent = frames.back();
      const std::span<T> so_far(results.data() + parent.results_begin, results.size() - parent.results_begin);
      if (std::optional<E> error = visitor.after_child(*parent.node, so_far)) return std::unexpected(std::move(*error));
    }
  }
}

}  // namespace qv::sym
