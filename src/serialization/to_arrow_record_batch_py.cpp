// The module function to_arrow_record_batch: a list of quantities as an Arrow IPC stream.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/convert.hpp"
#include "binding/method.hpp"
#include "module/classes.hpp"
#include "quantity/quantity_py.hpp"
#include "serialization/bytes_sink_py.hpp"
#include "serialization/quantity_table.hpp"
#include "units/unit_text.hpp"

namespace qv::ser {
inline namespace to_arrow_record_batch_py_cpp {
namespace {

using namespace py::edge;

// Unit id -> position of its text in the dictionary. A few units usually repeat
// over many rows: a small direct-mapped cache answers those without the hash map.
class UnitDictionary {
 public:
  std::uint32_t index_of(const units::UnitValue& unit) {
    Slot& slot = cache_[(unit.id * 0x9E3779B97F4A7C15u) >> (64 - kCacheBits)];
    if (slot.index != kEmpty && slot.id == unit.id) return slot.index;
    auto [it, inserted] = map_.try_emplace(unit.id, static_cast<std::uint32_t>(texts.size()));
    if (inserted) texts.push_back(units::format_unit(unit.dimensions));  // once per distinct unit
    slot = Slot{unit.id, it->second};
    return it->second;
  }

  std::vector<std::string> texts;  // first-appearance order

 private:
  static constexpr int kCacheBits = 4;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint64_t id = 0;
    std::uint32_t index = kEmpty;
  };
  Slot cache_[1 << kCacheBits];
  std::unordered_map<std::uint64_t, std::uint32_t> map_;
};

// The three columns, sized for the list's starting length: the walk stores each
// row in place, and the writer reads the columns where they are. Rows beyond
// `rows` are never read.
struct Columns {
  explicit Columns(std::size_t capacity) : means(capacity), std_devs(capacity), indices(capacity) {}
  ColumnBuffer<double> means, std_devs;
  ColumnBuffer<std::uint32_t> indices;
  std::size_t rows = 0;
  UnitDictionary units;
};

// Appends the row of one item, borrowed from the list. True when the interpreter
// ran code for it, code that may have changed the list.
Result<bool> append_row(Columns& c, PyObject* item) {
  const quantity::QuantityValue* q = quantity::read_quantity_in_place(item);
  if (!q) {
    Ref hold = Ref::borrow(item);  // naming its type may run code
    return fail(PyError::cannot_convert(item, "Quantity"));
  }
  // A numeric model answers its doubles directly: the floats that mean and std_dev
  // would make convert back to exactly these. No code runs for such a row, so the
  // list keeps the item alive. A tensor model's objects go through the float
  // conversion (value first, as mean comes first), which may run code that takes
  // the item out of the list: the row then holds a reference of its own.
  Ref hold;
  std::optional<unc::Moments> moments = q->model.numeric_moments();
  if (!moments) {
    hold = Ref::borrow(item);
    QV_TRY_ASSIGN(moments, q->model.read_moments());
  }
  c.means[c.rows] = moments->mean;
  c.std_devs[c.rows] = moments->std_dev;
  c.indices[c.rows] = c.units.index_of(q->unit);
  ++c.rows;
  return static_cast<bool>(hold);
}

// A list or list subclass, read through its own storage (borrowed for the call).
Result<PyObject*> as_list(PyObject* o) {
  if (!PyList_Check(o)) return fail(PyError::cannot_convert(o, "PyList"));
  return o;
}

constexpr py::Method kToArrow{"to_arrow_record_batch", py::Receiver::None, py::param("quantities", as_list)};
Result<Ref> to_arrow_record_batch(PyObject* list) {
  Ref hold = Ref::borrow(list);

  // Python code runs during the walk only for a tensor model's float conversions
  // (and for releases of objects that such code left behind), and it may change the
  // list. After such a row the walk reads the list's length afresh, which is as good
  // as reading it before every item (nothing else changes it); items appended
  // during the call are not read.
  const Py_ssize_t n = PyList_Size(list);
  Columns c(static_cast<std::size_t>(n));
  Py_ssize_t length = n;
  for (Py_ssize_t i = 0; i < n && i < length; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!item) return py::fail_fetch();
    QV_TRY_ASSIGN(bool ran_python, append_row(c, item));
    if (ran_python) length = PyList_Size(list);
  }

  BytesSink sink;
  auto written = write_quantity_table({c.means.data(), c.rows}, {c.std_devs.data(), c.rows}, {c.indices.data(), c.rows},
                                      c.units.texts, sink);
  if (!written) {
    switch (written.error().stage) {
      case ArrowFailure::Stage::Dictionary:
        return fail(PyError::runtime_error("Arrow dict error: " + written.error().message));
      case ArrowFailure::Stage::Batch:
        return fail(PyError::runtime_error(std::string(kArrowError) + written.error().message));
      case ArrowFailure::Stage::Sink: break;
    }
  }
  return std::move(sink).take();
}

}  // namespace
}  // namespace to_arrow_record_batch_py_cpp

py::Result<py::Ref> make_to_arrow_record_batch_function(PyObject* module) {
  // The function object refers to its definition for as long as it lives.
  static PyMethodDef def = py::function<kToArrow, to_arrow_record_batch>();
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return py::fail_fetch();
  return py::checked(PyCFunction_NewEx(&def, module, name.get()));
}

}  // namespace qv::ser
