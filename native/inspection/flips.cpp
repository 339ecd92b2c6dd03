// The samples that flip first: the outcome of each copy against the clean
// one, counted per noise level and sample in a native loop, and each
// sample's smallest level at which at least half of the repeats changed it.
#include <algorithm>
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
        o.values = r.pred.empty() ? doubles_in_place(s, out) : r.pred;
        return o;
    }
    o.labels.resize(plan.in.n);
    with_labels(s, m, r, out, [&](auto label) {
        for (std::size_t i = 0; i < o.labels.size(); ++i) o.labels[i] = label(i);
    });
    return o;
}

namespace {

// A row of counts: plan.flip_bits bits a sample, packed into bytes below
// eight bits (sample i in byte i / per, from bit (i % per) * bits), else one
// unsigned integer of that width a sample.
std::size_t row_length(std::size_t n, unsigned bits) {
    if (bits >= 8) return n;
    const std::size_t per = 8 / bits;
    return n / per + (n % per != 0);
}

// Adds one to row[i] where changed(i).
template <class C, class Changed>
void add_changes(C* row, std::size_t n, Changed changed) {
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<C>(row[i] + (changed(i) ? 1 : 0));
}

// The same, Bits bits a sample packed into bytes: the changes of a chunk of
// samples found first, then added a byte at a time, both in loops the
// compiler vectorises.
template <unsigned Bits, class Changed>
void add_packed(std::uint8_t* row, std::size_t n, Changed changed) {
    constexpr std::size_t per = 8 / Bits, chunk = 512;
    static_assert(chunk % per == 0, "a chunk fills whole bytes");
    std::uint8_t ch[chunk];
    for (std::size_t i0 = 0; i0 < n; i0 += chunk) {
        const std::size_t m = std::min(chunk, n - i0), bytes = (m + per - 1) / per;
        for (std::size_t j = 0; j < m; ++j) ch[j] = static_cast<std::uint8_t>(changed(i0 + j));
        for (std::size_t j = m; j < bytes * per; ++j) ch[j] = 0;
        std::uint8_t* out = row + i0 / per;
        for (std::size_t j = 0; j < bytes; ++j) {
            unsigned add = 0;
            for (std::size_t q = 0; q < per; ++q) add |= static_cast<unsigned>(ch[j * per + q]) << (q * Bits);
            out[j] = static_cast<std::uint8_t>(out[j] + add);
        }
    }
}

// Adds one to the counts of model m at level l where changed(i).
template <class Changed>
void add_to(const Plan& plan, const py::object& counts, std::size_t row, std::size_t n, Changed changed) {
    rt::BufferView c(counts, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const std::size_t at = row * row_length(n, plan.flip_bits);
    switch (plan.flip_bits) {
        case 8: add_changes(c.data<std::uint8_t>() + at, n, changed); break;
        case 16: add_changes(c.data<std::uint16_t>() + at, n, changed); break;
        case 32: add_changes(c.data<std::uint32_t>() + at, n, changed); break;
        case 4: add_packed<4>(c.data<std::uint8_t>() + at, n, changed); break;
        case 2: add_packed<2>(c.data<std::uint8_t>() + at, n, changed); break;
        default: add_packed<1>(c.data<std::uint8_t>() + at, n, changed);
    }
}

// The smallest level at which sample i's count(l, i) reached half, else inf.
template <class Count>
void levels_from(Count count, const std::vector<double>& levels, std::size_t n, std::size_t half, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::numeric_limits<double>::infinity();
    for (std::size_t l = 0; l < levels.size(); ++l) {
        for (std::size_t i = 0; i < n; ++i) {
            if (count(l, i) >= half && levels[l] < out[i]) out[i] = levels[l];
        }
    }
}

template <class C>
void typed_levels(const C* counts, const std::vector<double>& levels, std::size_t n, std::size_t half, double* out) {
    levels_from([counts, n](std::size_t l, std::size_t i) { return static_cast<std::size_t>(counts[l * n + i]); },
                levels, n, half, out);
}

}  // namespace

py::object flip_counts(rt::Scope& s, Plan& plan, std::size_t L, std::size_t R) {
    using namespace pybind11::literals;
    py::object np = s.g("np");
    plan.flip_half = R / 2 + R % 2;
    plan.flip_bits = R <= 1 ? 1 : R <= 3 ? 2 : R <= 0xF ? 4 : R <= 0xFF ? 8 : R <= 0xFFFF ? 16 : 32;
    const char* dtype = plan.flip_bits <= 8 ? "uint8" : plan.flip_bits == 16 ? "uint16" : "uint32";
    const std::size_t rows = plan.counts_flips ? plan.models.size() : 0;
    return np.attr("zeros")(py::make_tuple(rows, L, row_length(plan.in.n, plan.flip_bits)), "dtype"_a = dtype);
}

void count_flips(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const py::object& xin,
                 const FlipTarget& target) {
    const py::object out = flip_response(s, plan, m, r, xin);
    const std::size_t n = plan.in.n, L = static_cast<std::size_t>(py::int_(target.counts.attr("shape")[py::int_(1)]));
    const std::size_t row = static_cast<std::size_t>(&m - plan.models.data()) * L + target.level;
    if (m.classifier) {
        const std::int64_t* clean = m.flip_labels.data();
        with_labels(s, m, r, out, [&](auto label) {
            add_to(plan, target.counts, row, n, [&](std::size_t i) { return label(i) != clean[i]; });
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
        add_to(plan, target.counts, row, n, [&](std::size_t i) { return !(std::fabs(now[i] - clean[i]) <= rtol); });
        return;
    }
    add_to(plan, target.counts, row, n,
           [&](std::size_t i) { return !(std::fabs(now[i] - clean[i]) <= rtol * std::fabs(clean[i])); });
}

void flip_levels_of(const Plan& plan, const rt::BufferView& counts, std::size_t m, const std::vector<double>& levels,
                    double* out) {
    const std::size_t n = plan.in.n, half = plan.flip_half, bits = plan.flip_bits;
    const std::size_t len = row_length(n, plan.flip_bits), at = m * levels.size() * len;
    switch (bits) {
        case 8: typed_levels(counts.data<std::uint8_t>() + at, levels, n, half, out); break;
        case 16: typed_levels(counts.data<std::uint16_t>() + at, levels, n, half, out); break;
        case 32: typed_levels(counts.data<std::uint32_t>() + at, levels, n, half, out); break;
        default: {
            const std::uint8_t* c = counts.data<std::uint8_t>() + at;
            const std::size_t per = 8 / bits, mask = (std::size_t{1} << bits) - 1;
            levels_from([=](std::size_t l, std::size_t i) { return (c[l * len + i / per] >> (i % per) * bits) & mask; },
                        levels, n, half, out);
        }
    }
}

Doubles kept_values(rt::Scope& s, Doubles values, const py::dict& ours) {
    if (values.empty()) return values;
    Py_ssize_t held = 1;
    for (auto item : ours) held += item.second.ptr() == values.array.ptr();
    if (Py_REFCNT(values.array.ptr()) == held && rt::truth(values.array.attr("flags").attr("owndata"))) return values;
    using namespace pybind11::literals;
    return doubles_in_place(s, s.g("np").attr("array")(values.array, "dtype"_a = s.g("np").attr("float64")));
}

void prepare_flips(rt::Scope&, Plan& plan, const py::object& flip_rtol, bool counts) {
    plan.flip_rtol = flip_rtol.is_none() ? 0.1 : py::float_(flip_rtol).cast<double>();
    plan.counts_flips = counts;
    for (Model& m : plan.models) m.flip_method = flip_method_of(m);
}

py::object flip_levels_result(rt::Scope& s, const Plan& plan, const py::object& counts,
                              const std::vector<double>& levels) {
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
            flip_levels_of(plan, c, m, levels, into);
        }
        if (plan.in.frame) a = s.g("pd").attr("Series")(a, "index"_a = plan.in.X.attr("index"), "name"_a = "flip_level");
        out[plan.models[m].name] = a;
    }
    return out;
}

}  // namespace inspection
