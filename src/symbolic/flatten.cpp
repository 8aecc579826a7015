#include "symbolic/flatten.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "support/allocation.hpp"
#include "symbolic/interrupt.hpp"

namespace qv::sym {
inline namespace flatten_cpp {
namespace {

// Walks nested lists with an explicit stack of (list, next index), taking every
// entry that is not of kind `k` to the output in order and descending into those
// that are. Entries of the given list are moved; those of nested nodes, which
// other trees may share, are shared.
NodeList flatten(NodeList list, Kind k) {
  bool nested = false;
  std::uint64_t total = 0;
  EntryMeter meter;
  for (const Node& entry : list) {
    meter.next();
    nested = nested || entry.is(k);
    const std::uint64_t entries = entry.is(k) ? entry.flat_count() : 1;
    total = total > kSaturated - entries ? kSaturated : total + entries;
  }
  if (!nested) return list;
  // A shared sub-tree counts wherever it occurs, so a small tree can flatten into
  // more entries than memory holds: such a list is refused before any of it is made.
  if (total > kMaxFlatEntries) {
    throw_over_limit("the entries of a flattened sum or product", total, sizeof(Node),
                     AllocationLimit{kMaxFlatEntries, "entries"}, total == kSaturated);
  }
  NodeList out;
  out.reserve(total);
  HeldVector<std::pair<std::span<const Node>, std::size_t>> stack;
  for (Node& entry : list) {
    meter.next();
    if (!entry.is(k)) {
      out.push_back(std::move(entry));
      continue;
    }
    stack.emplace_back(entry.children(), 0);
    while (!stack.empty()) {
      meter.next();
      auto& [entries, next] = stack.back();
      if (next == entries.size()) {
        stack.pop_back();
        continue;
      }
      const Node& inner = entries[next++];
      if (inner.is(k)) {
        stack.emplace_back(inner.children(), 0);  // `entries` and `next` are dead from here
      } else {
        out.push_back(inner);
      }
    }
  }
  return out;
}

}  // namespace
}  // namespace flatten_cpp

NodeList flatten_add_terms(NodeList list) { return flatten(std::move(list), Kind::Add); }

NodeList flatten_mul_factors(NodeList list) { return flatten(std::move(list), Kind::Mul); }

}  // namespace qv::sym
