// Module vemra.diagnoser.gaplens: residual analysis of fitted models.
#include "runtime/runtime.hpp"

namespace {

void build(rt::Module&) {}

int exec(PyObject* module) { return rt::exec_module(module, build); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "vemra.diagnoser.gaplens", "Residual analysis of fitted models.", 0,
    nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_gaplens(void) { return PyModuleDef_Init(&definition); }
