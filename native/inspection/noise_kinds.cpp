/*
 * Turns the noise_kind argument into one Feature per perturbed column and rejects choices that do
 * not fit the data. read_kind_choice parses the argument once into a KindChoice, which holds
 * either a single kind for all columns or a list of kinds by column. takes_column and feature_of
 * then answer for one column at a time from that choice. The last two checks need later results:
 * the list of perturbed columns, and in.features already filled with their kinds.
 */
#include "inspection/noise_kinds.hpp"

#include <algorithm>

namespace inspection {

using namespace pybind11::literals;

const char* kind_name(NoiseKind kind) {
    switch (kind) {
        case NoiseKind::gaussian: return "gaussian";
        case NoiseKind::swap: return "swap";
        case NoiseKind::missing: return "missing";
        case NoiseKind::resample: return "resample";
        default: return "callable";
    }
}

namespace {

// Written out by hand for the error message, so a kind added to the loop in parse_kind has to be
// added here too.
constexpr const char* kKinds = "{'gaussian', 'missing', 'resample', 'swap'}";

std::string shown(const py::handle& v) { return py::repr(v).cast<std::string>(); }

[[noreturn]] void parameter_error(rt::Scope& s, const std::string& msg) {
    PyErr_SetObject(s.g("InvalidParameterError").ptr(), py::str(msg).ptr());
    throw py::error_already_set();
}

// One kind as given: a name or a callable.
Feature parse_kind(rt::Scope& s, const py::object& v, const py::object& key, const char* caller) {
    Feature f;
    if (py::isinstance<py::str>(v)) {
        const std::string name = v.cast<std::string>();
        // The callable kind is left out, so the string "callable" matches nothing and, like any
        // unknown name, falls through to the error below.
        for (NoiseKind k : {NoiseKind::gaussian, NoiseKind::swap, NoiseKind::missing, NoiseKind::resample}) {
            if (name == kind_name(k)) { f.kind = k; return f; }
        }
    } else if (PyCallable_Check(v.ptr())) {
        f.kind = NoiseKind::callable;
        f.fn = v;
        return f;
    }
    parameter_error(s, std::string("The 'noise_kind' parameter of ") + caller + " must map each feature to a str among " +
                           kKinds + " or a callable. Got " + shown(v) + " for feature " + shown(key) + " instead.");
}

// The kind of column c under the choice.
Feature kind_for(const KindChoice& choice, std::size_t c, bool numeric) {
    // A column's own entry comes first, then the single kind, then the default by type: gaussian
    // for numeric columns, swap for the others.
    for (const Feature& f : choice.by_column) if (f.col == c) return f;
    if (choice.single) return choice.kind;
    Feature f;
    f.kind = numeric ? NoiseKind::gaussian : NoiseKind::swap;
    return f;
}

std::string dtype_of(const Inputs& in, std::size_t c) {
    if (!in.frame) return py::str(in.values.attr("dtype")).cast<std::string>();
    return py::str(py::list(in.X.attr("dtypes"))[c]).cast<std::string>();
}

}  // namespace

KindChoice read_kind_choice(rt::Scope& s, const Inputs& in, const char* caller) {
    KindChoice choice;
    const py::object& given = in.noise_kind;
    // The empty choice leaves each column to its default kind; an empty dict ends up the same.
    if (given.is_none()) return choice;
    if (!py::isinstance<py::dict>(given)) {
        choice.single = true;
        // The text takes the place of a feature key and is only used in the error message.
        choice.kind = parse_kind(s, given, py::str("every feature"), caller);
        return choice;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(given)) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        Feature f = parse_kind(s, py::reinterpret_borrow<py::object>(item.second), key, caller);
        f.col = feature_column(s, in, key);
        // Compared by column position, since two different dict keys may resolve to the same
        // column.
        for (const Feature& other : choice.by_column) {
            if (other.col == f.col) rt::raise(PyExc_ValueError, "noise_kind gives feature " + shown(in.shown[f.col]) + " twice.");
        }
        choice.by_column.push_back(f);
    }
    return choice;
}

// False in one case only: a single gaussian kind for all features meets a non-numeric column. With
// None or a dict, a text column is taken, as its default is swap.
bool takes_column(const KindChoice& choice, std::size_t c, bool numeric) {
    for (const Feature& f : choice.by_column) if (f.col == c) return true;
    return !choice.single || choice.kind.kind != NoiseKind::gaussian || numeric;
}

Feature feature_of(rt::Scope& s, const Inputs& in, const KindChoice& choice, std::size_t c, bool numeric) {
    (void)s;
    Feature f = kind_for(choice, c, numeric);
    f.col = c;
    // Reached only when gaussian was asked for, because the default for a non-numeric column is
    // swap.
    if (f.kind == NoiseKind::gaussian && !numeric) {
        rt::raise(PyExc_ValueError, "Feature " + shown(in.shown[c]) + " is not numeric (dtype " + dtype_of(in, c) +
                                        "); Gaussian noise needs numbers. The kinds 'swap', 'missing', 'resample' "
                                        "or a callable fit it (noise_kind).");
    }
    return f;
}

void check_kinds_named(rt::Scope& s, const Inputs& in, const KindChoice& choice, const std::vector<std::size_t>& cols) {
    (void)s;
    for (const Feature& f : choice.by_column) {
        if (std::find(cols.begin(), cols.end(), f.col) != cols.end()) continue;
        rt::raise(PyExc_ValueError, "noise_kind names feature " + shown(in.shown[f.col]) +
                                        ", which is not among the perturbed features.");
    }
}

void check_probability_levels(rt::Scope& s, const Inputs& in, const std::vector<double>& levels, const char* name,
                              const char* caller) {
    // Checking the largest level covers the upper bound for all: {0.1, 0.5, 1.5} gives 1.5 and
    // goes on to the kinds. The empty case is split off because max_element would return end(),
    // which must not be dereferenced.
    const double top = levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
    if (top <= 1.0) return;
    for (const Feature& f : in.features) {
        // For these two kinds the level is not a probability, so it may exceed 1.
        if (f.kind == NoiseKind::gaussian || f.kind == NoiseKind::callable) continue;
        parameter_error(s, std::string("The '") + name + "' parameter of " + caller +
                               " must be in the range [0, 1] for a noise kind whose level is a probability (feature " +
                               shown(in.shown[f.col]) + " has kind '" + kind_name(f.kind) + "'). Got " +
                               py::repr(py::float_(top)).cast<std::string>() + " instead.");
    }
}

}  // namespace inspection
