// Module vemra.diagnoser.jostlekit: robustness of fitted models to Gaussian
// noise in their inputs.
#include "jostlekit/jostlekit.hpp"
#include "jostlekit/noise_engine.hpp"

namespace {

// Fills the module's namespace with the names its code looks up at run time, then creates and
// binds the three classes.
void build(rt::Module& m) {
    m.from_import("copy", {{"deepcopy", nullptr}});
    m.import_as("numpy", "np");
    m.import_as("pandas", "pd");
    m.import_as("seaborn", "sns");
    m.from_import("joblib", {{"Parallel", nullptr}, {"delayed", nullptr}});
    m.from_import("matplotlib", {{"pylab", "plt"}});
    m.from_import("sklearn.base", {{"is_classifier", nullptr}, {"is_regressor", nullptr}});
    m.from_import("sklearn.metrics", {{"mean_squared_error", nullptr}, {"roc_auc_score", nullptr}});
    m.from_import("resilience", {{"ResilienceSingle", nullptr}}, 1);
    // Records numpy's, copy's and joblib's own functions at import. `CopyPlan::make` compares the
    // module's names with these and returns no plan when one was replaced, or when nothing was
    // recorded.
    jostlekit::remember_originals();
    m.bind("Robustness", jostlekit::make_robustness(m));
    m.bind("RobustnessComp", jostlekit::make_robustness_comp(m));
    m.bind("RobustnessGraph", jostlekit::make_robustness_graph(m));
}

}  // namespace

RT_MODULE(jostlekit, "vemra.diagnoser.jostlekit", "Robustness of fitted models to Gaussian noise in their inputs.", build)
