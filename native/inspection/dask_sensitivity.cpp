// noise_sensitivity on a Dask X: for each repeat, every block's copies with
// one feature noisy at a time are made, predicted and summed on the workers;
// the caller merges one set of sums per feature.
#include "common/progress_hook.hpp"
#include "common/sizes.hpp"
#include "compute/block_selection.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {

using namespace pybind11::literals;

namespace {

// The all-sample score j of copy c from the fields (copies, 1, kFields).
double copy_score(const py::object& fields, const Models& md, std::size_t c, std::size_t j) {
    rt::BufferView fv(aligned(fields), PyBUF_C_CONTIGUOUS);
    // One sample set per copy (no fractions) puts copy c's sums at c * kFields, so copy 2 starts
    // at 2 * kFields.
    return score_of(md.kinds[0][j], fv.data<double>() + c * compute::kFields);
}

}  // namespace

// Scores the unperturbed blocks once for the baseline, then makes one pass over the blocks per
// repeat. Each pass scores K copies, one per feature, and fills one column of every scorer's K x R
// matrix.
py::object dask_noise_sensitivity(rt::Scope& s, const py::object& estimator, const py::object& X,
                                  const py::object& y, const py::object& features, double level, std::size_t R,
                                  const py::object& scoring, const py::object& random_state,
                                  const py::object& sample_weight) {
    // The models come first because md.classifier decides how blocks_of is called for y.
    Models md = models_of(s, estimator, scoring, "noise_sensitivity");
    py::list scorer_names = md.scorer_names;
    Blocks b = blocks_of(s, X, y, sample_weight, !md.classifier);
    check_target(s, md, y, "noise_sensitivity");
    py::list shown = shown_names(b, md);
    DaskJob job;
    job.cols = feature_positions(s, features, shown);
    // Drawn once for the whole call: the repeats share this seed and differ by job.repeat, which
    // the noise streams take beside it.
    job.seed = seed_of(s, random_state);
    job.n = b.n;
    job.classifier = md.classifier;
    job.models = md.models;
    DaskBlocks blocks{b.x, b.y, b.w, b.starts};
    // Copied before scale and per_feature are set: a clean job scores each block as given and
    // needs neither.
    DaskJob clean = job;
    clean.clean = true;
    // The clean states are made while the deviations are summed.
    const py::list clean_states = block_states(s, blocks, clean);
    std::vector<double> scale;
    for (double d : deviations(s, b, job.cols)) scale.push_back(level * d);
    // A single inner vector with one entry per feature, since feature_copy reads scale[0][l] for
    // feature l. With level 0.1, a feature of deviation 2.0 gets noise of deviation 0.2.
    job.scale.push_back(scale);
    const std::size_t K = job.cols.size(), S = py::len(scorer_names);
    py::object base_fields = state_fields(s, blocks, clean_states, clean, {}, {});
    std::vector<double> base;
    for (std::size_t j = 0; j < S; ++j) base.push_back(copy_score(base_fields, md, 0, j));

    py::object np = s.g("np");
    std::vector<py::object> imp(S);
    // The NAN fill also makes the arrays float64, which the writes through data<double>() below
    // rely on.
    for (auto& a : imp) a = np.attr("full")(py::make_tuple(K, R), NAN);
    job.per_feature = true;
    auto bar = progress_hook::open("noise_sensitivity", "blocks", [&] {
        return py::int_(sizes::product_or_max(R, blocks.starts.size()));
    });
    for (std::size_t r = 0; r < R; ++r) {
        job.repeat = r;
        py::object fields = copy_fields(s, blocks, job, {}, bar.counter());
        for (std::size_t j = 0; j < S; ++j) {
            rt::BufferView v(imp[j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            // Baseline minus noisy score, so a fall from 0.90 to 0.85 is stored as 0.05 and a gain
            // is negative. Rows are features: with R = 5, feature 2 in repeat 1 lands at index 11.
            for (std::size_t q = 0; q < K; ++q) v.data<double>()[q * R + r] = base[j] - copy_score(fields, md, q, j);
        }
    }
    py::list feature_names, kinds;  // on Dask input every feature is Gaussian
    for (std::size_t c : job.cols) {
        feature_names.append(shown[c]);
        kinds.append(py::str(kind_name(NoiseKind::gaussian)));
    }
    py::dict out;
    for (std::size_t j = 0; j < S; ++j) {
        out[scorer_names[j]] = s.g("Bunch")(
            "importances_mean"_a = np.attr("mean")(imp[j], "axis"_a = 1),
            "importances_std"_a = np.attr("std")(imp[j], "axis"_a = 1), "importances"_a = imp[j],
            "baseline_score"_a = py::float_(base[j]), "feature_names"_a = feature_names,
            "noise_kinds"_a = kinds, "noise_level"_a = py::float_(level));
    }
    bar.finish();
    // A string, None or a callable gives the one scorer's Bunch itself; other scoring gives the
    // dict keyed by scorer name.
    if (py::isinstance<py::str>(scoring) || scoring.is_none() || PyCallable_Check(scoring.ptr())) {
        return out[scorer_names[0]];
    }
    return std::move(out);
}

}  // namespace inspection
