// The samples that flip first: the outcome of each copy against the clean
// one, counted per noise level and sample in a native loop, and each
// sample's smallest level at which at least half of the repeats changed it.
#include <cmath>
#include <limits>
#include <utility>

#include "inspection/flips.hpp"

namespace inspection {

namespace {

// Each row's first largest column, as numpy's argmax finds it (NaN first).
template <class T>
std::vector<std::int64_t> row_argmax(const T* p, std::size_t n, std::size_t C) {
    std::vector<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const T* row = p + i * C;
        std::size_t best = 0;
        for (std::size_t c = 1; c < C && !std::isnan(row[best]); ++c) {
            if (row[c] > row[best] || std::isnan(row[c])) best = c;
        }
        out[i] = static_cast<std::int64_t>(best);
    }
    return out;
}

// The labels a score matrix (n, C) gives: its argmax per row, read in the
// dtype it came in.
std::vector<std::int64_t> argmax_labels(rt::Scope& s, const py::object& scores, std::size_t n, std::size_t C) {
    using namespace pybind11::literals;
    py::object np = s.g("np");
    const bool single = py::str(scores.attr("dtype")).cast<std::string>() == "float32";
    py::object a = single ? py::object(np.attr("ascontiguousarray")(scores)) : float_array(s, scores);
    rt::BufferView v(a, PyBUF_C_CONTIGUOUS);
    rt::NoGil nogil;
    return single ? row_argmax(v.data<float>(), n, C) : row_argmax(v.data<double>(), n, C);
}

// A binary decision function's labels: classes_[1] where it is positive.
std::vector<std::int64_t> sign_labels(rt::Scope& s, const py::object& d) {
    const std::vector<double> v = doubles_of(s, d);
    std::vector<std::int64_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] > 0 ? 1 : 0;
    return out;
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

Outcome outcome_of(rt::Scope& s, const Plan& plan, const Model& m, Responses&& r, const py::object& xin) {
    const py::str method(m.flip_method);
    const py::object out = r.raw.contains(method) ? py::object(r.raw[method]) : response_of(s, plan, m, m.flip_method, xin);
    Outcome o;
    if (!m.classifier) {
        o.values = r.pred.empty() ? doubles_of(s, out) : std::move(r.pred);
        return o;
    }
    const std::size_t C = static_cast<std::size_t>(rt::length(m.classes));
    if (m.flip_method == "predict") o.labels = r.pred_codes.empty() ? label_codes(s, m, out) : std::move(r.pred_codes);
    else if (rt::length(out.attr("shape")) == 1) o.labels = sign_labels(s, out);
    else o.labels = argmax_labels(s, out, plan.in.n, C);
    return o;
}

namespace {

// Adds one to row[i] where changed(i), row holding small counts.
template <class C, class Changed>
void add_changes(C* row, std::size_t n, Changed changed) {
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<C>(row[i] + (changed(i) ? 1 : 0));
}

template <class C>
void count_into(const Plan& plan, const Model& m, const Outcome& o, C* row) {
    const std::size_t n = plan.in.n;
    if (m.classifier) {
        const std::int64_t* now = o.labels.data();
        const std::int64_t* clean = m.flip_labels.data();
        add_changes(row, n, [&](std::size_t i) { return now[i] != clean[i]; });
        return;
    }
    const double rtol = plan.flip_rtol;
    const double* now = o.values.data();
    const double* clean = m.flip_values.data();
    // Within the tolerance, or not: NaN is a change, and an infinite
    // tolerance takes every finite change.
    if (std::isinf(rtol)) {
        add_changes(row, n, [&](std::size_t i) { return !(std::fabs(now[i] - clean[i]) <= rtol); });
        return;
    }
    add_changes(row, n, [&](std::size_t i) { return !(std::fabs(now[i] - clean[i]) <= rtol * std::fabs(clean[i])); });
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

void count_changes(const Plan& plan, const Model& m, const Outcome& o, const py::object& counts, std::size_t l) {
    rt::BufferView c(counts, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const std::size_t L = static_cast<std::size_t>((*c).shape[1]);
    const std::size_t at = (static_cast<std::size_t>(&m - plan.models.data()) * L + l) * plan.in.n;
    switch ((*c).itemsize) {
        case 1: count_into(plan, m, o, c.data<std::uint8_t>() + at); break;
        case 2: count_into(plan, m, o, c.data<std::uint16_t>() + at); break;
        default: count_into(plan, m, o, c.data<std::uint32_t>() + at);
    }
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
