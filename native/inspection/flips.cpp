// The samples that flip first: the outcome of each copy against the clean
// one, counted per noise level and sample in a native loop, and each
// sample's smallest level at which at least half of the repeats changed it.
#include <cmath>
#include <limits>
#include <utility>

#include "inspection/flips.hpp"

namespace inspection {

namespace {

// The row's first largest column, as numpy's argmax finds it (NaN first).
template <class T>
std::int64_t first_argmax(const T* row, std::size_t C) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < C && !std::isnan(row[best]); ++c) {
        if (row[c] > row[best] || std::isnan(row[c])) best = c;
    }
    return static_cast<std::int64_t>(best);
}

// The response the flips follow: read with the copy's others, or (the clean
// X's only) asked here.
py::object flip_response(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const py::object& xin) {
    const py::str method(m.flip_method);
    return r.raw.contains(method) ? py::object(r.raw[method]) : response_of(s, plan, m, m.flip_method, xin);
}

// Calls f(label), label(i) giving sample i's label as a position in
// m.labels: the labels r read, or those of `out` (predict's by equality, a
// binary decision function's sign: classes_[1] where positive, else the
// argmax of each row, in the dtype it came in). Nothing of r is copied.
template <class F>
void with_labels(rt::Scope& s, const Model& m, const Responses& r, const py::object& out, F f) {
    if (m.flip_method == "predict") {
        std::vector<std::int64_t> own;
        if (r.pred_codes.empty()) own = label_codes(s, m, out);
        const std::int64_t* p = r.pred_codes.empty() ? own.data() : r.pred_codes.data();
        f([p](std::size_t i) { return p[i]; });
        return;
    }
    const bool single = py::str(out.attr("dtype")).cast<std::string>() == "float32";
    py::object a = single ? py::object(s.g("np").attr("ascontiguousarray")(out)) : float_array(s, out);
    rt::BufferView v(a, PyBUF_C_CONTIGUOUS);
    const bool sign = rt::length(a.attr("shape")) == 1;
    const std::size_t C = static_cast<std::size_t>(rt::length(m.classes));
    auto read = [&](const auto* p) {
        if (sign) f([p](std::size_t i) { return static_cast<std::int64_t>(p[i] > 0 ? 1 : 0); });
        else f([p, C](std::size_t i) { return first_argmax(p + i * C, C); });
    };
    if (single) read(v.data<float>());
    else read(v.data<double>());
}

// A regressor's predictions: those r read, or `out`'s (kept in own).
const double* values_of(rt::Scope& s, const Responses& r, const py::object& out, std::vector<double>& own) {
    if (!r.pred.empty()) return r.pred.data();
    own = doubles_of(s, out);
    return own.data();
}

}  // namespace

std::string flip_method_of(const Model& m) {
    if (!m.classifier) return "predict";
    bool proba = m.loss_method == "predict_proba", labels = m.loss_method == "predict";
    for (auto& u : m.scorers) {
        proba = proba || u.response == "predict_proba";
        labels = labels || u.response == "predict";
    }
    return labels ? "predict" : proba ? "predict_proba" : "decision_function";
}

Outcome outcome_of(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const py::object& xin) {
    const py::object out = flip_response(s, plan, m, r, xin);
    Outcome o;
    if (!m.classifier) {
        std::vector<double> own;
        const double* v = values_of(s, r, out, own);
        o.values.assign(v, v + plan.in.n);
        return o;
    }
    o.labels.resize(plan.in.n);
    with_labels(s, m, r, out, [&](auto label) {
        for (std::size_t i = 0; i < o.labels.size(); ++i) o.labels[i] = label(i);
    });
    return o;
}

namespace {

// Adds one to row[i] where changed(i), row holding small counts.
template <class C, class Changed>
void add_changes(C* row, std::size_t n, Changed changed) {
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<C>(row[i] + (changed(i) ? 1 : 0));
}

// Adds one to the counts of model m at level l (from offset `at` of counts)
// where changed(i).
template <class Changed>
void add_to(const py::object& counts, std::size_t at, std::size_t n, Changed changed) {
    rt::BufferView c(counts, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    switch ((*c).itemsize) {
        case 1: add_changes(c.data<std::uint8_t>() + at, n, changed); break;
        case 2: add_changes(c.data<std::uint16_t>() + at, n, changed); break;
        default: add_changes(c.data<std::uint32_t>() + at, n, changed);
    }
}

template <class C>
void levels_from(const C* counts, const std::vector<double>& levels, std::size_t n, std::size_t R, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::numeric_limits<double>::infinity();
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const C* row = counts + l * n;
        for (std::size_t i = 0; i < n; ++i) {
            if (2 * static_cast<std::size_t>(row[i]) >= R && levels[l] < out[i]) out[i] = levels[l];
        }
    }
}

}  // namespace

py::object flip_counts(rt::Scope& s, const Plan& plan, std::size_t L, std::size_t R) {
    using namespace pybind11::literals;
    py::object np = s.g("np");
    const char* dtype = R <= 0xFF ? "uint8" : R <= 0xFFFF ? "uint16" : "uint32";
    return np.attr("zeros")(py::make_tuple(plan.counts_flips ? plan.models.size() : 0, L, plan.in.n), "dtype"_a = dtype);
}

void count_flips(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const py::object& xin,
                 const FlipTarget& target) {
    const py::object out = flip_response(s, plan, m, r, xin);
    const std::size_t n = plan.in.n, L = static_cast<std::size_t>(py::int_(target.counts.attr("shape")[py::int_(1)]));
    const std::size_t at = (static_cast<std::size_t>(&m - plan.models.data()) * L + target.level) * n;
    if (m.classifier) {
        const std::int64_t* clean = m.flip_labels.data();
        with_labels(s, m, r, out, [&](auto label) {
            add_to(target.counts, at, n, [&](std::size_t i) { return label(i) != clean[i]; });
        });
        return;
    }
    std::vector<double> own;
    const double* now = values_of(s, r, out, own);
    const double* clean = m.flip_values.data();
    const double rtol = plan.flip_rtol;
    // Within the tolerance, or not: NaN is a change, and an infinite
    // tolerance takes every finite change.
    if (std::isinf(rtol)) {
        add_to(target.counts, at, n, [&](std::size_t i) { return !(std::fabs(now[i] - clean[i]) <= rtol); });
        return;
    }
    add_to(target.counts, at, n, [&](std::size_t i) { return !(std::fabs(now[i] - clean[i]) <= rtol * std::fabs(clean[i])); });
}

void flip_levels_of(const rt::BufferView& counts, std::size_t m, const std::vector<double>& levels, std::size_t n,
                    std::size_t R, double* out) {
    const std::size_t at = m * levels.size() * n;
    switch ((*counts).itemsize) {
        case 1: levels_from(counts.data<std::uint8_t>() + at, levels, n, R, out); break;
        case 2: levels_from(counts.data<std::uint16_t>() + at, levels, n, R, out); break;
        default: levels_from(counts.data<std::uint32_t>() + at, levels, n, R, out);
    }
}

void prepare_flips(rt::Scope&, Plan& plan, const py::object& flip_rtol, bool counts) {
    plan.flip_rtol = flip_rtol.is_none() ? 0.1 : py::float_(flip_rtol).cast<double>();
    plan.counts_flips = counts;
    for (Model& m : plan.models) m.flip_method = flip_method_of(m);
}

py::object flip_levels_result(rt::Scope& s, const Plan& plan, const py::object& counts,
                              const std::vector<double>& levels, std::size_t R) {
    using namespace pybind11::literals;
    py::object np = s.g("np");
    const std::size_t n = plan.in.n;
    rt::BufferView c(counts, PyBUF_C_CONTIGUOUS);
    py::dict out;
    for (std::size_t m = 0; m < plan.models.size(); ++m) {
        py::object a = np.attr("empty")(n, "dtype"_a = np.attr("float64"));
        {
            rt::BufferView v(a, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            double* into = v.data<double>();
            rt::NoGil nogil;
            flip_levels_of(c, m, levels, n, R, into);
        }
        if (plan.in.frame) a = s.g("pd").attr("Series")(a, "index"_a = plan.in.X.attr("index"), "name"_a = "flip_level");
        out[plan.models[m].name] = a;
    }
    return out;
}

}  // namespace inspection
