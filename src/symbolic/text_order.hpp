#pragma once
// Positions of texts in the canonical order, for the nodes one operation sorts.
//
// One simplification sorts many lists that have most of their entries in common
// (the products of the product rule hold the same factors, each with one of them
// replaced), and ordering two entries by their texts can mean walking far into
// both. A node whose text has been placed among the texts placed before carries a
// label that orders as the texts do: two placed nodes compare by one integer
// comparison, and a walk that meets two placed nodes below its starting pair
// stops there.
//
// Labels are kept by the order-maintenance scheme of Bender, Cole, Demaine,
// Farach-Colton and Zito: a new text takes the middle of the gap between its
// neighbours' labels, and when there is none, the smallest aligned range of labels
// around it that is sparse enough is spread evenly, which costs O(log n) relabels
// per insertion, amortized.
#include <cstdint>
#include <optional>
#include <set>

#include <boost/container/small_vector.hpp>

#include "symbolic/arena.hpp"
#include "symbolic/flat_map.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// Orders the texts of two nodes: negative when a's comes first, zero when equal.
using TextCompare = int (*)(const Node& a, const Node& b, void* context);

class TextOrder {
 public:
  TextOrder();
  ~TextOrder();
  TextOrder(const TextOrder&) = delete;
  TextOrder& operator=(const TextOrder&) = delete;

  // The label of a placed node, none for a node not placed: equal texts have equal
  // labels, and labels order as the texts do. Read from the node's mark, or, once
  // another order may have replaced marks of this one, from the order's own records
  // (and then marked again).
  std::optional<std::uint64_t> label(const Node& n) {
    if (const std::optional<std::uint64_t> l = n.order_label(marks_)) return l;
    if (!marks_.may_have_lost()) return std::nullopt;
    return recorded_label(n);
  }

  // The order of the texts of a and b (negative, zero, positive) when both are placed.
  // Walks ask it of every pair they pass, most of them not placed: the marks decide
  // at once unless marks may have been lost.
  std::optional<int> compare(const Node& a, const Node& b) {
    const std::optional<std::uint64_t> la = a.order_label(marks_);
    const std::optional<std::uint64_t> lb = b.order_label(marks_);
    if (la && lb) return (*la > *lb) - (*la < *lb);
    if (!marks_.may_have_lost()) return std::nullopt;
    return compare_recorded(a, b);
  }

  // Places the text of `n` among those placed (nothing when it is placed already),
  // finding its position with O(log n) calls of `compare`, or with one when the
  // same text was placed before. Keeps `n` alive.
  void place(const Node& n, TextCompare compare, void* context);

  std::size_t size() const noexcept { return entries_.size(); }

  // Empties the order a step at a time: one operation may have placed millions.
  void release_in_steps();

 private:
  struct Entry {
    Node node;
    std::uint64_t label;
    NodeList twins;  // placed nodes of the same text, which share the label
  };
  struct Probe;
  struct ByLabel {
    using is_transparent = void;
    bool operator()(const Entry* a, const Entry* b) const noexcept { return a->label < b->label; }
    bool operator()(const Entry* a, const Probe& p) const;
    bool operator()(const Probe& p, const Entry* a) const;
  };
  using Sequence = std::set<Entry*, ByLabel, ArenaAllocator<Entry*>>;

  // Spreads the labels around the place before `next` where a new entry goes, and
  // returns the label left for it.
  std::uint64_t relabel_around(Sequence::iterator next);
  void set_label(Entry& e, std::uint64_t label) noexcept;
  // The label of `n` by its address, when it is placed.
  std::optional<std::uint64_t> recorded_label(const Node& n);
  std::optional<int> compare_recorded(const Node& a, const Node& b);
  void record(const Node& n, Entry& e);

  OrderOwner marks_;
  // The entries and the sequence's nodes live in the arena: an order of millions of
  // entries is released by destroying the entries (their handles) and freeing blocks.
  Arena arena_;
  Abandoned<Sequence> sequence_;
  HeldVector<Entry*> entries_;
  // The entries by structure hash, which equal texts share: a node whose text was
  // placed under another node is found among few, without a search by text.
  FlatMap<std::uint64_t, boost::container::small_vector<Entry*, 1, Held<Entry*>>> by_hash_;
  // Every placed node (twins too) by address, made once marks may have been lost.
  std::optional<FlatMap<const void*, Entry*>> by_node_;
};

}  // namespace qv::sym
