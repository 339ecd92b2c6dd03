// ResilienceSingle: a model's performance on its worst-served samples, for the
// fractions 0.1, 0.2, ..., 1.0 of the data (mean squared error for a
// regressor, ROC AUC for a two-class classifier).
#include "resilience/resilience_single.hpp"

#include <string>

#include "compute/worst_order.hpp"
#include "compute/worst_samples.hpp"
#include "runtime/buffer.hpp"
#include "common/dask_input.hpp"

namespace resilience {
namespace {

using namespace pybind11::literals;

// Scores a fitted model on growing shares of the samples it serves worst. fit_for_robust tells a
// regressor from a classifier, brings predictions and targets into contiguous arrays and leaves
// the loops to native functions that run without the GIL. It then stores the per-sample losses in
// loss_ and returns the metric values. The cached property p, computed by worst_first, orders
// those losses on first read. A fit must therefore come before p, and each successful fit drops
// the cached order so that it cannot outlive its losses.
constexpr const char* kClassDoc =
    "Measures a fitted model on its worst-served samples.\n\n"
    "fit_for_robust(x, y) returns ten values, for the fractions 0.1, 0.2, ..., 1.0\n"
    "of the samples on which the model does worst: the mean squared error for a\n"
    "regressor, the ROC AUC for a two-class classifier (the worst fraction of each\n"
    "class, so both classes are always present). The attribute p orders the\n"
    "sample positions from worst to best.";

constexpr const char* kFitDoc =
    "Return the worst-sample performance for the fractions 0.1, ..., 1.0.\n\n"
    "A regressor's loss per sample is its squared error; a classifier's is\n"
    "1 - p for the positive class (the greater label) and p for the other, p being\n"
    "the last column of predict_proba. Value s is the metric over the\n"
    "ceil(s * n / 10) samples of largest loss (per class for a classifier).";

void init(rt::Scope&, py::object self, py::object estimator, py::object feature_names) {
    self.attr("estimator") = estimator;
    self.attr("feature_names") = feature_names;
}

// A new or the same array that native loops may read: C-contiguous, aligned,
// native byte order, of the given dtype.
py::object as_native_array(const py::object& np, const py::object& values, const char* dtype) {
    return np.attr("require")(values, "dtype"_a = np.attr(dtype),
                              "requirements"_a = rt::list("C", "A"));
}

// ravel accepts a single-column table as well as a vector: shape (n, 1) becomes length n.
py::object as_float_vector(const py::object& np, const py::object& values) {
    return as_native_array(np, np.attr("asarray")(values).attr("ravel")(), "float64");
}

// Has to run before the native loops, which get one count for both arrays and would read past the
// shorter one. Unequal lengths are reported first, so the second check fires only when both are
// empty.
void check_lengths(std::size_t predictions, std::size_t targets) {
    if (predictions != targets) {
        rt::raise(PyExc_ValueError, "x and y differ in length: the model gives " +
                                        std::to_string(predictions) + " predictions for " +
                                        std::to_string(targets) + " target values");
    }
    if (targets == 0) rt::raise(PyExc_ValueError, "fit_for_robust needs at least one sample");
}

// The native loops run without the GIL and so cannot raise Python errors. They return a status,
// which is turned into an exception here once the GIL is held again.
void check_status(Status status) {
    if (status == Status::non_finite_target) {
        rt::raise(PyExc_ValueError, "y holds values that are not finite");
    }
    if (status == Status::non_finite_prediction) {
        rt::raise(PyExc_ValueError, "the model's predictions are not all finite");
    }
}

// Labels that roc_auc_score refuses, refused with its messages: a NaN
// (scikit-learn's input check) or a single class.
void check_labels(const py::object& np, const py::object& labels, const std::string& kind) {
    // Only float and object labels are examined for NaN; integers, booleans and strings cannot
    // hold one.
    if (kind == "f") {
        if (rt::truth(np.attr("isnan")(labels).attr("any")())) {
            rt::raise(PyExc_ValueError, "Input y_true contains NaN.");
        }
    } else if (kind == "O") {
        // NaN is the one value not equal to itself.
        if (rt::truth(rt::compare(labels, labels, Py_NE).attr("any")())) {
            rt::raise(PyExc_ValueError, "Input contains NaN");
        }
    }
}

// 1 where a label is the greater of exactly two classes, else 0. Numbers are
// told apart by their minimum and maximum, which needs no sort.
py::object positive_class(const py::object& np, const py::object& labels) {
    auto flags = [&](const py::object& is_positive) {
        return as_native_array(np, is_positive, "uint8");
    };
    const std::string kind = py::str(labels.attr("dtype").attr("kind"));
    check_labels(np, labels, kind);
    // The shortcut covers booleans, signed and unsigned integers and floats. The length test comes
    // before min and max, which raise on an empty array.
    if (kind.size() == 1 && std::string("biuf").find(kind) != std::string::npos &&
        rt::length(labels) > 0) {
        py::object low = labels.attr("min")(), high = labels.attr("max")();
        py::object is_high = rt::compare_eq(labels, high);
        if (!rt::eq(low, high)) {
            py::object either = is_high.attr("__or__")(rt::compare_eq(labels, low));
            // If the lowest and highest values together account for every label, there are exactly
            // two classes. [1, 2, 2, 1] counts 4 of 4 and gives flags 0, 1, 1, 0; [0, 1, 2] counts
            // 2 of 3 and goes on to unique, which leads to the error for three classes.
            if (rt::eq(np.attr("count_nonzero")(either), py::int_(rt::length(labels)))) {
                return flags(is_high);
            }
        }
    }
    // Serves strings and objects, and also numeric labels that do not have two classes, so the
    // errors are raised in one place. unique sorts, so classes[1] is the greater label: of "no"
    // and "yes" it is "yes". Empty labels end here too, reported as 0 classes.
    py::object classes = np.attr("unique")(labels);
    Py_ssize_t n_classes = rt::length(classes);
    if (n_classes == 1) {
        rt::raise(PyExc_ValueError,
                  "Only one class is present in y_true. ROC AUC score is not defined in that case.");
    }
    if (n_classes != 2) {
        rt::raise(PyExc_ValueError, "y holds " + std::to_string(n_classes) +
                                        " classes; the worst-sample AUC needs exactly two");
    }
    return flags(labels.attr("__eq__")(classes[py::int_(1)]));
}

// Both branches fill loss in sample order and write the metrics into values. The object is changed
// only after the status check, so a fit that fails keeps the earlier loss_ and p.
py::object fit_for_robust(rt::Scope& s, py::object self, py::object x, py::object y) {
    py::object estimator = self.attr("estimator");
    Values values{};
    py::object loss;
    Status status = Status::ok;

    if (rt::truth(s.g("is_regressor")(estimator))) {
        py::object np = s.g("np");
        // A Dask prediction and target are computed once, together.
        std::vector<py::object> given = dask_input::concrete({estimator.attr("predict")(x), y});
        py::object pred = as_float_vector(np, given[0]);
        py::object target = as_float_vector(np, given[1]);
        rt::Buffer<double> p(pred), t(target);
        check_lengths(p.size(), t.size());
        // The array starts uninitialised and worst_mse writes into it through l. If the status is
        // not ok, it is dropped without being stored.
        loss = np.attr("empty")(t.size(), "dtype"_a = np.attr("float64"));
        rt::Buffer<double> l(loss, true);
        {
            // No Python object may be touched while this guard lives, so the inputs were unpacked
            // into buffers beforehand. The inner braces end it before Python is used again.
            rt::NoGil nogil;
            status = worst_mse(t.data(), p.data(), t.size(), l.data(), values);
        }
    } else if (rt::truth(s.g("is_classifier")(estimator))) {
        py::object np = s.g("np");
        py::object proba = estimator.attr("predict_proba")(x);
        py::object last = py::make_tuple(rt::colon(), -1);
        // Of a Dask prediction only the last column is computed, with the target.
        std::vector<py::object> given = {proba, y};
        if (dask_input::is_dask(proba)) {
            // Slicing from -1 instead of indexing with -1 keeps the result two-dimensional, so the
            // same last-column selection below works for Dask and other predictions alike.
            given[0] = proba[py::make_tuple(rt::colon(), rt::slice(py::int_(-1), py::none()))];
        }
        given = dask_input::concrete(std::move(given));
        py::object score = as_float_vector(np, np.attr("asarray")(given[0])[last]);
        py::object labels = np.attr("asarray")(given[1]).attr("ravel")();
        // The greater label counts as positive because scikit-learn sorts classes_, which makes
        // the last probability column belong to it.
        py::object positive = positive_class(np, labels);
        rt::Buffer<double> sc(score);
        rt::Buffer<std::uint8_t> pos(positive);
        check_lengths(sc.size(), pos.size());
        const std::size_t n = pos.size();
        loss = np.attr("empty")(n, "dtype"_a = np.attr("float64"));
        // How the samples divide is unknown until the split has run, so both arrays have room for
        // all n scores.
        py::object pos_scores = np.attr("empty")(n + 1, "dtype"_a = np.attr("float64"));
        py::object neg_scores = np.attr("empty")(n + 1, "dtype"_a = np.attr("float64"));
        std::size_t n_pos = 0;
        {
            // The block ends the writable buffers and takes the GIL back before numpy sorts the
            // same memory.
            rt::Buffer<double> l(loss, true), ps(pos_scores, true), ns(neg_scores, true);
            rt::NoGil nogil;
            status = split_by_class(sc.data(), pos.data(), n, l.data(), ps.data(), ns.data(), n_pos);
        }
        // After a failed split the scores are not used; control goes straight to check_status,
        // which raises.
        if (status == Status::ok) {
            // Each class's scores sorted in place by numpy, the rest native.
            py::object pos_sorted = pos_scores[rt::slice(py::int_(0), py::int_(n_pos))];
            py::object neg_sorted = neg_scores[rt::slice(py::int_(0), py::int_(n - n_pos))];
            // The slices are views, so sorting them reorders the score arrays without a copy. The
            // losses live in their own array and keep the sample order that p depends on.
            pos_sorted.attr("sort")();
            neg_sorted.attr("sort")();
            rt::Buffer<double> ps(pos_sorted), ns(neg_sorted);
            rt::NoGil nogil;
            worst_auc_sorted(ps.data(), ps.size(), ns.data(), ns.size(), values);
        }
    } else {
        rt::raise(PyExc_TypeError,
                  "ResilienceSingle needs a regressor or a classifier, got " +
                      py::str(py::type::of(estimator).attr("__name__")).cast<std::string>());
    }
    check_status(status);

    // A new fit drops the ordering cached for the previous one.
    self.attr("__dict__").attr("pop")("p", py::none());
    // Stored in sample order, so the positions in p refer to the rows of the x passed to this fit.
    self.attr("loss_") = loss;
    py::list out;
    for (double v : values) out.append(v);
    return std::move(out);
}

// cached_property keeps the result in the instance's __dict__ under p, the entry that
// fit_for_robust removes.
py::object worst_first(rt::Scope& s, py::object self) {
    // Raising AttributeError makes hasattr(obj, "p") answer False before the first fit instead of
    // failing.
    if (!py::hasattr(self, "loss_")) {
        rt::raise(PyExc_AttributeError,
                  "'ResilienceSingle' object has no attribute 'p'; call fit_for_robust first");
    }
    py::object np = s.g("np");
    py::object loss = self.attr("loss_");
    // The losses fit_for_robust keeps are ordered natively; anything else,
    // or a NaN among them, by numpy.
    if (rt::exact_type(loss, reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr())) &&
        rt::eq(loss.attr("dtype"), np.attr("float64")) && rt::eq(loss.attr("ndim"), py::int_(1)) &&
        rt::truth(loss.attr("flags").attr("c_contiguous")) && rt::truth(loss.attr("flags").attr("aligned")) &&
        rt::eq(np.attr("dtype")(np.attr("intp")).attr("itemsize"), py::int_(sizeof(std::int64_t)))) {
        // The loop below writes 64-bit integers into this intp array, which is why the condition
        // above compares the item sizes.
        py::object order = np.attr("empty")(rt::length(loss), "dtype"_a = np.attr("intp"));
        rt::Buffer<double> l(loss);
        py::buffer_info out = py::buffer(order).request(true);
        bool ordered = false;
        {
            rt::NoGil nogil;
            ordered = order_worst_first(l.data(), l.size(), static_cast<std::int64_t*>(out.ptr));
        }
        // A false result means the native sort gave no order; the half-used array is dropped and
        // numpy takes over.
        if (ordered) return order;
    }
    // Negating puts the largest loss first, and the stable sort keeps ties in sample order: [0.1,
    // 0.9, 0.9] gives [1, 2, 0]. numpy places NaN last.
    return np.attr("argsort")(-loss, "kind"_a = "stable");
}

}  // namespace

py::object make_resilience_single(const rt::Module& m) {
    py::object cached_property = py::module_::import("functools").attr("cached_property");
    return m.cls("ResilienceSingle", kClassDoc)
        .method({"__init__", {"self", "estimator", "feature_names"}, py::make_tuple(py::none()),
                 "Store the fitted estimator and the feature names.", 10},
                init)
        .method({"fit_for_robust", {"self", "x", "y"}, py::tuple(), kFitDoc, 20}, fit_for_robust)
        .wrapped_method({"p", {"self"}, py::tuple(),
                         "Sample positions ordered from worst to best served (computed on first read).",
                         60},
                        cached_property, worst_first)
        .create();
}

}  // namespace resilience
