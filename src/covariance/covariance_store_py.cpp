// The Python class CovarianceStore: sparse covariance blocks between caller-numbered
// variables, their propagation, pruning, read-out and pickling.
#include <span>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/numpy.hpp"
#include "binding/object.hpp"
#include "covariance/block_readout.hpp"
#include "covariance/covariance_state.hpp"
#include "covariance/propagation.hpp"
#include "covariance/pruning_config_py.hpp"
#include "covariance/state_arrow.hpp"
#include "module/classes.hpp"
#include "serialization/bytes_sink_py.hpp"

namespace qv {
namespace {

using py::fail;
using py::PyError;
using py::Ref;
using py::Result;
using State = cov::CovarianceState;

constexpr std::string_view kStrIsNotVec = "Can't extract `str` to `Vec`";
constexpr std::string_view kByteRange = "out of range integral type conversion attempted";
constexpr std::string_view kArrowError = "Arrow error: ";
constexpr std::string_view kArrowReaderError = "Arrow reader error: ";
constexpr std::string_view kArrowBatchError = "Arrow batch error: ";

PyTypeObject* covariance_store_class = nullptr;

constexpr const char* kNewNames[] = {"config"};
constexpr py::Signature kNew{"CovarianceStore.__new__", kNewNames, 0};
QV_SIGNATURE(kRegisterVariable, "CovarianceStore.register_variable", "var_id", "variance")
QV_SIGNATURE(kRegisterDiagonal, "CovarianceStore.register_diagonal", "var_id", "variance_diag")
QV_SIGNATURE(kPropagate, "CovarianceStore.propagate", "out_id", "input_ids", "jacobians")
QV_SIGNATURE(kSetState, "CovarianceStore.__setstate__", "state")
QV_SIGNATURE(kGetBlock, "CovarianceStore.get_block_csr", "id1", "id2")

// Walks a sequence argument by iteration: a str is refused, anything else must pass
// the interpreter's sequence check. The caller adds the argument name.
template <class Visit>
py::Status for_each_item(PyObject* sequence, Visit visit) {
  if (PyUnicode_Check(sequence)) return fail(PyError::type_error(kStrIsNotVec));
  if (!PySequence_Check(sequence)) return fail(PyError::cannot_convert(sequence, "Sequence"));
  Ref iterator = Ref::steal(PyObject_GetIter(sequence));
  if (!iterator) return py::fail_fetch();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    QV_TRY(visit(item.get()));
  }
  if (PyErr_Occurred()) return py::fail_fetch();
  return {};
}

Result<std::vector<std::uint64_t>> to_ids(PyObject* sequence) {
  std::vector<std::uint64_t> ids;
  QV_TRY(for_each_item(sequence, [&](PyObject* item) -> py::Status {
    QV_TRY_ASSIGN(std::uint64_t id, py::as_u64(item));
    ids.push_back(id);
    return {};
  }));
  return ids;
}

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
  if (v == -1 && PyErr_Occurred()) return py::fail_fetch();
  if (v < 0 || v > 255) return fail(PyError::make(PyExc_OverflowError, kByteRange));
  return static_cast<std::uint8_t>(v);
}

// The state's bytes. A bytes or bytearray object (which iterate as their contents)
// is read in place: no code runs while the stream is read, so it cannot change.
// Any other sequence is taken item by item into `storage`.
Result<std::span<const std::uint8_t>> to_bytes(PyObject* state, std::vector<std::uint8_t>& storage) {
  if (PyBytes_CheckExact(state) || PyByteArray_CheckExact(state)) {
    const bool is_bytes = PyBytes_CheckExact(state);
    const char* data = is_bytes ? PyBytes_AsString(state) : PyByteArray_AsString(state);
    const Py_ssize_t size = is_bytes ? PyBytes_Size(state) : PyByteArray_Size(state);
    if (!data || size < 0) return py::fail_fetch();
    return std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  }
  QV_TRY(for_each_item(state, [&](PyObject* item) -> py::Status {
    QV_TRY_ASSIGN(std::uint8_t b, to_byte(item));
    storage.push_back(b);
    return {};
  }));
  return std::span<const std::uint8_t>(storage);
}

cov::DenseView view_of(const py::numpy::ArrayLayout& layout) {
  return cov::DenseView{layout.origin, layout.shape, layout.byte_strides};
}

Result<Ref> store_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  py::Bound<1> a;
  QV_TRY(py::bind_tuple(kNew, args, kwargs, a));
  State state;
  if (a[0] && a[0] != Py_None) {
    QV_TRY_ASSIGN(state.pruning, py::named("config", extract_pruning_settings(a[0])));
  }
  return py::new_instance<State>(cls, std::move(state));
}

template <cov::SparseBlock (*ToBlock)(const cov::DenseView&)>
Result<Ref> register_with(const py::Signature& sig, PyObject* self, py::FastArgs args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  py::Bound<2> a;
  QV_TRY(py::bind_fastcall(sig, args, nargs, kwnames, a));
  QV_TRY_ASSIGN(auto store, py::borrow_exclusive<State>(self));
  QV_TRY_ASSIGN(auto id, py::named(sig.names[0], py::as_u64(a[0])));
  QV_TRY_ASSIGN(auto array, py::named(sig.names[1], py::numpy::as_f64_array(a[1])));
  cov::register_block(*store, id, ToBlock(view_of(py::numpy::layout_of(array.get()))));
  return py::none();
}

Result<Ref> register_variable(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return register_with<cov::dense_to_csr>(kRegisterVariable, self, args, nargs, kwnames);
}

Result<Ref> register_diagonal(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return register_with<cov::diagonal_to_csr>(kRegisterDiagonal, self, args, nargs, kwnames);
}

Result<Ref> propagate(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Bound<3> a;
  QV_TRY(py::bind_fastcall(kPropagate, args, nargs, kwnames, a));
  QV_TRY_ASSIGN(auto store, py::borrow_exclusive<State>(self));
  QV_TRY_ASSIGN(auto out_id, py::named("out_id", py::as_u64(a[0])));
  QV_TRY_ASSIGN(auto ids, py::named("input_ids", to_ids(a[1])));
  QV_TRY_ASSIGN(auto arrays, py::named("jacobians", to_arrays(a[2])));

  // Read in place now: no Python code runs from here to the end of the call.
  std::vector<py::numpy::ArrayLayout> layouts;
  layouts.reserve(arrays.size());
  for (const Ref& array : arrays) layouts.push_back(py::numpy::layout_of(array.get()));
  std::vector<cov::DenseView> jacobians;
  jacobians.reserve(layouts.size());
  for (const auto& layout : layouts) jacobians.push_back(view_of(layout));

  auto done = cov::propagate(*store, out_id, ids, jacobians);
  if (!done) {
    PyObject* type = done.error().kind == cov::PropagationError::Kind::Internal ? PyExc_RuntimeError : PyExc_ValueError;
    return fail(PyError::make(type, done.error().message));
  }
  return py::none();
}

Result<Ref> to_arrow(PyObject* self) {
  QV_TRY_ASSIGN(auto store, py::borrow_shared<State>(self));
  BytesSink sink;
  auto written = cov::covariance_store_to_ipc(store->blocks, sink);
  if (!written) {
    switch (written.error().kind) {
      case cov::StateWriteError::Kind::TooWide:
        return fail(PyError::make(PyExc_OverflowError, written.error().message));
      case cov::StateWriteError::Kind::Arrow:
        return fail(PyError::runtime_error(std::string(kArrowError) + written.error().message));
      case cov::StateWriteError::Kind::Sink:
        break;
    }
  }
  return std::move(sink).take();
}

// The blocks are replaced only once the whole stream has been read: any failure
// leaves the store as it was.
Result<Ref> setstate(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Bound<1> a;
  QV_TRY(py::bind_fastcall(kSetState, args, nargs, kwnames, a));
  QV_TRY_ASSIGN(auto store, py::borrow_exclusive<State>(self));
  std::vector<std::uint8_t> storage;
  QV_TRY_ASSIGN(auto bytes, py::named("state", to_bytes(a[0], storage)));
  auto blocks = cov::covariance_store_from_ipc(bytes);
  if (!blocks) {
    const cov::StateReadError& e = blocks.error();
    switch (e.kind) {
      case cov::StateReadError::Kind::Open:
        return fail(PyError::runtime_error(std::string(kArrowReaderError) + e.message));
      case cov::StateReadError::Kind::Batch:
        return fail(PyError::runtime_error(std::string(kArrowBatchError) + e.message));
      case cov::StateReadError::Kind::Content:
        return fail(PyError::value_error(e.message));
    }
  }
  store->blocks.swap(*blocks);
  return py::none();
}

Result<Ref> get_block_csr(PyObject* self, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Bound<2> a;
  QV_TRY(py::bind_fastcall(kGetBlock, args, nargs, kwnames, a));
  QV_TRY_ASSIGN(auto store, py::borrow_shared<State>(self));
  QV_TRY_ASSIGN(auto id1, py::named("id1", py::as_u64(a[0])));
  QV_TRY_ASSIGN(auto id2, py::named("id2", py::as_u64(a[1])));
  const cov::SparseBlock* block = cov::find_block(store->blocks, cov::ordered_key(id1, id2));
  if (!block) return py::none();

  const bool transpose = id1 > id2;
  auto shape = cov::readout_shape(*block, transpose);
  if (!shape) return fail(PyError::make(PyExc_OverflowError, shape.error()));
  QV_TRY_ASSIGN(auto values, py::numpy::new_f64_array(shape->nnz, cov::kReadoutValues));
  QV_TRY_ASSIGN(auto indices, py::numpy::new_i32_array(shape->nnz, cov::kReadoutIndices));
  QV_TRY_ASSIGN(auto indptr, py::numpy::new_i32_array(shape->rows + 1, cov::kReadoutRowPointers));
  cov::readout_fill(*block, transpose, values.data, indices.data, indptr.data);

  QV_TRY_ASSIGN(Ref rows, py::to_py_i64(shape->rows));
  QV_TRY_ASSIGN(Ref cols, py::to_py_i64(shape->cols));
  QV_TRY_ASSIGN(Ref dims, py::pair(std::move(rows), std::move(cols)));
  return py::checked(PyTuple_Pack(4, values.array.get(), indices.array.get(), indptr.array.get(), dims.get()));
}

Result<Ref> prune(PyObject* self) {
  QV_TRY_ASSIGN(auto store, py::borrow_exclusive<State>(self));
  cov::prune_store(*store);
  return py::none();
}

PyMethodDef methods[] = {
    QV_FAST_METHOD("register_variable", register_variable, "register_variable($self, var_id, variance)"),
    QV_FAST_METHOD("register_diagonal", register_diagonal, "register_diagonal($self, var_id, variance_diag)"),
    QV_FAST_METHOD("propagate", propagate, "propagate($self, out_id, input_ids, jacobians)"),
    QV_NOARGS_METHOD("to_arrow", to_arrow, "to_arrow($self)"),
    QV_NOARGS_METHOD("__getstate__", to_arrow, "__getstate__($self)"),
    QV_FAST_METHOD("__setstate__", setstate, "__setstate__($self, state)"),
    QV_FAST_METHOD("get_block_csr", get_block_csr, "get_block_csr($self, id1, id2)"),
    QV_NOARGS_METHOD("prune", prune, "prune($self)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::Result<PyTypeObject*> covariance_store_type_object() {
  return py::class_once(covariance_store_class, [] {
    return py::class_spec<State>(
        "quorvantel_core.CovarianceStore",
        "CovarianceStore(config=None)\n--\n\n",
        py::Instances::Closed,
        methods,
        nullptr,
        {
            {Py_tp_new, reinterpret_cast<void*>(py::new_slot<store_new>)},
        });
  });
}

}  // namespace qv
