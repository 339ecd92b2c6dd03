// Module vemra.diagnoser.resilience: the worst-sample evaluator.
#include "resilience/resilience_single.hpp"

namespace {

// Fills the module with numpy and the two scikit-learn checks that the class code looks up by
// name, then with the class.
void build(rt::Module& m) {
    m.import_as("numpy", "np");
    m.from_import("sklearn.base", {{"is_classifier", nullptr}, {"is_regressor", nullptr}});
    m.bind("ResilienceSingle", resilience::make_resilience_single(m));
}

}  // namespace

RT_MODULE(resilience, "vemra.diagnoser.resilience", "Worst-sample performance of a fitted model.", build)
