// X and the perturbed features, checked: the table as the models receive
// it, its columns' names, the features chosen, what the noise kernels read
// and each feature's deviation.
#include "inspection/inputs.hpp"

#include "common/close_names.hpp"
#include "inspection/noise_kinds.hpp"

#include <cmath>

namespace inspection {
namespace {

using namespace pybind11::literals;

std::string shown_repr(const py::handle& v) { return py::repr(v).cast<std::string>(); }

// X as a DataFrame, or as an ndarray of two dimensions.
py::object table_values(rt::Scope& s, Inputs& in, const py::object& X) {
    in.X = X;
    in.frame = py::isinstance(X, s.g("pd").attr("DataFrame"));
    py::object values = in.frame ? py::object(X) : s.g("np").attr("asarray")(X);
    if (!in.frame && rt::length(values.attr("shape")) != 2) {
        rt::raise(PyExc_ValueError, "Expected a 2D array, got an array of shape " +
                                        py::str(values.attr("shape")).cast<std::string>() + " instead.");
    }
    return values;
}

}  // namespace

void refuse_duplicate_names(rt::Scope& s, const py::object& X) {
    py::object columns = X.attr("columns");
    if (rt::truth(columns.attr("is_unique"))) return;
    py::list twice = columns[columns.attr("duplicated")()].attr("unique")().attr("tolist")();
    std::string names;
    for (std::size_t i = 0; i < py::len(twice); ++i) names += (i ? ", " : "") + shown_repr(twice[i]);
    (void)s;
    rt::raise(PyExc_ValueError, "X has duplicate column names: " + names + ". Give each column a name of its own.");
}

bool real_column(rt::Scope& s, const py::object& dtype) {
    py::object api = s.g("pd").attr("api").attr("types");
    return rt::truth(api.attr("is_numeric_dtype")(dtype)) && !rt::truth(api.attr("is_bool_dtype")(dtype));
}

namespace {

// Column names: the frame's, else the first model's feature_names_in_ of
// X's width, else None.
py::object column_names(const Inputs& in, const std::vector<py::object>& models) {
    if (in.frame) return py::list(in.X.attr("columns"));
    for (auto& est : models) {
        if (py::hasattr(est, "feature_names_in_") &&
            rt::length(est.attr("feature_names_in_")) == static_cast<Py_ssize_t>(in.cols)) {
            return py::list(est.attr("feature_names_in_"));
        }
    }
    return py::none();
}

// Which columns hold real numbers (a frame's bool columns do not); an
// array must hold real numbers throughout.
std::vector<bool> numeric_columns(rt::Scope& s, const Inputs& in, const py::object& values, const char* caller) {
    std::vector<bool> numeric(in.cols, true);
    if (in.frame) {
        py::list dtypes(in.X.attr("dtypes"));
        for (std::size_t c = 0; c < in.cols; ++c) numeric[c] = real_column(s, dtypes[c]);
        return numeric;
    }
    const std::string k = values.attr("dtype").attr("kind").cast<std::string>();
    if (k != "f" && k != "i" && k != "u") {
        rt::raise(PyExc_ValueError, std::string("X of ") + caller + " must hold real numbers; its dtype is " +
                                        py::str(values.attr("dtype")).cast<std::string>() + ".");
    }
    return numeric;
}

// The position of a feature named f, or an error naming the close matches
// (case aside first: 'BMI' finds 'bmi').
std::size_t named_feature(rt::Scope&, const Inputs& in, const py::object& f) {
    for (std::size_t i = 0; i < in.cols; ++i) if (rt::eq(in.shown[i], f)) return i;
    py::list close = close_names::of(f, in.shown);
    std::string msg = "Unknown feature " + shown_repr(f) + ".";
    for (std::size_t i = 0; i < py::len(close); ++i) msg += (i ? ", " : " Did you mean ") + shown_repr(close[i]);
    rt::raise(PyExc_ValueError, py::len(close) ? msg + "?" : msg);
}

// The position of a feature given by position (a Python or numpy integer,
// negative from the end), checked to be in range.
std::size_t positioned_feature(const Inputs& in, const py::object& f) {
    // Clipped when past Py_ssize_t's range, and so out of range below.
    Py_ssize_t i = PyNumber_AsSsize_t(f.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0) i += static_cast<Py_ssize_t>(in.cols);
    if (i < 0 || i >= static_cast<Py_ssize_t>(in.cols)) {
        const std::string label = py::str(f).cast<std::string>();
        rt::raise(PyExc_IndexError, "Feature index " + label + " is out of range for X with " + std::to_string(in.cols) +
                                        " columns." +
                                        (in.shown.contains(py::str(f))
                                             ? " Integers in features are read as positions; to name the column "
                                               "labelled " + label + ", pass features=['" + label + "']."
                                             : ""));
    }
    return static_cast<std::size_t>(i);
}

}  // namespace

std::size_t feature_column(rt::Scope& s, const Inputs& in, const py::object& f) {
    if (py::isinstance<py::str>(f)) return named_feature(s, in, f);
    const bool integral = rt::truth(s.g("isinstance")(f, s.g("Integral"))) &&
                          !rt::truth(s.g("isinstance")(f, py::make_tuple(s.g("bool"), s.g("np").attr("bool_"))));
    if (!integral) rt::raise(PyExc_TypeError, "Features are given by name (str) or position (int); got " + shown_repr(f) + ".");
    return positioned_feature(in, f);
}

namespace {

// The perturbed columns: every column for None (those its kind applies to
// when one kind is given for all), else those given, each once.
std::vector<std::size_t> chosen_columns(rt::Scope& s, const Inputs& in, const py::object& features,
                                        const KindChoice& choice, const std::vector<bool>& numeric, const char* caller) {
    std::vector<std::size_t> cols;
    if (features.is_none()) {
        for (std::size_t c = 0; c < in.cols; ++c) if (takes_column(choice, c, numeric[c])) cols.push_back(c);
    } else {
        py::list wanted = py::isinstance<py::str>(features) ? rt::list(features) : py::list(features);
        for (auto f : wanted) {
            const std::size_t c = feature_column(s, in, py::reinterpret_borrow<py::object>(f));
            for (std::size_t q : cols) if (q == c) rt::raise(PyExc_ValueError, "Feature " + shown_repr(in.shown[c]) + " is given twice.");
            cols.push_back(c);
        }
    }
    if (cols.empty()) rt::raise(PyExc_ValueError, std::string("No feature to perturb in X of ") + caller + ".");
    return cols;
}

// The perturbed features with their kinds; the Gaussian ones numbered in
// order, as the columns of the draw.
void chosen_features(rt::Scope& s, Inputs& in, const py::object& features, const std::vector<bool>& numeric,
                     const char* caller) {
    const KindChoice choice = read_kind_choice(s, in, caller);
    const std::vector<std::size_t> cols = chosen_columns(s, in, features, choice, numeric, caller);
    check_kinds_named(s, in, choice, cols);
    in.features.clear();
    in.pos.clear();
    for (std::size_t c : cols) {
        Feature f = feature_of(s, in, choice, c, numeric[c]);
        if (f.kind == NoiseKind::gaussian) {
            f.slot = in.pos.size();
            in.pos.push_back(c);
        }
        in.features.push_back(f);
        in.feature_names.append(in.shown[c]);
    }
}

// The array that owns an array's memory (itself when it owns it).
py::object memory_owner(const py::object& array, const py::object& ndarray) {
    py::object a = array;
    while (py::isinstance(a.attr("base"), ndarray)) a = a.attr("base");
    return a;
}

// A frame's perturbed columns as one read-only (n, k) view of the memory
// that holds them, when they are native float64 columns of one array at
// evenly spaced places (a pandas block, in order); else None. The view
// reads the caller's cells where a copy would hold the same numbers.
py::object columns_view(rt::Scope& s, const Inputs& in, const std::vector<std::size_t>& pos) {
    py::object np = s.g("np");
    py::object ndarray = np.attr("ndarray"), f64 = np.attr("dtype")("float64");
    py::object first, owner;
    std::ptrdiff_t start = 0, step = 8, rows = 0;
    for (std::size_t j = 0; j < pos.size(); ++j) {
        py::object col = in.X.attr("iloc")[py::make_tuple(rt::colon(), py::int_(pos[j]))].attr("to_numpy")();
        if (!py::isinstance(col, ndarray) || !rt::eq(col.attr("dtype"), f64) || !rt::truth(col.attr("flags").attr("aligned"))) {
            return py::none();
        }
        const auto at = py::int_(col.attr("__array_interface__")["data"][py::int_(0)]).cast<std::ptrdiff_t>();
        const auto stride = py::int_(col.attr("strides")[py::int_(0)]).cast<std::ptrdiff_t>();
        if (j == 0) {
            first = col, owner = memory_owner(col, ndarray), start = at, rows = stride;
            continue;
        }
        if (j == 1) step = at - start;
        const bool same = memory_owner(col, ndarray).is(owner) && stride == rows && step != 0 &&
                          at == start + static_cast<std::ptrdiff_t>(j) * step;
        if (!same) return py::none();
    }
    if (!first) return py::none();
    return np.attr("lib").attr("stride_tricks").attr("as_strided")(
        first, "shape"_a = py::make_tuple(in.n, pos.size()), "strides"_a = py::make_tuple(rows, step),
        "writeable"_a = false);
}

// What the kernels read: a frame's perturbed columns as one float64 array
// (a view of the frame's own memory where its columns allow, else a copy),
// or the array itself (native, aligned items of float64 or float32; other
// dtypes as float64).
void kernel_base(rt::Scope& s, Inputs& in, const std::vector<std::size_t>& pos, const py::object& values) {
    py::object np = s.g("np");
    in.kernel_cols.clear();
    if (in.frame) {
        py::list cols_sel;
        for (std::size_t c : pos) cols_sel.append(in.columns[c]);
        in.base = columns_view(s, in, pos);
        if (in.base.is_none()) {
            in.base = np.attr("ascontiguousarray")(
                in.X.attr("__getitem__")(cols_sel).attr("to_numpy")("dtype"_a = np.attr("float64")));
        }
        for (std::size_t p = 0; p < pos.size(); ++p) in.kernel_cols.push_back(p);
        return;
    }
    py::object dtype = values.attr("dtype");
    const std::string k = dtype.attr("kind").cast<std::string>();
    const std::size_t size = dtype.attr("itemsize").cast<std::size_t>();
    // A byte-swapped or unaligned X is read through a copy of its own dtype
    // in native order.
    if (k != "f" || (size != 8 && size != 4)) in.base = values.attr("astype")(np.attr("float64"));
    else if (rt::truth(dtype.attr("isnative")) && rt::truth(values.attr("flags").attr("aligned"))) in.base = values;
    else in.base = np.attr("require")(values, dtype.attr("newbyteorder")("="), "A");
    in.kernel_cols = pos;
}

// The deviation of one column over its finite cells. Values so large (or
// small) that their squares overflow (or lose digits) are scaled by a power
// of two first, exactly, and the deviation scaled back.
py::object finite_deviation(rt::Scope& s, const py::object& col) {
    py::object np = s.g("np");
    py::object finite = np.attr("where")(np.attr("isinf")(col), np.attr("nan"), col);
    py::object top = np.attr("fmax").attr("reduce")(np.attr("abs")(finite), "initial"_a = 0.0);
    const double m = py::float_(top).cast<double>();
    if (!(m > 0x1p480 || (m > 0 && m < 0x1p-480))) return np.attr("nanstd")(finite);
    int e = 0;
    std::frexp(m, &e);
    return np.attr("ldexp")(np.attr("nanstd")(np.attr("ldexp")(finite, -e)), e);
}

// Each kernel column's deviation, NaN and infinite cells left out (0 for a
// column without a finite cell): column by column, each as one contiguous
// float64 array (nanstd over axis 0 of a C-ordered array may differ from
// this in the last bits).
std::vector<double> deviations(rt::Scope& s, const Inputs& in) {
    py::object np = s.g("np");
    py::list per_column;
    for (std::size_t c : in.kernel_cols) {
        py::object col = np.attr("ascontiguousarray")(in.base[py::make_tuple(rt::colon(), py::int_(c))]);
        per_column.append(finite_deviation(s, col.attr("astype")(np.attr("float64"), "copy"_a = false)));
    }
    py::object sd = np.attr("nan_to_num")(np.attr("asarray")(per_column, "dtype"_a = np.attr("float64")), "nan"_a = 0.0);
    return sd.attr("tolist")().cast<std::vector<double>>();
}

}  // namespace

void read_table(rt::Scope& s, Inputs& in, const py::object& X) {
    py::object values = table_values(s, in, X);
    in.values = values;
    in.n = py::len(X);
    in.cols = py::int_(values.attr("shape")[py::int_(1)]).cast<std::size_t>();
    in.columns = in.frame ? py::list(X.attr("columns")) : py::list();
    if (in.frame) refuse_duplicate_names(s, X);
}

void choose_features(rt::Scope& s, Inputs& in, const std::vector<py::object>& models, const py::object& features,
                     const char* caller) {
    // check_array's words for an X without rows, before any model sees it.
    if (in.n == 0) {
        rt::raise(PyExc_ValueError, "Found array with 0 sample(s) (shape=" + py::str(in.values.attr("shape")).cast<std::string>() +
                                        ") while a minimum of 1 is required by " + caller + ".");
    }
    in.names_all = column_names(in, models);
    in.shown = py::list();
    for (std::size_t c = 0; c < in.cols; ++c) {
        in.shown.append(in.names_all.is_none() ? py::str("x" + std::to_string(c)) : py::str(py::list(in.names_all)[c]));
    }
    const std::vector<bool> numeric = numeric_columns(s, in, in.values, caller);
    chosen_features(s, in, features, numeric, caller);
    kernel_base(s, in, in.pos, in.values);
    in.sd = deviations(s, in);
    read_other_columns(s, in);
}

}  // namespace inspection
