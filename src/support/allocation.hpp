#pragma once
// Allocations whose size a caller's data decides rather than the data itself: the
// other axis of a zero-size array, the shape of a restored block, a sample count.
// A few bytes of input can ask for any size, so a refusal must say what was asked
// for: such an allocation fails with AllocationFailure, which the binding raises as
// MemoryError with its text. Plain C++, used by the core and the binding alike.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A bound the system sets itself on what one request may take: "1073741824 bytes".
struct AllocationLimit {
  std::uint64_t value;
  std::string_view unit;  // what `value` counts: "bytes", "entries"
};

class AllocationFailure : public std::bad_alloc {
 public:
  // "could not allocate {what}: {count} x {element_bytes} bytes ({total})", where
  // `what` names the elements ("the row pointers of a block"). A count that is
  // `saturated` stands for one past what 64 bits hold and is said as such:
  // "more than {count} x {element_bytes} bytes (more than {total})".
  AllocationFailure(std::string_view what, std::uint64_t count, std::uint64_t element_bytes,
                    bool saturated = false) noexcept {
    Writer w{text_, text_ + sizeof text_ - 1};
    w.put("could not allocate ");
    w.put(what);
    w.put(saturated ? ": more than " : ": ");
    w.number(count);
    w.put(" x ");
    w.number(element_bytes);
    w.put(saturated ? " bytes (more than " : " bytes (");
    w.size(static_cast<long double>(count) * static_cast<long double>(element_bytes));
    w.put(")");
    *w.at = '\0';
  }
  // A request refused for passing one of the system's own bounds: the same text,
  // then ", more than the limit of {limit.value} {limit.unit}".
  AllocationFailure(std::string_view what, std::uint64_t count, std::uint64_t element_bytes, AllocationLimit limit,
                    bool saturated = false) noexcept
      : AllocationFailure(what, count, element_bytes, saturated) {
    char* const end = text_ + sizeof text_ - 1;
    Writer w{text_ + std::strlen(text_), end};
    w.put(", more than the limit of ");
    w.number(limit.value);
    w.put(" ");
    w.put(limit.unit);
    *w.at = '\0';
  }
  const char* what() const noexcept override { return text_; }

 private:
  // Writes into the object's own buffer: making the text must not need memory.
  struct Writer {
    char* at;
    char* end;
    void put(std::string_view s) noexcept {
      const std::size_t n = std::min<std::size_t>(s.size(), static_cast<std::size_t>(end - at));
      std::memcpy(at, s.data(), n);
      at += n;
    }
    void number(std::uint64_t v) noexcept { at = std::to_chars(at, end, v).ptr; }
    void size(long double bytes) noexcept {
      static constexpr std::string_view units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB"};
      std::size_t u = 0;
      while (bytes >= 1024.0L && u + 1 < std::size(units)) {
        bytes /= 1024.0L;
        ++u;
      }
      at = std::to_chars(at, end, static_cast<double>(bytes), std::chars_format::fixed, u == 0 ? 0 : 1).ptr;
      put(" ");
      put(units[u]);
    }
  };
  char text_[192];
};

[[noreturn]] inline void throw_allocation_failure(std::string_view what, std::uint64_t count,
                                                  std::uint64_t element_bytes) {
  throw AllocationFailure(what, count, element_bytes);
}

[[noreturn]] inline void throw_over_limit(std::string_view what, std::uint64_t count, std::uint64_t element_bytes,
                                          AllocationLimit limit, bool saturated = false) {
  throw AllocationFailure(what, count, element_bytes, limit, saturated);
}

// Runs `allocate`, which makes room for `count` elements of `element_bytes` each.
// Its std::bad_alloc, or the std::length_error of a count no container can hold,
// becomes an AllocationFailure naming `what`.
template <class F>
decltype(auto) sized_allocation(std::string_view what, std::uint64_t count, std::uint64_t element_bytes, F&& allocate) {
  try {
    return std::forward<F>(allocate)();
  } catch (const AllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw_allocation_failure(what, count, element_bytes);
  } catch (const std::length_error&) {
    throw_allocation_failure(what, count, element_bytes);
  }
}

// Room for exactly `count` elements in `v`.
template <class T>
void reserve_sized(std::vector<T>& v, std::uint64_t count, std::string_view what) {
  if (count > v.max_size()) throw_allocation_failure(what, count, sizeof(T));
  sized_allocation(what, count, sizeof(T), [&] { v.reserve(static_cast<std::size_t>(count)); });
}

// A vector of `count` copies of `value`.
template <class T>
std::vector<T> sized_vector(std::uint64_t count, const T& value, std::string_view what) {
  std::vector<T> v;
  reserve_sized(v, count, what);
  v.assign(static_cast<std::size_t>(count), value);
  return v;
}

}  // namespace qv
