// Module vemra.diagnoser.gaplens: residual analysis of fitted models.
#include "gaplens/gaplens.hpp"

namespace {

// The names bound here are the ones the drawing code looks up when it runs, such as s.g("plt") for
// pylab or s.g("lowess"), so renaming one means changing each lookup of it in both classes.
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

}  // namespace

RT_MODULE(gaplens, "vemra.diagnoser.gaplens", "Residual analysis of fitted models.", build)
