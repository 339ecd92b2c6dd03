// noise_robustness on a Dask X: the noisy copies, the predictions, the losses
// and each block's sums are made on the workers. Where the copies' states
// fit in the budget, the caller merges, for each pass, histograms of one key
// byte per copy and fraction (a radix selection of each worst fraction, ties
// by position), one tie count per block, and the sums of the chosen samples;
// where they do not, the thresholds are bracketed and the copies made once
// (dask_brackets.cpp). It receives a number of values that does not grow
// with n but for one tie count per block.
#include <cmath>
#include <optional>

#include "common/dask_input.hpp"
#include "common/progress_hook.hpp"
#include "common/sizes.hpp"
#include "compute/block_selection.hpp"
#include "compute/pairwise_parts.hpp"
#include "compute/sample_scores.hpp"
#include "inspection/dask_brackets.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

constexpr double kNaN = NAN;

void warn_undefined(rt::Scope& s, const py::list& scorer_names, const std::vector<py::object>& worst,
                    const std::vector<double>& fractions) {
    py::object np = s.g("np");
    const std::size_t S = py::len(scorer_names);
    for (std::size_t f = 0; f < fractions.size(); ++f) {
        py::list which;
        for (std::size_t i = 0; i < worst.size(); ++i) {
            py::object slice = worst[i][py::make_tuple(rt::colon(), py::int_(f), rt::colon())];
            py::object name = scorer_names[i % S];
            if (rt::truth(np.attr("isnan")(slice).attr("any")()) && !which.contains(name)) which.append(name);
        }
        if (!py::len(which)) continue;
        std::string names;
        for (std::size_t i = 0; i < py::len(which); ++i) names += (i ? ", " : "") + py::repr(which[i]).cast<std::string>();
        s.g("warnings").attr("warn")(py::str("The scorer {} is undefined on the worst fraction {} of the samples "
                                             "for some noisy copies (for example one class only); those scores are NaN.")
                                         .format(names, py::float_(fractions[f])),
                                     py::module_::import("sklearn.exceptions").attr("UndefinedMetricWarning"));
    }
}

// A pass: the levels whose copies' states the workers keep at once, and the
// (repeat, level) of each.
struct Pass {
    DaskJob job;
    std::vector<std::pair<std::size_t, std::size_t>> at;
};

// Writes each copy (level l of the pass, model m)'s scores into the result arrays.
void store_scores(const Models& md, const py::object& fields, const Pass& pass,
                  std::vector<py::object>& scores, std::vector<py::object>& worst, std::size_t F) {
    rt::BufferView fv(aligned(fields), PyBUF_C_CONTIGUOUS);
    const std::size_t M = md.models.size(), S = md.kinds.empty() ? 0 : md.kinds[0].size();
    const std::size_t C = static_cast<std::size_t>((*fv).shape[0]);
    for (std::size_t c = 0; c < C; ++c) {
        const auto [r, l] = pass.at[c / M];
        const std::size_t m = c % M;
        const double* f = fv.data<double>() + c * (F + 1) * compute::kFields;
        for (std::size_t j = 0; j < S; ++j) {
            rt::BufferView sv(scores[m * S + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), wv(worst[m * S + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            const std::size_t R = static_cast<std::size_t>((*sv).shape[1]);
            sv.data<double>()[l * R + r] = score_of(md.kinds[m][j], f + F * compute::kFields);
            for (std::size_t q = 0; q < F; ++q) wv.data<double>()[(l * F + q) * R + r] = score_of(md.kinds[m][j], f + q * compute::kFields);
        }
    }
}

// The bytes of one level's states: BlockState::row_bytes per row and model.
std::size_t level_bytes(const DaskJob& job) {
    return sizes::product_or_max(sizes::product_or_max(job.n, job.models.size()), BlockState::row_bytes(job));
}

// The bytes the states of the passes kept at once may take: _DASK_STATE_BYTES
// when it is a number; else, on a distributed client whose workers all have
// a memory limit, kStateShare of their sum; else 2 GiB.
constexpr double kStateShare = 0.4;

std::size_t state_budget(rt::Scope& s) {
    py::object given = s.g("_DASK_STATE_BYTES");
    if (!given.is_none()) return py::int_(given).cast<std::size_t>();
    const std::size_t fallback = std::size_t{2} << 30;
    if (!on_distributed_client()) return fallback;
    py::object client = py::module_::import("dask.base").attr("get_scheduler")().attr("__self__");
    py::dict workers = client.attr("scheduler_info")()["workers"];
    double total = 0;
    for (auto item : workers) {
        py::object limit = py::reinterpret_borrow<py::dict>(item.second).attr("get")("memory_limit");
        if (limit.is_none() || py::int_(limit).cast<double>() <= 0) return fallback;
        total += py::int_(limit).cast<double>();
    }
    return py::len(workers) ? static_cast<std::size_t>(kStateShare * total) : fallback;
}

// The fewest passes whose states fit in the budget, at least one level a
// pass, for `total` level-copies: each pass makes X's blocks again, which
// costs more than anything a pass does per level (passes of half the budget,
// each made while the one before is selected, measured slower: twice as many
// makings of X).
std::size_t plan_passes(std::size_t budget, const DaskJob& job, std::size_t total) {
    const std::size_t per_level = level_bytes(job);
    const std::size_t fit = std::max<std::size_t>(1, per_level ? budget / per_level : total);
    return (total + fit - 1) / fit;
}

// Every (repeat, level), in repeat then level order.
std::vector<std::pair<std::size_t, std::size_t>> every_level(std::size_t R, std::size_t L) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t l = 0; l < L; ++l) out.emplace_back(r, l);
    }
    return out;
}

// The (repeat, level)s `at` in `passes` passes of nearly equal size, in
// their order: a pass may end inside a repeat, and the next take up its
// other levels.
std::vector<Pass> pass_jobs(const DaskJob& job, const std::vector<std::pair<std::size_t, std::size_t>>& at,
                            std::size_t passes) {
    const std::size_t total = at.size();
    // The first base + 1 level-copies in each of the first `extra` passes, base in the others.
    const std::size_t base = passes ? total / passes : 0, extra = passes ? total % passes : 0;
    std::vector<Pass> out;
    for (std::size_t i = 0, first = 0; i < passes; ++i) {
        Pass pass{job, {}};
        pass.job.scale.clear();
        const std::size_t last = first + base + (i < extra);
        for (std::size_t j = first; j < last; ++j) {
            pass.at.push_back(at[j]);
            pass.job.scale.push_back(job.scale[at[j].second]);
            pass.job.repeats.push_back(at[j].first);
        }
        out.push_back(std::move(pass));
        first = last;
    }
    return out;
}

// The scores of the copies of every repeat from one pass over X, each
// threshold bracketed first; returns the (repeat, level)s still to select
// from their states.
std::vector<std::pair<std::size_t, std::size_t>> bracketed_scores(rt::Scope& s, const DaskBlocks& blocks,
                                                                  const DaskJob& job, std::size_t R,
                                                                  const std::vector<std::size_t>& counts,
                                                                  const BracketPlan& plan, const Models& md,
                                                                  std::vector<py::object>& scores,
                                                                  std::vector<py::object>& worst,
                                                                  const progress_hook::Counter& done) {
    const BracketFields got = bracket_fields(s, blocks, job, R, counts, plan, done);
    const std::size_t C = job.copies(), L = job.scale.size();
    for (std::size_t r = 0; r < R; ++r) {
        Pass pass{job, {}};
        for (std::size_t l = 0; l < L; ++l) pass.at.emplace_back(r, l);
        py::object fields = got.fields[rt::slice(py::int_(r * C), py::int_((r + 1) * C))];
        store_scores(md, fields, pass, scores, worst, counts.size());
    }
    return got.missed;
}

// The scores of the clean job from its states.
py::dict baseline_scores(rt::Scope& s, const DaskBlocks& blocks, const py::list& states, const DaskJob& clean,
                         const Models& md, const py::list& scorer_names) {
    py::object fields = state_fields(s, blocks, states, clean, {}, {});
    rt::BufferView fv(aligned(fields), PyBUF_C_CONTIGUOUS);
    py::dict out;
    for (std::size_t m = 0; m < md.models.size(); ++m) {
        py::dict b;
        for (std::size_t j = 0; j < md.kinds[m].size(); ++j) {
            b[scorer_names[j]] = py::float_(score_of(md.kinds[m][j], fv.data<double>() + m * compute::kFields));
        }
        out[md.names[m]] = b;
    }
    return out;
}

}  // namespace

py::object dask_noise_robustness(rt::Scope& s, const py::object& estimator, const py::object& X,
                                 const py::object& y, const py::object& features,
                                 const std::vector<double>& levels, std::size_t R, const py::object& scoring,
                                 const std::vector<double>& fractions, const py::object& sample_loss,
                                 const py::object& random_state, const py::object& sample_weight) {
    if (!sample_loss.is_none()) refuse("On Dask input, noise_robustness ranks the samples by its default losses; sample_loss is not supported.");
    Models md = models_of(s, estimator, scoring, "noise_robustness");
    py::list scorer_names = md.scorer_names;
    Blocks b = blocks_of(s, X, y, sample_weight, !md.classifier);
    check_target(s, md, y, "noise_robustness");
    py::list shown = shown_names(b, md);
    DaskJob job;
    job.cols = feature_positions(s, features, shown);
    job.seed = seed_of(s, random_state);
    job.n = b.n;
    job.classifier = md.classifier;
    job.models = md.models;
    DaskBlocks blocks{b.x, b.y, b.w, b.starts};
    // The clean states are made while the deviations are summed.
    DaskJob clean = job;
    clean.clean = true;
    const py::list clean_states = block_states(s, blocks, clean);
    const std::vector<double> sd = deviations(s, b, job.cols);
    for (double level : levels) {
        std::vector<double> scale;
        for (double d : sd) scale.push_back(level * d);
        job.scale.push_back(std::move(scale));
    }
    std::vector<std::size_t> counts;
    for (double f : fractions) {
        counts.push_back(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(f * static_cast<double>(b.n) - 1e-9))));
    }
    py::object np = s.g("np");
    const std::size_t M = md.models.size(), S = py::len(scorer_names), L = levels.size(), F = fractions.size();
    std::vector<py::object> scores(M * S), worst(M * S);
    for (auto& a : scores) a = np.attr("full")(py::make_tuple(L, R), kNaN);
    for (auto& a : worst) a = np.attr("full")(py::make_tuple(L, F, R), kNaN);
    py::dict baseline = baseline_scores(s, blocks, clean_states, clean, md, scorer_names);
    // The copies' states kept in passes where they fit in one, else the
    // thresholds bracketed and the copies made once.
    const std::size_t budget = state_budget(s), B = blocks.starts.size();
    std::vector<std::pair<std::size_t, std::size_t>> todo = every_level(R, L);
    std::size_t n_passes = plan_passes(budget, job, todo.size());
    const std::optional<BracketPlan> plan =
        n_passes > 1 ? plan_brackets(job, blocks.starts, counts, R, budget,
                                     py::float_(s.g("_DASK_BRACKET_SIGMAS")).cast<double>(), !sample_weight.is_none())
                     : std::nullopt;
    auto bar = progress_hook::open("noise_robustness", "blocks", [&] {
        return py::int_(plan ? plan->tasks(B, R) : sizes::product_or_max(n_passes, B));
    });
    if (plan) {
        todo = bracketed_scores(s, blocks, job, R, counts, *plan, md, scores, worst, bar.counter());
        n_passes = plan_passes(budget, job, todo.size());
    }
    for (const Pass& pass : pass_jobs(job, todo, n_passes)) {
        py::object fields = copy_fields(s, blocks, pass.job, counts, bar.counter());
        store_scores(md, fields, pass, scores, worst, F);
    }
    warn_undefined(s, scorer_names, worst, fractions);
    py::dict sdict, wdict;
    for (std::size_t m = 0; m < M; ++m) {
        py::dict a, w;
        for (std::size_t j = 0; j < S; ++j) {
            a[scorer_names[j]] = scores[m * S + j];
            w[scorer_names[j]] = worst[m * S + j];
        }
        sdict[md.names[m]] = a;
        wdict[md.names[m]] = w;
    }
    py::list feature_names;
    for (std::size_t c : job.cols) feature_names.append(shown[c]);
    py::object result = s.g("RobustnessResult")(
        "model_names"_a = md.names, "scorer_names"_a = scorer_names, "feature_names"_a = feature_names,
        "noise_levels"_a = np.attr("asarray")(py::cast(levels), "dtype"_a = np.attr("float64")),
        "worst_fractions"_a = np.attr("asarray")(py::cast(fractions), "dtype"_a = np.attr("float64")),
        "n_repeats"_a = py::int_(R), "random_state"_a = job.seed, "n_samples"_a = py::int_(b.n),
        "baseline_scores"_a = baseline, "scores"_a = sdict, "worst_scores"_a = wdict);
    bar.finish();
    return result;
}

}  // namespace inspection
