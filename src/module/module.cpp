// Import entry of the extension: one module per process, refused in any
// interpreter but the first (its types and caches are process-wide).
#include <atomic>

#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "module/arrow_loader.hpp"
#include "module/classes.hpp"

namespace qv {
inline namespace module_cpp {
namespace {

using namespace py::edge;

std::atomic<std::int64_t> main_interpreter_id{-1};
PyObject* module_cell = nullptr;  // strong; filled once the body has completed

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorvantel_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

Status add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_fetch();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return fail_fetch();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail_fetch();
  } else if (!PyList_Check(all.get())) {
    return fail(PyError::cannot_convert(all.get(), "PyList"));
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return fail_fetch();
  if (PyObject_SetAttrString(module, name, value) < 0) return fail_fetch();
  return {};
}

Status add_class(PyObject* module, const char* name, Result<PyTypeObject*> (*type_object)()) {
  QV_TRY_ASSIGN(PyTypeObject * type, type_object());
  return add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

Status add_function_to_module(PyObject* module, PyObject* function) {
  Ref name = Ref::steal(PyObject_GetAttrString(function, "__name__"));
  if (!name) return fail_fetch();
  QV_TRY_ASSIGN(std::string_view text, py::as_text(name.get()));
  return add_to_module(module, std::string(text).c_str(), function);
}

Status init_module_contents(PyObject* module) {
  QV_TRY(add_class(module, "RationalUnit", units::rational_unit_type_object));
  QV_TRY(add_class(module, "UnitRegistry", units::unit_registry_type_object));
  QV_TRY(add_class(module, "Quantity", quantity::quantity_type_object));
  QV_TRY(add_class(module, "PruningConfig", cov::pruning_config_type_object));
  QV_TRY(add_class(module, "CovarianceStore", cov::covariance_store_type_object));
  QV_TRY(add_class(module, "Expr", sym::expr_type_object));
  QV_TRY_ASSIGN(Ref function, ser::make_to_arrow_record_batch_function(module));
  QV_TRY(add_function_to_module(module, function.get()));
  Ref version = Ref::steal(PyUnicode_FromString("0.1.11"));
  if (!version) return fail_fetch();
  return add_to_module(module, "__version__", version.get());
}

Result<Ref> make_module() {
  // Without its Arrow half the module could not export or restore a single stream: a
  // missing or unusable pyarrow fails the import before anything is built.
  QV_TRY(load_arrow_library());
  Ref module = Ref::steal(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
  if (!module) return fail_fetch();
  QV_TRY(init_module_contents(module.get()));
  return module;
}

constexpr const char* kRefusesSubinterpreter =
    "quorvantel_core does not support subinterpreters: it can only be imported in the interpreter "
    "that first imported it";

// CPython 3.12 runs an extension's init function in whichever interpreter imports it and
// refuses a single-phase module only afterwards when that interpreter is an isolated one.
// Recorded as the first, such an interpreter would leave the module to no interpreter at
// all, so it is refused before anything is recorded. Isolated interpreters are the ones that
// allow no daemon threads; 3.13 and later run the init function in the main interpreter
// (identifier 0), and older versions have no isolated interpreters.
Result<bool> refuses_single_phase_modules(std::int64_t id) {
  if (id == 0) return false;
  PyObject* version = PySys_GetObject("version_info");  // borrowed
  Ref major = Ref::steal(version ? PySequence_GetItem(version, 0) : nullptr);
  Ref minor = Ref::steal(version ? PySequence_GetItem(version, 1) : nullptr);
  if (!major || !minor) return fail_fetch();
  if (PyLong_AsLong(major.get()) != 3 || PyLong_AsLong(minor.get()) != 12) return false;
  Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
  if (!thread) return fail_fetch();
  Ref allowed = Ref::steal(PyObject_CallMethod(thread.get(), "daemon_threads_allowed", nullptr));
  if (!allowed) return fail_fetch();
  return allowed.get() == Py_False;
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, py::kNoExceptionSet.data());
    return nullptr;
  }
  Result<bool> isolated = refuses_single_phase_modules(id);
  if (!isolated) {
    std::move(isolated.error()).restore();
    return nullptr;
  }
  std::int64_t expected = -1;
  if (*isolated || (!main_interpreter_id.compare_exchange_strong(expected, id) && expected != id)) {
    PyErr_SetString(PyExc_ImportError, kRefusesSubinterpreter);
    return nullptr;
  }
  if (module_cell) return Ref::borrow(module_cell).release();
  return py::guarded([] {
    Result<Ref> module = make_module();
    if (module) module_cell = Ref(*module).release();
    return module;
  });
}

}  // namespace
}  // namespace module_cpp
}  // namespace qv

PyMODINIT_FUNC PyInit_quorvantel_core(void) { return qv::init(); }
