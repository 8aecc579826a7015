/*
 * Operator functions behind Quantity's number slots: each builds a new quantity, and the four
 * binary ones and power return NotImplemented when no Quantity operand is found.
 */
#pragma once
// The arithmetic slots of Quantity.
#include "binding/error.hpp"

namespace qv::quantity {

py::Result<py::Ref> add(PyObject* a, PyObject* b);
py::Result<py::Ref> subtract(PyObject* a, PyObject* b);
py::Result<py::Ref> multiply(PyObject* a, PyObject* b);
py::Result<py::Ref> divide(PyObject* a, PyObject* b);
py::Result<py::Ref> power(PyObject* base, PyObject* exponent, PyObject* modulo);
py::Result<py::Ref> negative(PyObject* q);
py::Result<py::Ref> absolute(PyObject* q);

}  // namespace qv::quantity
