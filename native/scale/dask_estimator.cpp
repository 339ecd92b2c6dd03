// DaskEstimator: a fitted scikit-learn estimator whose predictions map over
// the blocks of a Dask array; other input goes straight to the estimator.
#include "common/dask_input.hpp"
#include "scale/scale.hpp"

namespace scale {
namespace {

using namespace pybind11::literals;

constexpr const char* kClassDoc =
    "A fitted estimator that predicts block by block on Dask arrays.\n\n"
    "predict(x) and predict_proba(x) of a Dask array x map the estimator's method\n"
    "over the row blocks of x and return a Dask array with the same row chunks;\n"
    "any other x is passed to the estimator unchanged. The estimator's tags\n"
    "(regressor or classifier) are the wrapper's, and the wrapper pickles.";

void init(rt::Scope&, py::object self, py::object estimator) {
    self.attr("estimator") = estimator;
}

py::object sklearn_tags(rt::Scope&, py::object self) {
    return self.attr("estimator").attr("__sklearn_tags__")();
}

py::object estimator_type(rt::Scope& s, py::object self) {
    return s.g("getattr")(self.attr("estimator"), "_estimator_type", py::none());
}

// method(block) for every row block of x. A probe on one row of zeros gives
// the result's dtype and width without computing any block.
py::object blockwise(rt::Scope& s, const py::object& method, py::object x) {
    py::object np = s.g("np");
    py::object ndim = x.attr("ndim");
    if (!rt::eq(ndim, py::int_(2))) {
        rt::raise(PyExc_ValueError, "expected a two-dimensional Dask array, got " +
                                        py::str(ndim).cast<std::string>() + " dimension(s)");
    }
    // Every block must hold whole rows.
    if (rt::length(x.attr("chunks")[py::int_(1)]) > 1) {
        py::dict whole;
        whole[py::int_(1)] = -1;
        x = x.attr("rechunk")(whole);
    }
    py::tuple one_row = py::make_tuple(1, x.attr("shape")[py::int_(1)]);
    py::object probe = np.attr("asarray")(method(np.attr("zeros")(one_row, "dtype"_a = x.attr("dtype"))));
    py::object dtype = probe.attr("dtype");
    py::object rows = x.attr("chunks")[py::int_(0)];
    if (rt::eq(probe.attr("ndim"), py::int_(1))) {
        py::object meta = np.attr("empty")(py::make_tuple(0), "dtype"_a = dtype);
        return x.attr("map_blocks")(method, "drop_axis"_a = 1, "dtype"_a = dtype, "meta"_a = meta);
    }
    py::object width = probe.attr("shape")[py::int_(1)];
    py::object meta = np.attr("empty")(py::make_tuple(0, width), "dtype"_a = dtype);
    py::tuple chunks = py::make_tuple(rows, py::make_tuple(width));
    return x.attr("map_blocks")(method, "chunks"_a = chunks, "dtype"_a = dtype, "meta"_a = meta);
}

py::object predict(rt::Scope& s, py::object self, py::object x) {
    py::object method = self.attr("estimator").attr("predict");
    if (!dask_input::is_dask_array(x)) return method(x);
    return blockwise(s, method, x);
}

py::object predict_proba(rt::Scope& s, py::object self, py::object x) {
    py::object method = self.attr("estimator").attr("predict_proba");
    if (!dask_input::is_dask_array(x)) return method(x);
    return blockwise(s, method, x);
}

py::object repr(rt::Scope&, py::object self) {
    return py::str("DaskEstimator({!r})").attr("format")(self.attr("estimator"));
}

}  // namespace

py::object make_dask_estimator(const rt::Module& m) {
    py::object property = py::module_::import("builtins").attr("property");
    return m.cls("DaskEstimator", kClassDoc)
        .method({"__init__", {"self", "estimator"}, py::tuple(), "Wrap a fitted estimator.", 20},
                init)
        .method({"__repr__", {"self"}, py::tuple(), "", 24}, repr)
        .method({"__sklearn_tags__", {"self"}, py::tuple(),
                 "The wrapped estimator's tags, so that is_regressor and is_classifier see it.", 28},
                sklearn_tags)
        .wrapped_method({"_estimator_type", {"self"}, py::tuple(),
                         "The wrapped estimator's kind, for scikit-learn before tags.", 32},
                        property, estimator_type)
        .method({"predict", {"self", "x"}, py::tuple(),
                 "The estimator's predict, block by block for a Dask array x.", 40},
                predict)
        .method({"predict_proba", {"self", "x"}, py::tuple(),
                 "The estimator's predict_proba, block by block for a Dask array x.", 50},
                predict_proba)
        .create();
}

}  // namespace scale
