// One reading of a model's responses to a copy: each response method is
// called once, its output checked as scikit-learn's scorers check it, read by
// position (a pandas object is never indexed by label) in the dtype it came
// in, and turned into what the native scores and the per-sample loss read.
#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/agreement.hpp"
#include "inspection/scoring.hpp"

namespace inspection {

using namespace pybind11::literals;

// v as a C-ordered, aligned float64 array (v itself where it is one): arrays
// that reach a Dask worker through serialization may sit at any address.
py::object float_array(rt::Scope& s, const py::object& v) {
    py::object np = s.g("np");
    return np.attr("require")(np.attr("ascontiguousarray")(v, "dtype"_a = np.attr("float64")), py::none(), py::make_tuple("C", "A"));
}

std::vector<double> doubles_of(rt::Scope& s, const py::object& v) {
    py::object a = float_array(s, v);
    rt::BufferView view(a, PyBUF_C_CONTIGUOUS);
    const double* p = view.data<double>();
    return std::vector<double>(p, p + (*view).len / static_cast<Py_ssize_t>(sizeof(double)));
}

Doubles doubles_in_place(rt::Scope& s, const py::object& v) {
    Doubles d;
    d.array = float_array(s, v);
    rt::BufferView view(d.array, PyBUF_C_CONTIGUOUS);
    d.values = view.data<double>();
    d.n = static_cast<std::size_t>((*view).len) / sizeof(double);
    return d;
}

namespace {

bool all_finite(const double* v, std::size_t n) {
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) ok &= std::isfinite(v[i]);
    return ok;
}

// scikit-learn's own error for an array that holds NaN or inf.
void require_finite(rt::Scope&, const double* v, std::size_t n, const py::object& a) {
    if (all_finite(v, n)) return;
    py::module_::import("sklearn.utils").attr("assert_all_finite")(a);
    rt::raise(PyExc_ValueError, "Input contains NaN or infinity.");
}
void require_finite(rt::Scope& s, const std::vector<double>& v, const py::object& a) {
    require_finite(s, v.data(), v.size(), a);
}
void require_finite(rt::Scope& s, const Doubles& v, const py::object& a) { require_finite(s, v.data(), v.size(), a); }

std::string shape_of(const py::object& a) { return py::str(a.attr("shape")).cast<std::string>(); }

// What the native reads of model m need of its responses.
struct Needs {
    bool pred = false, codes = false, proba = false, margin = false, loss = false, shift = false;
};

Needs needs_of(const Plan& plan, const Model& m, bool with_loss) {
    Needs n;
    n.loss = with_loss && plan.sample_loss.is_none();
    for (auto& u : m.scorers) {
        n.pred = n.pred || u.kind == Kind::r2 || u.kind == Kind::mse || u.kind == Kind::mae;
        n.codes = n.codes || u.kind == Kind::accuracy;
        n.proba = n.proba || u.kind == Kind::log_loss;
        n.margin = n.margin || u.kind == Kind::roc_auc;
        n.shift = n.shift || u.kind == Kind::proba_shift;
    }
    if (n.loss && m.loss == Loss::proba_shift) n.shift = true;
    if (n.loss && !m.classifier) n.pred = true;
    if (n.loss && m.loss == Loss::zero_one) n.codes = true;
    if (n.loss && m.loss == Loss::log_loss) n.proba = true;
    return n;
}

// The response methods of the scorers, and the loss's when it is ranked.
std::vector<std::string> methods_for(const Model& m, bool with_loss) {
    std::vector<std::string> out;
    auto need = [&out](const std::string& method) {
        if (!method.empty() && std::find(out.begin(), out.end(), method) == out.end()) out.push_back(method);
    };
    for (auto& u : m.scorers) need(u.response);
    if (with_loss) need(m.loss_method);
    return out;
}

// A regressor's predictions in numbers, as its scores read them: the
// conversion's own error, said of the model.
void require_numbers(rt::Scope& s, const Model& m, const py::object& a) {
    const std::string k = a.attr("dtype").attr("kind").cast<std::string>();
    if (k != "O" && k != "U" && k != "S") return;
    try {
        float_array(s, a);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        rt::raise(PyExc_ValueError, "predict of the regressor " + py::repr(m.name).cast<std::string>() +
                                        " must return numbers; it returned an array of dtype " +
                                        py::str(a.attr("dtype")).cast<std::string>() + " (" + py::str(e.value()).cast<std::string>() +
                                        "). A regressor's predictions are scored against y.");
    }
}

// One row of a response per sample: scikit-learn's check, said of the model.
void same_length(rt::Scope& s, const Plan& plan, const Model& m, const std::string& method, const py::object& a) {
    try {
        s.g("check_consistent_length")(plan.y, a);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        rt::raise(PyExc_ValueError, py::str(e.value()).cast<std::string>() + " (" + method + " of the model " +
                                        py::repr(m.name).cast<std::string>() + " gave an array of shape " + shape_of(a) +
                                        "; it must give one row per sample of X.)");
    }
}

// The output of `method` by position, of one row per sample and the shape
// scikit-learn's scorers take from this model.
py::object positional(rt::Scope& s, const Plan& plan, const Model& m, const std::string& method,
                      const py::object& out) {
    py::object np = s.g("np");
    py::object a = np.attr("asarray")(py::hasattr(out, "to_numpy") ? py::object(out.attr("to_numpy")()) : out);
    same_length(s, plan, m, method, a);
    const Py_ssize_t ndim = rt::length(a.attr("shape"));
    const Py_ssize_t C = m.classifier ? rt::length(m.classes) : 0;
    auto columns = [&]() { return ndim == 2 ? py::int_(a.attr("shape")[py::int_(1)]).cast<Py_ssize_t>() : -1; };
    const bool one_per_row = method == "predict" || (method == "decision_function" && C == 2);
    if (!m.classifier && method == "predict") require_numbers(s, m, a);
    if (one_per_row) {
        if (ndim == 2 && columns() == 1) return a.attr("ravel")();
        if (ndim != 1) {
            rt::raise(PyExc_ValueError, method + " of the model " + py::repr(m.name).cast<std::string>() +
                                            " must give one value per sample; it gave an array of shape " + shape_of(a) + ".");
        }
        return a;
    }
    if (!m.classifier) return a;
    if (method == "predict_proba" && C == 2 && ndim == 2 && columns() < 2) {
        rt::raise(PyExc_ValueError, "Got predict_proba of shape " + shape_of(a) + ", but need classifier with two classes. " +
                                        "(predict_proba of the model " + py::repr(m.name).cast<std::string>() +
                                        " must give one column per class of its classes_ " + py::str(m.classes).cast<std::string>() + ".)");
    }
    if (ndim != 2 || columns() != C) {
        rt::raise(PyExc_ValueError, method + " of the model " + py::repr(m.name).cast<std::string>() + " gave an array of shape " +
                                        shape_of(a) + "; its classes_ call for one column per class (" +
                                        std::to_string(C) + ").");
    }
    return a;
}

// The true class's probability of each sample, clipped at the eps of its
// dtype, and its log loss, as scikit-learn's log_loss takes them: a binary
// model's positive column p, and 1 - p for the negative class, in the dtype
// the model returned. A label outside classes_ has probability 0.
template <class T>
std::vector<double> true_class_loss(const T* p, std::size_t n, std::size_t C, const Model& m) {
    const T eps = std::numeric_limits<T>::epsilon(), one = 1;
    std::vector<double> loss(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(m.y_codes[i]);
        T q = 0;
        if (C == 2) q = m.y_pos[i] ? p[i * 2 + 1] : (c == 0 ? static_cast<T>(one - p[i * 2 + 1]) : T(0));
        else if (c < C) q = p[i * C + c];
        q = std::min(std::max(q, eps), static_cast<T>(one - eps));
        loss[i] = static_cast<double>(static_cast<T>(-std::log(q)));
    }
    return loss;
}

// scikit-learn's checks of probabilities that its log_loss reads.
void check_probabilities(rt::Scope& s, const py::object& read) {
    py::object np = s.g("np");
    py::object hi = np.attr("max")(read), lo = np.attr("min")(read);
    if (rt::truth(rt::compare(hi, py::int_(1), Py_GT))) {
        rt::raise(PyExc_ValueError, "y_prob contains values greater than 1: " + py::str(hi).cast<std::string>());
    }
    if (rt::truth(rt::compare(lo, py::int_(0), Py_LT))) {
        rt::raise(PyExc_ValueError, "y_prob contains values lower than 0: " + py::str(lo).cast<std::string>());
    }
    if (rt::length(read.attr("shape")) != 2) return;
    py::object eps = np.attr("finfo")(read.attr("dtype")).attr("eps");
    py::object sums = read.attr("sum")("axis"_a = 1);
    if (!rt::truth(np.attr("isclose")(sums, 1, "rtol"_a = np.attr("sqrt")(eps)).attr("all")())) {
        s.g("warnings").attr("warn")("The y_prob values do not sum to one. Make sure to pass probabilities.",
                                     py::handle(PyExc_UserWarning));
    }
}

void read_probabilities(rt::Scope& s, const Plan& plan, const Model& m, const py::object& proba, bool log_scored,
                        Responses& r) {
    py::object np = s.g("np");
    const std::size_t n = plan.in.n, C = static_cast<std::size_t>(rt::length(m.classes));
    const bool single = py::str(proba.attr("dtype")).cast<std::string>() == "float32";
    py::object a = single ? py::object(np.attr("ascontiguousarray")(proba)) : float_array(s, proba);
    py::object read = C == 2 ? py::object(a[py::make_tuple(rt::colon(), 1)]) : a;
    require_finite(s, doubles_in_place(s, read), read);
    if (log_scored) check_probabilities(s, read);
    rt::BufferView v(a, PyBUF_C_CONTIGUOUS);
    r.true_loss = single ? true_class_loss(v.data<float>(), n, C, m) : true_class_loss(v.data<double>(), n, C, m);
    if (single) r.true_loss_array = np.attr("asarray")(py::cast(r.true_loss), "dtype"_a = np.attr("float32"));
}

// The positive class's score for roc_auc: the decision function, or the
// probability of classes_[1].
void read_margin(rt::Scope& s, const ScorerUse& u, const py::object& out, Responses& r) {
    py::object read = u.response == "predict_proba" ? py::object(out[py::make_tuple(rt::colon(), 1)]) : out;
    r.margin = doubles_of(s, read);
    require_finite(s, r.margin, float_array(s, read));
}

// Larger for a worse margin: minus the true class's lead over the best other
// class (binary: minus the signed decision function); a label outside
// classes_ is the worst.
std::vector<double> margin_loss(rt::Scope& s, const Model& m, const py::object& out) {
    const std::vector<double> d = doubles_of(s, out);
    const std::size_t n = m.y_codes.size(), C = static_cast<std::size_t>(rt::length(m.classes));
    std::vector<double> loss(n, std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(m.y_codes[i]);
        if (c >= C) continue;
        if (C == 2) {
            loss[i] = c == 1 ? -d[i] : d[i];
            continue;
        }
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < C; ++k) if (k != c) best = std::max(best, d[i * C + k]);
        loss[i] = best - d[i * C + c];
    }
    return loss;
}

// y=None: each sample's total-variation distance from its clean probabilities.
std::vector<double> shift_of(rt::Scope& s, const Model& m, const py::object& proba) {
    const std::vector<double> p = doubles_of(s, proba);
    require_finite(s, p, float_array(s, proba));
    std::vector<double> out(m.y_codes.size());
    const std::size_t C = static_cast<std::size_t>(rt::length(m.classes));
    rt::NoGil nogil;
    compute::proba_shift(p.data(), m.clean_proba.data(), out.size(), C, out.data());
    return out;
}

// The model's response to xin; under scikit-learn's assume_finite where the
// copies are known to be finite (set in this thread, whose config it is).
py::object call_response(const Model& m, const std::string& method, const py::object& xin) {
    if (!m.assume_finite) return m.est.attr(method.c_str())(xin);
    py::object context = py::module_::import("sklearn").attr("config_context")("assume_finite"_a = true);
    context.attr("__enter__")();
    py::object out;
    try {
        out = m.est.attr(method.c_str())(xin);
    } catch (...) {
        context.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    context.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

}  // namespace

std::vector<std::int64_t> label_codes(rt::Scope& s, const Model& m, const py::object& pred) {
    py::object np = s.g("np");
    py::object codes = np.attr("ascontiguousarray")(m.labels.attr("get_indexer")(pred), "dtype"_a = np.attr("int64"));
    rt::BufferView v(codes, PyBUF_C_CONTIGUOUS);
    const std::int64_t* p = v.data<std::int64_t>();
    return std::vector<std::int64_t>(p, p + (*v).len / static_cast<Py_ssize_t>(sizeof(std::int64_t)));
}

py::object response_of(rt::Scope& s, const Plan& plan, const Model& m, const std::string& method, const py::object& xin) {
    return positional(s, plan, m, method, call_response(m, method, xin));
}

void check_finite(rt::Scope& s, const py::object& a) { require_finite(s, doubles_in_place(s, a), a); }

Responses read_responses(rt::Scope& s, const Plan& plan, const Model& m, const py::object& xin, bool with_loss) {
    Responses r;
    for (auto& method : methods_for(m, with_loss)) {
        r.raw[py::str(method)] = positional(s, plan, m, method, call_response(m, method, xin));
    }
    const Needs needs = needs_of(plan, m, with_loss);
    if (needs.pred) {
        r.pred = doubles_in_place(s, r.raw["predict"]);
        require_finite(s, r.pred, r.pred.array);
    }
    if (needs.codes) r.pred_codes = label_codes(s, m, r.raw["predict"]);
    bool log_scored = false;
    for (auto& u : m.scorers) log_scored = log_scored || u.kind == Kind::log_loss;
    if (needs.proba) read_probabilities(s, plan, m, r.raw["predict_proba"], log_scored, r);
    for (auto& u : m.scorers) {
        if (u.kind == Kind::roc_auc && r.margin.empty()) read_margin(s, u, r.raw[py::str(u.response)], r);
    }
    if (needs.shift) r.shift = shift_of(s, m, r.raw["predict_proba"]);
    if (needs.loss && m.loss == Loss::proba_shift) r.loss = r.shift;
    if (needs.loss && m.classifier && m.loss == Loss::margin) r.loss = margin_loss(s, m, r.raw["decision_function"]);
    if (needs.loss && m.classifier && m.loss == Loss::zero_one) {
        r.loss.resize(r.pred_codes.size());
        for (std::size_t i = 0; i < r.loss.size(); ++i) r.loss[i] = r.pred_codes[i] == m.y_codes[i] ? 0.0 : 1.0;
    }
    return r;
}

}  // namespace inspection
