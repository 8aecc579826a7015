#pragma once
// An expression tree node: exactly one of twelve kinds, in four shapes (leaves,
// n-ary sums and products, binary operators, unary functions). Nodes are
// immutable once built, so a sub-tree is shared by reference count wherever it
// is reused: copying a Node copies a handle, never a tree, and a copy prints,
// hashes and compares exactly like its source because it is its source.
//
// Threads: a tree is touched only by the thread that holds the interpreter lock
// (or, in the C++ tests, by one thread at a time); reference counts and the
// lazily filled caches are therefore plain fields.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "units/unit_value.hpp"

namespace qv::sym {

// Declared in this order; the order of the debug texts is another (order.hpp).
enum class Kind : std::uint8_t { Number, Symbol, Quantity, Add, Mul, Sub, Div, Pow, Sin, Cos, Ln, Exp };

// What a node holds: a payload of its own (leaves), a list of children (sums and
// products), two operands (the operator's tag is the kind) or one argument (the
// function's tag is the kind).
enum class Shape : std::uint8_t { Leaf, NAry, Binary, Unary };

constexpr Shape shape_of(Kind k) noexcept {
  switch (k) {
    case Kind::Number:
    case Kind::Symbol:
    case Kind::Quantity: return Shape::Leaf;
    case Kind::Add:
    case Kind::Mul: return Shape::NAry;
    case Kind::Sub:
    case Kind::Div:
    case Kind::Pow: return Shape::Binary;
    case Kind::Sin:
    case Kind::Cos:
    case Kind::Ln:
    case Kind::Exp: break;
  }
  return Shape::Unary;
}

class Node;
using NodeList = std::vector<Node>;

namespace detail {
struct Body;
struct NodeAccess;
}  // namespace detail

// The cached result of unit inference (unit_inference.cpp).
struct UnitOutcome;

// A handle of one node. A handle that was moved from holds nothing and may only
// be assigned to or destroyed.
class Node {
 public:
  Node(const Node& other) noexcept;
  Node(Node&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
  Node& operator=(const Node& other) noexcept;
  Node& operator=(Node&& other) noexcept;
  // Releasing the last handle of a tree releases the nodes only it held, with a
  // bounded amount of native stack whatever the depth.
  ~Node();

  Kind kind() const noexcept;
  Shape shape() const noexcept { return shape_of(kind()); }
  bool is(Kind k) const noexcept { return kind() == k; }

  // Leaves.
  double value() const noexcept;                  // Number
  const std::string& name() const noexcept;       // Symbol, Quantity
  const units::UnitValue& unit() const noexcept;  // Quantity: its own copy, map order kept
  // The debug text of a Symbol or Quantity leaf, and the text its hash reads
  // (a unit's entries in name order).
  std::string_view leaf_text() const noexcept;
  std::string_view leaf_hash_text() const noexcept;

  // Children in order: the terms or factors, both operands, the argument; none
  // for leaves.
  std::span<const Node> children() const noexcept;
  const Node& left() const noexcept { return children()[0]; }      // Binary
  const Node& right() const noexcept { return children()[1]; }     // Binary
  const Node& argument() const noexcept { return children()[0]; }  // Unary

  // Facts of the whole tree below, computed once when the node is built.
  std::size_t depth() const noexcept;          // levels; a leaf is 1 (saturates)
  std::uint64_t size() const noexcept;         // nodes of the tree written out (saturates)
  std::uint64_t text_length() const noexcept;  // bytes of the debug text (saturates)
  // Entries of a sum (product) once nested sums (products) are flattened into it,
  // counting shared ones wherever they occur (saturates); 0 for other kinds.
  std::uint64_t flat_count() const noexcept;
  // A unary node heads a run of this many nested nodes of its own kind (Sin(Sin(x))
  // heads a run of 2), above a node of kind run_end(); 0 for other shapes.
  std::uint32_t run() const noexcept;
  Kind run_end() const noexcept;
  // Equal under expr_eq implies equal here.
  std::uint64_t structure_hash() const noexcept;
  bool holds_nan() const noexcept;          // some Number is NaN: the tree is unequal to itself
  bool holds_quantity() const noexcept;     // some Quantity leaf
  bool is_sum_of_numbers() const noexcept;  // only Add, Sub and Number nodes
  // False when no Symbol or Quantity leaf below can be named `name`.
  bool may_hold_name(std::string_view name) const noexcept;

  // Identity: two handles of one node. A node may be reached more than once in a
  // walk only when it is shared.
  bool same_node(const Node& other) const noexcept { return body_ == other.body_; }
  const void* identity() const noexcept { return body_; }
  bool is_shared() const noexcept;

  // Lazily filled caches of pure functions of the node (text.cpp, unit_inference.cpp).
  bool cached_hash(std::int64_t& out) const noexcept;
  void cache_hash(std::int64_t h) const noexcept;
  // True when inference already ran; `out` is null for a tree without a unit.
  bool cached_unit(const UnitOutcome*& out) const noexcept;
  void cache_unit(std::shared_ptr<const UnitOutcome> outcome) const noexcept;
  std::shared_ptr<const UnitOutcome> shared_unit() const noexcept;

  // Approximate bytes a node of `children` children occupies (for budgets).
  static std::size_t footprint(std::size_t children) noexcept;

 private:
  friend struct detail::NodeAccess;
  explicit Node(detail::Body* body) noexcept : body_(body) {}
  detail::Body* body_;
};

// Factories: each takes what it wraps by value (a Node argument is a handle: pass
// it by copy to share it, by move to hand it over).
Node number(double v);
Node symbol(std::string name);
Node quantity(std::string name, units::UnitValue unit);  // its own unit value, map order kept
Node nary(Kind k, NodeList children);                    // Add, Mul
Node binary(Kind k, Node a, Node b);                     // Sub, Div, Pow
Node unary(Kind k, Node a);                              // Sin, Cos, Ln, Exp
inline Node add(NodeList terms) { return nary(Kind::Add, std::move(terms)); }
inline Node mul(NodeList factors) { return nary(Kind::Mul, std::move(factors)); }
inline Node sub(Node a, Node b) { return binary(Kind::Sub, std::move(a), std::move(b)); }
inline Node div(Node a, Node b) { return binary(Kind::Div, std::move(a), std::move(b)); }
inline Node pow(Node a, Node b) { return binary(Kind::Pow, std::move(a), std::move(b)); }
inline Node sin(Node a) { return unary(Kind::Sin, std::move(a)); }
inline Node cos(Node a) { return unary(Kind::Cos, std::move(a)); }
inline Node ln(Node a) { return unary(Kind::Ln, std::move(a)); }
inline Node exp(Node a) { return unary(Kind::Exp, std::move(a)); }

// A list of the given nodes, each moved in or shared.
template <class... Nodes>
NodeList list_of(Nodes&&... nodes) {
  NodeList list;
  list.reserve(sizeof...(Nodes));
  (list.push_back(std::forward<Nodes>(nodes)), ...);
  return list;
}

// A list of the given nodes, each moved out of `nodes` (the results of a traversal).
inline NodeList take_all(std::span<Node> nodes) {
  return NodeList(std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
}

// A copy of a tree: the same immutable nodes.
inline Node expr_clone(const Node& n) { return n; }

}  // namespace qv::sym
