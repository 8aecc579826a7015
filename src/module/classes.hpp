#pragma once
// The objects the module body adds, each built by its own class file (and declared
// in that file's namespace).
#include "binding/error.hpp"

namespace qv::units {
py::Result<PyTypeObject*> rational_unit_type_object();
py::Result<PyTypeObject*> unit_registry_type_object();
}  // namespace qv::units

namespace qv::quantity {
py::Result<PyTypeObject*> quantity_type_object();
}  // namespace qv::quantity

namespace qv::cov {
py::Result<PyTypeObject*> pruning_config_type_object();
py::Result<PyTypeObject*> covariance_store_type_object();
}  // namespace qv::cov

namespace qv::sym {
py::Result<PyTypeObject*> expr_type_object();
}  // namespace qv::sym

namespace qv::ser {
// The module function object, bound to `module`.
py::Result<py::Ref> make_to_arrow_record_batch_function(PyObject* module);
}  // namespace qv::ser
