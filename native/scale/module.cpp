// Module vemra.diagnoser.scale: running the diagnoses on Dask arrays.
#include "scale/scale.hpp"

namespace {

// Fills the module's namespace, imports first and then the objects built on them. The order
// matters: make_dask_estimator looks up BaseEstimator, MetaEstimatorMixin and available_if in the
// module while it creates the class, so those names must be there before the first bind.
void build(rt::Module& m) {
    m.import_as("numpy", "np");
    m.from_import("sklearn.base", {{"BaseEstimator", nullptr},
                                   {"clone", nullptr},
                                   {"ClassifierMixin", nullptr},
                                   {"MetaEstimatorMixin", nullptr},
                                   {"RegressorMixin", nullptr}});
    m.from_import("sklearn.metrics", {{"accuracy_score", nullptr}, {"r2_score", nullptr}});
    m.from_import("sklearn.utils.metaestimators", {{"available_if", nullptr}});
    m.bind("DaskEstimator", scale::make_dask_estimator(m));
    m.bind("to_dask", scale::make_to_dask(m));
    m.bind("_noise_block", scale::make_noise_block(m));
}

}  // namespace

RT_MODULE(scale, "vemra.diagnoser.scale", "Diagnoses of data larger than memory, on Dask arrays.", build)
