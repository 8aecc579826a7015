// The Python class CovarianceStore: sparse covariance blocks between caller-numbered
// variables, their propagation, pruning, read-out and pickling.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/convert.hpp"
#include "binding/method.hpp"
#include "binding/numpy.hpp"
#include "covariance/block_readout.hpp"
#include "covariance/covariance_state.hpp"
#include "covariance/propagation.hpp"
#include "covariance/pruning_config_py.hpp"
#include "module/classes.hpp"
#include "serialization/bytes_sink_py.hpp"
#include "serialization/state_arrow.hpp"

namespace qv::cov {
inline namespace covariance_store_py_cpp {
namespace {

using namespace py::edge;
using State = CovarianceState;

constexpr std::string_view kStrIsNotVec = "Can't extract `str` to `Vec`";
constexpr std::string_view kByteRange = "out of range integral type conversion attempted";
constexpr std::string_view kArrowReaderError = "Arrow reader error: ";
constexpr std::string_view kArrowBatchError = "Arrow batch error: ";

PyTypeObject* covariance_store_class = nullptr;

// Walks a sequence argument by iteration: a str is refused, anything else must pass
// the interpreter's sequence check. The caller adds the argument name.
template <class Visit>
py::Status for_each_item(PyObject* sequence, Visit visit) {
  // A str passes the sequence check but would be walked one character at a time, so it is refused
  // before that check.
  if (PyUnicode_Check(sequence)) return fail(PyError::type_error(kStrIsNotVec));
  if (!PySequence_Check(sequence)) return fail(PyError::cannot_convert(sequence, "Sequence"));
  Ref iterator = Ref::steal(PyObject_GetIter(sequence));
  if (!iterator) return py::fail_fetch();
  // PyIter_Next returns null both at the end and on error, so the loop stops either way and the
  // check below tells the two apart. The first failing visit returns at once, and whatever the
  // caller collected so far is dropped with its result.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    QV_TRY(visit(item.get()));
  }
  if (PyErr_Occurred()) return py::fail_fetch();
  return {};
}

// Order and duplicates are kept, because propagation gives every input position its own jacobian.
Result<std::vector<std::uint64_t>> to_ids(PyObject* sequence) {
  std::vector<std::uint64_t> ids;
  QV_TRY(for_each_item(sequence, [&](PyObject* item) -> py::Status {
    QV_TRY_ASSIGN(std::uint64_t id, py::as_u64(item));
    ids.push_back(id);
    return {};
  }));
  return ids;
}

// Each item becomes a float64 array held by a Ref, so the memory its layout points into stays
// alive for the whole call.
Result<std::vector<Ref>> to_arrays(PyObject* sequence) {
  std::vector<Ref> arrays;
  QV_TRY(for_each_item(sequence, [&](PyObject* item) -> py::Status {
    QV_TRY_ASSIGN(Ref array, py::numpy::as_f64_array(item));
    arrays.push_back(std::move(array));
    return {};
  }));
  return arrays;
}

Result<std::uint8_t> to_byte(PyObject* item) {
  long v = PyLong_AsLong(item);
  // PyLong_AsLong returns -1 both for the value -1 and on failure, so only a pending error marks a
  // failure. A non-integer or a value beyond long fails here. For example, -1 passes this test and
  // 256 converts, but both are then refused by the range check as an OverflowError.
  if (v == -1 && PyErr_Occurred()) return py::fail_fetch();
  if (v < 0 || v > 255) return fail(PyError::make(PyExc_OverflowError, kByteRange));
  return static_cast<std::uint8_t>(v);
}

// The state's bytes. A bytes or bytearray object (which iterate as their contents)
// is read in place: no code runs while the stream is read, so it cannot change.
// Any other sequence is taken item by item.
struct StateBytes {
  // Set only for an exact bytes or bytearray; otherwise the converted items are used, and view()
  // picks whichever applies.
  std::optional<std::span<const std::uint8_t>> in_place;
  std::vector<std::uint8_t> items;
  std::span<const std::uint8_t> view() const { return in_place ? *in_place : std::span<const std::uint8_t>(items); }
};

Result<StateBytes> to_state_bytes(PyObject* state) {
  StateBytes bytes;
  // The checks are exact, so subclasses take the item-by-item path below.
  if (PyBytes_CheckExact(state) || PyByteArray_CheckExact(state)) {
    const bool is_bytes = PyBytes_CheckExact(state);
    const char* data = is_bytes ? PyBytes_AsString(state) : PyByteArray_AsString(state);
    const Py_ssize_t size = is_bytes ? PyBytes_Size(state) : PyByteArray_Size(state);
    // A null pointer or a negative size means the interpreter has set an error, which is fetched
    // and returned.
    if (!data || size < 0) return py::fail_fetch();
    // The span borrows the object's own buffer, valid while the argument is held and not resized.
    bytes.in_place.emplace(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
    return bytes;
  }
  QV_TRY(for_each_item(state, [&](PyObject* item) -> py::Status {
    QV_TRY_ASSIGN(std::uint8_t b, to_byte(item));
    bytes.items.push_back(b);
    return {};
  }));
  return bytes;
}

DenseView view_of(const py::numpy::ArrayLayout& layout) {
  return DenseView{layout.origin, layout.shape, layout.byte_strides};
}

// None stands for the default settings, as an absent config does.
Result<PruningSettings> to_pruning_settings(PyObject* config) {
  if (config == Py_None) return PruningSettings();
  return extract_pruning_settings(config);
}

constexpr py::Method kNew{"CovarianceStore.__new__", Receiver::None,
                          py::param("config", to_pruning_settings).defaults_to("None")};
// With no config, or None, the store starts with default pruning settings and no blocks.
Result<Ref> store_new(PyTypeObject* cls, std::optional<PruningSettings> config) {
  State state;
  state.pruning = config.value_or(PruningSettings());
  return py::new_instance<State>(cls, std::move(state));
}

// Every method binds, borrows the store, then converts its arguments in parameter
// order; Python code that a conversion runs therefore meets the borrow.
constexpr py::Method kRegisterVariable{"CovarianceStore.register_variable", Receiver::Exclusive,
                                       py::param("var_id", py::as_u64), py::param("variance", py::numpy::as_f64_array)};
constexpr py::Method kRegisterDiagonal{"CovarianceStore.register_diagonal", Receiver::Exclusive,
                                       py::param("var_id", py::as_u64),
                                       py::param("variance_diag", py::numpy::as_f64_array)};
template <SparseBlock (*ToBlock)(const DenseView&)>
Result<Ref> register_with(State& store, std::uint64_t id, Ref array) {
  // ToBlock picks the conversion, dense_to_csr or diagonal_to_csr. The layout is read only after
  // every argument has converted, so no Python code runs between reading it and building the
  // block.
  register_block(store, id, ToBlock(view_of(py::numpy::layout_of(array.get()))));
  return py::none();
}

constexpr py::Method kPropagate{"CovarianceStore.propagate", Receiver::Exclusive, py::param("out_id", py::as_u64),
                                py::param("input_ids", to_ids), py::param("jacobians", to_arrays)};
Result<Ref> propagate(State& store, std::uint64_t out_id, std::vector<std::uint64_t> ids, std::vector<Ref> arrays) {
  // Read in place now: no Python code runs from here to the end of the call.
  std::vector<py::numpy::ArrayLayout> layouts;
  // All layouts are taken before any view is made, and they stay in scope until propagate returns.
  layouts.reserve(arrays.size());
  for (const Ref& array : arrays) layouts.push_back(py::numpy::layout_of(array.get()));
  std::vector<DenseView> jacobians;
  jacobians.reserve(layouts.size());
  for (const auto& layout : layouts) jacobians.push_back(view_of(layout));

  auto done = propagate(store, out_id, ids, jacobians);
  if (!done) {
    // Internal failures become RuntimeError. MissingJacobian and ShapeMismatch, which come from
    // the caller's ids and arrays, become ValueError.
    PyObject* type = done.error().kind == PropagationError::Kind::Internal ? PyExc_RuntimeError : PyExc_ValueError;
    return fail(PyError::make(type, done.error().message));
  }
  return py::none();
}

// __getstate__ is to_arrow under a second name.
constexpr py::Method kToArrow{"CovarianceStore.to_arrow", Receiver::Shared};
constexpr py::Method kGetState{"CovarianceStore.__getstate__", Receiver::Shared};
Result<Ref> to_arrow(const State& store) {
  ser::BytesSink sink;
  // The blocks are written as an Arrow IPC stream into a bytes sink, whose contents are the
  // result.
  auto written = ser::covariance_store_to_ipc(store.blocks, sink);
  if (!written) {
    switch (written.error().kind) {
      case ser::StateWriteError::Kind::TooWide:
        return fail(PyError::make(PyExc_OverflowError, written.error().message));
      case ser::StateWriteError::Kind::Arrow:
        return fail(PyError::runtime_error(std::string(ser::kArrowError) + written.error().message));
      case ser::StateWriteError::Kind::Sink: break;
    }
  }
  return std::move(sink).take();
}

// The blocks are replaced only once the whole stream has been read: any failure
// leaves the store as it was.
constexpr py::Method kSetState{"CovarianceStore.__setstate__", Receiver::Exclusive, py::param("state", to_state_bytes)};
Result<Ref> setstate(State& store, StateBytes state) {
  // The stream is parsed into a separate block container, so the store's blocks are untouched
  // until it succeeds.
  auto blocks = ser::covariance_store_from_ipc(state.view());
  if (!blocks) {
    const ser::StateReadError& e = blocks.error();
    switch (e.kind) {
      case ser::StateReadError::Kind::Open:
        return fail(PyError::runtime_error(std::string(kArrowReaderError) + e.message));
      case ser::StateReadError::Kind::Batch:
        return fail(PyError::runtime_error(std::string(kArrowBatchError) + e.message));
      case ser::StateReadError::Kind::Content: return fail(PyError::value_error(e.message));
    }
  }
  // The swap installs the new blocks, and the old ones are destroyed when `blocks` goes out of
  // scope.
  store.blocks.swap(*blocks);
  return py::none();
}

constexpr py::Method kGetBlock{"CovarianceStore.get_block_csr", Receiver::Shared, py::param("id1", py::as_u64),
                               py::param("id2", py::as_u64)};
Result<Ref> get_block_csr(const State& store, std::uint64_t id1, std::uint64_t id2) {
  // ordered_key maps (id1, id2) and (id2, id1) to the same stored block. A pair with no block
  // reads as None.
  const SparseBlock* block = find_block(store.blocks, ordered_key(id1, id2));
  if (!block) return py::none();

  // The stored block has the rows of its key's first id, which is the smaller one. Asking with the
  // larger id first reads it transposed: get_block_csr(7, 3) returns block (3, 7) with the rows of
  // 7.
  const bool transpose = id1 > id2;
  auto shape = readout_shape(*block, transpose);
  // The readout uses int32 indices and row pointers, and a block whose counts do not fit that type
  // is refused as an OverflowError.
  if (!shape) return fail(PyError::make(PyExc_OverflowError, shape.error()));
  QV_TRY_ASSIGN(auto values, py::numpy::new_f64_array(shape->nnz, kReadoutValues));
  QV_TRY_ASSIGN(auto indices, py::numpy::new_i32_array(shape->nnz, kReadoutIndices));
  // The row pointers have rows + 1 entries, the last equal to nnz.
  QV_TRY_ASSIGN(auto indptr, py::numpy::new_i32_array(shape->rows + 1, kReadoutRowPointers));
  readout_fill(*block, transpose, values.data, indices.data, indptr.data);

  QV_TRY_ASSIGN(Ref rows, py::to_py_i64(shape->rows));
  QV_TRY_ASSIGN(Ref cols, py::to_py_i64(shape->cols));
  QV_TRY_ASSIGN(Ref dims, py::pair(std::move(rows), std::move(cols)));
  // The result is (values, indices, indptr, (rows, cols)). PyTuple_Pack takes its own references,
  // and the local Refs release theirs on return.
  return py::checked(PyTuple_Pack(4, values.array.get(), indices.array.get(), indptr.array.get(), dims.get()));
}

constexpr py::Method kPrune{"CovarianceStore.prune", Receiver::Exclusive};
// Prunes with the store's own pruning settings.
Result<Ref> prune(State& store) {
  prune_store(store);
  return py::none();
}

// to_arrow serves both to_arrow and __getstate__, so pickling yields the same IPC bytes that
// __setstate__ reads back.
PyMethodDef methods[] = {
    py::method<kRegisterVariable, register_with<dense_to_csr>>(),
    py::method<kRegisterDiagonal, register_with<diagonal_to_csr>>(),
    py::method<kPropagate, propagate>(),
    py::method<kToArrow, to_arrow>(),
    py::method<kGetState, to_arrow>(),
    py::method<kSetState, setstate>(),
    py::method<kGetBlock, get_block_csr>(),
    py::method<kPrune, prune>(),
    py::kEndOfMethods,
};

}  // namespace
}  // namespace covariance_store_py_cpp

py::Result<PyTypeObject*> covariance_store_type_object() {
  // The type object is built on first request and cached in covariance_store_class, and later
  // calls return the cached type.
  return py::class_once(covariance_store_class, [] {
    return py::class_spec<State>("quorvantel_core.CovarianceStore", py::class_doc<kNew>(), py::Instances::Closed,
                                 methods, nullptr,
                                 {
                                     {Py_tp_new, reinterpret_cast<void*>(py::constructor<kNew, store_new>)},
                                 });
  });
}

}  // namespace qv::cov
