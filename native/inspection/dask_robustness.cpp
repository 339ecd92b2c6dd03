// noise_robustness on a Dask X: the noisy copies, the predictions, the losses
// and each block's sums are made on the workers. The caller merges, for each
// repeat, eight histograms of one key byte per copy and fraction (a radix
// selection of each worst fraction, ties by position), one tie count per
// block, and the sums of the chosen samples; it receives a number of values
// that does not grow with n but for one tie count per block.
#include <cmath>

#include "common/dask_input.hpp"
#include "common/progress_hook.hpp"
#include "compute/block_selection.hpp"
#include "compute/pairwise_parts.hpp"
#include "compute/sample_scores.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

constexpr double kNaN = NAN;
constexpr std::size_t kTreeWidth = 8;

enum class DKind { r2, mse, mae, accuracy, log_loss };

const char* kScaling =
    "On Dask input, noise_robustness computes the scores that merge exactly from the blocks' sums: "
    "'r2', 'neg_mean_squared_error' and 'neg_mean_absolute_error' for regressors, 'accuracy' and "
    "'neg_log_loss' for classifiers (scoring=None is 'r2' or 'accuracy' for scikit-learn's default score). ";

[[noreturn]] void refuse(const std::string& msg) { rt::raise(PyExc_ValueError, msg); }

DKind kind_of(const py::object& scorer, const py::object& est, bool classifier) {
    if (scorer.is_none()) {
        py::object own = py::type::of(est).attr("score");
        py::module_ base = py::module_::import("sklearn.base");
        if (own.is(base.attr("RegressorMixin").attr("score"))) return DKind::r2;
        if (own.is(base.attr("ClassifierMixin").attr("score"))) return DKind::accuracy;
        refuse(std::string(kScaling) + "The estimator's own score method does not.");
    }
    if (!py::isinstance<py::str>(scorer)) refuse(std::string(kScaling) + "Got " + py::repr(scorer).cast<std::string>() + ".");
    const std::string name = scorer.cast<std::string>();
    if (!classifier && name == "r2") return DKind::r2;
    if (!classifier && name == "neg_mean_squared_error") return DKind::mse;
    if (!classifier && name == "neg_mean_absolute_error") return DKind::mae;
    if (classifier && name == "accuracy") return DKind::accuracy;
    if (classifier && name == "neg_log_loss") return DKind::log_loss;
    refuse(std::string(kScaling) + "Got '" + name + "'.");
}

// The scorers' names and the values given for them, as the numpy path reads scoring.
void scorer_list(const py::object& scoring, py::list& names, std::vector<py::object>& given) {
    if (scoring.is_none() || py::isinstance<py::str>(scoring) ||
        (PyCallable_Check(scoring.ptr()) && !py::isinstance<py::dict>(scoring))) {
        names.append(py::isinstance<py::str>(scoring) ? py::object(scoring) : py::object(py::str("score")));
        given.push_back(scoring);
    } else if (py::isinstance<py::dict>(scoring)) {
        for (auto item : py::reinterpret_borrow<py::dict>(scoring)) {
            names.append(item.first);
            given.push_back(py::reinterpret_borrow<py::object>(item.second));
        }
    } else {
        for (auto item : scoring) {
            names.append(item);
            given.push_back(py::reinterpret_borrow<py::object>(item));
        }
    }
}

// A DaskEstimator predicts numpy blocks as its model does: the tasks call the model.
py::object unwrapped(const py::object& est) {
    py::object type = py::type::of(est);
    if (py::str(type.attr("__module__")).cast<std::string>() != "vemra.diagnoser.scale") return est;
    py::dict own(est.attr("__dict__"));
    return own.contains("estimator_") ? py::object(own["estimator_"]) : py::object(est.attr("estimator"));
}

struct Models {
    py::list names;
    std::vector<DaskModel> models;
    std::vector<std::vector<DKind>> kinds;  // per model, per scorer
    bool classifier = false;
};

Models models_of(rt::Scope& s, const py::object& estimator, const std::vector<py::object>& scorers) {
    Models out;
    std::vector<std::pair<py::object, py::object>> named;
    if (py::isinstance<py::dict>(estimator)) {
        if (rt::length(estimator) == 0) refuse("estimator of noise_robustness is an empty dict");
        for (auto item : py::reinterpret_borrow<py::dict>(estimator)) {
            named.emplace_back(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));
        }
    } else {
        named.emplace_back(py::type::of(estimator).attr("__name__"), estimator);
    }
    for (auto& [name, est] : named) s.g("check_is_fitted")(est);
    bool any_regressor = false;
    for (auto& [name, given] : named) {
        DaskModel m;
        m.est = unwrapped(given);
        m.classifier = rt::truth(s.g("is_classifier")(given));
        m.names_in = py::hasattr(m.est, "feature_names_in_") ? py::object(py::list(m.est.attr("feature_names_in_"))) : py::object(py::none());
        m.classes = m.classifier ? py::object(m.est.attr("classes_")) : py::object(py::none());
        std::vector<DKind> kinds;
        for (const auto& sc : scorers) kinds.push_back(kind_of(sc, m.est, m.classifier));
        const bool proba = m.classifier && py::hasattr(m.est, "predict_proba");
        m.need_proba = proba;
        m.need_predict = m.classifier && !proba;
        for (DKind k : kinds) {
            m.need_predict = m.need_predict || k == DKind::accuracy;
            m.need_proba = m.need_proba || k == DKind::log_loss;
        }
        (m.classifier ? out.classifier : any_regressor) = true;
        out.names.append(name);
        out.kinds.push_back(std::move(kinds));
        out.models.push_back(std::move(m));
    }
    if (out.classifier && any_regressor) refuse("The models compared must all be classifiers or all regressors.");
    return out;
}

// X, y and the weights in matching row blocks, and what is known of X.
struct Blocks {
    py::object X;                    // a Dask array of whole-row blocks
    py::list x, y, w;                // Delayed per block (w: None per block without weights)
    std::vector<std::size_t> starts;
    std::size_t n = 0, cols = 0;
    py::object names;                // X's column names, or None
};

py::object dask_array_of(const py::object& v, py::object& names) {
    if (dask_input::is_dask_array(v)) return v;
    if (py::hasattr(v, "to_dask_array")) {  // a Dask DataFrame or Series: lengths computed once
        if (py::hasattr(v, "columns")) names = py::list(v.attr("columns"));
        return v.attr("to_dask_array")("lengths"_a = true);
    }
    return py::object();
}

bool known(const py::object& chunks) {
    for (auto axis : chunks) {
        for (auto c : axis) {
            if (!PyLong_Check(c.ptr())) return false;
        }
    }
    return true;
}

// y or the weights as row blocks like X's.
py::list matching_blocks(rt::Scope& s, const py::object& v, const Blocks& b) {
    py::object da = py::module_::import("dask.array");
    py::object rows = b.X.attr("chunks")[py::int_(0)];
    py::object none, names;
    py::object lazy = dask_array_of(v, names);
    if (!lazy) lazy = da.attr("from_array")(s.g("np").attr("asarray")(v), "chunks"_a = py::make_tuple(rows));
    lazy = lazy.attr("rechunk")(py::make_tuple(rows));
    return py::list(lazy.attr("to_delayed")().attr("ravel")());
}

Blocks blocks_of(rt::Scope& s, const py::object& X, const py::object& y, const py::object& w) {
    Blocks b;
    b.names = py::none();
    b.X = dask_array_of(X, b.names);
    if (!known(b.X.attr("chunks"))) {
        refuse("X has chunks of unknown size; compute them first (X.compute_chunk_sizes(), or "
               "to_dask_array(lengths=True) for a Dask DataFrame).");
    }
    if (!rt::eq(b.X.attr("ndim"), py::int_(2))) {
        refuse("Expected a 2D array, got an array of shape " + py::str(b.X.attr("shape")).cast<std::string>() + " instead.");
    }
    for (const py::object& v : {y, w}) {
        py::object names;
        py::object lazy = v.is_none() ? py::object() : dask_array_of(v, names);
        if (lazy && !known(lazy.attr("chunks"))) refuse("y or sample_weight has chunks of unknown size; compute them first.");
    }
    // Rows that do not match raise here, before any task runs.
    if (w.is_none()) s.g("check_consistent_length")(b.X, y);
    else s.g("check_consistent_length")(b.X, y, w);
    const std::string kind = py::str(b.X.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u") {
        refuse("X of noise_robustness must hold real numbers; its dtype is " + py::str(b.X.attr("dtype")).cast<std::string>() + ".");
    }
    py::dict whole;
    whole[py::int_(1)] = -1;
    b.X = b.X.attr("rechunk")(whole);
    b.n = b.X.attr("shape")[py::int_(0)].cast<std::size_t>();
    b.cols = b.X.attr("shape")[py::int_(1)].cast<std::size_t>();
    b.x = py::list(b.X.attr("to_delayed")().attr("ravel")());
    std::size_t start = 0;
    for (auto r : b.X.attr("chunks")[py::int_(0)]) {
        b.starts.push_back(start);
        start += r.cast<std::size_t>();
    }
    b.y = matching_blocks(s, y, b);
    if (!w.is_none()) b.w = matching_blocks(s, w, b);
    else for (std::size_t i = 0; i < b.starts.size(); ++i) b.w.append(py::none());
    return b;
}

std::vector<double> tree_deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos);

// The perturbed columns, by name or position, as the numpy path takes them.
std::vector<std::size_t> feature_positions(rt::Scope& s, const py::object& features, const py::list& shown) {
    const std::size_t cols = py::len(shown);
    std::vector<std::size_t> pos;
    if (features.is_none()) {
        for (std::size_t c = 0; c < cols; ++c) pos.push_back(c);
        return pos;
    }
    py::list wanted = py::isinstance<py::str>(features) ? rt::list(features) : py::list(features);
    for (auto f : wanted) {
        std::size_t c = cols;
        if (py::isinstance<py::str>(f)) {
            for (std::size_t i = 0; i < cols; ++i) if (rt::eq(shown[i], f)) c = i;
            if (c == cols) refuse("Unknown feature " + py::repr(f).cast<std::string>() + ".");
        } else if (rt::truth(s.g("isinstance")(f, s.g("Integral"))) && !rt::truth(s.g("isinstance")(f, s.g("bool")))) {
            Py_ssize_t i = PyNumber_AsSsize_t(f.ptr(), nullptr);
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (i < 0) i += static_cast<Py_ssize_t>(cols);
            if (i < 0 || i >= static_cast<Py_ssize_t>(cols)) {
                rt::raise(PyExc_IndexError, "Feature index " + py::str(f).cast<std::string>() +
                                                " is out of range for X with " + std::to_string(cols) + " columns.");
            }
            c = static_cast<std::size_t>(i);
        } else {
            rt::raise(PyExc_TypeError, "Features are given by name (str) or position (int); got " + py::repr(f).cast<std::string>() + ".");
        }
        if (std::find(pos.begin(), pos.end(), c) != pos.end()) {
            refuse("Feature " + py::repr(shown[c]).cast<std::string>() + " is given twice.");
        }
        pos.push_back(c);
    }
    return pos;
}

py::list shown_names(const Blocks& b, const Models& m) {
    py::object names = b.names;
    for (std::size_t i = 0; names.is_none() && i < m.models.size(); ++i) {
        const py::object& in = m.models[i].names_in;
        if (!in.is_none() && rt::length(in) == static_cast<Py_ssize_t>(b.cols)) names = in;
    }
    py::list shown;
    for (std::size_t c = 0; c < b.cols; ++c) {
        shown.append(names.is_none() ? py::str("x" + std::to_string(c)) : py::str(py::list(names)[c]));
    }
    return shown;
}

// One pass of np.nanstd's sums over every block: per column, the sum and the count.
std::vector<std::pair<double, std::size_t>> column_sums(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos,
                                                      const py::object& mean) {
    py::object task = py::module_::import("dask").attr("delayed")(s.g("_dask_column_parts"), "pure"_a = true);
    py::list lazy;
    for (std::size_t i = 0; i < b.starts.size(); ++i) lazy.append(task(b.x[i], b.starts[i], b.n, py::cast(pos), mean));
    py::tuple blocks = py::module_::import("dask").attr("compute")(*lazy);
    std::vector<std::pair<double, std::size_t>> out;
    for (std::size_t q = 0; q < pos.size(); ++q) {
        compute::PairwiseTotal total(b.n);
        std::size_t count = 0;
        for (auto block : blocks) {
            py::tuple t = py::reinterpret_borrow<py::list>(block)[q];
            compute::PairwiseParts p;
            p.lo = t[0].cast<std::vector<std::size_t>>();
            p.hi = t[1].cast<std::vector<std::size_t>>();
            p.sum = t[2].cast<std::vector<double>>();
            p.leaf = t[3].cast<std::vector<std::size_t>>();
            p.at = t[4].cast<std::vector<std::size_t>>();
            std::vector<double> terms = t[6].cast<std::vector<double>>();
            std::size_t from = 0;
            for (auto len : t[5].cast<std::vector<std::size_t>>()) {
                p.terms.emplace_back(terms.begin() + static_cast<std::ptrdiff_t>(from),
                                     terms.begin() + static_cast<std::ptrdiff_t>(from + len));
                from += len;
            }
            total.add(p);
            count += t[7].cast<std::size_t>();
        }
        out.emplace_back(total.total(), count);
    }
    return out;
}

// Whether numpy adds a contiguous float64 array as one pairwise sum (the
// order the parts replay), checked on a probe of 20,000 terms.
bool numpy_sums_pairwise(rt::Scope& s) {
    py::object np = s.g("np");
    py::object probe = np.attr("random").attr("default_rng")(0).attr("normal")("size"_a = 20000);
    std::vector<double> v = probe.cast<std::vector<double>>();
    const double mine = compute::pairwise_sum(0, v.size(), [&v](std::size_t i) { return v[i]; });
    return np.attr("sum")(probe).cast<double>() == mine;
}

// Each perturbed column's deviation, NaN cells left out, as np.nanstd gives
// it for the column as one contiguous float64 array: its two pairwise sums
// replayed from the blocks' parts. Where numpy adds otherwise, Dask's own
// reduction, equal to rounding.
std::vector<double> deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos) {
    if (numpy_sums_pairwise(s)) {
        std::vector<double> mean, sd;
        for (auto [sum, count] : column_sums(s, b, pos, py::none())) mean.push_back(sum / static_cast<double>(count));
        const auto squares = column_sums(s, b, pos, py::cast(mean));
        for (auto [sum, count] : squares) {
            const double v = std::sqrt(sum / static_cast<double>(count));
            sd.push_back(std::isnan(v) ? 0.0 : v);
        }
        return sd;
    }
    return tree_deviations(s, b, pos);
}

std::vector<double> tree_deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos) {
    py::object da = py::module_::import("dask.array"), np = s.g("np");
    py::list lazy;
    for (std::size_t c : pos) {
        lazy.append(da.attr("nanstd")(b.X[py::make_tuple(rt::colon(), c)].attr("astype")(np.attr("float64"))));
    }
    py::object values = py::module_::import("dask").attr("compute")(*lazy);
    py::object sd = np.attr("nan_to_num")(np.attr("asarray")(values, "dtype"_a = np.attr("float64")), "nan"_a = 0.0);
    return sd.cast<std::vector<double>>();
}

double score_of(DKind kind, const double* f) {
    const double W = f[compute::kWeight];
    if (kind == DKind::r2) {
        if (f[compute::kCount] < 2 || W <= 0.0) return kNaN;
        if (f[compute::kM2] == 0.0) return f[compute::kSquares] == 0.0 ? 1.0 : 0.0;
        return 1.0 - f[compute::kSquares] / f[compute::kM2];
    }
    if (W == 0.0) return kNaN;
    switch (kind) {
        case DKind::mse: return -f[compute::kSquares] / W;
        case DKind::mae: return -f[compute::kAbsolute] / W;
        case DKind::accuracy: return f[compute::kHits] / W;
        default: return -f[compute::kLogLoss] / W;
    }
}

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

// Writes copy (level l, model m)'s scores of repeat r into the result arrays.
void store_scores(const Models& md, const py::object& fields, std::size_t r, std::vector<py::object>& scores,
                  std::vector<py::object>& worst, std::size_t F) {
    View fv(fields, PyBUF_C_CONTIGUOUS);
    const std::size_t M = md.models.size(), S = md.kinds.empty() ? 0 : md.kinds[0].size();
    const std::size_t C = static_cast<std::size_t>((*fv).shape[0]);
    for (std::size_t c = 0; c < C; ++c) {
        const std::size_t l = c / M, m = c % M;
        const double* f = fv.data<double>() + c * (F + 1) * compute::kFields;
        for (std::size_t j = 0; j < S; ++j) {
            View sv(scores[m * S + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), wv(worst[m * S + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            const std::size_t R = static_cast<std::size_t>((*sv).shape[1]);
            sv.data<double>()[l * R + r] = score_of(md.kinds[m][j], f + F * compute::kFields);
            for (std::size_t q = 0; q < F; ++q) wv.data<double>()[(l * F + q) * R + r] = score_of(md.kinds[m][j], f + q * compute::kFields);
        }
    }
}

py::dict baseline_scores(rt::Scope& s, const DaskBlocks& blocks, DaskSpec spec, const Models& md,
                         const py::list& scorer_names) {
    spec.clean = true;
    py::object fields = copy_fields(s, blocks, spec, {});
    View fv(fields, PyBUF_C_CONTIGUOUS);
    py::dict out;
    for (std::size_t m = 0; m < md.models.size(); ++m) {
        py::dict b;
        for (std::size_t j = 0; j < md.kinds[m].size(); ++j) {
            b[scorer_names[j]] = py::float_(score_of(md.kinds[m][j], fv.data<double>() + m * compute::kFields));
        }
        out[md.names[m]] = b;
    }
    (void)s;
    return out;
}

}  // namespace

py::object dask_noise_robustness(rt::Scope& s, const py::object& estimator, const py::object& X,
                                 const py::object& y, const py::object& features,
                                 const std::vector<double>& levels, std::size_t R, const py::object& scoring,
                                 const std::vector<double>& fractions, const py::object& sample_loss,
                                 const py::object& random_state, const py::object& sample_weight) {
    if (!sample_loss.is_none()) refuse("On Dask input, noise_robustness ranks the samples by its default losses; sample_loss is not supported.");
    py::list scorer_names;
    std::vector<py::object> given;
    scorer_list(scoring, scorer_names, given);
    Models md = models_of(s, estimator, given);
    Blocks b = blocks_of(s, X, y, sample_weight);
    py::list shown = shown_names(b, md);
    DaskSpec spec;
    spec.cols = feature_positions(s, features, shown);
    spec.seed = seed_of(s, random_state);
    spec.n = b.n;
    spec.classifier = md.classifier;
    spec.models = md.models;
    const std::vector<double> sd = deviations(s, b, spec.cols);
    for (double level : levels) {
        std::vector<double> scale;
        for (double d : sd) scale.push_back(level * d);
        spec.scale.push_back(std::move(scale));
    }
    DaskBlocks blocks{b.x, b.y, b.w, b.starts};
    std::vector<std::size_t> counts;
    for (double f : fractions) {
        counts.push_back(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(f * static_cast<double>(b.n) - 1e-9))));
    }
    py::object np = s.g("np");
    const std::size_t M = md.models.size(), S = py::len(scorer_names), L = levels.size(), F = fractions.size();
    std::vector<py::object> scores(M * S), worst(M * S);
    for (auto& a : scores) a = np.attr("full")(py::make_tuple(L, R), kNaN);
    for (auto& a : worst) a = np.attr("full")(py::make_tuple(L, F, R), kNaN);
    py::dict baseline = baseline_scores(s, blocks, spec, md, scorer_names);
    auto bar = progress_hook::open("noise_robustness", "repeats", [&] { return py::int_(R); });
    for (std::size_t r = 0; r < R; ++r) {
        spec.repeat = r;
        store_scores(md, copy_fields(s, blocks, spec, counts), r, scores, worst, F);
        bar.update(1);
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
    for (std::size_t c : spec.cols) feature_names.append(shown[c]);
    py::object result = s.g("RobustnessResult")(
        "model_names"_a = md.names, "scorer_names"_a = scorer_names, "feature_names"_a = feature_names,
        "noise_levels"_a = np.attr("asarray")(py::cast(levels), "dtype"_a = np.attr("float64")),
        "worst_fractions"_a = np.attr("asarray")(py::cast(fractions), "dtype"_a = np.attr("float64")),
        "n_repeats"_a = py::int_(R), "random_state"_a = spec.seed, "n_samples"_a = py::int_(b.n),
        "baseline_scores"_a = baseline, "scores"_a = sdict, "worst_scores"_a = wdict);
    bar.finish();
    return result;
}

}  // namespace inspection
