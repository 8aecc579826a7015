// How the extension reaches Arrow without linking it. pyarrow may be installed in any
// folder on sys.path (another site-packages, the user site, a pip --target folder), so
// neither this module nor its Arrow half can name libarrow by a path of their own.
// Instead the module asks the import system where pyarrow is, loads pyarrow's own
// libarrow from there, and only then loads its Arrow half: the dynamic loader satisfies
// the Arrow half's need for libarrow.so.<soversion> with the library already in the
// process, since it matches loaded libraries by soname. pyarrow itself is not imported on
// that path: that would cost numpy's import, and pyarrow cannot be imported in a
// subinterpreter at all. Where an install keeps libarrow outside pyarrow's folder,
// importing pyarrow loads it, and its version is checked instead.
#include "module/arrow_loader.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "serialization/arrow_library.hpp"

namespace qv {
inline namespace arrow_loader_cpp {
namespace {

using namespace py::edge;

const ser::ArrowLibrary* arrow_library = nullptr;  // set by the first import that succeeds

// libarrow's soname carries pyarrow's major and minor version: only 26.0.x will do.
constexpr std::string_view kNeedsPyarrow = "quorvantel_core needs pyarrow 26.0 (pip install \"pyarrow>=26.0,<26.1\")";

// ImportError "quorvantel_core needs pyarrow 26.0 (...), but {what}"; a pending exception
// is named in the text and becomes the ImportError's cause.
PyError needs_pyarrow(const std::string& what) {
  std::string message = std::string(kNeedsPyarrow) + ", but " + what;
  Ref cause;
  if (PyErr_Occurred()) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    cause = Ref::steal(value);
  }
  if (cause) {
    Ref text = Ref::steal(PyObject_Str(cause.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (!utf8) PyErr_Clear();
    message += " (" + py::type_name_of(cause.get()) + (utf8 && *utf8 ? std::string(": ") + utf8 : "") + ")";
  }
  Ref error = Ref::steal(
      PyObject_CallFunction(PyExc_ImportError, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!error) return PyError::fetch();
  if (cause) PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_ImportError, error.get());
  return PyError::fetch();
}

std::string last_dl_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The folder of the pyarrow package that `import pyarrow` would load, found without
// running it; empty when that pyarrow is not a plain package folder.
Result<std::string> pyarrow_folder() {
  Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
  if (!util) return fail(needs_pyarrow("looking for pyarrow failed"));
  Ref spec = Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "pyarrow"));
  if (!spec) return fail(needs_pyarrow("looking for pyarrow failed"));
  if (spec.get() == Py_None) return fail(needs_pyarrow("pyarrow is not installed for this Python"));
  Ref locations = Ref::steal(PyObject_GetAttrString(spec.get(), "submodule_search_locations"));
  Ref first = Ref::steal(locations && locations.get() != Py_None ? PySequence_GetItem(locations.get(), 0) : nullptr);
  const char* utf8 = first && PyUnicode_Check(first.get()) ? PyUnicode_AsUTF8AndSize(first.get(), nullptr) : nullptr;
  PyErr_Clear();  // no usable folder: the import below decides
  return std::string(utf8 ? utf8 : "");
}

// Puts pyarrow's libarrow into the process.
Status load_pyarrow_arrow(const std::string& folder) {
  std::string path = folder + "/" + QV_ARROW_SONAME;
  if (!folder.empty() && file_exists(path)) {
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return {};
    return fail(
        needs_pyarrow("the Arrow library of the pyarrow in " + folder + " cannot be loaded: " + last_dl_error()));
  }
  // No libarrow of a pyarrow 26.0 wheel in that folder: another version, or libarrow kept elsewhere.
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return fail(needs_pyarrow("importing pyarrow failed"));
  Ref version = Ref::steal(PyObject_GetAttrString(pyarrow.get(), "__version__"));
  const char* text =
      version && PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8AndSize(version.get(), nullptr) : nullptr;
  PyErr_Clear();
  std::string found = text ? text : "of an unknown version";
  if (!found.starts_with("26.0.")) {
    return fail(needs_pyarrow("this Python has pyarrow " + found + (folder.empty() ? "" : " in " + folder)));
  }
  return {};
}

// The folder of this module's own file.
std::string own_folder() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&load_arrow_library), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Status load_arrow_half() {
  std::string path = own_folder() + "/" + ser::kArrowLibraryFile;
  if (!file_exists(path)) {
    return fail(
        PyError::make(PyExc_ImportError, "quorvantel_core is not installed completely: " + path + " is missing"));
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(needs_pyarrow("its Arrow half cannot be loaded: " + last_dl_error()));
  auto entry = reinterpret_cast<const ser::ArrowLibrary* (*)()>(dlsym(handle, ser::kArrowLibraryEntry));
  const ser::ArrowLibrary* library = entry ? entry() : nullptr;
  if (!library || library->version != ser::kArrowLibraryVersion) {
    return fail(PyError::make(PyExc_ImportError, path + " does not belong to this quorvantel_core"));
  }
  arrow_library = library;
  return {};
}

}  // namespace
}  // namespace arrow_loader_cpp

Status load_arrow_library() {
  if (arrow_library) return {};
  QV_TRY_ASSIGN(std::string folder, pyarrow_folder());
  QV_TRY(load_pyarrow_arrow(folder));
  return load_arrow_half();
}

// The Arrow functions as the rest of the extension calls them, forwarded to the Arrow
// half. The module body runs only after load_arrow_library succeeded, so no object
// that could call them exists before.
std::expected<void, ser::ArrowFailure> ser::write_quantity_table(std::span<const double> means,
                                                                 std::span<const double> std_devs,
                                                                 std::span<const std::uint32_t> unit_indices,
                                                                 std::span<const std::string> unit_texts,
                                                                 StreamSink& sink) {
  return arrow_library->quantity_table_to_ipc(means, std_devs, unit_indices, unit_texts, sink);
}

std::pmr::memory_resource& ser::column_memory() noexcept { return arrow_library->memory_for_columns(); }

std::expected<void, ser::StateWriteError> ser::covariance_store_to_ipc(const cov::BlockMap& blocks, StreamSink& sink) {
  return arrow_library->store_to_ipc(blocks, sink);
}

std::expected<cov::BlockMap, ser::StateReadError> ser::covariance_store_from_ipc(std::span<const std::uint8_t> stream) {
  return arrow_library->store_from_ipc(stream);
}

}  // namespace qv
