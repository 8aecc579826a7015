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
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "symbolic/budget.hpp"
#include "symbolic/marks.hpp"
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
// Lists of nodes are held by the running call (budget.hpp), as nodes are.
using NodeList = HeldVector<Node>;

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

namespace detail {
struct Body;
struct NodeAccess;
void release_body(Body* b) noexcept;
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
  std::string_view float_text() const noexcept;   // Number: the text of its value ("1.5e-5")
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

  // Facts of the whole tree below, computed once when the node is built. Counts
  // that saturate stop at kSaturated, which stands for one past what 64 bits hold.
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
  // The node below that run: Sin(Sin(x)) prints as two "Sin(" around the text of x.
  const Node& run_bottom() const noexcept;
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
  // Marks (marks.hpp): each is read by its owner only, and is none when another
  // owner's mark replaced it or there never was one.
  // The node's position in a TextOrder (text_order.hpp):
  std::optional<std::uint64_t> order_label(const OrderOwner& owner) const noexcept;
  void set_order_label(OrderOwner& owner, std::uint64_t label) const noexcept;
  // Where a traversal (traverse.hpp) keeps its result for the node:
  std::optional<std::size_t> visit_mark(const VisitOwner& owner) const noexcept;
  void set_visit_mark(VisitOwner& owner, std::size_t slot) const noexcept;

  // Approximate bytes a node of `children` children occupies (for budgets).
  static std::size_t footprint(std::size_t children) noexcept;

 private:
  friend struct detail::NodeAccess;
  explicit Node(detail::Body* body) noexcept : body_(body) {}
  detail::Body* body_;
};

namespace detail {

struct Leaf;  // a Symbol's or Quantity's name and texts (node.cpp)

enum Flag : std::uint8_t {
  kHoldsNan = 1,
  kHoldsQuantity = 2,
  kSumOfNumbers = 4,
};

enum CacheFlag : std::uint8_t {
  kHashReady = 1,
  kUnitReady = 2,
};

// One allocation per node: this header, then `count` child handles (a Number: its
// float text). It is laid out here so that the accessors the walks call for every
// node they pass inline; only node.cpp builds and releases it. What a walk reads of
// every node it passes comes first, within one cache line.
struct Body {
  union {
    std::size_t refs;
    Body* next_dead;  // once released: the next node waiting to be destroyed
  };
  Kind kind;
  std::uint8_t flags;
  mutable std::uint8_t cache_flags = 0;
  Kind run_end = Kind::Number;
  std::uint32_t count;
  std::uint32_t run = 0;
  std::uint32_t depth;
  mutable std::uint64_t order_owner = 0;  // the TextOrder that placed the node (0: none)
  mutable std::uint64_t order_label = 0;
  mutable std::uint64_t visit_owner = 0;  // the traversal that left its result at visit_slot
  mutable std::size_t visit_slot = 0;
  union {
    double value;  // Number
    Leaf* leaf;    // Symbol, Quantity
  };
  const Node* run_bottom = nullptr;  // unary: the handle of the node below its run
  std::uint64_t structure_hash;
  std::uint64_t size;
  std::uint64_t text_length;
  std::uint64_t flat_count = 0;
  std::uint64_t name_mask;
  mutable std::int64_t python_hash = 0;
  mutable std::shared_ptr<const UnitOutcome> unit;

  Node* kids() noexcept { return reinterpret_cast<Node*>(this + 1); }
  const Node* kids() const noexcept { return reinterpret_cast<const Node*>(this + 1); }
  // A Number keeps its float text where a compound node keeps its children: the
  // canonical order compares numbers by text, many times over in one sort.
  char* digits() noexcept { return reinterpret_cast<char*>(this + 1); }
  const char* digits() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

}  // namespace detail

inline Node::Node(const Node& other) noexcept : body_(other.body_) {
  if (body_ != nullptr) ++body_->refs;
}
inline Node::~Node() {
  if (body_ != nullptr && --body_->refs == 0) detail::release_body(body_);
}
inline Node& Node::operator=(const Node& other) noexcept {
  Node copy(other);
  std::swap(body_, copy.body_);
  return *this;
}
inline Node& Node::operator=(Node&& other) noexcept {
  Node taken(std::move(other));
  std::swap(body_, taken.body_);
  return *this;
}
inline Kind Node::kind() const noexcept { return body_->kind; }
inline double Node::value() const noexcept { return body_->value; }
inline std::string_view Node::float_text() const noexcept { return {body_->digits(), body_->text_length - 8}; }
inline std::span<const Node> Node::children() const noexcept { return {body_->kids(), body_->count}; }
inline std::uint32_t Node::run() const noexcept { return body_->run; }
inline Kind Node::run_end() const noexcept { return body_->run_end; }
inline const Node& Node::run_bottom() const noexcept { return *body_->run_bottom; }
inline std::uint64_t Node::text_length() const noexcept { return body_->text_length; }
inline std::uint64_t Node::structure_hash() const noexcept { return body_->structure_hash; }
inline bool Node::holds_nan() const noexcept { return body_->flags & detail::kHoldsNan; }
inline bool Node::is_shared() const noexcept { return body_->refs > 1; }
inline std::optional<std::size_t> Node::visit_mark(const VisitOwner& owner) const noexcept {
  if (body_->visit_owner != owner.id()) return std::nullopt;
  return body_->visit_slot;
}
inline void Node::set_visit_mark(VisitOwner& owner, std::size_t slot) const noexcept {
  owner.writing();
  body_->visit_owner = owner.id();
  body_->visit_slot = slot;
}
inline std::optional<std::uint64_t> Node::order_label(const OrderOwner& owner) const noexcept {
  if (body_->order_owner != owner.id()) return std::nullopt;
  return body_->order_label;
}
inline void Node::set_order_label(OrderOwner& owner, std::uint64_t label) const noexcept {
  owner.writing();
  body_->order_owner = owner.id();
  body_->order_label = label;
}

// The distinct nodes of the tree, each counted once however many paths reach it;
// a count past `limit` stops the walk and is given as limit + 1. Polls for
// interruption (interrupt.hpp).
std::uint64_t distinct_nodes(const Node& root, std::uint64_t limit);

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
// Polls for interruption: a list may hold tens of millions.
NodeList take_all(std::span<Node> nodes);

// A copy of a tree: the same immutable nodes.
inline Node expr_clone(const Node& n) { return n; }

// Releases this handle of a tree, counting each node it frees as a step of work
// (interrupt.hpp): a large tree is released within a call that polls. What an
// interruption leaves waits for the next call, as what a call unwinding from an
// exception releases does.
void release_in_steps(Node&& n);
// Releases what waits, a step at a time (each call of Expr begins with it).
void release_waiting_nodes();

}  // namespace qv::sym
