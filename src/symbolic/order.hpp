#pragma once
// The canonical term order: entries ordered by their debug texts as byte strings.
#include "symbolic/node.hpp"

namespace qv::sym {

// Stable sort in place by debug text (unsigned bytes, a prefix first): entries
// with equal texts keep their order. Fewer than two entries: unchanged.
void sort_terms_by_repr(NodeList& list);

}  // namespace qv::sym
