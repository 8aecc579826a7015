#pragma once
// Small pieces of message text that several parts of the core write alike.
#include <concepts>
#include <string>

namespace qv {

// "(a, b)": a shape, or the key of a pair of variables, as messages write them.
template <std::integral A, std::integral B>
std::string pair_text(A a, B b) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

}  // namespace qv
