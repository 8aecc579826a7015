#include "symbolic/order.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "symbolic/text.hpp"

namespace qv::sym {
inline namespace order_cpp {
namespace {

// The comparison of the sort: a before b when its text is strictly smaller.
struct Before {
  ComparisonMemo* memo;
  bool operator()(const Node& a, const Node& b) const { return compare_debug_text(a, b, memo) < 0; }
};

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
      std::rotate(left, left + 1, place);
      last = place - 1;  // what lies beyond is placed for good
    }
    return;
  }
  if (last - middle <= kShort) {
    // Right entries, first first, each after the left entries equal to it.
    for (auto right = middle; right != last; ++right) {
      const auto place = std::upper_bound(first, right, *right, before);
      std::rotate(place, right, right + 1);
      first = place + 1;
    }
    return;
  }
  std::inplace_merge(first, middle, last, before);
}

}  // namespace
}  // namespace order_cpp

// Every stable sort by the same comparison yields the same order (the insertion
// sort of short lists and the merge sort of long ones alike), so one sort serves
// all lengths: runs already in order are found and merged, which makes the lists
// that simplification meets most (a sorted list with an entry or two added) cheap.
// Texts are compared without being written.
void sort_terms_by_repr(NodeList& list, ComparisonMemo* memo) {
  if (list.size() < 2) return;
  const Before before{memo};
  std::vector<std::size_t> bounds{0};  // starts of the non-descending runs, then the end
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (before(list[i], list[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(list.size());
  while (bounds.size() > 2) {
    std::vector<std::size_t> merged{0};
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
}

}  // namespace qv::sym
