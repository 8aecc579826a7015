#pragma once
// The bound on tree depth, and explicit release of trees.
#include <cstddef>

#include "symbolic/node.hpp"

namespace qv::sym {

// Every tree held by a Python object is at most this many levels deep (a leaf is
// one level). No operation needs native stack in proportion to depth; a deeper
// tree is almost always runaway construction (a loop nesting functions), refused
// early as Python refuses runaway recursion.
inline constexpr std::size_t kMaxExprDepth = 10000;

// True when some path from the root holds more than `limit` nodes.
inline bool expr_depth_exceeds(const Node& n, std::size_t limit) { return n.depth() > limit; }

// The number of levels of the tree (a leaf is 1).
inline std::size_t expr_depth(const Node& n) { return n.depth(); }

// Releases this handle of a tree now (of any depth: releasing needs no deep stack).
inline void expr_release(Node&& n) noexcept { const Node dead = std::move(n); }

}  // namespace qv::sym
