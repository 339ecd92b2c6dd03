// Module vemra.diagnoser.gaplens: residual analysis of fitted models.
#include "gaplens/gaplens.hpp"

namespace {

void build(rt::Module& m) {
    m.import_as("numpy", "np");
    m.import_as("pandas", "pd");
    m.import_as("seaborn", "sns");
    m.from_import("matplotlib", {{"gridspec", nullptr}});
    m.from_import("matplotlib", {{"pylab", "plt"}});
    m.from_import("sklearn.base", {{"is_classifier", nullptr}, {"is_regressor", nullptr}});
    m.from_import("statsmodels.nonparametric.smoothers_lowess", {{"lowess", nullptr}});
    m.bind("ResidualPlot", gaplens::make_residual_plot(m));
    m.bind("ResidualGraph", gaplens::make_residual_graph(m));
}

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
