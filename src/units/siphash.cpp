#include "units/siphash.hpp"

#include <bit>

namespace qv::units {
inline namespace siphash_cpp {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  static SipState keyed(std::uint64_t k0, std::uint64_t k1) {
    return {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
  }

  template <int CRounds>
  void absorb(std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < CRounds; ++i) round();
    v0 ^= m;
  }

  template <int DRounds>
  std::uint64_t finish() {
    v2 ^= 0xff;
    for (int i = 0; i < DRounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Byte-wise assembly keeps the message little-endian on any host.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return word;
}

}  // namespace
}  // namespace siphash_cpp

template <int CRounds, int DRounds>
std::uint64_t siphash(const void* data, std::size_t len, std::uint64_t k0, std::uint64_t k1) {
  SipState s = SipState::keyed(k0, k1);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) s.absorb<CRounds>(load_le(bytes + i, 8));
  s.absorb<CRounds>(load_le(bytes + full, len % 8) | (static_cast<std::uint64_t>(len) << 56));
  return s.finish<DRounds>();
}

SipHash13Stream::SipHash13Stream(std::uint64_t k0, std::uint64_t k1) noexcept {
  const SipState s = SipState::keyed(k0, k1);
  v_ = {s.v0, s.v1, s.v2, s.v3};
}

void SipHash13Stream::absorb(std::uint64_t word) noexcept {
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  s.absorb<1>(word);
  v_ = {s.v0, s.v1, s.v2, s.v3};
}

void SipHash13Stream::update(const void* data, std::size_t len) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < len && length_ % 8 != 0) {  // complete the unfinished word first
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * (length_++ % 8));
    if (length_ % 8 == 0) {
      absorb(tail_);
      tail_ = 0;
    }
  }
  for (; len - i >= 8; i += 8, length_ += 8) absorb(load_le(bytes + i, 8));
  for (; i < len; ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * (length_++ % 8));
}

std::uint64_t SipHash13Stream::finish() const noexcept {
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  s.absorb<1>(tail_ | (static_cast<std::uint64_t>(length_) << 56));
  return s.finish<3>();
}

template std::uint64_t siphash<1, 3>(const void*, std::size_t, std::uint64_t, std::uint64_t);
template std::uint64_t siphash<2, 4>(const void*, std::size_t, std::uint64_t, std::uint64_t);

std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0, std::uint64_t k1) {
  return siphash<1, 3>(data, len, k0, k1);
}

}  // namespace qv::units
