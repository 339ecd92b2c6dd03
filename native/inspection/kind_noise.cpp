// The noise of the kinds other than Gaussian, column by column: a swap to
// another observed category, a missing value or a value resampled from the
// column, each cell hit with probability = level; or the caller's function.
// Each feature draws from a stream of its own, spawned from the seed by
// (repeat, column, kind), and a repeat's draws serve every level.
#include "inspection/noise_kinds.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

std::string shown(const py::handle& v) { return py::repr(v).cast<std::string>(); }

// The code that keys a kind's stream.
int stream_code(NoiseKind kind) {
    switch (kind) {
        case NoiseKind::swap: return 1;
        case NoiseKind::missing: return 2;
        case NoiseKind::resample: return 3;
        default: return 4;
    }
}

py::object stream(rt::Scope& s, const Plan& plan, const Feature& f, std::size_t r) {
    py::object random = s.g("np").attr("random");
    py::object seq = random.attr("SeedSequence")(plan.seed, "spawn_key"_a = py::make_tuple(r, f.col, stream_code(f.kind)));
    return random.attr("default_rng")(seq);
}

// The narrowest signed integer dtype that holds codes -1 to K - 1.
py::object code_dtype(rt::Scope& s, Py_ssize_t K) {
    py::object np = s.g("np");
    for (const char* name : {"int8", "int16", "int32"}) {
        if (K <= py::int_(np.attr("iinfo")(np.attr(name)).attr("max")).cast<Py_ssize_t>()) return np.attr(name);
    }
    return np.attr("intp");
}

// The observed values of a column (a Series or an ndarray): codes, their counts, the counts before
// and up to each code, a row holding each, and the rows not missing (None: every row).
void read_codes(rt::Scope& s, const Inputs& in, Feature& f, const py::object& values) {
    py::object np = s.g("np");
    py::tuple fact = s.g("pd").attr("factorize")(values);
    const Py_ssize_t K = rt::length(fact[1]);
    f.codes = np.attr("asarray")(fact[0]).attr("astype")(code_dtype(s, K));
    fact = py::tuple();
    py::object known = rt::compare(f.codes, py::int_(0), Py_GE);
    const bool complete = rt::truth(known.attr("all")());
    f.observed = complete ? py::object(py::none()) : py::object(np.attr("flatnonzero")(known));
    known = py::object();
    f.n_observed = complete ? in.n : static_cast<std::size_t>(rt::length(f.observed));
    py::object seen = complete ? f.codes : py::object(f.codes[f.observed]);
    f.counts = np.attr("bincount")(seen, "minlength"_a = K);
    f.cum = np.attr("cumsum")(f.counts);
    f.before = f.cum - f.counts;
    f.reps = np.attr("empty")(K, "dtype"_a = np.attr("intp"));
    f.reps.attr("__setitem__")(seen, complete ? np.attr("arange")(in.n) : f.observed);
    if (f.kind == NoiseKind::swap && K < 2) {
        rt::raise(PyExc_ValueError, "Feature " + shown(in.shown[f.col]) + " has " + (K ? "a single category" : "no category") +
                                        "; a swap needs two or more. Leave it out of features, or give it the kind 'missing', "
                                        "'resample' or a callable in noise_kind.");
    }
    if (f.kind == NoiseKind::resample && K == 0) {
        rt::raise(PyExc_ValueError, "Feature " + shown(in.shown[f.col]) + " has no value to resample (every cell is missing).");
    }
}

// The column in a dtype that holds a missing value: numpy's integers as
// float64, numpy's bool as object; every other dtype as it is.
py::object missing_capable(rt::Scope& s, const py::object& series) {
    py::object np = s.g("np");
    py::object dtype = series.attr("dtype");
    if (!py::isinstance(dtype, np.attr("dtype"))) return series;
    const std::string k = dtype.attr("kind").cast<std::string>();
    if (k == "i" || k == "u") return series.attr("astype")(np.attr("float64"));
    if (k == "b") return series.attr("astype")(py::module_::import("builtins").attr("object"));
    return series;
}

// The cells hit at `level`, and their replacement rows (None for missing).
std::pair<py::object, py::object> hits(const py::object& draws, double level) {
    py::tuple d(draws);
    py::object now = rt::compare(py::object(d[1]), py::float_(level), Py_LT);
    py::object rows = d[2].is_none() ? py::object(py::none()) : py::object(d[2][now]);
    return {d[0][now], rows};
}

// The caller's function on a copy of the column, its answer checked.
py::object called_values(rt::Scope& s, const Plan& plan, const Feature& f, std::size_t r, double level) {
    const Inputs& in = plan.in;
    py::object np = s.g("np");
    py::object values = in.frame ? py::object(s.g("pd").attr("Series")(f.clean, "index"_a = in.X.attr("index"),
                                                                       "name"_a = in.columns[f.col], "copy"_a = true))
                                 : py::object(f.clean.attr("copy")());
    py::object out;
    try {
        out = f.fn(values, py::float_(level), stream(s, plan, f, r));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::raise_from(e, PyExc_ValueError, ("The noise function of feature " + shown(in.shown[f.col]) + " raised " +
                                             shown(e.type().attr("__name__")) + " at level " + std::to_string(level) + ".").c_str());
        throw py::error_already_set();
    }
    const std::string want = py::str(values.attr("dtype")).cast<std::string>();
    py::object shape = np.attr("shape")(out), dtype = py::getattr(out, "dtype", py::none());
    if (!rt::eq(shape, py::make_tuple(in.n)) || dtype.is_none() || !rt::eq(dtype, values.attr("dtype"))) {
        rt::raise(PyExc_ValueError, "The noise function of feature " + shown(in.shown[f.col]) + " must return " +
                                        std::to_string(in.n) + " values of dtype " + want + " (the column's); got shape " +
                                        py::str(shape).cast<std::string>() + " and dtype " + py::str(dtype).cast<std::string>() + ".");
    }
    if (in.frame && py::isinstance(out, s.g("pd").attr("Series"))) return out.attr("array");
    return out;
}

}  // namespace

void read_other_columns(rt::Scope& s, Inputs& in) {
    py::object np = s.g("np");
    for (Feature& f : in.features) {
        if (f.kind == NoiseKind::gaussian) continue;
        py::object series = in.frame ? py::object(in.X.attr("iloc")[py::make_tuple(rt::colon(), py::int_(f.col))]) : py::none();
        f.clean = in.frame ? py::object(series.attr("array"))
                           : py::object(np.attr("ascontiguousarray")(in.base[py::make_tuple(rt::colon(), py::int_(f.col))]));
        if (f.kind == NoiseKind::swap || f.kind == NoiseKind::resample) read_codes(s, in, f, in.frame ? series : f.clean);
        if (f.kind == NoiseKind::missing) f.with_missing = in.frame ? missing_capable(s, series) : f.clean;
    }
}

py::object kind_draws(rt::Scope& s, const Plan& plan, const Feature& f, std::size_t r, double top) {
    if (f.kind == NoiseKind::callable) return py::none();
    py::object np = s.g("np");
    const std::size_t n = plan.in.n;
    py::object gen = stream(s, plan, f, r);
    py::object u = gen.attr("random")(n);
    // Only the cells that some level hits are kept.
    py::object cand = np.attr("flatnonzero")(rt::compare(u, py::float_(top), Py_LT));
    py::object u_cand = u[cand];
    if (f.kind == NoiseKind::missing) return py::make_tuple(cand, u_cand, py::none());
    if (f.kind == NoiseKind::resample) {
        py::object pick = py::object(gen.attr("integers")(0, f.n_observed, "size"_a = n))[cand];
        return py::make_tuple(cand, u_cand, f.observed.is_none() ? pick : py::object(f.observed[pick]));
    }
    // A swap: a draw t among the other cells' values (n_total - count of the
    // cell's own), mapped past the cell's own code.
    py::object known = rt::compare(f.codes, py::int_(0), Py_GE);
    py::object code = np.attr("where")(known, f.codes, 0);
    py::object own = f.counts[code];
    py::object high = np.attr("where")(known, py::int_(f.n_observed) - own, 1);
    py::object t = py::object(gen.attr("integers")(0, high))[cand];
    code = code[cand];
    own = own[cand];
    py::object past = t + np.attr("where")(rt::compare(t, py::object(f.before[code]), Py_GE), own, 0);
    py::object other = np.attr("minimum")(np.attr("searchsorted")(f.cum, past, "side"_a = "right"), rt::length(f.counts) - 1);
    return py::make_tuple(cand, u_cand, np.attr("where")(py::object(known[cand]), f.reps[other], cand));
}

py::object noisy_values(rt::Scope& s, const Plan& plan, const Feature& f, std::size_t r, double level,
                        const py::object& draws) {
    py::object np = s.g("np");
    switch (f.kind) {
        case NoiseKind::swap:
        case NoiseKind::resample: {
            auto [cells, from] = hits(draws, level);
            py::object rows = np.attr("arange")(plan.in.n);
            rows.attr("__setitem__")(cells, from);
            return f.clean.attr("take")(rows);
        }
        case NoiseKind::missing: {
            py::object cells = hits(draws, level).first;
            if (plan.in.frame) {
                py::object mask = np.attr("zeros")(plan.in.n, "dtype"_a = "bool");
                mask.attr("__setitem__")(cells, true);
                return f.with_missing.attr("mask")(mask).attr("array");
            }
            py::object v = f.clean.attr("copy")();
            v.attr("__setitem__")(cells, np.attr("nan"));
            return v;
        }
        default: return called_values(s, plan, f, r, level);
    }
}

void put_column(rt::Scope& s, const Plan& plan, const py::object& copy, const Feature& f, const py::object& values) {
    (void)s;
    if (plan.in.frame) copy.attr("__setitem__")(plan.in.columns[f.col], values);
    else copy.attr("__setitem__")(py::make_tuple(rt::colon(), py::int_(f.col)), values);
}

void clean_feature(rt::Scope& s, const Plan& plan, const py::object& work, const Feature& f) {
    if (f.kind == NoiseKind::gaussian) restore_feature(s, plan, work, f.slot);
    else put_column(s, plan, work, f, f.clean);
}

void other_noise(rt::Scope& s, const Plan& plan, const py::object& copy, std::size_t r, double level,
                 const std::vector<py::object>& draws) {
    std::size_t i = 0;
    for (const Feature& f : plan.in.features) {
        if (f.kind == NoiseKind::gaussian) continue;
        put_column(s, plan, copy, f, noisy_values(s, plan, f, r, level, draws[i++]));
    }
}

}  // namespace inspection
