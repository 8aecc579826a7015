#include "symbolic/node.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>

#include "symbolic/interrupt.hpp"
#include "symbolic/text.hpp"
#include "symbolic/traverse.hpp"
#include "units/unit_text.hpp"

namespace qv::sym {

using units::append_debug_escaped;
using units::DimensionMap;
using units::rational_unit_debug_fmt;
using units::UnitValue;

namespace detail {

// What a Symbol or Quantity leaf holds beside its kind. Leaves are made only by
// the constructors and for a variable's name, so their texts are built once here.
struct Leaf {
  std::string name;
  std::string text;       // the leaf's debug text
  std::string hash_text;  // the text its hash reads; empty when it is `text`
  std::unique_ptr<UnitValue> unit;
};

static_assert(sizeof(Body) % alignof(Node) == 0, "children follow the header");

struct NodeAccess {
  static Body* body(const Node& n) noexcept { return n.body_; }
  static Body*& slot(Node& n) noexcept { return n.body_; }
  static Node adopt(Body* b) noexcept { return Node(b); }
};

}  // namespace detail

inline namespace node_cpp {
namespace {

using detail::Body;
using detail::Leaf;
using detail::NodeAccess;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kSaturated - b ? kSaturated : a + b;
}

std::uint64_t fmix64(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  return fmix64(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
}

// A name may be as long as a text may (1 GiB): it is read a piece at a time, each
// piece ending before an ASCII byte (or at the end), so that reading it can poll.
constexpr std::size_t kNamePiece = std::size_t{1} << 16;

template <class F>
void for_each_piece(std::string_view name, bool polling, F&& f) {
  while (name.size() > kNamePiece) {
    std::size_t end = kNamePiece;
    while (end < name.size() && static_cast<unsigned char>(name[end]) >= 0x80) ++end;
    f(name.substr(0, end));
    name.remove_prefix(end);
    if (polling) WorkMeter::poll();
  }
  f(name);
}

std::uint64_t name_hash(std::string_view name, bool polling = false) {
  std::uint64_t h = 0;
  for_each_piece(name, polling, [&h](std::string_view piece) { h = mix(h, std::hash<std::string_view>{}(piece)); });
  return h;
}

// Released nodes wait on this thread's list, linked through their own headers, so
// that releasing a tree of any depth needs neither recursion nor allocation.
thread_local Body* dead_nodes = nullptr;
thread_local bool releasing = false;

// The bytes of a node's allocation (budget.hpp counts them): its header, its
// children, a number's text.
std::size_t allocation_bytes(Kind kind, std::size_t count) noexcept {
  return Node::footprint(count) + (kind == Kind::Number ? kFloatTextCapacity : 0);
}

void destroy(Body* b) noexcept {
  if (b->kind == Kind::Symbol || b->kind == Kind::Quantity) delete b->leaf;
  Node* kids = b->kids();
  for (std::uint32_t i = 0; i < b->count; ++i) kids[i].~Node();  // all emptied by release
  const std::size_t bytes = allocation_bytes(b->kind, b->count);
  b->~Body();
  ::operator delete(static_cast<void*>(b));
  release_bytes(bytes);
}

}  // namespace
}  // namespace node_cpp

inline namespace node_cpp {
namespace {

// Destroys the nodes waiting on this thread's list, and those that die with them.
// `counted`: the nodes count as entries of a list (interrupt.hpp), which polls, and
// an interruption leaves the rest waiting.
void drain_dead_nodes(bool counted) {
  releasing = true;
  struct Done {
    ~Done() { releasing = false; }
  } done;
  EntryMeter meter;
  while (dead_nodes != nullptr) {
    if (counted) meter.next();
    Body* d = dead_nodes;
    dead_nodes = d->next_dead;
    Node* kids = d->kids();
    for (std::uint32_t i = 0; i < d->count; ++i) {
      if (counted) meter.next();  // a node may have millions of children
      Body* c = std::exchange(NodeAccess::slot(kids[i]), nullptr);
      if (--c->refs == 0) {
        c->next_dead = dead_nodes;
        dead_nodes = c;
      }
    }
    destroy(d);
  }
}

}  // namespace
}  // namespace node_cpp

void detail::release_body(Body* b) noexcept {
  b->next_dead = dead_nodes;
  dead_nodes = b;
  // An outer call on this thread drains the list. While an exception unwinds a call
  // (an interruption, say), what it built waits on the list, so that the caller hears
  // of it at once: the next call releases it, a step at a time.
  if (releasing || std::uncaught_exceptions() > 0) return;
  drain_dead_nodes(false);
}

void release_in_steps(Node&& n) {
  Body* b = std::exchange(NodeAccess::slot(n), nullptr);
  if (b == nullptr || --b->refs != 0) return;
  b->next_dead = dead_nodes;
  dead_nodes = b;
  if (!releasing) drain_dead_nodes(true);
}

void release_waiting_nodes() {
  if (!releasing) drain_dead_nodes(true);
}

inline namespace node_cpp {
namespace {

Body* allocate(Kind kind, std::size_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  const std::size_t bytes = allocation_bytes(kind, count);
  hold_bytes(bytes);
  void* memory;
  try {
    memory = ::operator new(bytes);
  } catch (...) {
    release_bytes(bytes);
    throw;
  }
  Body* b = new (memory) Body;
  b->refs = 1;
  b->kind = kind;
  b->count = static_cast<std::uint32_t>(count);
  return b;
}

// The text of each kind around its children: "Add([" ... "])" with ", " between
// entries, "Sub(" left ", " right ")", "Sin(" argument ")".
std::uint64_t text_overhead(Kind kind, std::size_t count) noexcept {
  switch (shape_of(kind)) {
    case Shape::NAry: return 7 + (count == 0 ? 0 : 2 * (static_cast<std::uint64_t>(count) - 1));
    case Shape::Binary: return 7;
    case Shape::Unary: return kind == Kind::Ln ? 4 : 5;
    case Shape::Leaf: break;
  }
  return 0;
}

// Facts of a compound node from those of its children. The node is owned by its
// handle before the children are read, so that an interruption in a long list
// releases it.
Node finish_compound(Node node) {
  Body* b = NodeAccess::body(node);
  const Node* kids = b->kids();
  std::uint32_t depth = 0;
  std::uint64_t size = 1;
  std::uint64_t text = text_overhead(b->kind, b->count);
  std::uint64_t hash = mix(0x51ed27aa2bb1c9f3ULL, static_cast<std::uint64_t>(b->kind));
  std::uint64_t mask = 0;
  std::uint8_t flags = (b->kind == Kind::Add || b->kind == Kind::Sub) ? detail::kSumOfNumbers : 0;
  const bool flattens = shape_of(b->kind) == Shape::NAry;
  std::uint64_t flat = 0;
  EntryMeter meter;
  for (std::uint32_t i = 0; i < b->count; ++i) {
    meter.next();
    const Body* c = NodeAccess::body(kids[i]);
    if (flattens) flat = add_saturating(flat, c->kind == b->kind ? c->flat_count : 1);
    depth = std::max(depth, c->depth);
    size = add_saturating(size, c->size);
    text = add_saturating(text, c->text_length);
    hash = mix(hash, c->structure_hash);
    mask |= c->name_mask;
    flags |= c->flags & (detail::kHoldsNan | detail::kHoldsQuantity);
    if (!(c->flags & detail::kSumOfNumbers)) flags &= ~detail::kSumOfNumbers;
  }
  b->depth = depth == std::numeric_limits<std::uint32_t>::max() ? depth : depth + 1;
  b->size = size;
  b->flat_count = flat;
  b->text_length = text;
  b->structure_hash = mix(hash, b->count);
  b->name_mask = mask;
  b->flags = flags;
  if (shape_of(b->kind) == Shape::Unary) {
    const Body* c = NodeAccess::body(kids[0]);
    const bool continues = c->kind == b->kind && c->run != std::numeric_limits<std::uint32_t>::max();
    b->run = continues ? c->run + 1 : 1;
    b->run_end = continues ? c->run_end : c->kind;
    b->run_bottom = continues ? c->run_bottom : kids;
  }
  return node;
}

void finish_leaf(Body* b, std::uint64_t hash, std::uint64_t text_length, std::uint64_t mask, std::uint8_t flags) {
  b->depth = 1;
  b->size = 1;
  b->text_length = text_length;
  b->structure_hash = mix(static_cast<std::uint64_t>(b->kind), hash);
  b->name_mask = mask;
  b->flags = flags;
}

// A unit's text with its entries sorted by name: units equal by id print alike.
std::string unit_hash_text(const UnitValue& unit) {
  std::vector<DimensionMap::Entry> entries(unit.dimensions.begin(), unit.dimensions.end());
  std::sort(entries.begin(), entries.end(),
            [](const DimensionMap::Entry& a, const DimensionMap::Entry& b) { return a.name < b.name; });
  return rational_unit_debug_fmt(UnitValue{DimensionMap::from_entries(std::move(entries)), unit.id});
}

}  // namespace
}  // namespace node_cpp

// ---- handles ----

const std::string& Node::name() const noexcept { return body_->leaf->name; }
const UnitValue& Node::unit() const noexcept { return *body_->leaf->unit; }
std::string_view Node::leaf_text() const noexcept { return body_->leaf->text; }
std::string_view Node::leaf_hash_text() const noexcept {
  const Leaf& leaf = *body_->leaf;
  return leaf.hash_text.empty() ? std::string_view(leaf.text) : std::string_view(leaf.hash_text);
}
std::size_t Node::depth() const noexcept { return body_->depth; }
std::uint64_t Node::flat_count() const noexcept { return body_->flat_count; }
std::uint64_t Node::size() const noexcept { return body_->size; }
bool Node::holds_quantity() const noexcept { return body_->flags & detail::kHoldsQuantity; }
bool Node::is_sum_of_numbers() const noexcept { return body_->flags & detail::kSumOfNumbers; }
bool Node::may_hold_name(std::string_view name) const noexcept {
  return (body_->name_mask >> (name_hash(name) & 63)) & 1;
}
bool Node::cached_hash(std::int64_t& out) const noexcept {
  if (!(body_->cache_flags & detail::kHashReady)) return false;
  out = body_->python_hash;
  return true;
}

void Node::cache_hash(std::int64_t h) const noexcept {
  body_->python_hash = h;
  body_->cache_flags |= detail::kHashReady;
}

bool Node::cached_unit(const UnitOutcome*& out) const noexcept {
  if (!(body_->cache_flags & detail::kUnitReady)) return false;
  out = body_->unit.get();
  return true;
}

void Node::cache_unit(std::shared_ptr<const UnitOutcome> outcome) const noexcept {
  body_->unit = std::move(outcome);
  body_->cache_flags |= detail::kUnitReady;
}

std::shared_ptr<const UnitOutcome> Node::shared_unit() const noexcept { return body_->unit; }

std::uint64_t distinct_nodes(const Node& root, std::uint64_t limit) {
  std::uint64_t count = 0;
  for_each_distinct(root, [&](const Node& n) -> std::optional<std::span<const Node>> {
    if (++count > limit) return std::nullopt;
    return n.children();
  });
  return count;
}

std::size_t Node::footprint(std::size_t children) noexcept { return sizeof(Body) + children * sizeof(Node); }

// ---- factories ----

Node number(double v) {
  Body* b = allocate(Kind::Number, 0);
  b->value = v;
  const std::size_t digits = float_debug_write(b->digits(), v);
  // Equal numbers (0.0 and -0.0; not NaN) hash alike.
  const double canonical = v == 0.0 ? 0.0 : (std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v);
  const std::uint8_t flags = detail::kSumOfNumbers | (std::isnan(v) ? detail::kHoldsNan : 0);
  finish_leaf(b, std::bit_cast<std::uint64_t>(canonical), 8 + digits, 0, flags);
  return NodeAccess::adopt(b);
}

inline namespace node_cpp {
namespace {

Node named_leaf(Kind kind, std::string name, UnitValue* unit) {
  auto leaf = std::make_unique<Leaf>();
  leaf->name = std::move(name);
  leaf->text = kind == Kind::Symbol ? "Symbol(" : "Quantity(";
  leaf->text.push_back('"');
  for_each_piece(leaf->name, true, [&](std::string_view piece) { append_debug_escaped(leaf->text, piece); });
  leaf->text.push_back('"');
  if (unit != nullptr) {
    leaf->unit = std::make_unique<UnitValue>(std::move(*unit));  // the map keeps its order, the id as stored
    unit = leaf->unit.get();
    leaf->text += ", ";
    const std::size_t unit_at = leaf->text.size();
    leaf->text += rational_unit_debug_fmt(*unit);
    if (unit->dimensions.size() > 1) {
      std::string sorted = leaf->text.substr(0, unit_at) + unit_hash_text(*unit) + ")";
      leaf->text.push_back(')');
      if (sorted != leaf->text) leaf->hash_text = std::move(sorted);
    } else {
      leaf->text.push_back(')');
    }
  } else {
    leaf->text.push_back(')');
  }
  const std::uint64_t of_name = name_hash(leaf->name, true);
  const std::uint64_t hash = unit != nullptr ? mix(of_name, unit->id) : of_name;
  const std::uint64_t mask = std::uint64_t{1} << (of_name & 63);
  Body* b = allocate(kind, 0);
  b->leaf = leaf.release();
  finish_leaf(b, hash, b->leaf->text.size(), mask, kind == Kind::Quantity ? detail::kHoldsQuantity : 0);
  return NodeAccess::adopt(b);
}

}  // namespace
}  // namespace node_cpp

Node symbol(std::string name) { return named_leaf(Kind::Symbol, std::move(name), nullptr); }

Node quantity(std::string name, UnitValue unit) { return named_leaf(Kind::Quantity, std::move(name), &unit); }

Node nary(Kind k, NodeList children) {
  Body* b = allocate(k, children.size());
  // The handle owns the node from the start and the count follows the children
  // moved in, so that an interruption in a long list releases what was moved.
  // Releasing counts the bytes of the children it holds: the rest are released here.
  b->count = 0;
  Node node = NodeAccess::adopt(b);
  EntryMeter meter;
  try {
    for (Node& c : children) {
      meter.next();
      new (b->kids() + b->count) Node(std::move(c));
      ++b->count;
    }
  } catch (...) {
    release_bytes((children.size() - b->count) * sizeof(Node));
    throw;
  }
  return finish_compound(std::move(node));
}

NodeList take_all(std::span<Node> nodes) {
  NodeList list;
  list.reserve(nodes.size());
  EntryMeter meter;
  for (Node& n : nodes) {
    meter.next();
    list.push_back(std::move(n));
  }
  return list;
}

Node binary(Kind k, Node a, Node c) {
  Body* b = allocate(k, 2);
  new (b->kids()) Node(std::move(a));
  new (b->kids() + 1) Node(std::move(c));
  return finish_compound(NodeAccess::adopt(b));
}

Node unary(Kind k, Node a) {
  Body* b = allocate(k, 1);
  new (b->kids()) Node(std::move(a));
  return finish_compound(NodeAccess::adopt(b));
}

}  // namespace qv::sym
