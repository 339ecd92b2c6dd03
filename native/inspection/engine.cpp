#include "inspection/engine.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "compute/noise_column.hpp"
#include "compute/noise_copy.hpp"
#include "compute/noise_rows.hpp"
#include "compute/sample_scores.hpp"

namespace inspection {

using namespace pybind11::literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::object float64_array(rt::Scope& s, const py::object& v) {
    py::object np = s.g("np");
    return np.attr("ascontiguousarray")(v, "dtype"_a = np.attr("float64"));
}

std::vector<double> doubles(rt::Scope& s, const py::object& v) {
    py::object a = float64_array(s, v);
    rt::BufferView view(a, PyBUF_C_CONTIGUOUS);
    const double* p = view.data<double>();
    return std::vector<double>(p, p + (*view).len / static_cast<Py_ssize_t>(sizeof(double)));
}

std::vector<std::int64_t> int64s(rt::Scope& s, const py::object& v) {
    py::object np = s.g("np");
    py::object a = np.attr("ascontiguousarray")(v, "dtype"_a = np.attr("int64"));
    rt::BufferView view(a, PyBUF_C_CONTIGUOUS);
    const std::int64_t* p = view.data<std::int64_t>();
    return std::vector<std::int64_t>(p, p + (*view).len / static_cast<Py_ssize_t>(sizeof(std::int64_t)));
}

// Labels as positions in classes (sorted), -1 for a label not among them.
std::vector<std::int64_t> codes_of(rt::Scope& s, const py::object& classes, const py::object& labels) {
    py::object np = s.g("np");
    py::object lab = np.attr("asarray")(labels);
    py::object idx = np.attr("searchsorted")(classes, lab);
    py::object clipped = np.attr("minimum")(idx, rt::length(classes) - 1);
    py::object hit = rt::compare_eq(py::object(classes[clipped]), lab);
    py::object codes = np.attr("where")(hit, clipped, -1);
    return int64s(s, codes);
}

// The first response method of `wanted` that the estimator has.
std::string available(const py::object& est, const py::object& wanted) {
    py::list names;
    if (py::isinstance<py::str>(wanted)) names.append(wanted);
    else for (auto w : wanted) names.append(w);
    for (auto w : names) {
        if (py::hasattr(est, w.cast<std::string>().c_str())) return w.cast<std::string>();
    }
    return names[0].cast<std::string>();
}

bool plain_score(rt::Scope& s, const py::object& est) {
    py::object cls = py::type::of(est);
    py::object fn = cls.attr("score");
    py::module_ base = py::module_::import("sklearn.base");
    py::module_ pipe = py::module_::import("sklearn.pipeline");
    if (fn.is(base.attr("ClassifierMixin").attr("score")) || fn.is(base.attr("RegressorMixin").attr("score"))) {
        return true;
    }
    if (fn.is(pipe.attr("Pipeline").attr("score"))) {
        py::object last = est.attr("steps")[py::int_(-1)][py::int_(1)];
        return plain_score(s, last);
    }
    (void)s;
    return false;
}

ScorerUse use_of(rt::Scope& s, const Model& m, const py::object& given, std::size_t n_classes) {
    if (given.is_none()) {
        if (plain_score(s, m.est)) return {m.classifier ? Kind::accuracy : Kind::r2, py::none(), "predict"};
        return {Kind::est_score, py::none(), ""};
    }
    if (py::isinstance<py::str>(given)) {
        const std::string name = given.cast<std::string>();
        // The native regression scores read a regressor's predictions; a
        // classifier's labels go to scikit-learn's scorer.
        if (!m.classifier && name == "r2") return {Kind::r2, py::none(), "predict"};
        if (!m.classifier && name == "neg_mean_squared_error") return {Kind::mse, py::none(), "predict"};
        if (!m.classifier && name == "neg_mean_absolute_error") return {Kind::mae, py::none(), "predict"};
        if (m.classifier && name == "accuracy") return {Kind::accuracy, py::none(), "predict"};
        if (m.classifier && name == "neg_log_loss") return {Kind::log_loss, py::none(), "predict_proba"};
        if (m.classifier && name == "roc_auc" && n_classes == 2) {
            return {Kind::roc_auc, py::none(), available(m.est, py::make_tuple("decision_function", "predict_proba"))};
        }
        py::object scorer = s.g("get_scorer")(given);
        return {Kind::score_func, scorer, available(m.est, scorer.attr("_response_method"))};
    }
    py::object scorer_type = py::module_::import("sklearn.metrics._scorer").attr("_Scorer");
    if (py::isinstance(given, scorer_type)) {
        return {Kind::score_func, given, available(m.est, given.attr("_response_method"))};
    }
    return {Kind::callable, given, ""};
}

}  // namespace

py::object seed_of(rt::Scope& s, const py::object& random_state) {
    py::object np = s.g("np");
    py::object random = np.attr("random");
    if (random_state.is_none()) return random.attr("SeedSequence")().attr("entropy");
    if (py::isinstance(random_state, random.attr("Generator"))) {
        return py::int_(random_state.attr("integers")(0, py::int_(1).attr("__lshift__")(63)));
    }
    if (py::isinstance(random_state, random.attr("RandomState"))) {
        return py::int_(random_state.attr("randint")(0, np.attr("iinfo")(np.attr("int32")).attr("max")));
    }
    return py::int_(random_state);
}

void prepare(rt::Scope& s, Plan& plan, const py::object& estimator, const py::object& X,
             const py::object& y, const py::object& features, const py::object& sample_weight,
             const py::object& scoring, const py::object& sample_loss, const char* caller) {
    py::object np = s.g("np");
    py::object pd = s.g("pd");
    Inputs& in = plan.in;
    // The models, each checked to be fitted.
    std::vector<std::pair<py::object, py::object>> named;
    if (py::isinstance<py::dict>(estimator)) {
        if (rt::length(estimator) == 0) rt::raise(PyExc_ValueError, std::string("estimator of ") + caller + " is an empty dict");
        for (auto item : py::reinterpret_borrow<py::dict>(estimator)) {
            named.emplace_back(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));
        }
    } else {
        named.emplace_back(py::type::of(estimator).attr("__name__"), estimator);
    }
    for (auto& [name, est] : named) s.g("check_is_fitted")(est);

    read_table(s, in, X);
    py::object y_arr = np.attr("asarray")(y);
    if (sample_weight.is_none()) s.g("check_consistent_length")(X, y_arr);
    else s.g("check_consistent_length")(X, y_arr, sample_weight);
    std::vector<py::object> estimators;
    for (auto& [name, est] : named) estimators.push_back(est);
    choose_features(s, in, estimators, features, caller);
    plan.k = in.pos.size();

    // y, the weights and the models' needs.
    plan.y = y_arr;
    if (!sample_weight.is_none()) {
        plan.w = float64_array(s, sample_weight);
        plan.w_vals = doubles(s, plan.w);
    } else {
        plan.w = py::none();
    }
    plan.sample_loss = sample_loss;
    std::vector<py::object> given_scorers;
    py::object ps = s.g("pd");
    (void)ps;
    if (scoring.is_none() || py::isinstance<py::str>(scoring) || (PyCallable_Check(scoring.ptr()) && !py::isinstance<py::dict>(scoring))) {
        plan.scorer_names.append(py::isinstance<py::str>(scoring) ? py::object(scoring) : py::object(py::str("score")));
        given_scorers.push_back(scoring);
    } else if (py::isinstance<py::dict>(scoring)) {
        for (auto item : py::reinterpret_borrow<py::dict>(scoring)) {
            plan.scorer_names.append(item.first);
            given_scorers.push_back(py::reinterpret_borrow<py::object>(item.second));
        }
    } else {
        for (auto item : scoring) {
            plan.scorer_names.append(item);
            given_scorers.push_back(py::reinterpret_borrow<py::object>(item));
        }
    }
    bool any_regressor = false, any_classifier = false;
    for (auto& [name, est] : named) {
        Model m;
        m.est = est;
        m.name = name;
        m.names_in = py::hasattr(est, "feature_names_in_") ? py::object(py::list(est.attr("feature_names_in_"))) : py::object(py::none());
        m.classifier = rt::truth(s.g("is_classifier")(est));
        std::size_t n_classes = 0;
        if (m.classifier) {
            m.classes = est.attr("classes_");
            n_classes = static_cast<std::size_t>(rt::length(m.classes));
            any_classifier = true;
        } else {
            any_regressor = true;
        }
        for (auto& given : given_scorers) m.scorers.push_back(use_of(s, m, given, n_classes));
        m.loss_method = m.classifier && py::hasattr(est, "predict_proba") ? "predict_proba" : "predict";
        auto need = [&m](const std::string& method) {
            if (method.empty()) return;
            for (auto& have : m.methods) if (have == method) return;
            m.methods.push_back(method);
        };
        need(m.loss_method);
        for (auto& u : m.scorers) need(u.response);
        plan.models.push_back(std::move(m));
    }
    if (any_classifier && any_regressor) rt::raise(PyExc_ValueError, "The models compared must all be classifiers or all regressors.");
    if (any_classifier) {
        plan.y_codes = codes_of(s, plan.models[0].classes, y_arr);
        if (rt::length(plan.models[0].classes) == 2) {
            for (auto c : plan.y_codes) plan.y_pos.push_back(c == 1 ? 1 : 0);
        }
    } else {
        if (rt::length(y_arr.attr("shape")) != 1) rt::raise(PyExc_ValueError, "y must be one-dimensional.");
        plan.y_num = doubles(s, y_arr);
    }
}

py::object draw(rt::Scope& s, const Plan& plan, std::size_t r, const py::object& into) {
    py::object np = s.g("np");
    py::object random = np.attr("random");
    py::object z = into.is_none() ? py::object(np.attr("empty")(py::make_tuple(plan.in.n, plan.k), "dtype"_a = np.attr("float64")))
                                  : into;
    const compute::NormalTables* tables = native_normals(s);
    for (std::size_t b = 0, start = 0; start < plan.in.n; ++b, start += kBlockRows) {
        const std::size_t stop = std::min(plan.in.n, start + kBlockRows);
        if (tables) {
            compute::Pcg64 gen = block_stream(s, plan, r, b);
            rt::BufferView zv(z, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            rt::NoGil nogil;
            compute::fill_normal(gen, *tables, zv.data<double>() + start * plan.k, (stop - start) * plan.k);
            continue;
        }
        py::object seq = random.attr("SeedSequence")(plan.seed, "spawn_key"_a = py::make_tuple(r, b));
        py::object gen = random.attr("Generator")(random.attr("PCG64")(seq));
        gen.attr("standard_normal")("out"_a = z[rt::slice(py::int_(start), py::int_(stop))]);
    }
    return z;
}

FeatureStreams feature_streams(rt::Scope& s, const Plan& plan, std::size_t r) {
    py::object random = s.g("np").attr("random");
    FeatureStreams streams;
    streams.tables = native_normals(s);
    for (std::size_t b = 0, start = 0; start < plan.in.n; ++b, start += kBlockRows) {
        if (streams.tables) {
            streams.native.push_back(block_stream(s, plan, r, b));
            continue;
        }
        py::object seq = random.attr("SeedSequence")(plan.seed, "spawn_key"_a = py::make_tuple(r, b));
        streams.numpy.push_back(random.attr("Generator")(random.attr("PCG64")(seq)));
    }
    return streams;
}

namespace {

// Rows [start, start + rows) of a noisy copy: base's rows plus the scaled
// noise z (rows x k).
void copy_rows(const Plan& plan, const rt::BufferView& xv, const rt::BufferView& ov, const double* z, std::size_t start,
               std::size_t rows, const std::vector<double>& scale) {
    const std::size_t cols = static_cast<std::size_t>((*xv).ndim > 1 ? (*xv).shape[1] : 1);
    const std::ptrdiff_t rs = (*xv).strides[0], cs = (*xv).strides[1];
    const char* xp = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(start) * rs;
    const std::ptrdiff_t item = (*xv).itemsize;
    const bool c_order = cs == item && rs == item * static_cast<std::ptrdiff_t>(cols);
    rt::NoGil nogil;
    if (c_order && item == 8) {
        compute::noisy_rows(reinterpret_cast<const double*>(xp), ov.data<double>() + start * cols, rows, cols,
                            plan.in.kernel_cols.data(), plan.k, z, scale.data());
    } else if (c_order) {
        compute::noisy_rows(reinterpret_cast<const float*>(xp), ov.data<float>() + start * cols, rows, cols,
                            plan.in.kernel_cols.data(), plan.k, z, scale.data());
    } else if ((*xv).itemsize == 4) {
        compute::noisy_copy(xp, rs, cs, ov.data<float>() + start * cols, rows, cols, plan.in.kernel_cols.data(),
                            plan.k, z, scale.data());
    } else {
        compute::noisy_copy(xp, rs, cs, ov.data<double>() + start * cols, rows, cols, plan.in.kernel_cols.data(),
                            plan.k, z, scale.data());
    }
}

}  // namespace

py::object noisy_copy(rt::Scope& s, const Plan& plan, const py::object& z, const std::vector<double>& scale,
                      std::size_t r, const py::object& into) {
    py::object np = s.g("np");
    const Inputs& in = plan.in;
    py::object out = into.is_none() ? py::object(np.attr("empty")(in.base.attr("shape"), "dtype"_a = in.base.attr("dtype")))
                                    : into;
    {
        rt::BufferView xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        if (!z.is_none()) {
            rt::BufferView zv(z, PyBUF_C_CONTIGUOUS);
            copy_rows(plan, xv, ov, zv.data<double>(), 0, in.n, scale);
        } else {
            // Each block's noise drawn again from its stream, one block at a time.
            py::object random = np.attr("random");
            const compute::NormalTables* tables = native_normals(s);
            for (std::size_t b = 0, start = 0; start < in.n; ++b, start += kBlockRows) {
                const std::size_t rows = std::min(in.n - start, kBlockRows);
                py::object block;
                if (tables) {
                    block = np.attr("empty")(py::make_tuple(rows, plan.k), "dtype"_a = np.attr("float64"));
                    compute::Pcg64 gen = block_stream(s, plan, r, b);
                    rt::BufferView bv(block, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
                    rt::NoGil nogil;
                    compute::fill_normal(gen, *tables, bv.data<double>(), rows * plan.k);
                } else {
                    py::object seq = random.attr("SeedSequence")(plan.seed, "spawn_key"_a = py::make_tuple(r, b));
                    block = random.attr("Generator")(random.attr("PCG64")(seq)).attr("standard_normal")(py::make_tuple(rows, plan.k));
                }
                rt::BufferView zv(block, PyBUF_C_CONTIGUOUS);
                copy_rows(plan, xv, ov, zv.data<double>(), start, rows, scale);
            }
        }
    }
    if (!in.frame) return out;
    py::object frame = frame_copy(s, in.X);
    for (std::size_t p = 0; p < plan.k; ++p) {
        py::object name = py::list(in.X.attr("columns"))[in.pos[p]];
        frame.attr("__setitem__")(name, out[py::make_tuple(rt::colon(), py::int_(p))]);
    }
    return frame;
}

py::object frame_copy(rt::Scope& s, const py::object& frame) {
    // pandas 3 always copies on write; pandas 2 when its option says so.
    py::object pd = s.g("pd");
    const std::string version = py::str(pd.attr("__version__")).cast<std::string>();
    bool on_write = std::atoi(version.c_str()) >= 3;
    if (!on_write) on_write = rt::truth(rt::compare_eq(pd.attr("get_option")("mode.copy_on_write"), py::bool_(true)));
    return frame.attr("copy")("deep"_a = !on_write);
}

py::object own_input(rt::Scope& s, const Plan& plan, const py::object& copy) {
    if (plan.in.frame) return frame_copy(s, copy);
    py::object view = s.g("np").attr("asarray")(copy).attr("view")();
    view.attr("flags").attr("writeable") = py::bool_(false);
    return view;
}

py::object model_input(rt::Scope& s, const Model& m, const Plan& plan, const py::object& copy) {
    py::object np = s.g("np");
    if (plan.in.frame) {
        if (m.names_in.is_none()) return np.attr("asarray")(copy);
        py::list have(copy.attr("columns"));
        if (rt::eq(have, m.names_in)) return copy;
        return copy.attr("__getitem__")(m.names_in);
    }
    if (!m.names_in.is_none()) return s.g("pd").attr("DataFrame")(copy, "columns"_a = m.names_in);
    return copy;
}

void score_copy(rt::Scope& s, const Plan& plan, const Model& m, const py::object& copy,
                const std::vector<std::size_t>& counts, std::vector<double>& out_all,
                std::vector<double>& out_worst) {
    py::object np = s.g("np");
    const std::size_t n = plan.in.n, F = counts.size(), S = m.scorers.size();
    py::object xin = model_input(s, m, plan, copy);
    py::dict responses;
    for (auto& method : m.methods) responses[py::str(method)] = m.est.attr(method.c_str())(xin);
    py::object w = plan.w;
    const double* wp = plan.w_vals.empty() ? nullptr : plan.w_vals.data();

    // Native views of the responses.
    // A regressor's default loss, the squared error, is made where it is read.
    const bool squared = !m.classifier && plan.sample_loss.is_none();
    std::vector<double> p_true, auc_score, loss(F && !squared ? n : 0);
    std::vector<std::int64_t> pred_codes;
    const bool binary = m.classifier && rt::length(m.classes) == 2;
    // A regressor's predictions, read in place.
    py::object pred_array = m.classifier ? py::object(py::none()) : float64_array(s, responses["predict"]);
    std::unique_ptr<rt::BufferView> pred_view;
    const double* pred = nullptr;
    if (!m.classifier) {
        if (rt::length(pred_array) != static_cast<Py_ssize_t>(n) || rt::length(pred_array.attr("shape")) != 1) {
            rt::raise(PyExc_ValueError, "The predictions of a regressor must be one value per sample.");
        }
        pred_view = std::make_unique<rt::BufferView>(pred_array, PyBUF_C_CONTIGUOUS);
        pred = pred_view->data<double>();
    }
    if (m.classifier && responses.contains("predict")) pred_codes = codes_of(s, m.classes, responses["predict"]);
    if (m.classifier && responses.contains("predict_proba")) {
        py::object proba = float64_array(s, responses["predict_proba"]);
        if (binary) {
            std::vector<double> p1 = doubles(s, proba[py::make_tuple(rt::colon(), 1)]);
            p_true.resize(n);
            for (std::size_t i = 0; i < n; ++i) p_true[i] = plan.y_pos[i] ? p1[i] : 1.0 - p1[i];
        } else {
            py::object idx = np.attr("asarray")(py::cast(plan.y_codes));
            py::object safe = np.attr("maximum")(idx, 0);
            py::object took = np.attr("take_along_axis")(proba, safe.attr("reshape")(-1, 1), "axis"_a = 1).attr("ravel")();
            p_true = doubles(s, took);
            for (std::size_t i = 0; i < n; ++i) if (plan.y_codes[i] < 0) p_true[i] = 0.0;
        }
    }
    for (const auto& u : m.scorers) {
        if (u.kind == Kind::roc_auc && auc_score.empty()) {
            py::object r = responses[py::str(u.response)];
            auc_score = doubles(s, u.response == "predict_proba" ? py::object(r[py::make_tuple(rt::colon(), 1)]) : r);
        }
    }
    // The per-sample loss, when worst fractions are asked for.
    if (F == 0) {
    } else if (!plan.sample_loss.is_none()) {
        loss = doubles(s, plan.sample_loss(plan.y, responses[py::str(m.loss_method)]));
        if (loss.size() != n) rt::raise(PyExc_ValueError, "sample_loss must return one loss per sample; got " + std::to_string(loss.size()) + " for " + std::to_string(n) + " samples.");
    } else if (squared) {
    } else if (!p_true.empty()) {
        rt::NoGil nogil;
        compute::true_class_log_loss(p_true.data(), n, loss.data());
    } else {
        for (std::size_t i = 0; i < n; ++i) loss[i] = pred_codes[i] == plan.y_codes[i] ? 0.0 : 1.0;
    }
    std::vector<double> ll;
    compute::WorstGroups groups;
    {
        rt::NoGil nogil;
        if (!p_true.empty()) {
            ll.resize(n);
            compute::true_class_log_loss(p_true.data(), n, ll.data());
        }
        if (F && squared) groups = compute::worst_groups_squared(plan.y_num.data(), pred, n, counts);
        else if (F) groups = compute::worst_groups(loss.data(), n, counts);
    }
    std::vector<std::vector<std::int64_t>> lists(F);
    auto members = [&](std::size_t f) -> const std::vector<std::int64_t>& {
        if (lists[f].empty()) lists[f] = compute::members(groups, f);
        return lists[f];
    };
    out_all.assign(S, kNaN);
    out_worst.assign(S * F, kNaN);
    for (std::size_t j = 0; j < S; ++j) {
        const ScorerUse& u = m.scorers[j];
        auto native = [&](const compute::Subset& sub) -> double {
            switch (u.kind) {
                case Kind::r2: return compute::r2(plan.y_num.data(), pred, sub);
                case Kind::mse: return -compute::mean_sq_error(plan.y_num.data(), pred, sub);
                case Kind::mae: return -compute::mean_abs_error(plan.y_num.data(), pred, sub);
                case Kind::accuracy: return compute::accuracy(plan.y_codes.data(), pred_codes.data(), sub);
                case Kind::roc_auc: return compute::binary_roc_auc(plan.y_pos.data(), auc_score.data(), sub);
                case Kind::log_loss: return -compute::mean_of(ll.data(), sub);
                default: return kNaN;
            }
        };
        const bool is_native = u.kind != Kind::score_func && u.kind != Kind::callable && u.kind != Kind::est_score;
        if (is_native) {
            if (u.kind == Kind::roc_auc) for (std::size_t f = 0; f < F; ++f) members(f);
            rt::NoGil nogil;
            out_all[j] = native(compute::Subset{nullptr, n, wp});
            if (F == 0) continue;
            std::vector<double> by_fraction;
            switch (u.kind) {
                case Kind::r2:
                    by_fraction = compute::fraction_r2(groups, plan.y_num.data(), pred, wp);
                    break;
                case Kind::mse:
                case Kind::mae:
                    by_fraction = u.kind == Kind::mse ? compute::fraction_mse(groups, plan.y_num.data(), pred, wp)
                                                      : compute::fraction_mae(groups, plan.y_num.data(), pred, wp);
                    for (double& x : by_fraction) x = -x;
                    break;
                case Kind::accuracy:
                    by_fraction = compute::fraction_accuracy(groups, plan.y_codes.data(), pred_codes.data(), wp);
                    break;
                case Kind::log_loss:
                    by_fraction = compute::fraction_means(groups, ll.data(), wp);
                    for (double& x : by_fraction) x = -x;
                    break;
                default:
                    by_fraction.resize(F);
                    for (std::size_t f = 0; f < F; ++f) {
                        by_fraction[f] = native(compute::Subset{lists[f].data(), lists[f].size(), wp});
                    }
            }
            for (std::size_t f = 0; f < F; ++f) out_worst[j * F + f] = by_fraction[f];
            continue;
        }
        // scikit-learn's scorer, or the caller's callable, on a subset.
        auto python = [&](const py::object& sel) -> double {
            py::object ys = sel.is_none() ? plan.y : py::object(plan.y[sel]);
            py::object ws = w.is_none() || sel.is_none() ? w : py::object(w[sel]);
            try {
                py::object value;
                if (u.kind == Kind::score_func) {
                    py::object r = responses[py::str(u.response)];
                    if (binary && u.response == "predict_proba") {
                        py::object pos_label = u.scorer.attr("_get_pos_label")();
                        py::ssize_t col = 1;
                        if (!pos_label.is_none()) col = rt::eq(m.classes[py::int_(0)], pos_label) ? 0 : 1;
                        r = r[py::make_tuple(rt::colon(), col)];
                    } else if (binary && u.response == "decision_function") {
                        py::object pos_label = u.scorer.attr("_get_pos_label")();
                        if (!pos_label.is_none() && rt::eq(m.classes[py::int_(0)], pos_label)) r = -r;
                    }
                    py::object rs = sel.is_none() ? r : py::object(r[sel]);
                    py::dict kw(u.scorer.attr("_kwargs"));
                    if (!ws.is_none()) kw["sample_weight"] = ws;
                    value = py::object(u.scorer.attr("_sign")) * py::object(u.scorer.attr("_score_func")(ys, rs, **kw));
                } else {
                    py::object xs = xin;
                    if (!sel.is_none()) xs = py::hasattr(xin, "iloc") ? py::object(xin.attr("iloc")[sel]) : py::object(xin[sel]);
                    py::object fn = u.kind == Kind::est_score ? m.est.attr("score") : u.scorer;
                    if (u.kind == Kind::est_score) value = ws.is_none() ? fn(xs, ys) : fn(xs, ys, "sample_weight"_a = ws);
                    else value = ws.is_none() ? fn(m.est, xs, ys) : fn(m.est, xs, ys, "sample_weight"_a = ws);
                }
                return py::float_(value).cast<double>();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                return kNaN;
            }
        };
        out_all[j] = python(py::none());
        for (std::size_t f = 0; f < F; ++f) {
            out_worst[j * F + f] = python(np.attr("asarray")(py::cast(members(f)), "dtype"_a = np.attr("intp")));
        }
    }
}

}  // namespace inspection

namespace inspection {

using namespace pybind11::literals;

py::object working_copy(rt::Scope& s, const Plan& plan) {
    if (plan.in.frame) return frame_copy(s, plan.in.X);
    return s.g("np").attr("array")(plan.in.base, "order"_a = "C", "copy"_a = true);
}

void perturb_feature(rt::Scope& s, const Plan& plan, const py::object& work, std::size_t q,
                     FeatureStreams& streams, const py::object& scratch, double scale, std::ptrdiff_t restore) {
    const Inputs& in = plan.in;
    py::object np = s.g("np");
    if (in.frame && restore >= 0) restore_feature(s, plan, work, static_cast<std::size_t>(restore));
    const std::size_t c = in.kernel_cols[q];
    py::object col = in.frame ? np.attr("empty")(in.n, "dtype"_a = np.attr("float64")) : py::object(work);
    {
        rt::BufferView xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), zv(scratch, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE),
            ov(col, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
        const bool single = (*xv).itemsize == 4;
        const std::ptrdiff_t xs = (*xv).strides[0], os = in.frame ? (*xv).itemsize : (*ov).strides[0];
        const char* x0 = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(c) * (*xv).strides[1];
        char* o0 = static_cast<char*>((*ov).buf) + (in.frame ? 0 : static_cast<std::ptrdiff_t>(c) * (*ov).strides[1]);
        double* z = zv.data<double>();
        // The clean column put back in the same pass, tile by tile, so that
        // each tile's cache lines are read and written once for both.
        const bool fused = !in.frame && restore >= 0;
        const std::ptrdiff_t back = fused ? static_cast<std::ptrdiff_t>(in.kernel_cols[static_cast<std::size_t>(restore)]) : 0;
        const char* xb = static_cast<const char*>((*xv).buf) + back * (*xv).strides[1];
        char* ob = static_cast<char*>((*ov).buf) + (fused ? back * (*ov).strides[1] : 0);
        // A few rows at a time, each block's stream read on where it stopped.
        for (std::size_t start = 0; start < in.n; start += kScratchRows) {
            const std::size_t b = start / kBlockRows, rows = std::min(in.n - start, kScratchRows);
            if (!streams.tables) {
                streams.numpy[b].attr("standard_normal")("out"_a = scratch[rt::slice(py::int_(0), py::int_(rows))]);
            }
            const auto at = static_cast<std::ptrdiff_t>(start);
            rt::NoGil nogil;
            if (streams.tables) compute::fill_normal(streams.native[b], *streams.tables, z, rows);
            if (fused) compute::clean_column(xb + at * xs, xs, ob + at * os, os, rows, single);
            compute::noisy_column(x0 + at * xs, xs, o0 + at * os, os, rows, z, sizeof(double), scale, single);
        }
    }
    if (in.frame) work.attr("__setitem__")(py::list(in.X.attr("columns"))[in.pos[q]], col);
}

void restore_feature(rt::Scope& s, const Plan& plan, const py::object& work, std::size_t q) {
    (void)s;
    const Inputs& in = plan.in;
    if (in.frame) {
        py::object name = py::list(in.X.attr("columns"))[in.pos[q]];
        work.attr("__setitem__")(name, in.X.attr("__getitem__")(name));
        return;
    }
    const std::size_t c = in.kernel_cols[q];
    rt::BufferView xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), ov(work, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
    const char* xp = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(c) * (*xv).strides[1];
    char* op = static_cast<char*>((*ov).buf) + static_cast<std::ptrdiff_t>(c) * (*ov).strides[1];
    rt::NoGil nogil;
    compute::clean_column(xp, (*xv).strides[0], op, (*ov).strides[0], in.n, (*xv).itemsize == 4);
}

void run_repeats(rt::Scope& s, const py::object& task, std::size_t R, const py::object& n_jobs,
                 progress_hook::Bar& bar) {
    // No more threads than tasks or the machine's cores.
    const py::int_ jobs(std::min(threads_for(s, n_jobs), std::max<std::size_t>(R, 1)));
    py::object parallel = s.g("Parallel")("n_jobs"_a = jobs, "require"_a = "sharedmem", "return_as"_a = "generator");
    py::object delayed = s.g("delayed")(task);
    py::list calls;
    for (std::size_t r = 0; r < R; ++r) calls.append(delayed(py::int_(r)));
    // A task that returns a count advances the bar by it, any other by one.
    for (auto done : parallel(calls)) {
        bar.update(py::isinstance<py::int_>(done) ? done.cast<Py_ssize_t>() : 1);
    }
}

}  // namespace inspection
