// The scores of one model on one copy: on all samples, and on the worst-served
// fractions ranked by a per-sample loss. Native scores where they equal
// scikit-learn's, scikit-learn's scorers (or the caller's) elsewhere.
#include <cmath>
#include <limits>

#include "compute/sample_scores.hpp"
#include "inspection/flips.hpp"
#include "inspection/scoring.hpp"

namespace inspection {

using namespace pybind11::literals;

namespace {

// Turns one model's responses to one copy of X into numbers: a score per scorer on the whole copy,
// then a score per scorer and worst-served fraction. score_copy reads the responses once and hands
// them to each later step. A scorer's kind picks its path: native kinds use compute functions that
// run with the GIL released, the others call Python and must hold it. The fractions are ranked
// once, after the scores on all samples, and shared by the scorers. NaN marks an undefined score.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A kind not excluded here counts as native, so a Kind added to the enum must be excluded too or
// get its own case in native_score, native_fractions and native_name. Without one, native_score
// gives NaN and native_name answers neg_log_loss.
bool is_native(Kind k) { return k != Kind::score_func && k != Kind::callable && k != Kind::est_score; }

// The worst-served fractions of a copy, as groups by the per-sample loss.
struct Worst {
    compute::WorstGroups groups;
    // The rows of each fraction, empty until members first asks for them. rank_worst sizes the
    // outer vector to the number of fractions, which members relies on when it indexes.
    std::vector<std::vector<std::int64_t>> lists;
    // Builds the list of fraction f on first use and keeps it, so that several Python scorers
    // share it. The reference points into lists and must not outlive this Worst or a resize of
    // lists.
    const std::vector<std::int64_t>& members(std::size_t f) {
        if (lists[f].empty()) lists[f] = compute::members(groups, f);
        return lists[f];
    }
};

// What a regressor's predictions are scored against: y, or without y the
// model's own clean prediction.
const double* target(const Plan& plan, const Model& m) {
    // The pointer is borrowed from the model or the plan. Only the squared ranking and the r2, mse
    // and mae scores read through it; the other kinds use codes, margins or losses.
    return m.clean_num.empty() ? plan.y_num.data() : m.clean_num.data();
}

// Picks the ranking loss in this order: the caller's sample_loss, then for a regressor the squared
// error against target(), then for a classifier true_loss or loss, as m.loss says.
Worst rank_worst(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r,
                 const std::vector<std::size_t>& counts) {
    Worst worst;
    worst.lists.resize(counts.size());
    const std::size_t n = plan.in.n;
    std::vector<double> given;
    if (!plan.sample_loss.is_none()) {
        // The caller's function sees y and the raw output of the model's loss_method, and runs
        // while the GIL is still held. The size check below matters because worst_groups is told
        // to read n values.
        given = doubles_of(s, plan.sample_loss(plan.y, r.raw[py::str(m.loss_method)]));
        if (given.size() != n) {
            rt::raise(PyExc_ValueError, "sample_loss must return one loss per sample; got " + std::to_string(given.size()) +
                                            " for " + std::to_string(n) + " samples.");
        }
    }
    // Binds to one of three existing vectors without a copy. given is local, so the ranking has to
    // finish inside this function.
    const std::vector<double>& loss = !given.empty() ? given : m.loss == Loss::log_loss ? r.true_loss : r.loss;
    // From here on no Python code may run; is_none below merely compares pointers.
    rt::NoGil nogil;
    if (plan.sample_loss.is_none() && !m.classifier) {
        // The squared errors are formed from the two arrays during the ranking, so r.loss is not
        // read for a regressor.
        worst.groups = compute::worst_groups_squared(target(plan, m), r.pred.data(), n, counts);
    } else {
        worst.groups = compute::worst_groups(loss.data(), n, counts);
    }
    return worst;
}

// A native score on the samples of sub.
double native_score(const Plan& plan, const Model& m, const Responses& r, Kind kind, const compute::Subset& sub) {
    const double* y = target(plan, m);
    switch (kind) {
        case Kind::r2: return compute::r2(y, r.pred.data(), sub);
        // Errors are negated so that a greater score is better for each kind, as with
        // scikit-learn's neg_ scorers: a mean squared error of 4.0 scores -4.0.
        case Kind::mse: return -compute::mean_sq_error(y, r.pred.data(), sub);
        case Kind::mae: return -compute::mean_abs_error(y, r.pred.data(), sub);
        case Kind::accuracy: return compute::accuracy(m.y_codes.data(), r.pred_codes.data(), sub);
        case Kind::roc_auc: return compute::binary_roc_auc(m.y_pos.data(), r.margin.data(), sub);
        case Kind::log_loss: return -compute::mean_of(r.true_loss.data(), sub);
        case Kind::proba_shift: return -compute::mean_of(r.shift.data(), sub);
        default: return kNaN;
    }
}

// The mean log loss of float32 probabilities, as numpy's float32 mean gives
// it (scikit-learn's, unweighted), on the samples sel (None: all).
double single_log_loss(rt::Scope& s, const Responses& r, const py::object& sel) {
    // Works on the float32 array rather than true_loss, whose float64 mean could differ in the
    // last digits.
    py::object v = sel.is_none() ? r.true_loss_array : py::object(r.true_loss_array[sel]);
    return -py::float_(s.g("np").attr("mean")(v)).cast<double>();
}

// A native score of every worst fraction at once.
std::vector<double> native_fractions(const Plan& plan, const Model& m, const Responses& r, Kind kind, Worst& worst) {
    const double* y = target(plan, m);
    // A null w means unweighted to the compute functions, here and in score_all.
    const double* w = plan.w_vals.empty() ? nullptr : plan.w_vals.data();
    const compute::WorstGroups& g = worst.groups;
    std::vector<double> out;
    switch (kind) {
        case Kind::r2: return compute::fraction_r2(g, y, r.pred.data(), w);
        case Kind::mse: out = compute::fraction_mse(g, y, r.pred.data(), w); break;
        case Kind::mae: out = compute::fraction_mae(g, y, r.pred.data(), w); break;
        case Kind::accuracy: return compute::fraction_accuracy(g, m.y_codes.data(), r.pred_codes.data(), w);
        case Kind::log_loss: out = compute::fraction_means(g, r.true_loss.data(), w); break;
        case Kind::proba_shift: out = compute::fraction_means(g, r.shift.data(), w); break;
        case Kind::roc_auc: return compute::fraction_roc_auc(g, m.y_pos.data(), r.margin.data(), w);
        default:
            for (std::size_t f = 0; f < g.fractions; ++f) {
                const auto& rows = worst.lists[f];
                out.push_back(native_score(plan, m, r, kind, compute::Subset{rows.data(), rows.size(), w}));
            }
            return out;
    }
    // Only the cases that break out of the switch arrive here: mse, mae, log_loss and proba_shift,
    // which are errors or distances. The scores that are already greater-is-better have returned
    // above.
    for (double& x : out) x = -x;
    return out;
}

// The default stands for log_loss. proba_shift has no scikit-learn name, and score_all returns
// before asking for one.
const char* native_name(Kind kind) {
    switch (kind) {
        case Kind::r2: return "r2";
        case Kind::mse: return "neg_mean_squared_error";
        case Kind::mae: return "neg_mean_absolute_error";
        case Kind::accuracy: return "accuracy";
        case Kind::roc_auc: return "roc_auc";
        default: return "neg_log_loss";
    }
}

// Why a native score is undefined on a worst fraction.
std::string native_cause(const Plan& plan, Kind kind) {
    if (kind == Kind::r2) return "R^2 score is not well-defined with less than two samples";
    if (kind == Kind::roc_auc) return "only one class is present in y_true";
    (void)plan;
    return "the sample weights sum to zero";
}

// scikit-learn's scorer, or the caller's callable, on the samples sel (None:
// all), as it returned it.
py::object python_value(rt::Scope&, const Plan& plan, const Model& m, const Responses& r, const ScorerUse& u,
                    const py::object& xin, const py::object& sel) {
    // Without y, the model's clean prediction takes its place for Python scorers as well.
    const py::object y = m.y_clean.is_none() ? plan.y : m.y_clean;
    py::object ys = sel.is_none() ? y : py::object(y[sel]);
    py::object ws = plan.w.is_none() || sel.is_none() ? plan.w : py::object(plan.w[sel]);
    py::object value;
    // A scikit-learn scorer is taken apart: its metric gets the response already read, so the
    // model does not predict again for each scorer or fraction.
    if (u.kind != Kind::callable && u.kind != Kind::est_score) {
        py::object out = r.raw[py::str(u.response)];
        const bool binary = m.classifier && rt::length(m.classes) == 2;
        if (binary && (u.response == "predict_proba" || u.response == "decision_function")) {
            py::object pos_label = u.scorer.attr("_get_pos_label")();
            // The response is turned towards pos_label, because by default column 1 and a positive
            // decision value speak for classes[1]. With classes ["no", "yes"] and pos_label "no",
            // column 0 is taken, and a decision value of 1.5 becomes -1.5.
            const bool first = !pos_label.is_none() && rt::eq(m.classes[py::int_(0)], pos_label);
            if (u.response == "predict_proba") out = out[py::make_tuple(rt::colon(), first ? 0 : 1)];
            else if (first) out = -out;
        }
        py::object rs = sel.is_none() ? out : py::object(out[sel]);
        py::dict kw(u.scorer.attr("_kwargs"));
        if (!ws.is_none()) kw["sample_weight"] = ws;
        value = py::object(u.scorer.attr("_sign")) * py::object(u.scorer.attr("_score_func")(ys, rs, **kw));
    } else {
        py::object xs = xin;
        // A DataFrame needs iloc, since plain brackets would look the row numbers up as column
        // labels.
        if (!sel.is_none()) xs = py::hasattr(xin, "iloc") ? py::object(xin.attr("iloc")[sel]) : py::object(xin[sel]);
        py::object fn = u.kind == Kind::est_score ? m.est.attr("score") : u.scorer;
        // sample_weight is passed only when there are weights, so a score method or callable that
        // lacks the parameter still works unweighted.
        if (u.kind == Kind::est_score) value = ws.is_none() ? fn(xs, ys) : fn(xs, ys, "sample_weight"_a = ws);
        else value = ws.is_none() ? fn(m.est, xs, ys) : fn(m.est, xs, ys, "sample_weight"_a = ws);
    }
    return value;
}

// How a score's error names its scorer: a callable by its own name, a
// model's score method as such, others by their name in the result.
std::string scorer_label(const Plan& plan, const Model& m, const ScorerUse& u) {
    if (u.kind == Kind::est_score) return "the score method of " + py::repr(m.name).cast<std::string>();
    if (u.kind == Kind::callable && py::hasattr(u.scorer, "__name__")) return py::str(u.scorer.attr("__name__"));
    // Matches by address, so u has to be the element of m.scorers itself, not a copy. The
    // temporary scorer that score_all builds is not found here and falls through to its repr.
    for (std::size_t j = 0; j < m.scorers.size(); ++j) {
        if (&m.scorers[j] == &u) return py::str(plan.scorer_names[j]);
    }
    return py::str(py::repr(u.scorer));
}

// A score as a number, checked as scikit-learn's cross-validation checks it.
double score_number(rt::Scope& s, const Plan& plan, const Model& m, const ScorerUse& u, py::object value) {
    // item() unwraps a NumPy scalar or one-element array. On a larger array it raises ValueError,
    // which is swallowed so that the check below can report the value with its type and scorer.
    if (py::hasattr(value, "item")) {
        try {
            value = value.attr("item")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    if (!rt::truth(s.g("isinstance")(value, py::module_::import("numbers").attr("Real")))) {
        rt::raise(PyExc_ValueError, "scoring must return a number, got " + py::str(value).cast<std::string>() + " (" +
                                        py::str(py::type::of(value)).cast<std::string>() + ") instead. (scorer=" +
                                        scorer_label(plan, m, u) + ")");
    }
    return py::float_(value).cast<double>();
}

double python_score(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const ScorerUse& u,
                    const py::object& xin, const py::object& sel) {
    return score_number(s, plan, m, u, python_value(s, plan, m, r, u, xin, sel));
}

// A native score on all samples; where it is undefined, scikit-learn's own
// metric on the same responses says why (its warning or its error).
double score_all(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const ScorerUse& u,
                 const py::object& xin) {
    if (!is_native(u.kind)) return python_score(s, plan, m, r, u, xin, py::none());
    const double* w = plan.w_vals.empty() ? nullptr : plan.w_vals.data();
    double v;
    // The float32 mean applies only without weights; with weights the native score reads true_loss
    // instead.
    if (u.kind == Kind::log_loss && !r.true_loss_array.is_none() && !w) {
        v = single_log_loss(s, r, py::none());
    } else {
        rt::NoGil nogil;
        // A null row list with size n stands for the whole copy.
        v = native_score(plan, m, r, u.kind, compute::Subset{nullptr, plan.in.n, w});
    }
    // The distance of the probabilities is no scorer of scikit-learn's.
    if (!std::isnan(v) || u.kind == Kind::proba_shift) return v;
    // Reuses u.response, so the reference metric reads the output already in r.raw. If it raises,
    // the error reaches the caller; if it returns, its value becomes the score.
    ScorerUse reference{Kind::score_func, s.g("get_scorer")(native_name(u.kind)), u.response};
    return python_score(s, plan, m, r, reference, xin, py::none());
}

py::object rows_of(rt::Scope& s, const std::vector<std::int64_t>& rows) {
    py::object np = s.g("np");
    // The dtype is spelled out because NumPy would make an empty list float64, which cannot index.
    return np.attr("asarray")(py::cast(rows), "dtype"_a = np.attr("intp"));
}

// The scores of every worst fraction; NaN, with its cause, where undefined.
void score_worst(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, std::size_t j,
                 const py::object& xin, Worst& worst, CopyScores& out) {
    const ScorerUse& u = m.scorers[j];
    const std::size_t F = worst.lists.size();
    std::vector<double> by_fraction(F, kNaN);
    const bool single = u.kind == Kind::log_loss && !r.true_loss_array.is_none() && plan.w.is_none();
    if (is_native(u.kind) && !single) {
        rt::NoGil nogil;
        // The native kinds get all their fractions in one call, before the loop below, which needs
        // the GIL back.
        by_fraction = native_fractions(plan, m, r, u.kind, worst);
    }
    for (std::size_t f = 0; f < F; ++f) {
        if (single) by_fraction[f] = single_log_loss(s, r, rows_of(s, worst.members(f)));
        else if (!is_native(u.kind)) {
            py::object value;
            try {
                value = python_value(s, plan, m, r, u, xin, rows_of(s, worst.members(f)));
            } catch (py::error_already_set& e) {
                // These two errors are taken to mean that the metric is undefined on so few rows,
                // and are recorded as the cause. Anything else is raised.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_ZeroDivisionError)) throw;
                out.undefined.push_back({j, f, py::str(e.value()).cast<std::string>()});
                // Leaves the NaN that score_copy put in out.worst.
                continue;
            }
            // Stands outside the try, so a scorer that returns something other than a number
            // raises even on a fraction.
            by_fraction[f] = score_number(s, plan, m, u, value);
        }
        if (std::isnan(by_fraction[f]) && is_native(u.kind)) out.undefined.push_back({j, f, native_cause(plan, u.kind)});
        // One row per scorer, F wide: with F = 3, scorer 1 and fraction 2 land at index 5.
        out.worst[j * F + f] = by_fraction[f];
    }
}

}  // namespace

// The order of steps matters: the whole copy is scored first, so a scorer that fails there raises
// before any ranking is done. Without counts the function returns early, and read_responses is
// told through its last argument that no loss is needed.
CopyScores score_copy(rt::Scope& s, const Plan& plan, const Model& m, const py::object& copy,
                      const std::vector<std::size_t>& counts, const FlipTarget* flips) {
    const std::size_t F = counts.size(), S = m.scorers.size();
    py::object xin = model_input(s, m, plan, copy);
    const Responses r = read_responses(s, plan, m, xin, F > 0);
    CopyScores out;
    out.responses = r.raw;
    out.all.assign(S, kNaN);
    out.worst.assign(S * F, kNaN);
    for (std::size_t j = 0; j < S; ++j) out.all[j] = score_all(s, plan, m, r, m.scorers[j], xin);
    if (plan.counts_flips && flips) count_flips(s, plan, m, r, xin, *flips);
    else if (plan.counts_flips) out.outcome = outcome_of(s, plan, m, r, xin);
    if (F == 0) return out;
    Worst worst = rank_worst(s, plan, m, r, counts);
    for (std::size_t j = 0; j < S; ++j) score_worst(s, plan, m, r, j, xin, worst, out);
    return out;
}

}  // namespace inspection
