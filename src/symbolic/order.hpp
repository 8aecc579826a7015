#pragma once
// The canonical term order: entries ordered by their debug texts as byte strings.
#include "symbolic/comparison_memo.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// Stable sort in place by debug text (unsigned bytes, a prefix first): entries
// with equal texts keep their order. Fewer than two entries: unchanged. `memo`,
// when given, carries comparisons over from earlier sorts of the same operation.
void sort_terms_by_repr(NodeList& list, ComparisonMemo* memo = nullptr);

}  // namespace qv::sym
