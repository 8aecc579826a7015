#pragma once
// The debug text of an expression node: at once its Python repr, the input of its
// Python hash and the key of the canonical term order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "symbolic/comparison_memo.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// Kind name, "(", the payload texts separated by ", ", ")"; lists in brackets,
// names quoted and escaped, floats in shortest round-trip digits. A shared
// sub-tree is written wherever it occurs. Polls for interruption (interrupt.hpp).
std::string expr_debug_fmt(const Node& n);

// Appends the debug text of `n` to `out`.
void expr_debug_append(std::string& out, const Node& n);

// The float text used inside "Number(...)": "NaN", "inf", "-inf", "0.0", "-0.0",
// positional for 1e-4 <= |x| < 1e16, scientific otherwise ("1e16", "1.5e-5").
std::string float_debug_fmt(double x);
// Writes it to `buffer` (at least kFloatTextCapacity bytes); returns its length.
inline constexpr std::size_t kFloatTextCapacity = 32;
std::size_t float_debug_write(char* buffer, double x);

// SipHash-1-3 (keys 0) of the debug text followed by one 0xFF byte, read as a
// signed integer; the Python slot maps -1 to -2. Python requires equal values to
// hash alike, and equality does not tell -0.0 from 0.0 nor quantity units that
// list the same entries in another order, so the hashed text writes every -0.0
// as "0.0" and every unit's entries sorted by name; any other tree hashes exactly
// its debug text. Computed once per node. Polls for interruption.
std::int64_t expr_hash(const Node& n);

// The order of the debug texts of a and b as byte strings (negative, zero,
// positive), found without writing them: texts are prefix-free (a node's text
// never continues into a longer one), so two nodes of one kind compare as their
// payloads do, field by field, and a shared sub-tree equals itself. Each pair of
// nodes is compared once, however many paths lead to it; `memo`, when given, holds
// what earlier comparisons of the same operation found, and learns what this one
// finds. Polls for interruption.
int compare_debug_text(const Node& a, const Node& b, ComparisonMemo* memo = nullptr);

}  // namespace qv::sym
