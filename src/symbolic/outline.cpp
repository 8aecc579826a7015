#include "symbolic/outline.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <span>

#include "symbolic/equality.hpp"
#include "symbolic/simplify.hpp"
#include "symbolic/traverse.hpp"

namespace qv::sym {
inline namespace outline_cpp {
namespace {

// Outlines cannot fail; the traversal still wants an error type.
struct NoError {};

using Outline = SimplifiedOutline;

constexpr std::uint16_t bit(Kind k) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(k)); }
constexpr std::uint16_t kNumber = bit(Kind::Number);
constexpr std::uint16_t kAnyKind = (1u << 12) - 1;

std::uint32_t deeper(std::uint32_t depth) { return depth == std::numeric_limits<std::uint32_t>::max() ? depth : depth + 1; }

bool may_number(const Outline& o) { return o.kinds & kNumber; }
bool may_other(const Outline& o) { return o.kinds & ~kNumber; }

Brings worse(Brings a, Brings b) { return std::max(a, b); }
Brings brought_by(double v) { return std::isnan(v) || std::fabs(v) >= 1.0 ? Brings::Safe : Brings::Any; }

// Equal values, a NaN equal to any NaN: what a NaN's sign is, nothing shows.
bool alike(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return false;
  if (std::isnan(*a)) return std::isnan(*b);
  return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

// Either of two outlines may be the one.
Outline join(const Outline& a, const Outline& b) {
  Outline j;
  j.min_depth = std::min(a.min_depth, b.min_depth);
  j.max_depth = std::max(a.max_depth, b.max_depth);
  j.kinds = a.kinds | b.kinds;
  if (alike(a.value, b.value)) j.value = a.value;
  j.factor = worse(a.factor, b.factor);
  j.term = worse(a.term, b.term);
  if (alike(a.product_number, b.product_number)) j.product_number = a.product_number;
  if (alike(a.sum_number, b.sum_number)) j.sum_number = a.sum_number;
  return j;
}

// The outcomes a rule may have, joined.
class Outcomes {
 public:
  void add(const Outline& o) { joined_ = joined_ ? join(*joined_, o) : o; }
  Outline result() const { return *joined_; }

 private:
  std::optional<Outline> joined_;
};

Outline number_outline(double v) { return Outline{1, 1, kNumber, v, brought_by(v), Brings::Nothing, v, v, {}}; }
Outline some_number() {
  return Outline{1, 1, kNumber, std::nullopt, Brings::Any, Brings::Nothing, std::nullopt, std::nullopt, {}};
}
// A node of kind k that no list flattens: it brings no number into a product, and
// into a sum only itself.
Outline node_outline(Kind k, std::uint32_t min_depth, std::uint32_t max_depth) {
  return Outline{min_depth, max_depth, bit(k), std::nullopt, Brings::Nothing, Brings::Nothing, 1.0, 0.0, {}};
}
// A binary node around two simplified operands.
Outline around(Kind k, const Outline& a, const Outline& b) {
  return node_outline(k, deeper(std::max(a.min_depth, b.min_depth)), deeper(std::max(a.max_depth, b.max_depth)));
}

// The number a simplified list of kind k holds, if any.
const Node* number_entry(const Node& s, Kind k) {
  if (!s.is(k)) return nullptr;
  for (const Node& e : s.children()) {
    if (e.is(Kind::Number)) return &e;
  }
  return nullptr;
}

// The outline of a tree simplified.
Outline exactly(Node s) {
  Outline o;
  o.min_depth = o.max_depth = static_cast<std::uint32_t>(std::min<std::size_t>(s.depth(), std::numeric_limits<std::uint32_t>::max()));
  o.kinds = bit(s.kind());
  const auto brought = [](const Node& n) { return n.is(Kind::Number) ? brought_by(n.value()) : Brings::Nothing; };
  if (s.is(Kind::Number)) {
    o.value = s.value();
    o.factor = brought_by(s.value());
    o.term = Brings::Nothing;
    o.product_number = o.sum_number = s.value();
  } else {
    const Node* in_product = number_entry(s, Kind::Mul);
    const Node* in_sum = number_entry(s, Kind::Add);
    o.factor = in_product != nullptr ? brought(*in_product) : Brings::Nothing;
    o.product_number = in_product != nullptr ? in_product->value() : 1.0;
    o.sum_number = in_sum != nullptr ? in_sum->value() : 0.0;
    o.term = o.factor;
    if (s.is(Kind::Add)) {
      o.term = Brings::Nothing;
      for (const Node& t : s.children()) {
        if (const Node* n = number_entry(t, Kind::Mul)) o.term = worse(o.term, brought(*n));
      }
    }
  }
  o.simplified = std::move(s);
  return o;
}

Outline power(const Outline& b, const Outline& e) {
  Outcomes out;
  if (may_number(b) && may_number(e)) out.add(b.value && e.value ? number_outline(std::pow(*b.value, *e.value)) : some_number());
  if (may_number(b) && may_other(e)) {
    if (!b.value || *b.value == 1.0) out.add(number_outline(1.0));
    if (!b.value || !(*b.value == 1.0)) out.add(around(Kind::Pow, number_outline(1.0), e));
  }
  if (may_other(b) && may_number(e)) {
    if (!e.value || *e.value == 1.0) out.add(b);
    if (!e.value || *e.value == 0.0) out.add(number_outline(1.0));
    if (!e.value || !(*e.value == 1.0 || *e.value == 0.0)) out.add(around(Kind::Pow, b, number_outline(1.0)));
  }
  if (may_other(b) && may_other(e)) out.add(around(Kind::Pow, b, e));
  return out.result();
}

// Sub and Div: two numbers fold (a quotient by zero only for 0/0 and NaN/0), a
// number `neutral` on the right gives the left side, equal sides give a number, and
// otherwise the node stays.
Outline sub_or_div(Kind k, const Outline& a, const Outline& b) {
  const bool quotient = k == Kind::Div;
  const double neutral = quotient ? 1.0 : 0.0;
  Outcomes out;
  if (may_number(a) && may_number(b)) {
    if (!a.value || !b.value) {
      out.add(some_number());
      if (quotient) out.add(node_outline(k, 2, 2));
    } else if (!quotient) {
      out.add(number_outline(*a.value - *b.value));
    } else if (!(*b.value == 0.0)) {
      out.add(number_outline(*a.value / *b.value));
    } else if (*a.value == 0.0 || std::isnan(*a.value)) {
      out.add(number_outline(std::numeric_limits<double>::quiet_NaN()));
    } else {
      out.add(node_outline(k, 2, 2));
    }
  }
  if (may_other(a) && may_number(b)) {
    if (!b.value || *b.value == neutral) out.add(a);
    if (!b.value || !(*b.value == neutral)) out.add(around(k, a, number_outline(neutral)));
  }
  if (may_number(a) && may_other(b)) out.add(around(k, number_outline(neutral), b));
  if (may_other(a) && may_other(b)) {
    out.add(number_outline(neutral));
    out.add(around(k, a, b));
  }
  return out.result();
}

// What one operand brings into the flattened list of a sum or product of kind k:
// itself, or, when it is a list of that kind, its entries.
struct Part {
  std::uint32_t deepest_min;  // the depth of its deepest entry lies in [deepest_min, deepest_max]
  std::uint32_t deepest_max;
  std::uint32_t shallowest;   // no entry of it is shallower
  bool certain_other;         // its deepest entry is certainly not a number
  std::uint16_t kinds;        // the kinds its non-number entries may have
  const Node* simplified;     // the one entry it brings, when it brings itself and is known
};

Part part_of(const Outline& o, Kind k) {
  const auto other_kinds = static_cast<std::uint16_t>(kAnyKind & ~kNumber);
  if (o.only(k)) {
    // A list's entries are one level below it, and never lists of its kind.
    const std::uint32_t deepest_min = std::max<std::uint32_t>(o.min_depth, 2) - 1;
    return {deepest_min, o.max_depth - 1, 1, deepest_min >= 2, static_cast<std::uint16_t>(other_kinds & ~bit(k)),
            nullptr};
  }
  if (!o.may_be(k)) {
    return {o.min_depth, o.max_depth, o.min_depth, !may_number(o), static_cast<std::uint16_t>(o.kinds & ~kNumber),
            o.simplified ? &*o.simplified : nullptr};
  }
  // Perhaps a list of that kind: a sum that groups into a single product, say, whose
  // entries a product flattens again, however deep they lie within it.
  return {1, o.max_depth, 1, false, other_kinds, nullptr};
}

// True when two parts certainly bring entries that differ, so that grouping leaves
// two: their deepest entries, not numbers, lie at depths that cannot meet, or two
// entries known outright are unequal.
bool two_differ(std::span<const Part> parts) {
  const auto by_depth = [&](bool by_min) {
    std::size_t pick = parts.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].certain_other) continue;
      if (pick == parts.size() || (by_min ? parts[i].deepest_min > parts[pick].deepest_min
                                          : parts[i].deepest_max < parts[pick].deepest_max)) {
        pick = i;
      }
    }
    if (pick == parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i == pick || !parts[i].certain_other) continue;
      if (by_min ? parts[i].deepest_max < parts[pick].deepest_min : parts[i].deepest_min > parts[pick].deepest_max) {
        return true;
      }
    }
    return false;
  };
  if (by_depth(true) || by_depth(false)) return true;
  constexpr std::size_t kFewParts = 8;  // compared pairwise
  if (parts.size() > kFewParts) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      const Node* a = parts[i].simplified;
      const Node* b = parts[j].simplified;
      if (a != nullptr && b != nullptr && !a->is(Kind::Number) && !b->is(Kind::Number) && !expr_eq(*a, *b)) {
        return true;
      }
    }
  }
  return false;
}

Outline list_outline(Kind k, std::span<const Outline> operands) {
  const bool product = k == Kind::Mul;
  const double neutral = product ? 1.0 : 0.0;
  // The numbers folded, when each operand's is known (each brings one number at most,
  // in the order of the operands).
  bool exact = true;
  double total = neutral;
  bool never_zero = true;  // products: every number brought is NaN or at least 1 in magnitude
  bool all_may_be_numbers = true;
  HeldVector<Part> parts;
  parts.reserve(operands.size());
  EntryMeter meter;
  for (const Outline& o : operands) {
    meter.next();
    const std::optional<double>& brought = product ? o.product_number : o.sum_number;
    if (brought) {
      total = product ? total * *brought : total + *brought;
    } else {
      exact = false;
    }
    never_zero = never_zero && o.factor != Brings::Any;
    all_may_be_numbers = all_may_be_numbers && may_number(o);
    if (may_other(o)) parts.push_back(part_of(o, k));
  }
  Outcomes out;
  if (product && exact && total == 0.0) return number_outline(0.0);  // the zero rule, before grouping
  const bool zero_possible = product && !exact && !never_zero;
  if (zero_possible) out.add(number_outline(0.0));
  if (all_may_be_numbers) {
    Outline numbers = exact ? number_outline(total) : some_number();
    if (product && !exact) numbers.factor = never_zero ? Brings::Safe : Brings::Any;
    out.add(numbers);
  }
  if (parts.empty()) return out.result();
  if (exact && total == neutral && parts.size() == 1 && !all_may_be_numbers) {
    // One operand that brings no number, beside numbers that fold to nothing written:
    // that operand as it is (a list of this kind is rebuilt from its own entries).
    for (const Outline& o : operands) {
      const std::optional<double>& brought = product ? o.product_number : o.sum_number;
      if (may_other(o) && *brought == neutral) {
        out.add(o);
        return out.result();
      }
    }
  }

  std::uint32_t deepest_min = 1;
  std::uint32_t deepest_max = 1;
  bool some_certain = false;
  std::uint16_t survivor_kinds = bit(product ? Kind::Pow : Kind::Mul);  // a count's wrapper
  for (const Part& p : parts) {
    deepest_min = std::max(deepest_min, p.deepest_min);
    deepest_max = std::max(deepest_max, p.deepest_max);
    some_certain = some_certain || p.certain_other;
    survivor_kinds |= p.kinds;
  }
  Brings terms = Brings::Nothing;  // of the operands a single survivor may come from
  for (const Outline& o : operands) {
    if (may_other(o)) terms = worse(terms, o.term);
  }
  // An entry at the deepest level may be wrapped in a count when two parts may each
  // hold one there.
  std::size_t holders = 0;
  for (const Part& p : parts) holders += p.shallowest <= deepest_max && deepest_max <= p.deepest_max ? 1 : 0;
  const bool wrapped = holders >= 2;
  // Two entries or more remain, and the node stays a list, when two parts bring
  // entries that differ, or when a non-number entry stands beside a folded number
  // that is written.
  const bool written_number = exact && !(total == neutral);
  const bool stays_list = !zero_possible && (two_differ(parts) || (some_certain && written_number));

  Outline list;
  list.min_depth = stays_list ? deeper(deepest_min) : deepest_min;
  list.max_depth = deeper(wrapped ? deeper(deepest_max) : deepest_max);
  list.kinds = stays_list ? bit(k) : static_cast<std::uint16_t>(bit(k) | survivor_kinds);
  if (product) {
    // The list's own number; a single entry left alone brings none (no entry of a
    // product is a product), and is left alone only when the total is 1.
    list.factor = exact ? (written_number ? brought_by(total) : Brings::Nothing)
                        : (never_zero ? Brings::Safe : Brings::Any);
    list.term = worse(list.factor, terms);
    if (exact) list.product_number = total;
    // As a term a product brings no number; an entry left alone may be a sum.
    if (stays_list || !(survivor_kinds & bit(Kind::Add))) list.sum_number = 0.0;
  } else {
    // A sum brings no number into a product; an entry left alone does, and a count.
    list.factor = stays_list ? Brings::Nothing : worse(Brings::Safe, terms);
    list.term = worse(Brings::Safe, terms);
    if (stays_list) list.product_number = 1.0;
    if (exact) list.sum_number = total;
  }
  out.add(list);
  return out.result();
}

struct Outliner {
  std::uint64_t simplified_size;

  std::optional<std::expected<Outline, NoError>> enter(const Node& n, NodeRefs& kids) const {
    switch (n.kind()) {
      case Kind::Number: return number_outline(n.value());
      case Kind::Symbol:
      case Kind::Quantity: return node_outline(n.kind(), 1, 1);
      default:
        if (n.size() <= simplified_size) return exactly(simplify_expr(n));
        push_children(n, kids);
        return std::nullopt;
    }
  }

  std::expected<Outline, NoError> leave(const Node& n, std::span<const Node* const>, std::span<Outline> r) const {
    switch (n.kind()) {
      case Kind::Add:
      case Kind::Mul: return list_outline(n.kind(), r);
      case Kind::Sub:
      case Kind::Div: return sub_or_div(n.kind(), r[0], r[1]);
      case Kind::Pow: return power(r[0], r[1]);
      default:  // Sin, Cos, Ln, Exp: never evaluated
        return node_outline(n.kind(), deeper(r[0].min_depth), deeper(r[0].max_depth));
    }
  }
};

}  // namespace
}  // namespace outline_cpp

SimplifiedOutline simplified_outline(const Node& e, std::uint64_t simplified_size) {
  Outliner outliner{simplified_size};
  return *bottom_up<Outline, NoError>(e, outliner);
}

std::size_t simplified_depth_floor(const Node& e) { return simplified_outline(e).min_depth; }

}  // namespace qv::sym
