// The module function to_arrow_record_batch: a list of quantities as an Arrow IPC stream.
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/args.hpp"
#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "module/classes.hpp"
#include "quantity/quantity_py.hpp"
#include "serialization/bytes_sink_py.hpp"
#include "serialization/quantity_table.hpp"
#include "units/unit_text.hpp"

namespace qv {
namespace {

using py::fail;
using py::PyError;
using py::Ref;
using py::Result;

QV_SIGNATURE(kToArrow, "to_arrow_record_batch", "quantities")

struct Columns {
  std::vector<double> means, std_devs;
  std::vector<std::uint32_t> indices;
  std::vector<std::string> texts;                             // first-appearance order
  std::unordered_map<std::uint64_t, std::uint32_t> index_of;  // unit id -> position in texts
};

py::Status append_row(Columns& c, PyObject* item) {
  auto q = extract_quantity_ref(item);
  if (!q) return fail(std::move(q.error()));
  Result<Ref> mean = (*q)->model.mean();
  if (!mean) return fail(std::move(mean.error()));
  Result<Ref> std = (*q)->model.std_dev();
  if (!std) return fail(std::move(std.error()));
  Result<double> m = py::as_f64(mean->get());
  if (!m) return fail(std::move(m.error()));
  Result<double> s = py::as_f64(std->get());
  if (!s) return fail(std::move(s.error()));
  c.means.push_back(*m);
  c.std_devs.push_back(*s);
  const UnitValue& unit = (*q)->unit;
  auto [it, inserted] = c.index_of.try_emplace(unit.id, static_cast<std::uint32_t>(c.texts.size()));
  if (inserted) c.texts.push_back(format_unit(unit.dimensions));  // once per distinct unit
  c.indices.push_back(it->second);
  return {};
}

Result<Ref> to_arrow_record_batch(PyObject* /*module*/, py::FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Bound<1> a;
  if (auto s = py::bind_fastcall(kToArrow, args, nargs, kwnames, a); !s) return fail(std::move(s.error()));
  PyObject* list = a[0];
  if (!PyList_Check(list)) return fail(PyError::cannot_convert(list, "PyList").with_argument_name("quantities"));
  Ref hold = Ref::borrow(list);

  // Python code runs during the walk (float conversions, releases) and may change
  // the list: its length is read again before each item, items appended during the
  // call are not read, and each item is held by a reference of our own.
  const Py_ssize_t n = PyList_Size(list);
  Columns c;
  c.means.reserve(static_cast<std::size_t>(n));
  c.std_devs.reserve(static_cast<std::size_t>(n));
  c.indices.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!item) return py::fail_fetch();
    if (auto s = append_row(c, item.get()); !s) return fail(std::move(s.error()));
  }

  BytesSink sink;
  auto written = write_quantity_table(c.means, c.std_devs, c.indices, c.texts, sink);
  if (!written) {
    switch (written.error().stage) {
      case ArrowFailure::Stage::Dictionary:
        return fail(PyError::runtime_error("Arrow dict error: " + written.error().message));
      case ArrowFailure::Stage::Batch:
        return fail(PyError::runtime_error("Arrow error: " + written.error().message));
      case ArrowFailure::Stage::Sink:
        break;
    }
  }
  return std::move(sink).take();
}

// Allocated once per module creation and never freed: the function object refers to it.
PyMethodDef* to_arrow_def() {
  return new PyMethodDef{"to_arrow_record_batch",
                         reinterpret_cast<PyCFunction>(py::fastcall_method<to_arrow_record_batch>),
                         METH_FASTCALL | METH_KEYWORDS, "to_arrow_record_batch(quantities)\n--\n\n"};
}

}  // namespace

py::Result<py::Ref> make_to_arrow_record_batch_function(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return py::fail_fetch();
  return py::checked(PyCFunction_NewEx(to_arrow_def(), module, name.get()));
}

}  // namespace qv
