#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::units {

// SipHash with CRounds compression rounds per 8-byte block and DRounds
// finalisation rounds. Instantiated for <1, 3> (unit identity numbers) and
// <2, 4> (the reference variant, for checking against published vectors).
template <int CRounds, int DRounds>
std::uint64_t siphash(const void* data, std::size_t len, std::uint64_t k0, std::uint64_t k1);

// Unit identity numbers are persisted across processes (pickles, Arrow
// dictionaries), so the key is fixed rather than randomised.
std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// siphash13 of a message that arrives in pieces: the same value as one call over
// their concatenation, without holding the whole message (an expression's hash
// reads a text that can be far longer than the tree that writes it).
class SipHash13Stream {
 public:
  explicit SipHash13Stream(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;
  void update(const void* data, std::size_t len) noexcept;
  std::uint64_t finish() const noexcept;

 private:
  void absorb(std::uint64_t word) noexcept;
  std::array<std::uint64_t, 4> v_;
  std::uint64_t tail_ = 0;  // the bytes of an unfinished word, little-endian
  std::size_t length_ = 0;  // bytes so far
};

}  // namespace qv::units
