#include "binding/object.hpp"

#include <structmember.h>

namespace qv::py {

Result<PyTypeObject*> build_class(ClassSpec spec) {
  std::vector<PyType_Slot> slots = std::move(spec.slots);
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.dict_offset) {
    // The stable ABI of 3.10 declares the dictionary offset through this member;
    // the type keeps a pointer to the table, so it lives for the process.
    auto* members =
        new PyMemberDef[2]{{const_cast<char*>("__dictoffset__"), T_PYSSIZET, spec.dict_offset, READONLY, nullptr},
                           {nullptr, 0, 0, 0, nullptr}};
    slots.push_back({Py_tp_members, members});
  }
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  PyType_Spec type_spec{spec.qualified_name, spec.basicsize, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) return fail_fetch();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace qv::py
