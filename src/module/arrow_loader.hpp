#pragma once
// Loading the Arrow half of the extension at import.
#include "binding/error.hpp"

namespace qv {

// Brings pyarrow's Arrow C++ library into the process, then loads the Arrow half that
// lies beside this module; once per process. Nothing, or an ImportError that says
// pyarrow 26 is needed (and why it could not be used).
py::Status load_arrow_library();

}  // namespace qv
