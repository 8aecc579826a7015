#pragma once
#include "binding/error.hpp"
#include "covariance/covariance_state.hpp"

namespace qv::cov {

// The three values of a PruningConfig object, copied under a shared borrow; any
// other object fails with "'{}' object cannot be converted to 'PruningConfig'".
py::Result<PruningSettings> extract_pruning_settings(PyObject* obj);

}  // namespace qv::cov
