#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "covariance/block_readout.hpp"
#include "covariance/sparse_block.hpp"
#include "support/allocation.hpp"

namespace {

using qv::AllocationFailure;

std::string failure_text(std::string_view what, std::uint64_t count, std::uint64_t element_bytes) {
  return AllocationFailure(what, count, element_bytes).what();
}

TEST(AllocationFailure, SaysWhatAndHowLarge) {
  EXPECT_EQ("could not allocate the row pointers of a block: 3 x 8 bytes (24 bytes)",
            failure_text("the row pointers of a block", 3, 8));
  EXPECT_EQ("could not allocate x: 128 x 8 bytes (1.0 KiB)", failure_text("x", 128, 8));
  EXPECT_EQ("could not allocate x: 4294967296 x 4 bytes (16.0 GiB)", failure_text("x", std::uint64_t{1} << 32, 4));
  EXPECT_EQ("could not allocate x: 18446744073709551615 x 8 bytes (128.0 EiB)",
            failure_text("x", ~std::uint64_t{0}, 8));
  // A name too long for the text is cut, never written past the end.
  const std::string long_name(1000, 'n');
  const std::string text = failure_text(long_name, 1, 1);
  EXPECT_EQ(191u, text.size());
  EXPECT_EQ(0u, text.rfind("could not allocate nnn", 0));
}

TEST(AllocationFailure, IsABadAllocNamingTheRequest) {
  auto refuse = [] { return qv::sized_allocation("things", 5, 2, []() -> int { throw std::bad_alloc(); }); };
  try {
    refuse();
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ("could not allocate things: 5 x 2 bytes (10 bytes)", e.what());
  }
  EXPECT_THROW(qv::sized_allocation("things", 1, 1, []() -> int { throw std::length_error("long"); }),
               AllocationFailure);
  // An inner failure keeps its own text.
  try {
    qv::sized_allocation("outer", 1, 1, []() -> int { qv::throw_allocation_failure("inner", 2, 2); });
  } catch (const AllocationFailure& e) {
    EXPECT_STREQ("could not allocate inner: 2 x 2 bytes (4 bytes)", e.what());
  }
  EXPECT_EQ(7, qv::sized_allocation("things", 1, 1, [] { return 7; }));
}

// Counts no vector can hold are refused before anything is asked of the allocator,
// so these run under the sanitizer too.
TEST(AllocationFailure, CountsBeyondAnyVectorAreRefusedUpFront) {
  std::vector<double> v;
  EXPECT_THROW(qv::reserve_sized(v, v.max_size() + 1, "values"), AllocationFailure);
  EXPECT_THROW((void)qv::sized_vector<double>(~std::uint64_t{0}, 0.0, "values"), AllocationFailure);
  EXPECT_EQ(std::vector<double>(3, 1.5), qv::sized_vector<double>(3, 1.5, "values"));

  // A zero-size array may have an axis of any length: its row pointers are refused.
  const std::int64_t shape[] = {std::int64_t{1} << 62, 0};
  const std::int64_t strides[] = {0, 8};
  const qv::cov::DenseView view{nullptr, shape, strides};
  try {
    (void)qv::cov::dense_to_csr(view);
    ADD_FAILURE() << "no exception";
  } catch (const AllocationFailure& e) {
    EXPECT_STREQ("could not allocate the row pointers of a block: 4611686018427387905 x 8 bytes (32.0 EiB)", e.what());
  }
  const qv::cov::SparseBlock wide(qv::cov::CsrParts{0, std::int64_t{1} << 62});
  EXPECT_THROW((void)qv::cov::transposed(wide), AllocationFailure);
  EXPECT_THROW((void)qv::cov::readout_shape(wide, true), AllocationFailure);
}

}  // namespace
