#include "symbolic/order.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "symbolic/interrupt.hpp"
#include "symbolic/text.hpp"

namespace qv::sym {
inline namespace order_cpp {
namespace {

// Lists of this many entries, most with texts this long, are sorted by placing
// their entries in the operation's text order.
constexpr std::size_t kPlacedList = 4;
constexpr std::uint64_t kPlacedText = 64;

int compare_texts(const Node& a, const Node& b, void* memo) {
  return compare_debug_text(a, b, static_cast<ComparisonMemo*>(memo));
}

// The comparison of the sort: a before b when its text is strictly smaller.
struct Before {
  ComparisonMemo* memo;
  bool operator()(const Node& a, const Node& b) const { return compare_debug_text(a, b, memo) < 0; }
};

// Moves *from to `to`, shifting the entries between them by one: std::rotate by one
// place, counting the entries it moves (a stray may cross millions).
void move_one(NodeList::iterator from, NodeList::iterator to) {
  if (from == to) return;
  EntryMeter meter;
  Node moving = std::move(*from);
  if (from < to) {
    for (auto at = from; at != to; ++at) {
      meter.next();
      *at = std::move(*(at + 1));
    }
  } else {
    for (auto at = from; at != to; --at) {
      meter.next();
      *at = std::move(*(at - 1));
    }
  }
  *to = std::move(moving);
}

// Merges the sorted neighbours [first, middle) and [middle, last), entries of the
// first range going first among equals. A short range is inserted entry by entry
// at the place a binary search finds, so a long run with a few strays costs a few
// comparisons per stray.
void merge_runs(NodeList::iterator first, NodeList::iterator middle, NodeList::iterator last, Before before) {
  constexpr std::ptrdiff_t kShort = 8;
  if (middle - first <= kShort) {
    // Left entries, last first, each before the right entries equal to it.
    for (auto left = middle; left != first;) {
      --left;
      const auto place = std::lower_bound(left + 1, last, *left, before);
      move_one(left, place - 1);
      last = place - 1;  // what lies beyond is placed for good
    }
    return;
  }
  if (last - middle <= kShort) {
    // Right entries, first first, each after the left entries equal to it.
    for (auto right = middle; right != last; ++right) {
      const auto place = std::upper_bound(first, right, *right, before);
      move_one(right, place);
      first = place + 1;
    }
    return;
  }
  std::inplace_merge(first, middle, last, before);
}

// Places what comparisons suggested, and what placing it suggests in turn.
void place_suggested(ComparisonMemo& memo) {
  for (NodeList nodes = memo.take_suggested(); !nodes.empty(); nodes = memo.take_suggested()) {
    for (const Node& n : nodes) memo.text_order().place(n, compare_texts, &memo);
  }
}

// Sorts a list whose entries were all placed in `order`: by label, and among equal
// labels (equal texts) by position, which keeps the sort stable. False, with the
// list unchanged, when an entry has no label: it is then sorted by its texts.
bool sort_by_labels(NodeList& list, TextOrder& order) {
  HeldVector<std::pair<std::uint64_t, std::size_t>> keys(list.size());
  EntryMeter meter;
  for (std::size_t i = 0; i < list.size(); ++i) {
    meter.next();
    const std::optional<std::uint64_t> label = order.label(list[i]);
    if (!label) return false;
    keys[i] = {*label, i};
  }
  // A sort of millions of keys takes seconds: it counts its comparisons. Most lists
  // are short, and sort faster without.
  constexpr std::size_t kCountedSort = std::size_t{1} << 14;
  if (keys.size() > kCountedSort) {
    std::sort(keys.begin(), keys.end(), [&meter](const auto& a, const auto& b) {
      meter.next();
      return a < b;
    });
  } else {
    std::sort(keys.begin(), keys.end());
  }
  NodeList sorted;
  sorted.reserve(list.size());
  for (const auto& key : keys) {
    meter.next();
    sorted.push_back(std::move(list[key.second]));
  }
  list = std::move(sorted);
  return true;
}

}  // namespace
}  // namespace order_cpp

// Every stable sort by the same comparison yields the same order (the insertion
// sort of short lists and the merge sort of long ones alike), so one sort serves
// all lengths: runs already in order are found and merged, which makes the lists
// that simplification meets most (a sorted list with an entry or two added) cheap.
// Texts are compared without being written.
//
// Within an operation (`memo` given), a list of several entries, most of them
// long, is sorted by the positions of its entries' texts in the operation's text
// order: placing costs a few comparisons once, and every later comparison of two
// placed nodes, in this sort, another one, or deep inside the entries of others,
// is one of integers. Short lists are sorted by comparisons, which are cheaper
// than placing when they are not repeated; a comparison that walks long through a
// pair of parts suggests placing them, and the sort places them.
void sort_terms_by_repr(NodeList& list, ComparisonMemo* memo) {
  if (list.size() < 2) return;
  bool placed = false;
  if (memo != nullptr) {
    TextOrder& order = memo->text_order();
    place_suggested(*memo);
    const auto is_long = [](const Node& n) { return n.shape() != Shape::Leaf && n.text_length() >= kPlacedText; };
    std::size_t long_entries = 0;
    EntryMeter meter;
    for (const Node& entry : list) {
      meter.next();
      long_entries += is_long(entry) ? 1 : 0;
    }
    if (list.size() >= kPlacedList && 2 * long_entries >= list.size()) {
      for (const Node& entry : list) {
        // The entry's first long part first: comparisons of entries walk their parts
        // from the first, and once it is placed, they end where they meet it.
        const std::span<const Node> parts = entry.children();
        if (const auto first = std::find_if(parts.begin(), parts.end(), is_long); first != parts.end()) {
          order.place(*first, compare_texts, memo);
        }
        order.place(entry, compare_texts, memo);
        place_suggested(*memo);
      }
      placed = true;
    }
  }
  const Before before{memo};
  HeldVector<std::size_t> bounds{0};  // starts of the non-descending runs, then the end
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (before(list[i], list[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(list.size());
  // A placed list of two runs (a sorted list with entries added) merges in a few
  // label comparisons per stray; one in many pieces is sorted by its labels.
  if (placed && bounds.size() > 3 && sort_by_labels(list, memo->text_order())) return;
  while (bounds.size() > 2) {
    HeldVector<std::size_t> merged{0};
    for (std::size_t r = 0; r + 1 < bounds.size(); r += 2) {
      if (r + 2 < bounds.size()) {
        merge_runs(list.begin() + static_cast<std::ptrdiff_t>(bounds[r]),
                   list.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]),
                   list.begin() + static_cast<std::ptrdiff_t>(bounds[r + 2]), before);
      }
      merged.push_back(bounds[std::min(r + 2, bounds.size() - 1)]);
    }
    bounds = std::move(merged);
  }
  if (memo != nullptr) place_suggested(*memo);
}

}  // namespace qv::sym
