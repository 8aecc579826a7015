#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include "covariance/block_readout.hpp"
#include "covariance/covariance_state.hpp"
#include "covariance/propagation.hpp"
#include "covariance/sparse_block.hpp"
#include "serialization/state_arrow.hpp"
#include "support/allocation.hpp"
#include "support/worker_pool.hpp"

// Fault injection for the whole test program: while `allocations_left` is not
// negative, the calling thread's allocations succeed that many more times, then fail.
namespace fault {
thread_local long allocations_left = -1;
}

// Every unaligned form is replaced, so that no memory from another allocator (a
// sanitizer's, say) ever reaches these `delete`s.
void* operator new(std::size_t n) {
  if (fault::allocations_left == 0) throw std::bad_alloc();
  if (fault::allocations_left > 0) --fault::allocations_left;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
// The compiler cannot tell that the replaced `new` above allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qv::cov;
using qv::pool_size_from_env;
using qv::run_on_pool;
using qv::ser::covariance_store_from_ipc;
using qv::ser::covariance_store_to_ipc;
using qv::ser::StateReadError;
using qv::ser::StateWriteError;
using I = std::vector<std::int64_t>;
using D = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

SparseBlock csr(std::int64_t rows, std::int64_t cols, I indptr, I indices, D data) {
  return SparseBlock(CsrParts{rows, cols, std::move(indptr), std::move(indices), std::move(data)});
}

template <class T>
std::vector<T> copy_of(std::span<const T> values) {
  return {values.begin(), values.end()};
}

std::vector<std::uint64_t> bits(std::span<const double> values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// Shape, pattern and every value bit for bit.
void expect_block(const SparseBlock& m, std::int64_t rows, std::int64_t cols, const I& indptr, const I& indices,
                  const D& data) {
  EXPECT_EQ(m.rows(), rows);
  EXPECT_EQ(m.cols(), cols);
  EXPECT_EQ(copy_of(m.row_pointers()), indptr);
  EXPECT_EQ(copy_of(m.column_indices()), indices);
  EXPECT_EQ(bits(m.values()), bits(data));
}

bool identical(const SparseBlock& a, const SparseBlock& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && std::ranges::equal(a.row_pointers(), b.row_pointers()) &&
         std::ranges::equal(a.column_indices(), b.column_indices()) && bits(a.values()) == bits(b.values()) &&
         a.pointer_base() == b.pointer_base();
}

// A readable copy of a state: ordered blocks and steps.
struct Snapshot {
  std::map<std::pair<std::uint64_t, std::uint64_t>, SparseBlock> blocks;
  std::map<std::uint64_t, std::uint64_t> steps;
  std::uint64_t current_step;
};
Snapshot snapshot(const CovarianceState& s) {
  Snapshot out{{}, {}, s.current_step};
  for (const auto& [k, b] : s.blocks) out.blocks.emplace(std::pair(k.first, k.second), b);
  for (const auto& [id, step] : s.variable_steps) out.steps.emplace(id, step);
  return out;
}
using Keys = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
Keys keys_of(const CovarianceState& s) {
  Keys out;
  for (const auto& [k, b] : s.blocks) out.emplace_back(k.first, k.second);
  std::sort(out.begin(), out.end());
  return out;
}
void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.current_step, b.current_step);
  EXPECT_EQ(a.steps, b.steps);
  ASSERT_EQ(a.blocks.size(), b.blocks.size());
  for (const auto& [k, blk] : a.blocks) {
    auto it = b.blocks.find(k);
    ASSERT_NE(it, b.blocks.end()) << k.first << "," << k.second;
    EXPECT_TRUE(identical(blk, it->second)) << k.first << "," << k.second;
  }
}

// A dense row-major array seen through explicit byte strides.
struct Array {
  std::vector<double> storage;
  std::vector<std::int64_t> shape, strides;
  std::int64_t origin = 0;  // element offset of [0, ..., 0]
  DenseView view() const {
    return DenseView{reinterpret_cast<const std::byte*>(storage.data() + origin), shape, strides};
  }
};
Array row_major(std::vector<double> values, std::vector<std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t s = 8;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= shape[i];
  }
  return Array{std::move(values), std::move(shape), std::move(strides), 0};
}

SparseBlock one(double v) { return csr(1, 1, {0, 1}, {0}, {v}); }

// ---------------------------------------------------------------- dense_to_csr

TEST(DenseToCsr, TwoAxesDropSmallValues) {
  Array a = row_major({4.0, 1e-13, 0.0, 9.0}, {2, 2});
  expect_block(dense_to_csr(a.view()), 2, 2, {0, 1, 2}, {0, 1}, {4.0, 9.0});
}

TEST(DenseToCsr, ThresholdRule) {
  Array a = row_major({1e-12, 1.0000001e-12, kNaN, kInf, -2.0, -0.0, -1e-12, -kInf}, {8});
  expect_block(dense_to_csr(a.view()), 8, 1, {0, 0, 1, 1, 2, 3, 3, 3, 4}, {0, 0, 0, 0},
               {1.0000001e-12, kInf, -2.0, -kInf});
}

TEST(DenseToCsr, OtherRanksGiveEmptyBlocks) {
  Array scalar = row_major({5.0}, {});
  Array cube = row_major(D(12, 1.0), {2, 3, 2});
  expect_block(dense_to_csr(scalar.view()), 0, 0, {0}, {}, {});
  expect_block(dense_to_csr(cube.view()), 0, 0, {0}, {}, {});
}

TEST(DenseToCsr, ZeroLengthAxes) {
  Array a = row_major({}, {0, 3});
  Array b = row_major({}, {0});
  expect_block(dense_to_csr(a.view()), 0, 3, {0}, {}, {});
  expect_block(dense_to_csr(b.view()), 0, 1, {0}, {}, {});
}

TEST(DenseToCsr, StridesDecideTheLogicalArray) {
  // The logical array [[1, 0, 2], [0, 3, 4]] in four layouts.
  const SparseBlock expected = dense_to_csr(row_major({1, 0, 2, 0, 3, 4}, {2, 3}).view());
  Array column_major{{1, 0, 0, 3, 2, 4}, {2, 3}, {8, 16}, 0};
  Array reversed{{4, 3, 0, 2, 0, 1}, {2, 3}, {-24, -8}, 5};
  // Every element at an odd byte offset, 12 bytes apart: unaligned and not a multiple of 8.
  std::vector<double> raw(12, 0.0);
  auto* bytes = reinterpret_cast<std::byte*>(raw.data()) + 1;
  const double logical[] = {1, 0, 2, 0, 3, 4};
  for (int k = 0; k < 6; ++k) std::memcpy(bytes + 12 * k, &logical[k], 8);
  const std::int64_t shape[] = {2, 3}, strides[] = {36, 12};
  DenseView unaligned{bytes, shape, strides};
  EXPECT_TRUE(identical(dense_to_csr(column_major.view()), expected));
  EXPECT_TRUE(identical(dense_to_csr(reversed.view()), expected));
  EXPECT_TRUE(identical(dense_to_csr(unaligned), expected));
}

TEST(DenseToCsr, ImpossibleRowCountsAreMemoryErrors) {
  Array a = row_major({}, {std::numeric_limits<std::int64_t>::max() / 2, 0});
  EXPECT_THROW(dense_to_csr(a.view()), std::bad_alloc);
  EXPECT_THROW(empty_block(std::numeric_limits<std::int64_t>::max(), 1), std::bad_alloc);
}

// ------------------------------------------------------------ diagonal_to_csr

TEST(DiagonalToCsr, OneAxis) {
  expect_block(diagonal_to_csr(row_major({4.0, 9.0}, {2}).view()), 2, 2, {0, 1, 2}, {0, 1}, {4.0, 9.0});
}

TEST(DiagonalToCsr, ScalarAndEmpty) {
  expect_block(diagonal_to_csr(row_major({5.0}, {}).view()), 1, 1, {0, 1}, {0}, {5.0});
  expect_block(diagonal_to_csr(row_major({}, {0, 3}).view()), 0, 0, {0}, {}, {});
}

TEST(DiagonalToCsr, LogicalRowMajorOrderOverEveryAxis) {
  // A 2 x 3 x 2 array stored with its axes permuted (last axis slowest in memory);
  // element k of the logical row-major order is k + 1, except two dropped zeros.
  std::vector<double> logical(12);
  for (int k = 0; k < 12; ++k) logical[static_cast<std::size_t>(k)] = k + 1;
  logical[3] = 0.0;
  logical[7] = 1e-13;
  std::vector<double> storage(12);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 2; ++l)
        storage[static_cast<std::size_t>(l * 6 + j * 2 + i)] = logical[static_cast<std::size_t>(i * 6 + j * 2 + l)];
  Array permuted{storage, {2, 3, 2}, {8, 16, 48}, 0};
  I indptr{0}, indices;
  D data;
  for (int k = 0; k < 12; ++k) {
    if (k != 3 && k != 7) {
      indices.push_back(k);
      data.push_back(k + 1);
    }
    indptr.push_back(static_cast<std::int64_t>(data.size()));
  }
  expect_block(diagonal_to_csr(permuted.view()), 12, 12, indptr, indices, data);
}

// -------------------------------------------------------------- sparse arithmetic

TEST(SparseOps, ProductKeepsCancellationsAsExplicitZeros) {
  SparseBlock a = csr(1, 2, {0, 2}, {0, 1}, {1.0, 1.0});
  SparseBlock b = csr(2, 2, {0, 2, 3}, {0, 1, 1}, {1.0, 2.0, -2.0});
  expect_block(multiply(a, b), 1, 2, {0, 2}, {0, 1}, {1.0, 0.0});
}

// Each entry is a sum that starts at +0.0: products that are all -0.0 (explicit
// zeros times negative values) give +0.0, in both row kernels and on the pool.
TEST(SparseOps, ProductSumsStartFromPositiveZero) {
  SparseBlock a = csr(1, 2, {0, 2}, {0, 1}, {0.0, 0.0});
  SparseBlock b = csr(2, 2, {0, 2, 3}, {0, 1, 1}, {-1.0, 2.0, -3.0});
  const ProductTuning tunings[] = {{}, {0, 0, 8}, {0, 0, 8, 0, 0}, {std::int64_t{1} << 18, 0, 8, 0, 0}};
  for (const ProductTuning& t : tunings) {
    expect_block(multiply(a, b, t), 1, 2, {0, 2}, {0, 1}, {0.0, 0.0});
    expect_block(multiply(csr(1, 1, {0, 1}, {0}, {-0.0}), csr(1, 1, {0, 1}, {0}, {2.0}), t), 1, 1, {0, 1}, {0}, {0.0});
  }
}

TEST(SparseOps, SumDropsZerosKeepsNaN) {
  SparseBlock a = csr(2, 3, {0, 2, 3}, {0, 2, 1}, {1.0, 2.0, kNaN});
  SparseBlock b = csr(2, 3, {0, 2, 2}, {0, 1}, {-1.0, -0.0});
  expect_block(sum_dropping_zeros(a, b), 2, 3, {0, 1, 2}, {2, 1}, {2.0, kNaN});
}

TEST(SparseOps, TransposeKeepsEveryEntry) {
  SparseBlock a = csr(2, 3, {0, 2, 3}, {0, 2, 0}, {0.0, 0.5, -1.0});
  expect_block(transposed(a), 3, 2, {0, 2, 2, 3}, {0, 1, 0}, {0.0, -1.0, 0.5});
}

SparseBlock random_block(std::mt19937_64& rng, std::int64_t rows, std::int64_t cols, double density) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  CsrParts m{rows, cols, {0}, {}, {}};
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) {
      if (std::abs(u(rng)) < density) {
        m.indices.push_back(c);
        m.data.push_back(u(rng) * 1e3);
      }
    }
    m.indptr.push_back(m.nnz());
  }
  return SparseBlock(std::move(m));
}

// Entry (r, c): +0.0 plus the products in ascending k.
SparseBlock reference_product(const SparseBlock& a, const SparseBlock& b) {
  const auto ap = a.row_pointers(), ai = a.column_indices(), bp = b.row_pointers(), bi = b.column_indices();
  const auto av = a.values(), bv = b.values();
  CsrParts m{a.rows(), b.cols(), {0}, {}, {}};
  for (std::int64_t r = 0; r < a.rows(); ++r) {
    std::map<std::int64_t, double> row;
    for (auto p = ap[r]; p < ap[r + 1]; ++p) {
      auto k = ai[p];
      for (auto q = bp[k]; q < bp[k + 1]; ++q) {
        row.try_emplace(bi[q], 0.0).first->second += av[p] * bv[q];
      }
    }
    for (auto [c, v] : row) {
      m.indices.push_back(c);
      m.data.push_back(v);
    }
    m.indptr.push_back(m.nnz());
  }
  return SparseBlock(std::move(m));
}

// Rows of every density, so that each way a row is summed and listed is taken:
// empty rows, rows of a few products (sorted column list), rows that touch many
// columns (scanned), rows of more products than columns; explicit and negative zeros.
SparseBlock mixed_rows(std::mt19937_64& rng, std::int64_t rows, std::int64_t cols) {
  const double densities[] = {0.0, 0.005, 0.03, 0.1, 0.6};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  CsrParts m{rows, cols, {0}, {}, {}};
  for (std::int64_t r = 0; r < rows; ++r) {
    const double density = densities[r % 5];
    for (std::int64_t c = 0; c < cols; ++c) {
      if (u(rng) >= density) continue;
      const double pick = u(rng);
      m.indices.push_back(c);
      m.data.push_back(pick < 0.03 ? 0.0 : pick < 0.06 ? -0.0 : (pick - 0.5) * 1e3);
    }
    m.indptr.push_back(m.nnz());
  }
  return SparseBlock(std::move(m));
}

TEST(SparseOps, ProductBitsDoNotDependOnSplitOrWorkspace) {
  std::mt19937_64 rng(7);
  const SparseBlock a = mixed_rows(rng, 300, 200);
  const SparseBlock b = random_block(rng, 200, 250, 0.05);
  const SparseBlock expected = reference_product(a, b);
  const ProductTuning tunings[] = {
      {},                                                    // default
      {std::int64_t{1} << 18, 0, 8},                         // always split, dense workspace
      {0, 0, 8},                                             // always split, sorted rows
      {std::int64_t{1} << 18, std::int64_t{1} << 60, 1},     // never split
      {std::int64_t{1} << 18, std::int64_t{1} << 60, 1, 0},  // nothing reserved: the output grows
      {std::int64_t{1} << 18, 0, 8, 0},
      // counted first and made in place
      {std::int64_t{1} << 18, 0, 8, 0, 0},
      {0, 0, 8, 0, 0},
      {std::int64_t{1} << 18, std::int64_t{1} << 60, 1, 0, 0},
  };
  for (const ProductTuning& t : tunings) EXPECT_TRUE(identical(multiply(a, b, t), expected));
  // Large enough for the pool to count the products of each row too.
  const SparseBlock tall = mixed_rows(rng, 3000, 200);
  EXPECT_TRUE(identical(multiply(tall, b), reference_product(tall, b)));
}

// A column times a row: n x n entries, all 1.0.
SparseBlock outer_ones(std::int64_t n) {
  CsrParts column{n, 1, {0}, {}, {}}, row{1, n, {0, n}, {}, D(static_cast<std::size_t>(n), 1.0)};
  for (std::int64_t r = 0; r < n; ++r) {
    column.indices.push_back(0);
    column.data.push_back(1.0);
    column.indptr.push_back(r + 1);
    row.indices.push_back(r);
  }
  return multiply(SparseBlock(std::move(column)), SparseBlock(std::move(row)),
                  ProductTuning{std::int64_t{1} << 18, std::int64_t{1} << 60, 1, 0});
}

// With nothing reserved and no split, the output grows through buffers large enough
// to be first touched on the pool: what they already hold must survive each move.
TEST(SparseOps, GrowingOutputKeepsWhatItHolds) {
  const std::int64_t n = 1024;
  const SparseBlock p = outer_ones(n);
  ASSERT_EQ(p.nnz(), n * n);
  EXPECT_EQ(std::ranges::count(p.values(), 1.0), n * n);
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t c = 0; c < n; ++c) ASSERT_EQ(p.column_indices()[static_cast<std::size_t>(r * n + c)], c);
  }
}

// The peak resident memory of this process, in KiB.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

template <class F>
void expect_refused(F&& make, const char* text) {
  try {
    (void)make();
    ADD_FAILURE() << "no exception; expected " << text;
  } catch (const qv::AllocationFailure& e) {
    EXPECT_STREQ(text, e.what());
  }
}

// Inputs of a few MiB whose product or block asks for 16 TiB of entries: refused with
// that size before a row is computed or a value read. No machine this runs on holds
// 16 TiB, so the refusal comes before the allocator is even asked (and the sanitizer's
// allocator, which aborts rather than throw, never sees it).
TEST(SparseOps, ResultsNoMachineCanHoldAreRefusedFirst) {
  const std::int64_t n = std::int64_t{1} << 20;
  const auto size = static_cast<std::size_t>(n);
  I counting(size + 1);
  std::iota(counting.begin(), counting.end(), 0);
  const SparseBlock column(CsrParts{n, 1, counting, I(size, 0), D(size, 1.0)});
  const SparseBlock row(CsrParts{1, n, {0, n}, I(counting.begin(), counting.end() - 1), D(size, 1.0)});
  // Each row of `pairs` takes both rows of `halves`, whose columns do not meet: every
  // row of the product holds 2n entries, and at least n.
  CsrParts pairs{n, 2, I(size + 1), I(2 * size), D(2 * size, 1.0)};
  for (std::size_t r = 0; r < size; ++r) {
    pairs.indptr[r + 1] = 2 * static_cast<std::int64_t>(r + 1);
    pairs.indices[2 * r + 1] = 1;
  }
  CsrParts halves{2, 2 * n, {0, n, 2 * n}, I(2 * size), D(2 * size, 1.0)};
  std::iota(halves.indices.begin(), halves.indices.end(), 0);
  const SparseBlock pair_rows(std::move(pairs)), halves_block(std::move(halves));
  const double one_value = 1.0;
  const std::int64_t shape[] = {n, n}, zero[] = {0, 0};
  const DenseView broadcast{reinterpret_cast<const std::byte*>(&one_value), shape, zero};

  const long before = peak_kib();
  expect_refused([&] { return multiply(column, row); },
                 "could not allocate the entries of a block product: 1099511627776 x 16 bytes (16.0 TiB)");
  // Refused on the entries each row holds at least, before a single product is counted.
  expect_refused([&] { return multiply(pair_rows, halves_block); },
                 "could not allocate the entries of a block product: 1099511627776 x 16 bytes (16.0 TiB)");
  expect_refused([&] { return dense_to_csr(broadcast); },
                 "could not allocate the entries of a block: 1099511627776 x 16 bytes (16.0 TiB)");
  expect_refused([&] { return dense_to_csr_pooled(broadcast); },
                 "could not allocate the entries of a block: 1099511627776 x 16 bytes (16.0 TiB)");
  EXPECT_LT(peak_kib() - before, 64 * 1024);
}

TEST(SparseOps, ProductsWithEmptySides) {
  const SparseBlock none = empty_block(0, 3), wide = empty_block(3, 0),
                    full = csr(3, 3, {0, 1, 2, 3}, {0, 1, 2}, {1, 2, 3});
  for (const ProductTuning& t : {ProductTuning{}, ProductTuning{0, 0, 8, 0}, ProductTuning{0, 0, 8, 0, -1}}) {
    expect_block(multiply(none, full, t), 0, 3, {0}, {}, {});
    expect_block(multiply(full, wide, t), 3, 0, {0, 0, 0, 0}, {}, {});
    expect_block(multiply(wide, none, t), 3, 3, {0, 0, 0, 0}, {}, {});
    expect_block(multiply(none, wide, t), 0, 0, {0}, {}, {});
  }
}

// The tests run against a core built with its debug checks: arrays that break a
// block's promises stop the process where they are made into one.
TEST(SparseBlockDeathTest, BrokenArraysAreCaughtWhereTheyBecomeABlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(csr(1, 2, {0, 1}, {2}, {1.0}), "invariant broken");             // column past the last
  EXPECT_DEATH(csr(1, 3, {0, 2}, {1, 0}, {1.0, 2.0}), "invariant broken");     // columns not ascending
  EXPECT_DEATH(csr(1, 3, {0, 1, 1}, {0}, {1.0}), "invariant broken");          // a row pointer too many
  EXPECT_DEATH(csr(2, 3, {0, 2, 1}, {0, 1}, {1.0, 2.0}), "invariant broken");  // pointers decrease
}

// Every entry of `m` listed under its column, rows ascending.
SparseBlock reference_transpose(const SparseBlock& m) {
  std::vector<std::vector<std::pair<std::int64_t, double>>> columns(static_cast<std::size_t>(m.cols()));
  const auto mp = m.row_pointers(), mi = m.column_indices();
  for (std::int64_t r = 0; r < m.rows(); ++r) {
    for (auto p = mp[r]; p < mp[r + 1]; ++p) columns[mi[p]].emplace_back(r, m.values()[p]);
  }
  CsrParts t{m.cols(), m.rows(), {0}, {}, {}};
  for (const auto& column : columns) {
    for (auto [r, v] : column) {
      t.indices.push_back(r);
      t.data.push_back(v);
    }
    t.indptr.push_back(t.nnz());
  }
  return SparseBlock(std::move(t));
}

// About `per_row` entries at random columns of each row.
SparseBlock scattered(std::mt19937_64& rng, std::int64_t rows, std::int64_t cols, int per_row) {
  std::uniform_int_distribution<std::int64_t> column(0, cols - 1);
  CsrParts m{rows, cols, {0}, {}, {}};
  for (std::int64_t r = 0; r < rows; ++r) {
    I row;
    for (int k = 0; k < per_row; ++k) row.push_back(column(rng));
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    for (std::int64_t c : row) {
      m.indices.push_back(c);
      m.data.push_back(static_cast<double>(r) + 1e-3 * static_cast<double>(c));
    }
    m.indptr.push_back(m.nnz());
  }
  return SparseBlock(std::move(m));
}

TEST(SparseOps, TransposeBitsDoNotDependOnSplit) {
  std::mt19937_64 rng(11);
  const SparseBlock cases[] = {
      mixed_rows(rng, 700, 600),         // large enough to be split across the pool
      scattered(rng, 1000, 100000, 70),  // so wide that fewer ranges pay
      empty_block(0, 5),
      empty_block(5, 0),
  };
  for (const SparseBlock& m : cases) EXPECT_TRUE(identical(transposed(m), reference_transpose(m)));
}

// Counted first and allocated at once, or collected as they come: the same block,
// for every layout, zero strides (broadcast views) included.
TEST(DenseToCsr, CountedGivesTheSameBlock) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> values(700 * 500);
  for (double& v : values) v = u(rng) < 0.6 ? 0.0 : u(rng);
  values[0] = 2.5;
  values[1] = 0.0;
  Array arrays[] = {
      row_major(values, {700, 500}),
      Array{values, {700, 500}, {8, 8 * 700}, 0},                // column-major
      Array{values, {700, 500}, {-8 * 500, -8}, 700 * 500 - 1},  // both axes reversed
      Array{values, {700, 500}, {0, 8}, 0},                      // one row repeated
      Array{values, {700, 500}, {8, 0}, 0},                      // one column repeated
      Array{values, {700, 500}, {0, 0}, 0},                      // one value everywhere
      Array{values, {700, 500}, {0, 0}, 1},                      // one zero everywhere
      Array{values, {600}, {0}, 0},
      row_major(values, {350000}),
      Array{values, {5, 7, 3}, {0, 24, 8}, 0},
      row_major({}, {300000, 0}),
  };
  for (const Array& a : arrays) {
    EXPECT_TRUE(identical(dense_to_csr(a.view(), 0), dense_to_csr(a.view())));
    EXPECT_TRUE(identical(dense_to_csr_pooled(a.view(), 0), dense_to_csr(a.view())));
    EXPECT_TRUE(identical(diagonal_to_csr(a.view(), 0), diagonal_to_csr(a.view())));
  }
}

TEST(DenseToCsr, PooledGivesTheSameBlock) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> values(700 * 500);
  for (double& v : values) v = u(rng) < 0.6 ? 0.0 : u(rng);
  Array row_wise = row_major(values, {700, 500});
  Array column_wise{values, {700, 500}, {8, 8 * 700}, 0};  // the same storage read as column-major
  Array flat = row_major(values, {1, 350000});
  Array empty = row_major({}, {300000, 0});
  for (const Array* a : {&row_wise, &column_wise, &flat, &empty}) {
    EXPECT_TRUE(identical(dense_to_csr_pooled(a->view()), dense_to_csr(a->view())));
  }
}

// --------------------------------------------------------------------- the pool

TEST(WorkerPool, SizeFromEnvironment) {
  struct Case {
    const char* num_threads;
    const char* rs_num_cpus;
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 8},
      {"3", nullptr, 3},
      {"0", "5", 8},
      {"x", "5", 5},
      {"", "5", 5},
      {" 3", nullptr, 8},
      {"+4", nullptr, 4},
      {"-1", "2", 2},
      {nullptr, "0", 8},
      {"70000", nullptr, 65535},
      {"99999999999999999999999", "6", 6},
      {"2.5", nullptr, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_size_from_env(c.num_threads, c.rs_num_cpus, 8), c.expected)
        << (c.num_threads ? c.num_threads : "null") << " / " << (c.rs_num_cpus ? c.rs_num_cpus : "null");
  }
  EXPECT_EQ(pool_size_from_env(nullptr, nullptr, 100000), 65535u);
}

TEST(WorkerPool, RunsEveryIndexAndPassesExceptionsBack) {
  std::vector<int> hits(1000, 0);
  run_on_pool(hits.size(), [&](std::size_t i) { hits[i] += 1; });
  EXPECT_EQ(hits, std::vector<int>(1000, 1));
  EXPECT_THROW(run_on_pool(64,
                           [](std::size_t i) {
                             if (i == 17) throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  EXPECT_THROW(run_on_pool(64,
                           [](std::size_t i) {
                             if (i == 3) throw std::bad_alloc();
                           }),
               std::bad_alloc);
}

// ------------------------------------------------------------- the block index

// After any sequence of changes, the blocks listed as naming an id are exactly those
// of the map, in key order.
TEST(BlockStore, IndexFollowsEveryChange) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::uint64_t> id(0, 12);
  std::uniform_int_distribution<int> op(0, 9);
  BlockStore store;
  auto check = [&] {
    store.build_index();
    for (std::uint64_t v = 0; v <= 12; ++v) {
      std::vector<BlockKey> listed, expected;
      store.for_each_naming(v, [&](const BlockKey& key, const SparseBlock& block) {
        EXPECT_EQ(&block, &store.find(key)->second);
        listed.push_back(key);
        return true;
      });
      for (const auto& [key, block] : store) {
        if (key.first == v || key.second == v) expected.push_back(key);
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(listed, expected) << "id " << v;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const BlockKey key{id(rng), id(rng)};  // reversed keys too, as a restored state holds them
    switch (op(rng)) {
      case 0:
      case 1:
      case 2: store.insert_or_assign(key, one(1.0)); break;
      case 3: store.try_emplace(key); break;
      case 4:
      case 5: store.erase(key); break;
      case 6: {
        BlockMap replacement;
        for (int n = 0; n < 5; ++n) replacement.insert_or_assign({id(rng), id(rng)}, one(2.0));
        store.swap(replacement);
        break;
      }
      default: check();
    }
  }
  check();
}

// ---------------------------------------------------------------- propagation

struct Store {
  CovarianceState state;
  void reg(std::uint64_t id, SparseBlock b) { register_block(state, id, std::move(b)); }
  std::expected<void, PropagationError> prop(std::uint64_t out, std::vector<std::uint64_t> ids,
                                             std::vector<SparseBlock> jacobians) {
    std::vector<Jacobian> js;
    for (SparseBlock& j : jacobians) js.push_back(Jacobian{std::move(j), 2});
    return propagate(state, out, ids, js);
  }
  const SparseBlock* block(std::uint64_t a, std::uint64_t b) const { return find_block(state.blocks, {a, b}); }
  void expect_value(std::uint64_t a, std::uint64_t b, double v) const {
    const SparseBlock* m = block(a, b);
    ASSERT_NE(m, nullptr) << a << "," << b;
    expect_block(*m, 1, 1, {0, 1}, {0}, {v});
  }
};

TEST(Propagation, WorkedExample) {
  Store s;
  s.reg(1, one(4.0));
  s.reg(2, one(9.0));
  ASSERT_TRUE(s.prop(3, {1, 2}, {one(2.0), one(1.0)}));
  EXPECT_EQ(s.state.current_step, 1u);
  EXPECT_EQ(s.state.variable_steps.at(3), 1u);
  s.expect_value(3, 3, 25.0);
  s.expect_value(1, 3, 8.0);
  s.expect_value(2, 3, 9.0);
  EXPECT_EQ(s.state.blocks.size(), 5u);

  ASSERT_TRUE(s.prop(4, {1, 3}, {one(1.0), one(1.0)}));
  EXPECT_EQ(s.state.current_step, 2u);
  EXPECT_EQ(s.state.variable_steps.at(4), 2u);
  s.expect_value(4, 4, 45.0);
  s.expect_value(1, 4, 12.0);
  s.expect_value(3, 4, 33.0);
  s.expect_value(2, 4, 9.0);
  EXPECT_EQ(snapshot(s.state).steps, (std::map<std::uint64_t, std::uint64_t>{{1, 0}, {2, 0}, {3, 1}, {4, 2}}));
}

// y = x + x: Cov(x, y) = 2 Var(x), as the output block's four pairs already say.
TEST(Propagation, RepeatedIdsContributeThroughEveryPosition) {
  Store s;
  s.reg(1, one(4.0));
  s.reg(2, one(1.0));
  s.state.blocks.insert_or_assign({1, 2}, one(0.5));
  ASSERT_TRUE(s.prop(5, {1, 1}, {one(1.0), one(1.0)}));
  s.expect_value(5, 5, 16.0);
  s.expect_value(1, 5, 8.0);
  s.expect_value(2, 5, 1.0);  // Cov(x, 2) counted once per position too

  // The terms of one y are added in position order: (2^53 + 1) + 1 rounds back to
  // 2^53 twice, while the reverse order would give 2^53 + 2.
  const double quarter = 2251799813685248.0;  // 2^51, times Var(1) = 4 gives 2^53
  ASSERT_TRUE(s.prop(6, {1, 1, 1}, {one(quarter), one(0.25), one(0.25)}));
  s.expect_value(1, 6, 9007199254740992.0);
}

TEST(Propagation, NoInputsOrNoBlocksStillAdvanceTheStep) {
  Store s;
  s.reg(3, one(2.0));
  ASSERT_TRUE(s.prop(7, {}, {}));
  ASSERT_TRUE(s.prop(7, {42}, {one(3.0)}));
  EXPECT_EQ(s.state.current_step, 2u);
  EXPECT_EQ(s.state.variable_steps.at(7), 2u);
  EXPECT_EQ(snapshot(s.state).blocks.size(), 1u);  // 7 had no blocks: none changes
  s.expect_value(3, 3, 2.0);
}

// A variable propagated again is what the new call makes it: every earlier block of
// it that the call does not write goes, or the store would describe a correlation
// of 8 / 6 between 1 and the new 3.
TEST(Propagation, PropagatingAgainReplacesEveryBlockOfTheOutput) {
  Store s;
  s.reg(1, one(4.0));
  s.reg(2, one(9.0));
  ASSERT_TRUE(s.prop(3, {1, 2}, {one(2.0), one(1.0)}));
  ASSERT_TRUE(s.prop(3, {2}, {one(1.0)}));
  s.expect_value(3, 3, 9.0);
  s.expect_value(2, 3, 9.0);
  EXPECT_EQ(s.block(1, 3), nullptr);
  EXPECT_EQ(s.state.variable_steps.at(3), 2u);

  // No pair has a block now: the old (3, 3) goes too; so do reversed keys.
  s.state.blocks.insert_or_assign({8, 3}, one(1.0));
  ASSERT_TRUE(s.prop(3, {42}, {one(1.0)}));
  EXPECT_EQ(keys_of(s.state), (Keys{{1, 1}, {2, 2}}));

  // With nothing to propagate, the output keeps no covariance at all.
  ASSERT_TRUE(s.prop(2, {}, {}));
  EXPECT_EQ(s.block(2, 2), nullptr);
  EXPECT_EQ(snapshot(s.state).blocks.size(), 1u);
}

// The pruning pass after a call sees the old blocks of the output gone: the old
// (3, 3) of norm 1e6 would have made the new (2, 3) look uncorrelated.
TEST(Propagation, PruningSeesTheOutputsOldBlocksGone) {
  Store s;
  s.state.pruning = {100, true, 0.5};
  s.reg(2, one(1.0));
  s.reg(3, one(1e6));
  s.state.blocks.insert_or_assign({1, 2}, one(1.0));
  ASSERT_TRUE(s.prop(3, {1}, {one(1.0)}));
  EXPECT_EQ(keys_of(s.state), (Keys{{1, 2}, {2, 2}, {2, 3}}));
}

TEST(Propagation, OutputAmongItsInputsUsesItsOldBlocks) {
  Store s;
  s.reg(1, one(4.0));
  s.reg(9, one(1.0));
  ASSERT_TRUE(s.prop(2, {1}, {one(1.0)}));  // (2,2) = 4, (1,2) = 4
  s.state.blocks.insert_or_assign({2, 5}, one(3.0));
  ASSERT_TRUE(s.prop(2, {2, 9}, {one(3.0), one(1.0)}));
  s.expect_value(2, 2, 36.0 + 1.0);  // from the old (2, 2) and (9, 9)
  s.expect_value(1, 2, 12.0);        // from the old (1, 2)
  s.expect_value(2, 5, 9.0);         // from the old (2, 5)
  s.expect_value(2, 9, 1.0);
  EXPECT_EQ(snapshot(s.state).blocks.size(), 6u);
}

TEST(Propagation, CrossBlockWithoutDiagonal) {
  Store s;
  s.state.blocks.insert_or_assign({1, 2}, one(3.0));
  ASSERT_TRUE(s.prop(9, {1}, {one(2.0)}));
  s.expect_value(2, 9, 6.0);
  EXPECT_EQ(s.block(9, 9), nullptr);
}

TEST(Propagation, ColumnJacobian) {
  Store s;
  s.reg(1, one(4.0));
  ASSERT_TRUE(s.prop(2, {1}, {csr(2, 1, {0, 1, 2}, {0, 0}, {2.0, 3.0})}));
  expect_block(*s.block(2, 2), 2, 2, {0, 2, 4}, {0, 1, 0, 1}, {16.0, 24.0, 24.0, 36.0});
  expect_block(*s.block(1, 2), 1, 2, {0, 2}, {0, 1}, {8.0, 12.0});
}

TEST(Propagation, ExplicitZerosOnlyInSingleTerms) {
  // J S and J S J^T cancel exactly: a lone term keeps its structural zeros, a sum
  // of terms drops them.
  const SparseBlock s = csr(2, 2, {0, 2, 4}, {0, 1, 0, 1}, {1.0, -1.0, -1.0, 1.0});
  const SparseBlock j = csr(1, 2, {0, 2}, {0, 1}, {1.0, 1.0});
  const SparseBlock zero = csr(1, 1, {0, 1}, {0}, {0.0});
  Store st;
  st.reg(1, s);
  st.reg(2, one(5.0));
  ASSERT_TRUE(st.prop(4, {1}, {j}));
  expect_block(*st.block(4, 4), 1, 1, {0, 1}, {0}, {0.0});
  expect_block(*st.block(1, 4), 2, 1, {0, 1, 2}, {0, 0}, {0.0, 0.0});
  ASSERT_TRUE(st.prop(5, {1, 2}, {j, zero}));
  expect_block(*st.block(5, 5), 1, 1, {0, 0}, {}, {});
}

TEST(Propagation, ReversedKeysOnlyInTheCrossStep) {
  Store s;
  s.state.blocks.insert_or_assign({5, 1}, one(2.0));  // only a restored state holds these
  s.reg(1, one(4.0));
  ASSERT_TRUE(s.prop(7, {1, 5}, {one(1.0), one(10.0)}));
  // Output: only the (1, 1) pair is found; (1, 5) is not looked up as (5, 1).
  s.expect_value(7, 7, 4.0);
  // Cross: (5, 1) seen as Cov(5, 1): x = 5 gives y = 1 += 10 * 2; x = 1 gives y = 5 += 1 * 2.
  s.expect_value(1, 7, 4.0 + 20.0);
  s.expect_value(5, 7, 2.0);
}

TEST(Propagation, EmptyStoreAndBlocksOfNoRows) {
  Store empty;
  ASSERT_TRUE(empty.prop(2, {1}, {one(1.0)}));
  EXPECT_TRUE(keys_of(empty.state).empty());
  EXPECT_EQ(empty.state.variable_steps.at(2), 1u);

  Store s;
  s.reg(1, empty_block(0, 0));  // a variable of no components
  s.reg(3, csr(3, 3, {0, 1, 2, 3}, {0, 1, 2}, {1.0, 2.0, 3.0}));
  ASSERT_TRUE(s.prop(2, {1}, {empty_block(2, 0)}));
  expect_block(*s.block(2, 2), 2, 2, {0, 0, 0}, {}, {});
  expect_block(*s.block(1, 2), 0, 2, {0}, {}, {});
  ASSERT_TRUE(s.prop(4, {3}, {empty_block(0, 3)}));  // an output of no components
  expect_block(*s.block(4, 4), 0, 0, {0}, {}, {});
  expect_block(*s.block(3, 4), 3, 0, {0, 0, 0, 0}, {}, {});
}

// The terms of one cross block are added in an order fixed by the call and the
// blocks, not by the order the store's maps happen to keep: here (2^53 + 1) + 1
// stays 2^53 however the same blocks were stored.
TEST(Propagation, SummationOrderDependsOnlyOnTheBlocks) {
  const double big = 9007199254740992.0;
  std::vector<std::pair<BlockKey, double>> blocks = {{{1, 9}, big}, {{2, 9}, 1.0}, {{3, 9}, 1.0}, {{1, 1}, 1.0},
                                                     {{2, 2}, 1.0}, {{3, 3}, 1.0}, {{9, 9}, 1.0}};
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 20; ++trial) {
    std::shuffle(blocks.begin(), blocks.end(), rng);
    Store s;
    for (const auto& [key, v] : blocks) s.state.blocks.insert_or_assign(key, one(v));
    ASSERT_TRUE(s.prop(10, {1, 2, 3}, {one(1.0), one(1.0), one(1.0)}));
    s.expect_value(9, 10, big);
  }
}

// A propagation after all blocks were replaced (as restoring a state does) sees the
// new blocks only.
TEST(Propagation, BlocksReplacedAtOnceAreSeen) {
  Store s;
  s.reg(1, one(4.0));
  s.reg(2, one(9.0));
  ASSERT_TRUE(s.prop(3, {1, 2}, {one(1.0), one(1.0)}));
  BlockMap restored;
  restored.insert_or_assign({1, 1}, one(1.0));
  restored.insert_or_assign({1, 5}, one(2.0));
  s.state.blocks.swap(restored);
  ASSERT_TRUE(s.prop(6, {1}, {one(1.0)}));
  EXPECT_EQ(keys_of(s.state), (Keys{{1, 1}, {1, 5}, {1, 6}, {5, 6}, {6, 6}}));
  s.expect_value(5, 6, 2.0);
}

TEST(Propagation, JacobiansOfOtherRanksSayTheirRank) {
  const Array scalar = row_major({2.0}, {}), cube = row_major({2.0}, {1, 1, 1});
  const std::pair<const Array*, const char*> cases[] = {{&scalar, "0 axes"}, {&cube, "3 axes"}};
  for (const auto& [array, axes] : cases) {
    Store s;
    s.reg(1, one(4.0));
    const std::uint64_t ids[] = {1};
    const DenseView views[] = {array->view()};
    auto r = propagate(s.state, 2, ids, views);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("jacobian 0 has ") + axes + " (a jacobian has 1 or 2)");
  }
}

// Whatever allocation fails, a propagation changes nothing: its new blocks, the
// removal of the output's old ones, the step and the pruning pass land together.
TEST(Propagation, AllocationFailureAnywhereLeavesTheStoreAsItWas) {
  auto build = [] {
    Store s;
    s.state.pruning = {10, true, 0.5};
    s.reg(1, one(4.0));
    s.reg(2, one(9.0));
    s.reg(3, one(1.0));
    s.state.blocks.insert_or_assign({1, 2}, one(3.0));
    s.state.blocks.insert_or_assign({1, 9}, one(0.01));  // pruned by correlation
    s.state.blocks.insert_or_assign({3, 4}, one(0.1));   // an old block of the output
    s.state.blocks.insert_or_assign({2, 3}, one(0.1));   // rewritten
    return s;
  };
  std::vector<Jacobian> jacobians;
  jacobians.push_back({one(1.0), 2});
  jacobians.push_back({one(1.0), 2});
  const std::uint64_t ids[] = {1, 2};
  long failures = 0;
  for (long budget = 0;; ++budget) {
    ASSERT_LT(budget, 100000);
    Store s = build();
    const Snapshot before = snapshot(s.state);
    fault::allocations_left = budget;
    bool done = false;
    try {
      done = bool(propagate(s.state, 3, ids, jacobians));
    } catch (const std::bad_alloc&) {
    }
    fault::allocations_left = -1;
    if (done) {
      EXPECT_EQ(keys_of(s.state), (Keys{{1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}));
      s.expect_value(3, 3, 19.0);
      s.expect_value(2, 3, 12.0);
      EXPECT_EQ(s.state.current_step, 1u);
      break;
    }
    ++failures;
    expect_same(before, snapshot(s.state));
  }
  EXPECT_GT(failures, 10);
}

TEST(Propagation, PruningWithMaxAgeZero) {
  Store s;
  s.state.pruning = {0, true, 0.0};
  s.reg(1, one(4.0));
  s.reg(2, one(9.0));
  ASSERT_TRUE(s.prop(3, {1, 2}, {one(2.0), one(1.0)}));
  Snapshot after = snapshot(s.state);
  ASSERT_EQ(after.blocks.size(), 1u);
  s.expect_value(3, 3, 25.0);
  EXPECT_EQ(after.steps, (std::map<std::uint64_t, std::uint64_t>{{3, 1}}));
}

struct Refused {
  const char* name;
  std::vector<std::uint64_t> ids;
  std::vector<SparseBlock> jacobians;
  PropagationError::Kind kind;
};

TEST(Propagation, RefusedCallsLeaveTheStoreAsItWas) {
  const SparseBlock two_by_two = csr(2, 2, {0, 1, 2}, {0, 1}, {1.0, 1.0});
  const SparseBlock wide = csr(2, 1, {0, 1, 2}, {0, 0}, {1.0, 1.0});
  const Refused cases[] = {
      {"missing jacobian for a pair", {1, 2}, {one(1.0)}, PropagationError::Kind::MissingJacobian},
      {"jacobian columns vs block rows", {3}, {one(1.0)}, PropagationError::Kind::ShapeMismatch},
      {"terms of different shapes", {1, 2}, {one(1.0), wide}, PropagationError::Kind::ShapeMismatch},
      {"missing jacobian for a cross term", {4}, {}, PropagationError::Kind::MissingJacobian},
  };
  for (const Refused& c : cases) {
    Store s;
    s.state.pruning = {0, true, 0.5};
    s.reg(1, one(4.0));
    s.reg(2, one(9.0));
    s.reg(3, two_by_two);
    s.state.blocks.insert_or_assign({4, 9}, one(1.0));
    s.state.current_step = 5;
    const Snapshot before = snapshot(s.state);
    auto r = s.prop(10, c.ids, c.jacobians);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    expect_same(before, snapshot(s.state));
  }
}

// -------------------------------------------------------------------- pruning

struct CorrelationCase {
  const char* name;
  double threshold;
  double var1, var2, cov;
  bool pruned;
};

TEST(Pruning, CorrelationRule) {
  const CorrelationCase cases[] = {
      {"ratio 1/6 below 0.5", 0.5, 4.0, 9.0, 1.0, true},
      {"ratio 2/3 above 0.5", 0.5, 4.0, 9.0, 4.0, false},
      {"ratio exactly 0.5 kept", 0.5, 4.0, 9.0, 3.0, false},
      {"threshold 0 skips the rule", 0.0, 4.0, 9.0, 1e-9, false},
      {"negative threshold skips", -1.0, 4.0, 9.0, 1e-9, false},
      {"NaN threshold skips", kNaN, 4.0, 9.0, 1e-9, false},
      {"infinite threshold, finite ratio", kInf, 4.0, 9.0, 1e9, true},
      {"NaN in the block is kept", kInf, 4.0, 9.0, kNaN, false},
      {"infinite block is kept", 0.5, 4.0, 9.0, kInf, false},
  };
  for (const CorrelationCase& c : cases) {
    CovarianceState s;
    s.pruning.corr_threshold = c.threshold;
    s.blocks.insert_or_assign({1, 1}, one(c.var1));
    s.blocks.insert_or_assign({2, 2}, one(c.var2));
    s.blocks.insert_or_assign({1, 2}, one(c.cov));
    prune_store(s);
    EXPECT_EQ(find_block(s.blocks, {1, 2}) == nullptr, c.pruned) << c.name;
    EXPECT_NE(find_block(s.blocks, {1, 1}), nullptr) << c.name;
    EXPECT_NE(find_block(s.blocks, {2, 2}), nullptr) << c.name;
  }
}

TEST(Pruning, CandidateCornerCases) {
  const SparseBlock empty = csr(1, 1, {0, 0}, {}, {});
  const SparseBlock value = one(1.0);
  NormMap none;
  NormMap neg_zero_a, both_neg_zero, pos_times_zero;
  neg_zero_a.insert_or_assign(1, -0.0);
  both_neg_zero.insert_or_assign(1, -0.0);
  both_neg_zero.insert_or_assign(2, -0.0);
  pos_times_zero.insert_or_assign(1, 2.0);
  pos_times_zero.insert_or_assign(2, 0.0);
  EXPECT_FALSE(prune_candidate(none, kInf, {1, 1}, empty));       // diagonal: never
  EXPECT_TRUE(prune_candidate(none, 1e-300, {1, 2}, empty));      // no values: always
  EXPECT_TRUE(prune_candidate(none, 1e-300, {1, 2}, one(-0.0)));  // squares sum to zero
  EXPECT_TRUE(prune_candidate(none, 2.0, {1, 2}, value));         // scale 1: norm 1 < 2
  EXPECT_FALSE(prune_candidate(none, 1.0, {1, 2}, value));
  EXPECT_TRUE(prune_candidate(neg_zero_a, 1e-300, {1, 2}, value));     // ratio -inf
  EXPECT_TRUE(prune_candidate(neg_zero_a, 1e-300, {3, 1}, value));     // missing a, b = -0.0
  EXPECT_FALSE(prune_candidate(both_neg_zero, kInf, {1, 2}, value));   // ratio +inf
  EXPECT_FALSE(prune_candidate(pos_times_zero, kInf, {1, 2}, value));  // ratio +inf
  NormMap infinite;
  infinite.insert_or_assign(1, kInf);
  EXPECT_FALSE(prune_candidate(infinite, kInf, {1, 2}, one(kInf)));  // inf / inf = NaN
}

TEST(Pruning, AgeRule) {
  auto build = [](std::uint64_t current_step) {
    CovarianceState s;
    s.pruning.max_age = 2;
    s.pruning.corr_threshold = 0.0;
    register_block(s, 1, one(1.0));  // step 0
    s.current_step = 1;
    register_block(s, 2, one(1.0));  // step 1
    s.blocks.insert_or_assign({1, 2}, one(0.5));
    s.blocks.insert_or_assign({0, 1}, one(0.5));  // 0 has no step: never expires by itself
    s.blocks.insert_or_assign({0, 0}, one(0.5));
    s.current_step = current_step;
    prune_store(s);
    return snapshot(s);
  };
  EXPECT_EQ(build(2).blocks.size(), 5u);  // limit 0: nothing expires
  Snapshot three = build(3);              // limit 1: id 1 (step 0) expires
  EXPECT_EQ(three.blocks.size(), 2u);
  EXPECT_TRUE(three.blocks.contains({2, 2}));
  EXPECT_TRUE(three.blocks.contains({0, 0}));
  EXPECT_EQ(three.steps, (std::map<std::uint64_t, std::uint64_t>{{2, 1}}));
  Snapshot far = build(100);
  EXPECT_EQ(far.blocks.size(), 1u);
  EXPECT_TRUE(far.steps.empty());
}

TEST(Pruning, CorrelationSeesOnlyWhatTheAgeRuleLeft) {
  CovarianceState s;
  s.pruning = {0, false, 0.5};
  register_block(s, 1, one(1e-6));
  s.current_step = 1;
  register_block(s, 2, one(4.0));
  s.blocks.insert_or_assign({2, 3}, one(1.0));
  s.blocks.insert_or_assign({3, 3}, one(9.0));
  s.blocks.insert_or_assign({1, 3}, one(1.0));  // removed by age before norms matter
  prune_store(s);
  Snapshot after = snapshot(s);
  EXPECT_EQ(after.blocks.size(), 2u);  // (2, 3): 1 / sqrt(4 * 9) < 0.5
  EXPECT_TRUE(after.blocks.contains({2, 2}));
  EXPECT_TRUE(after.blocks.contains({3, 3}));
}

// ----------------------------------------------------------------- read-out

TEST(Readout, StoredAndTransposed) {
  SparseBlock b = csr(2, 3, {0, 1, 2}, {2, 0}, {0.5, -1.0});
  std::vector<double> v(2);
  std::vector<std::int32_t> idx(2), ptr(3), tptr(4);
  auto shape = readout_shape(b, false);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->rows, 2);
  EXPECT_EQ(shape->cols, 3);
  readout_fill(b, false, v, idx, ptr);
  EXPECT_EQ(v, (D{0.5, -1.0}));
  EXPECT_EQ(idx, (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(ptr, (std::vector<std::int32_t>{0, 1, 2}));
  auto tshape = readout_shape(b, true);
  ASSERT_TRUE(tshape);
  EXPECT_EQ(tshape->rows, 3);
  readout_fill(b, true, v, idx, tptr);
  EXPECT_EQ(v, (D{-1.0, 0.5}));
  EXPECT_EQ(idx, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(tptr, (std::vector<std::int32_t>{0, 1, 1, 2}));
}

TEST(Readout, WidthsBeyondInt32AreRefused) {
  SparseBlock wide = empty_block(0, std::int64_t{1} << 31);
  const auto refused = readout_shape(wide, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "block of shape (0, 2147483648) with 0 stored values does not fit int32 CSR arrays: columns and stored "
            "values must be at most 2147483647");
  EXPECT_TRUE(readout_shape(empty_block(0, (std::int64_t{1} << 31) - 1), false));
  EXPECT_TRUE(readout_shape(wide, true)) << "2^31 rows are only an array length";
  SparseBlock huge = empty_block(0, std::numeric_limits<std::int64_t>::max() / 2);
  EXPECT_THROW(readout_shape(huge, true), std::bad_alloc) << "rows beyond any allocation";
}

// --------------------------------------------------------------------- Arrow

// The writer's stream, kept in a vector.
std::expected<std::vector<std::uint8_t>, StateWriteError> write_state(const BlockMap& blocks) {
  qv::ser::ByteVectorSink sink;
  if (auto r = covariance_store_to_ipc(blocks, sink); !r) return std::unexpected(r.error());
  return std::move(sink.bytes);
}

// The writer's record batch as Arrow's own reader reads it back; null when the
// writer refused.
std::shared_ptr<arrow::RecordBatch> written_batch(const BlockMap& blocks) {
  auto stream = write_state(blocks);
  if (!stream) return nullptr;
  // The batch's columns point into the stream: the buffer that holds it must own it.
  auto input = arrow::Buffer::FromVector(std::move(*stream));
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(input));
  return reader.ValueOrDie()->Next().ValueOrDie();
}

std::span<const std::uint8_t> span_of(const std::shared_ptr<arrow::Buffer>& b) {
  return {b->data(), static_cast<std::size_t>(b->size())};
}

TEST(StateArrow, RoundTripBitForBit) {
  BlockMap blocks;
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000012345});
  blocks.insert_or_assign({2, 2}, csr(2, 2, {0, 1, 2}, {0, 1}, {payload_nan, -0.0}));
  blocks.insert_or_assign({1, 2}, csr(1, 2, {0, 1}, {1}, {0.25}));
  blocks.insert_or_assign({1, 1}, csr(1, 1, {0, 1}, {0}, {4.0}));
  blocks.insert_or_assign({9, 3}, empty_block(0, 0));
  auto stream = write_state(blocks);
  ASSERT_TRUE(stream);
  auto back = covariance_store_from_ipc(*stream);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), blocks.size());
  for (const auto& [key, block] : blocks) {
    const SparseBlock* read = find_block(*back, key);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(identical(*read, block));
  }
}

TEST(StateArrow, RowsOrderedByKeyWhateverTheMap) {
  BlockMap first, second;
  first.insert_or_assign({2, 2}, one(1.0));
  first.insert_or_assign({1, 2}, one(2.0));
  first.insert_or_assign({1, 1}, one(3.0));
  second.insert_or_assign({1, 1}, one(3.0));
  second.insert_or_assign({1, 2}, one(2.0));
  second.insert_or_assign({2, 2}, one(1.0));
  auto a = write_state(first), b = write_state(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(StateArrow, RowsInUnsignedKeyOrderOverAllBits) {
  // Keys that differ in any of their sixteen bytes, large ids included.
  std::vector<BlockKey> keys = {{~std::uint64_t{0}, 0},
                                {std::uint64_t{1} << 63, ~std::uint64_t{0}},
                                {std::uint64_t{1} << 63, 1},
                                {5, std::uint64_t{1} << 40},
                                {5, 4},
                                {0, 0},
                                {0x0100, 0x00FF},
                                {0x00FF, 0x0100},
                                {7, 7}};
  std::mt19937_64 random(7);
  for (int i = 0; i < 500; ++i) keys.push_back({random() >> (i % 64), random() >> ((3 * i) % 64)});
  BlockMap blocks;
  for (const BlockKey& k : keys) blocks.insert_or_assign(k, one(1.0));
  auto batch = written_batch(blocks);
  ASSERT_TRUE(batch);
  const auto& row_id = static_cast<const arrow::UInt64Array&>(*batch->column(0));
  const auto& col_id = static_cast<const arrow::UInt64Array&>(*batch->column(1));
  std::vector<BlockKey> written;
  for (std::int64_t r = 0; r < batch->num_rows(); ++r) written.push_back({row_id.Value(r), col_id.Value(r)});
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_TRUE(written == keys);
}

TEST(StateArrow, WidthsBeyondTheColumnsAreRefused) {
  BlockMap wide;
  wide.insert_or_assign({1, 1}, empty_block(0, std::int64_t{1} << 32));
  auto r = write_state(wide);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StateWriteError::Kind::TooWide);
  BlockMap just_fits;
  just_fits.insert_or_assign({1, 1}, empty_block(0, (std::int64_t{1} << 32) - 1));
  EXPECT_TRUE(write_state(just_fits));
}

TEST(StateArrow, TheFirstTooWideBlockInKeyOrderIsNamed) {
  BlockMap blocks;
  // (1, 2) has a shape that fits but a column index beyond 31 bits; (3, 3) a shape
  // beyond 32 bits. The rows are written in key order, so (1, 2) is named.
  blocks.insert_or_assign({3, 3}, empty_block(0, std::int64_t{1} << 32));
  blocks.insert_or_assign({1, 2}, csr(1, (std::int64_t{1} << 32) - 1, {0, 1}, {std::int64_t{1} << 31}, {1.0}));
  blocks.insert_or_assign({1, 1}, csr(1, 1, {0, 1}, {0}, {4.0}));
  auto r = write_state(blocks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StateWriteError::Kind::TooWide);
  EXPECT_EQ(r.error().message.rfind("block (1, 2) of shape (1, 4294967295) with 1 stored values", 0), 0u)
      << r.error().message;
  blocks.erase({3, 3});
  r = write_state(blocks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("block (1, 2)", 0), 0u) << "found while the columns are filled";
  blocks.erase({1, 2});
  blocks.insert_or_assign({3, 3}, empty_block(0, std::int64_t{1} << 32));
  r = write_state(blocks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("block (3, 3)", 0), 0u) << r.error().message;
}

TEST(StateArrow, EmptyStoreRoundTrip) {
  auto stream = write_state(BlockMap{});
  ASSERT_TRUE(stream);
  auto back = covariance_store_from_ipc(*stream);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->empty());
}

TEST(StateArrow, SinkIsAskedOnceForTheWholeStream) {
  struct Refusing final : qv::ser::StreamSink {
    std::vector<std::size_t> asked;
    std::uint8_t* allocate(std::size_t size) override {
      asked.push_back(size);
      return nullptr;
    }
  } refusing;
  BlockMap blocks;
  blocks.insert_or_assign({1, 1}, csr(2, 2, {0, 1, 2}, {0, 1}, {4.0, 9.0}));
  auto r = covariance_store_to_ipc(blocks, refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StateWriteError::Kind::Sink);
  auto written = write_state(blocks);
  ASSERT_TRUE(written);
  EXPECT_EQ(refusing.asked, std::vector<std::size_t>{written->size()});
}

// A stream of one batch built from the given columns.
std::shared_ptr<arrow::Buffer> stream_of(std::vector<std::shared_ptr<arrow::Field>> fields,
                                         std::vector<std::shared_ptr<arrow::Array>> columns, std::int64_t rows) {
  auto schema = arrow::schema(fields);
  auto batch = arrow::RecordBatch::Make(schema, rows, columns);
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie();
}

template <class Builder, class T>
std::shared_ptr<arrow::Array> column(std::vector<T> values) {
  Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

template <class ValueBuilder, class T>
std::shared_ptr<arrow::Array> list_column(std::vector<std::vector<T>> rows) {
  auto values = std::make_shared<ValueBuilder>();
  arrow::ListBuilder b(arrow::default_memory_pool(), values);
  for (const auto& r : rows) {
    EXPECT_TRUE(b.Append().ok());
    EXPECT_TRUE(values->AppendValues(r).ok());
  }
  return b.Finish().ValueOrDie();
}

// One row (key (1, 1), 1 x 2) with the given lists; other names, nullable fields and
// a trailing column, as another writer might produce.
std::shared_ptr<arrow::Buffer> one_row(std::vector<double> data, std::vector<std::int32_t> indices,
                                       std::vector<std::int32_t> indptr, std::uint32_t rows = 1,
                                       std::uint32_t cols = 2) {
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      column<arrow::UInt64Builder, std::uint64_t>({1}),
      column<arrow::UInt64Builder, std::uint64_t>({1}),
      column<arrow::UInt32Builder, std::uint32_t>({rows}),
      column<arrow::UInt32Builder, std::uint32_t>({cols}),
      list_column<arrow::DoubleBuilder, double>({data}),
      list_column<arrow::Int32Builder, std::int32_t>({indices}),
      list_column<arrow::Int32Builder, std::int32_t>({indptr}),
      column<arrow::StringBuilder, std::string>({"extra"}),
  };
  std::vector<std::shared_ptr<arrow::Field>> fields;
  for (std::size_t i = 0; i < columns.size(); ++i)
    fields.push_back(arrow::field("c" + std::to_string(i), columns[i]->type()));
  return stream_of(fields, columns, 1);
}

TEST(StateArrow, ForeignNamesAndOffsetRowPointers) {
  // Row pointers need not start at 0: the block keeps them as they came, for the
  // writer and the read-out, while its arithmetic sees them from 0.
  auto back = covariance_store_from_ipc(span_of(one_row({3.0, 4.0}, {0, 1}, {5, 7})));
  ASSERT_TRUE(back);
  const SparseBlock& block = *find_block(*back, {1, 1});
  expect_block(block, 1, 2, {0, 2}, {0, 1}, {3.0, 4.0});
  EXPECT_EQ(block.pointer_base(), 5);

  auto batch = written_batch(*back);
  ASSERT_TRUE(batch);
  const auto& indptr = static_cast<const arrow::ListArray&>(*batch->column(6));
  auto written = std::static_pointer_cast<arrow::Int32Array>(indptr.value_slice(0));
  ASSERT_EQ(written->length(), 2);
  EXPECT_EQ(written->Value(0), 5);
  EXPECT_EQ(written->Value(1), 7);

  D values(2);
  std::vector<std::int32_t> indices(2), pointers(2), tindices(2), tpointers(3);
  readout_fill(block, false, values, indices, pointers);
  EXPECT_EQ(pointers, (std::vector<std::int32_t>{5, 7}));
  readout_fill(block, true, values, tindices, tpointers);
  EXPECT_EQ(tpointers, (std::vector<std::int32_t>{0, 1, 2})) << "a transpose is a new block";
}

TEST(StateArrow, InvalidRowsAreRefused) {
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Buffer> stream;
  };
  const Case cases[] = {
      {"indptr too short", one_row({1.0}, {0}, {0})},
      {"indptr decreasing", one_row({1.0}, {0}, {1, 0}, 1)},
      {"negative indptr", one_row({}, {}, {-1, -1})},
      {"counts disagree", one_row({1.0, 2.0}, {0}, {0, 1})},
      {"column out of range", one_row({1.0}, {2}, {0, 1})},
      {"negative column", one_row({1.0}, {-1}, {0, 1})},
      {"columns not increasing", one_row({1.0, 2.0}, {1, 1}, {0, 2})},
  };
  for (const Case& c : cases) {
    auto r = covariance_store_from_ipc(span_of(c.stream));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, StateReadError::Kind::Content) << c.name << ": " << r.error().message;
  }
}

TEST(StateArrow, WrongColumnsAreRefused) {
  auto ids = column<arrow::UInt64Builder, std::uint64_t>({1});
  auto small = column<arrow::UInt32Builder, std::uint32_t>({1});
  auto f64 = list_column<arrow::DoubleBuilder, double>({{1.0}});
  auto i32 = list_column<arrow::Int32Builder, std::int32_t>({{0}});
  auto ptr = list_column<arrow::Int32Builder, std::int32_t>({{0, 1}});
  auto i64 = list_column<arrow::Int64Builder, std::int64_t>({{0}});
  auto fields = [](const std::vector<std::shared_ptr<arrow::Array>>& cols) {
    std::vector<std::shared_ptr<arrow::Field>> f;
    for (std::size_t i = 0; i < cols.size(); ++i) f.push_back(arrow::field("f" + std::to_string(i), cols[i]->type()));
    return f;
  };
  const std::vector<std::vector<std::shared_ptr<arrow::Array>>> cases = {
      {ids, ids, small, small, f64, i32},       // six columns
      {ids, ids, ids, small, f64, i32, ptr},    // rows as uint64
      {ids, ids, small, small, i32, i32, ptr},  // data of int32
      {ids, ids, small, small, f64, i64, ptr},  // indices of int64
  };
  for (const auto& cols : cases) {
    auto r = covariance_store_from_ipc(span_of(stream_of(fields(cols), cols, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StateReadError::Kind::Content) << r.error().message;
  }
}

// A message's metadata length need not keep the body 8-byte aligned: with 4 more
// bytes of metadata, every buffer of the record batch starts 4 bytes off alignment.
// The reader must still read the values as they are (under UBSan a misaligned load
// of a column value aborts the test).
TEST(StateArrow, MisalignedBodiesAreReadAsTheyAre) {
  BlockMap blocks;
  blocks.insert_or_assign({0x0102030405060708, 0x1112131415161718}, csr(1, 2, {0, 2}, {0, 1}, {4.0, -0.5}));
  auto good = write_state(blocks);
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> bytes = *good;
  auto length_at = [&](std::size_t pos) {
    std::int32_t n;
    std::memcpy(&n, bytes.data() + pos + 4, 4);  // after the continuation marker
    return static_cast<std::size_t>(n);
  };
  const std::size_t batch = 8 + length_at(0);  // the schema message has no body
  const std::size_t metadata_end = batch + 8 + length_at(batch);
  const std::int32_t longer = static_cast<std::int32_t>(length_at(batch) + 4);
  std::memcpy(bytes.data() + batch + 4, &longer, 4);
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(metadata_end), 4, std::uint8_t{0});
  auto back = covariance_store_from_ipc(bytes);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  const SparseBlock* read = find_block(*back, {0x0102030405060708, 0x1112131415161718});
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(identical(*read, blocks.begin()->second));
}

TEST(StateArrow, DamagedStreamsNeverCrash) {
  BlockMap blocks;
  blocks.insert_or_assign({1, 1}, csr(2, 2, {0, 1, 2}, {0, 1}, {4.0, 9.0}));
  blocks.insert_or_assign({1, 2}, csr(2, 1, {0, 1, 2}, {0, 0}, {1.0, 2.0}));
  auto good = write_state(blocks);
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> bytes = *good;
  EXPECT_EQ(covariance_store_from_ipc({}).error().kind, StateReadError::Kind::Open);
  EXPECT_EQ(covariance_store_from_ipc(std::span(bytes).first(12)).error().kind, StateReadError::Kind::Open);
  // Every truncation and every single flipped byte: a result or an error, never a crash.
  for (std::size_t n = 0; n < bytes.size(); ++n) (void)covariance_store_from_ipc(std::span(bytes).first(n));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::vector<std::uint8_t> damaged = bytes;
      damaged[i] ^= flip;
      auto r = covariance_store_from_ipc(damaged);
      if (r) {
        for (const auto& [key, block] : *r) {
          ASSERT_EQ(block.row_pointers().size(), static_cast<std::size_t>(block.rows()) + 1);
          ASSERT_EQ(block.column_indices().size(), block.values().size());
        }
      }
    }
  }
}

}  // namespace
