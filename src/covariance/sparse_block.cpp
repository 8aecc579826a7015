#include "covariance/sparse_block.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "covariance/worker_pool.hpp"
#include "support/allocation.hpp"

namespace qv::cov {
namespace {

using Index = std::int64_t;

double read_f64(const std::byte* p) noexcept {
  double x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

constexpr std::string_view kRowPointers = "the row pointers of a block";

// Room for the row pointers of `rows` rows: a zero-size array, or a restored block
// read transposed, may have an axis of any length.
std::vector<Index> row_pointers(Index rows) {
  std::vector<Index> indptr;
  reserve_sized(indptr, static_cast<std::uint64_t>(rows) + 1, kRowPointers);
  indptr.push_back(0);
  return indptr;
}

}  // namespace

SparseBlock empty_block(Index rows, Index cols) {
  SparseBlock m{rows, cols, row_pointers(rows), {}, {}};
  m.indptr.resize(static_cast<std::size_t>(rows) + 1, 0);
  return m;
}

SparseBlock dense_to_csr(const DenseView& view) {
  if (view.shape.size() == 1) {
    const Index n = view.shape[0], stride = view.byte_strides[0];
    SparseBlock m{n, 1, row_pointers(n), {}, {}};
    for (Index k = 0; k < n; ++k) {
      const double x = read_f64(view.origin + k * stride);
      if (kept(x)) {
        m.indices.push_back(0);
        m.data.push_back(x);
      }
      m.indptr.push_back(m.nnz());
    }
    return m;
  }
  if (view.shape.size() != 2) return SparseBlock{};
  const Index d0 = view.shape[0], d1 = view.shape[1];
  const Index s0 = view.byte_strides[0], s1 = view.byte_strides[1];
  SparseBlock m{d0, d1, row_pointers(d0), {}, {}};
  for (Index j = 0; j < d0; ++j) {
    const std::byte* row = view.origin + j * s0;
    for (Index i = 0; i < d1; ++i) {
      const double x = read_f64(row + i * s1);
      if (kept(x)) {
        m.indices.push_back(i);
        m.data.push_back(x);
      }
    }
    m.indptr.push_back(m.nnz());
  }
  return m;
}

SparseBlock diagonal_to_csr(const DenseView& view) {
  Index n = 1;
  for (Index d : view.shape) n = d == 0 ? 0 : n * d;  // the array's own size: cannot overflow
  if (n == 0) return SparseBlock{};
  SparseBlock m{n, n, row_pointers(n), {}, {}};
  Index k = 0;
  auto visit = [&](const std::byte* p) {
    const double x = read_f64(p);
    if (kept(x)) {
      m.indices.push_back(k);
      m.data.push_back(x);
    }
    m.indptr.push_back(m.nnz());
    ++k;
  };
  const std::size_t rank = view.shape.size();
  if (rank == 0) {
    visit(view.origin);
    return m;
  }
  // Odometer over the outer axes; the last axis is walked by the inner loop.
  std::vector<Index> at(rank, 0);
  const Index inner = view.shape[rank - 1], inner_stride = view.byte_strides[rank - 1];
  const std::byte* base = view.origin;
  for (;;) {
    for (Index i = 0; i < inner; ++i) visit(base + i * inner_stride);
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return m;
      --axis;
      if (++at[axis] < view.shape[axis]) {
        base += view.byte_strides[axis];
        break;
      }
      base -= view.byte_strides[axis] * (view.shape[axis] - 1);
      at[axis] = 0;
    }
  }
}

SparseBlock transposed(const SparseBlock& m) {
  SparseBlock t = empty_block(m.cols, m.rows);
  const Index nnz = m.nnz();
  t.indices.resize(static_cast<std::size_t>(nnz));
  t.data.resize(static_cast<std::size_t>(nnz));
  for (Index c : m.indices) ++t.indptr[static_cast<std::size_t>(c) + 1];
  for (std::size_t c = 0; c < static_cast<std::size_t>(m.cols); ++c) t.indptr[c + 1] += t.indptr[c];
  std::vector<Index> next;
  reserve_sized(next, static_cast<std::uint64_t>(m.cols), kRowPointers);
  next.assign(t.indptr.begin(), t.indptr.end() - 1);
  for (Index r = 0; r < m.rows; ++r) {
    for (Index p = m.indptr[static_cast<std::size_t>(r)]; p < m.indptr[static_cast<std::size_t>(r) + 1]; ++p) {
      const auto q = static_cast<std::size_t>(next[static_cast<std::size_t>(m.indices[static_cast<std::size_t>(p)])]++);
      t.indices[q] = r;
      t.data[q] = m.data[static_cast<std::size_t>(p)];
    }
  }
  return t;
}

SparseBlock sum_dropping_zeros(const SparseBlock& a, const SparseBlock& b) {
  SparseBlock m{a.rows, a.cols, row_pointers(a.rows), {}, {}};
  m.indices.reserve(static_cast<std::size_t>(std::max(a.nnz(), b.nnz())));
  m.data.reserve(m.indices.capacity());
  auto emit = [&](Index c, double v) {
    if (v == 0.0) return;
    m.indices.push_back(c);
    m.data.push_back(v);
  };
  const Index *ai = a.indices.data(), *bi = b.indices.data();
  const double *av = a.data.data(), *bv = b.data.data();
  for (std::size_t r = 0; r < static_cast<std::size_t>(a.rows); ++r) {
    Index p = a.indptr[r], pe = a.indptr[r + 1], q = b.indptr[r], qe = b.indptr[r + 1];
    while (p < pe && q < qe) {
      if (ai[p] < bi[q]) {
        emit(ai[p], av[p]);
        ++p;
      } else if (bi[q] < ai[p]) {
        emit(bi[q], bv[q]);
        ++q;
      } else {
        emit(ai[p], av[p] + bv[q]);
        ++p;
        ++q;
      }
    }
    for (; p < pe; ++p) emit(ai[p], av[p]);
    for (; q < qe; ++q) emit(bi[q], bv[q]);
    m.indptr.push_back(m.nnz());
  }
  return m;
}

namespace {

// One contiguous range of result rows, computed by one task.
struct Chunk {
  Index first_row = 0, end_row = 0;
  Index work = 0;  // products to form
  std::vector<Index> row_nnz;
  std::vector<Index> indices;
  std::vector<double> data;
};

void multiply_rows(const SparseBlock& a, const SparseBlock& b, Chunk& out, const ProductTuning& tuning) {
  const Index *ap = a.indptr.data(), *ai = a.indices.data(), *bp = b.indptr.data(), *bi = b.indices.data();
  const double *av = a.data.data(), *bv = b.data.data();
  out.row_nnz.reserve(static_cast<std::size_t>(out.end_row - out.first_row));
  // A workspace per column pays off unless the result is very wide or the chunk
  // forms few products; both paths give the same bits.
  const Index cols = b.cols;
  const bool dense_workspace = cols <= tuning.dense_workspace_limit && cols <= std::max<Index>(4096, 8 * out.work);
  if (dense_workspace) {
    std::vector<double> acc(static_cast<std::size_t>(cols));
    std::vector<Index> mark(static_cast<std::size_t>(cols), -1);
    std::vector<Index> touched;
    for (Index r = out.first_row; r < out.end_row; ++r) {
      touched.clear();
      for (Index p = ap[r]; p < ap[r + 1]; ++p) {
        const Index k = ai[p];
        const double x = av[p];
        for (Index q = bp[k]; q < bp[k + 1]; ++q) {
          const auto c = static_cast<std::size_t>(bi[q]);
          const double product = x * bv[q];
          if (mark[c] != r) {
            mark[c] = r;
            acc[c] = 0.0 + product;  // the sum starts at +0.0: a lone -0.0 product gives +0.0
            touched.push_back(bi[q]);
          } else {
            acc[c] += product;
          }
        }
      }
      // A row that touches many columns is listed by scanning the markers in
      // column order, which is cheaper than sorting them.
      if (static_cast<Index>(touched.size()) * 16 >= cols) {
        for (Index c = 0; c < cols; ++c) {
          if (mark[static_cast<std::size_t>(c)] != r) continue;
          out.indices.push_back(c);
          out.data.push_back(acc[static_cast<std::size_t>(c)]);
        }
      } else {
        std::sort(touched.begin(), touched.end());
        for (Index c : touched) {
          out.indices.push_back(c);
          out.data.push_back(acc[static_cast<std::size_t>(c)]);
        }
      }
      out.row_nnz.push_back(static_cast<Index>(touched.size()));
    }
    return;
  }
  // The products of a row sorted by column, stably, so each entry still sums in
  // ascending k.
  std::vector<std::pair<Index, double>> terms;
  for (Index r = out.first_row; r < out.end_row; ++r) {
    terms.clear();
    for (Index p = ap[r]; p < ap[r + 1]; ++p) {
      const Index k = ai[p];
      const double x = av[p];
      for (Index q = bp[k]; q < bp[k + 1]; ++q) terms.emplace_back(bi[q], x * bv[q]);
    }
    std::stable_sort(terms.begin(), terms.end(), [](const auto& l, const auto& r2) { return l.first < r2.first; });
    Index count = 0;
    for (std::size_t t = 0; t < terms.size();) {
      const Index c = terms[t].first;
      double sum = 0.0;
      for (; t < terms.size() && terms[t].first == c; ++t) sum += terms[t].second;
      out.indices.push_back(c);
      out.data.push_back(sum);
      ++count;
    }
    out.row_nnz.push_back(count);
  }
}

}  // namespace

SparseBlock multiply(const SparseBlock& a, const SparseBlock& b, const ProductTuning& tuning) {
  const Index rows = a.rows;
  const Index *ap = a.indptr.data(), *ai = a.indices.data(), *bp = b.indptr.data();

  // Work per row: the number of products it forms.
  std::vector<Index> flops =
      sized_vector<Index>(static_cast<std::uint64_t>(rows), 0, "the work counts of a product's rows");
  Index total = 0;
  for (Index r = 0; r < rows; ++r) {
    Index f = 0;
    for (Index p = ap[r]; p < ap[r + 1]; ++p) f += bp[ai[p] + 1] - bp[ai[p]];
    flops[static_cast<std::size_t>(r)] = f;
    total += f;
  }

  std::size_t wanted = 1;
  if (total >= tuning.serial_flops && rows > 1) {
    wanted = std::min<std::size_t>(static_cast<std::size_t>(rows),
                                   std::max<std::size_t>(1, pool_size() * tuning.chunks_per_thread));
  }
  // Chunks of about equal work, split at row boundaries.
  std::vector<Chunk> chunks;
  chunks.reserve(wanted);
  const Index per_chunk = std::max<Index>(1, total / static_cast<Index>(wanted));
  Index start = 0, work = 0;
  for (Index r = 0; r < rows; ++r) {
    work += flops[static_cast<std::size_t>(r)];
    if (work >= per_chunk && chunks.size() + 1 < wanted) {
      chunks.push_back(Chunk{start, r + 1, work, {}, {}, {}});
      start = r + 1;
      work = 0;
    }
  }
  if (start < rows || chunks.empty()) chunks.push_back(Chunk{start, rows, work, {}, {}, {}});

  run_on_pool(chunks.size(), [&](std::size_t i) { multiply_rows(a, b, chunks[i], tuning); });

  Index nnz = 0;
  for (const Chunk& c : chunks) nnz += static_cast<Index>(c.data.size());
  SparseBlock m{rows, b.cols, row_pointers(rows), {}, {}};
  m.indices.reserve(static_cast<std::size_t>(nnz));
  m.data.reserve(static_cast<std::size_t>(nnz));
  for (Chunk& c : chunks) {
    for (Index n : c.row_nnz) m.indptr.push_back(m.indptr.back() + n);
    m.indices.insert(m.indices.end(), c.indices.begin(), c.indices.end());
    m.data.insert(m.data.end(), c.data.begin(), c.data.end());
    c = Chunk{};  // each chunk released once copied
  }
  return m;
}

}  // namespace qv::cov
