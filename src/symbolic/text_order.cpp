#include "symbolic/text_order.hpp"

#include <iterator>

#include "symbolic/interrupt.hpp"

namespace qv::sym {
inline namespace text_order_cpp {
namespace {

// Labels lie in [1, kSpace); 0 and kSpace stand for the ends of the sequence.
constexpr int kLabelBits = 62;
constexpr std::uint64_t kSpace = std::uint64_t{1} << kLabelBits;

// A range of 2^i labels may hold fewer than (2 / kDensity)^i entries once spread:
// the ranges grow sparser as they grow wider, which bounds how often one entry is
// relabeled, and the widest holds more entries than memory does.
constexpr double kDensity = 1.4;

}  // namespace
}  // namespace text_order_cpp

struct TextOrder::Probe {
  const Node* node;
  TextCompare compare;
  void* context;
};

bool TextOrder::ByLabel::operator()(const Entry* a, const Probe& p) const {
  return p.compare(a->node, *p.node, p.context) < 0;
}

bool TextOrder::ByLabel::operator()(const Probe& p, const Entry* a) const {
  return p.compare(*p.node, a->node, p.context) < 0;
}

// Orders are told apart by an owner id rather than by address: a node keeps the
// label an order gave it after that order is gone, and a new order may reuse the
// address.
TextOrder::TextOrder() : sequence_(ByLabel{}, ArenaAllocator<Entry*>(&arena_)) {}

TextOrder::~TextOrder() {
  for (Entry* e : entries_) e->~Entry();
}

void TextOrder::set_label(Entry& e, std::uint64_t label) noexcept {
  e.label = label;
  e.node.set_order_label(marks_, label);
  EntryMeter meter;
  for (const Node& twin : e.twins) {
    meter.next();
    twin.set_order_label(marks_, label);
  }
}

std::optional<std::uint64_t> TextOrder::recorded_label(const Node& n) {
  if (!by_node_) {
    by_node_.emplace();
    EntryMeter meter;
    for (Entry* e : entries_) {
      meter.next();
      by_node_->insert(e->node.identity(), e);
      for (const Node& twin : e->twins) by_node_->insert(twin.identity(), e);
    }
  }
  Entry* const* hit = by_node_->find(n.identity());
  if (hit == nullptr) return std::nullopt;
  n.set_order_label(marks_, (*hit)->label);
  return (*hit)->label;
}

std::optional<int> TextOrder::compare_recorded(const Node& a, const Node& b) {
  const std::optional<std::uint64_t> la = label(a);
  if (!la) return std::nullopt;
  const std::optional<std::uint64_t> lb = label(b);
  if (!lb) return std::nullopt;
  return (*la > *lb) - (*la < *lb);
}

void TextOrder::record(const Node& n, Entry& e) {
  if (by_node_) by_node_->insert(n.identity(), &e);
  n.set_order_label(marks_, e.label);
}

void TextOrder::place(const Node& n, TextCompare compare, void* context) {
  if (label(n)) return;
  // Placed texts equal to n's share its structure hash. (Only this insertion moves
  // the table, and nothing below inserts into it before the entry is added.)
  auto& same_hash = *by_hash_.try_emplace(n.structure_hash(), [] { return decltype(by_hash_)::mapped_type(); }).first;
  for (Entry* e : same_hash) {
    if (compare(e->node, n, context) == 0) {
      e->twins.push_back(n);
      record(n, *e);
      return;
    }
  }
  const auto next = sequence_->lower_bound(Probe{&n, compare, context});  // the first text after n's
  const std::uint64_t low = next == sequence_->begin() ? 0 : (*std::prev(next))->label;
  const std::uint64_t high = next == sequence_->end() ? kSpace : (*next)->label;
  const std::uint64_t label = high - low >= 2 ? low + (high - low) / 2 : relabel_around(next);
  make_room(entries_, 1);
  Entry& e = *new (arena_.take(sizeof(Entry), alignof(Entry))) Entry{n, label, {}};
  entries_.push_back(&e);
  record(n, e);
  sequence_->insert(next, &e);
  same_hash.push_back(&e);
}

void TextOrder::release_in_steps() {
  sequence_.renew(ByLabel{}, ArenaAllocator<Entry*>(&arena_));  // the old one's nodes stay in the arena
  by_hash_.clear_in_steps();
  if (by_node_) by_node_->clear_in_steps();
  EntryMeter meter;
  while (!entries_.empty()) {
    meter.next();
    entries_.back()->~Entry();
    entries_.pop_back();
  }
}

std::uint64_t TextOrder::relabel_around(Sequence::iterator next) {
  // The gap is closed, so the new entry has a neighbour on at least one side.
  const std::uint64_t pivot = next == sequence_->begin() ? (*next)->label : (*std::prev(next))->label;
  auto first = next;  // the entries whose labels lie in the range: [first, last)
  auto last = next;
  std::uint64_t count = 1;  // the new entry
  double allowed = 1.0;
  EntryMeter widening;
  for (int bits = 1; bits <= kLabelBits; ++bits) {
    allowed *= 2.0 / kDensity;
    const std::uint64_t width = std::uint64_t{1} << bits;
    const std::uint64_t base = pivot & ~(width - 1);
    while (first != sequence_->begin() && (*std::prev(first))->label >= base) {
      widening.next();
      --first;
      ++count;
    }
    while (last != sequence_->end() && (*last)->label - base < width) {
      widening.next();
      ++last;
      ++count;
    }
    if (static_cast<double>(count) >= allowed && bits < kLabelBits) continue;
    // Evenly spread, the new entry in its place before `next`; the first label is
    // at least 1 and the last below base + width.
    const std::uint64_t step = width / (count + 1);
    std::uint64_t at = base;
    std::uint64_t mine = 0;
    EntryMeter meter;
    for (auto it = first;; ++it) {
      meter.next();
      if (it == next) mine = at += step;
      if (it == last) break;
      set_label(**it, at += step);
    }
    return mine;
  }
  return 0;  // not reached: the widest range always takes the spread
}

}  // namespace qv::sym
