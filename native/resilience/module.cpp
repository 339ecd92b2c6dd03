// Module vemra.diagnoser.resilience: the worst-sample evaluator.
#include "resilience/resilience_single.hpp"

namespace {

void build(rt::Module& m) {
    m.import_as("numpy", "np");
    m.from_import("sklearn.base", {{"is_classifier", nullptr}, {"is_regressor", nullptr}});
    m.bind("ResilienceSingle", resilience::make_resilience_single(m));
}

int exec(PyObject* module) { return rt::exec_module(module, build); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "vemra.diagnoser.resilience",
    "Worst-sample performance of a fitted model.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_resilience(void) { return PyModuleDef_Init(&definition); }
