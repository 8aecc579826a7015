#pragma once
// The services through which the Expr class hands out and accepts expressions.
#include "binding/borrow.hpp"
#include "binding/error.hpp"
#include "symbolic/node.hpp"

namespace qv::sym {

// A new Expr object owning `node`. A tree deeper than kMaxExprDepth levels is
// refused with RecursionError and released.
py::Result<py::Ref> new_expr_object(Node node);

// The instance under a shared borrow; TypeError naming 'Expr' otherwise.
py::Result<py::SharedBorrow<Node>> extract_expr_ref(PyObject* obj);

}  // namespace qv::sym
