#include "symbolic/simplify.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "symbolic/equality.hpp"
#include "symbolic/flat_map.hpp"
#include "symbolic/flatten.hpp"
#include "symbolic/order.hpp"
#include "symbolic/traverse.hpp"

namespace qv::sym {
inline namespace simplify_cpp {
namespace {

// Simplification cannot fail; the traversal still wants an error type.
struct NoError {};

const Node* number_of(const Node& n) { return n.is(Kind::Number) ? &n : nullptr; }

// The node itself when a rule rebuilds it from the very children it has, so that
// simplified trees keep sharing what did not change.
Node rebuilt(const Node& original, NodeList children) {
  const std::span<const Node> old = original.children();
  bool same = old.size() == children.size();
  EntryMeter meter;
  for (std::size_t i = 0; same && i < old.size(); ++i) {
    meter.next();
    same = old[i].same_node(children[i]);
  }
  return same ? original : nary(original.kind(), std::move(children));
}

Node rebuilt(const Node& original, Node a, Node b) {
  if (original.left().same_node(a) && original.right().same_node(b)) return original;
  return binary(original.kind(), std::move(a), std::move(b));
}

// Groups identical entries in place: the first entry of each group stays, in order
// of first appearance, the others are dropped, and counts[g] says how often the
// g-th occurred (a float, as the count becomes a numeric coefficient or exponent).
// An entry joins the first group whose node it equals; equal nodes have equal
// structure hashes, so long lists compare an entry only with the earlier entries
// of its hash that opened groups. An entry holding a NaN equals no group, and no
// later entry equals it: it makes a group of its own without a single comparison.
void group_equal(NodeList& nodes, HeldVector<double>& counts, ComparisonMemo& memo) {
  std::size_t groups = 0;
  const auto open_group = [&](Node& n) {
    if (&nodes[groups] != &n) nodes[groups] = std::move(n);
    counts.push_back(1.0);
    return groups++;
  };
  if (nodes.size() <= 16) {
    for (Node& n : nodes) {
      bool joined = false;
      for (std::size_t g = 0; !joined && !n.holds_nan() && g < groups; ++g) {
        if (expr_eq(nodes[g], n, &memo)) {
          counts[g] += 1.0;
          joined = true;
        }
      }
      if (!joined) open_group(n);
    }
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(groups), nodes.end());
    return;
  }
  // The groups by structure hash, in a table that probes linearly and never loses
  // an entry, so the groups of one hash are met in the order they were made. It
  // doubles when half full, the groups entered again in that order. A slot keeps
  // half the hash beside the group: the whole hash is read from the group's node
  // only when the halves agree.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t group;  // kEmpty: none (a list has fewer entries than that)
  };
  constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static_assert(kMaxFlatEntries < kEmpty, "groups are numbered in 32 bits");
  const auto high = [](std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); };
  HeldVector<Slot> table(16, Slot{0, kEmpty});
  std::size_t entered = 0;
  const auto free_slot = [&table](std::uint64_t hash) {
    const std::size_t mask = table.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (table[slot].group != kEmpty) slot = (slot + 1) & mask;
    return slot;
  };
  EntryMeter meter;
  for (Node& n : nodes) {
    meter.next();
    if (n.holds_nan()) {
      open_group(n);
      continue;
    }
    const std::uint64_t hash = n.structure_hash();
    const std::size_t mask = table.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    bool joined = false;
    for (; table[slot].group != kEmpty; slot = (slot + 1) & mask) {
      const std::uint32_t g = table[slot].group;
      if (table[slot].hash == high(hash) && nodes[g].structure_hash() == hash && expr_eq(nodes[g], n, &memo)) {
        counts[g] += 1.0;
        joined = true;
        break;
      }
    }
    if (joined) continue;
    table[slot] = Slot{high(hash), static_cast<std::uint32_t>(open_group(n))};
    if (2 * ++entered > table.size()) {
      const std::size_t slots = 2 * table.size();
      table.clear();
      make_room(table, slots);
      for (std::size_t i = 0; i < slots; ++i) {
        meter.next();
        table.push_back(Slot{0, kEmpty});
      }
      for (std::size_t g = 0; g < groups; ++g) {
        meter.next();
        if (nodes[g].holds_nan()) continue;
        const std::uint64_t h = nodes[g].structure_hash();
        table[free_slot(h)] = Slot{high(h), static_cast<std::uint32_t>(g)};
      }
    }
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(groups), nodes.end());
}

// Two numbers fold by IEEE arithmetic, before the x - x identity, which holds for
// symbols but not for numbers: inf - inf is NaN.
Node simplify_sub(const Node& original, Node a, Node b, ComparisonMemo& memo) {
  const Node* na = number_of(a);
  const Node* nb = number_of(b);
  if (na != nullptr && nb != nullptr) return number(na->value() - nb->value());
  if (expr_eq(a, b, &memo)) return number(0.0);
  if (nb != nullptr && nb->value() == 0.0) return a;
  return rebuilt(original, std::move(a), std::move(b));
}

// Two numbers fold by IEEE arithmetic too, except a quotient by zero, which stays
// symbolic: its sign and infinity are left to the caller. 0/0 and NaN/0 are NaN
// whatever the sign of zero, so they fold.
Node simplify_div(const Node& original, Node a, Node b, ComparisonMemo& memo) {
  const Node* na = number_of(a);
  const Node* nb = number_of(b);
  if (na != nullptr && nb != nullptr) {
    if (!(nb->value() == 0.0)) return number(na->value() / nb->value());  // a NaN denominator is not zero
    if (na->value() == 0.0 || std::isnan(na->value())) return number(std::numeric_limits<double>::quiet_NaN());
    return rebuilt(original, std::move(a), std::move(b));
  }
  if (expr_eq(a, b, &memo)) return number(1.0);
  if (nb != nullptr && nb->value() == 1.0) return a;
  return rebuilt(original, std::move(a), std::move(b));
}

Node simplify_pow(const Node& original, Node b, Node e) {
  const Node* nb = number_of(b);
  const Node* ne = number_of(e);
  if (nb != nullptr && ne != nullptr) return number(std::pow(nb->value(), ne->value()));
  if (nb != nullptr && nb->value() == 1.0) return number(1.0);
  if (ne != nullptr) {
    if (ne->value() == 1.0) return b;
    if (ne->value() == 0.0) return number(1.0);
  }
  return rebuilt(original, std::move(b), std::move(e));
}

// The numbers of a flattened list folded in list order by `fold`, and the other
// entries in their order: the list itself, the numbers taken out.
struct Folded {
  NodeList rest;
  double total;
  std::size_t numbers = 0;
  std::optional<Node> first_number;  // the first number folded, if any

  // The folded total as a node: the list's own number when it was the only one and
  // the total is that very value, so that a list already simplified is rebuilt
  // from its own nodes and keeps being shared.
  Node total_node() {
    if (numbers == 1 && std::bit_cast<std::uint64_t>(total) == std::bit_cast<std::uint64_t>(first_number->value())) {
      return std::move(*first_number);
    }
    return number(total);
  }
};

template <class Fold>
Folded fold_numbers(NodeList flat, double start, Fold fold) {
  Folded folded{std::move(flat), start, 0, std::nullopt};
  NodeList& list = folded.rest;
  std::size_t kept = 0;
  EntryMeter meter;
  for (std::size_t i = 0; i < list.size(); ++i) {
    meter.next();
    Node& entry = list[i];
    if (entry.is(Kind::Number)) {
      folded.total = fold(folded.total, entry.value());
      if (folded.numbers++ == 0) folded.first_number.emplace(std::move(entry));
    } else {
      if (kept != i) list[kept] = std::move(entry);
      ++kept;
    }
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  return folded;
}

// The node a grouped entry of a sum or product is wrapped in, with its count: in a
// sum a product that is final (not flattened, not folded), Mul([count, term]); in a
// product a power, Pow(factor, count). Built once per list kind, entry and count in
// one simplification, since the lists of one tree (the products of the product
// rule, the levels of a chain) repeat the same groups over and over.
class Wrappers {
 public:
  void release_in_steps() {
    made_.clear_in_steps();
    counts_.clear_in_steps();
  }

  Node wrapped(Kind list, const Node& entry, double count) {
    const Key key{entry.identity(), std::bit_cast<std::uint64_t>(count), list};
    return *made_.try_emplace(key, [&] {
                   return list == Kind::Add ? mul(list_of(count_node(count), entry)) : pow(entry, count_node(count));
                 }).first;
  }

 private:
  struct Key {
    const void* entry;
    std::uint64_t count;
    Kind list;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>{}(k.entry) ^ (k.count * 0x9e3779b97f4a7c15ULL) ^ static_cast<std::size_t>(k.list);
    }
  };
  Node count_node(double count) {
    return *counts_.try_emplace(std::bit_cast<std::uint64_t>(count), [count] { return number(count); }).first;
  }

  // Each wrapper holds its entry, so the entry's address names it while it lives.
  FlatMap<Key, Node, KeyHash> made_;
  FlatMap<std::uint64_t, Node> counts_;
};

// One entry: itself; more: the canonical order (the original node when nothing moved).
Node finish_list(const Node& original, NodeList out, ComparisonMemo& memo) {
  if (out.size() == 1) return std::move(out.front());
  sort_terms_by_repr(out, &memo);
  return rebuilt(original, std::move(out));
}

// Groups the entries left after folding a list of kind `list_kind`, in place, wrapping each
// that occurred more than once with its count, and appends the total unless
// `omit_total` says it goes without saying.
NodeList grouped(Kind list_kind, Folded& folded, ComparisonMemo& memo, Wrappers& wrappers, bool omit_total) {
  NodeList list = std::move(folded.rest);
  HeldVector<double> counts;
  group_equal(list, counts, memo);
  EntryMeter meter;
  for (std::size_t g = 0; g < list.size(); ++g) {
    meter.next();
    if (counts[g] != 1.0) list[g] = wrappers.wrapped(list_kind, list[g], counts[g]);
  }
  if (!omit_total || list.empty()) list.push_back(folded.total_node());
  return list;
}

Node simplify_add(const Node& original, NodeList terms, ComparisonMemo& memo, Wrappers& wrappers) {
  // From +0.0: a zero sum is always written +0.0.
  Folded folded = fold_numbers(flatten_add_terms(std::move(terms)), 0.0, [](double s, double v) { return s + v; });
  NodeList list = grouped(Kind::Add, folded, memo, wrappers, folded.total == 0.0);
  return finish_list(original, std::move(list), memo);
}

Node simplify_mul(const Node& original, NodeList factors, ComparisonMemo& memo, Wrappers& wrappers) {
  Folded folded = fold_numbers(flatten_mul_factors(std::move(factors)), 1.0, [](double p, double v) { return p * v; });
  // Before grouping: a zero factor wins over everything but NaN (0 * inf is NaN).
  if (folded.total == 0.0) return number(0.0);
  NodeList list = grouped(Kind::Mul, folded, memo, wrappers, folded.total == 1.0);
  return finish_list(original, std::move(list), memo);
}

struct Simplifier {
  ComparisonMemo& memo;
  Wrappers wrappers;

  std::optional<std::expected<Node, NoError>> enter(const Node& n, NodeRefs& kids) const {
    if (n.shape() == Shape::Leaf) return n;  // a quantity keeps its unit, id and map order included
    push_children(n, kids);
    return std::nullopt;
  }

  // r holds the simplified children, in order.
  std::expected<Node, NoError> leave(const Node& n, std::span<const Node* const>, std::span<Node> r) {
    switch (n.kind()) {
      case Kind::Add: return simplify_add(n, take_all(r), memo, wrappers);
      case Kind::Mul: return simplify_mul(n, take_all(r), memo, wrappers);
      case Kind::Sub: return simplify_sub(n, std::move(r[0]), std::move(r[1]), memo);
      case Kind::Div: return simplify_div(n, std::move(r[0]), std::move(r[1]), memo);
      case Kind::Pow: return simplify_pow(n, std::move(r[0]), std::move(r[1]));
      default:
        // Functions are never evaluated, not even of numbers.
        if (r[0].same_node(n.argument())) return n;
        return unary(n.kind(), std::move(r[0]));
    }
  }
};

}  // namespace
}  // namespace simplify_cpp

Node simplify_expr(const Node& e, ComparisonMemo& memo) {
  Simplifier simplifier{memo};
  Node simplified = *bottom_up<Node, NoError>(e, simplifier);
  simplifier.wrappers.release_in_steps();
  return simplified;
}

Node simplify_expr(const Node& e) {
  ComparisonMemo memo;
  Node simplified = simplify_expr(e, memo);
  memo.release_in_steps();
  return simplified;
}

}  // namespace qv::sym
