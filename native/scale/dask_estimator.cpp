// DaskEstimator: a fitted scikit-learn estimator whose predictions map over
// the blocks of a Dask array; other input goes straight to the estimator.
#include "common/dask_input.hpp"
#include "scale/scale.hpp"

namespace scale {
namespace {

using namespace pybind11::literals;

// Turns scikit-learn prediction calls on Dask arrays into lazy per-block calls, behind a Python
// class assembled at the end. The prediction methods share one path: mapped picks the model, then
// either calls it directly or hands a Dask array to blockwise, which probes the output's shape and
// builds the graph. The state is two instance attributes, estimator as given and estimator_ once
// fit has stored its clone; model chooses between them. fit and score gather their inputs into one
// list first, so that a single compute serves them all.
constexpr const char* kClassDoc =
    "A scikit-learn meta-estimator whose predictions map over the blocks of Dask arrays.\n\n"
    "estimator is the wrapped model, fitted or not. scikit-learn's BaseEstimator\n"
    "gives the parameters (estimator, and the estimator's as estimator__<name>),\n"
    "the text and HTML views and cloning. fit(x, y, **fit_params) fits a clone of\n"
    "the estimator, on the computed values of Dask input, into estimator_ and\n"
    "leaves estimator as given. The model that predicts is estimator_ once fit has\n"
    "run, else estimator itself (a model that came fitted). predict, predict_proba, decision_function and transform\n"
    "of a Dask array x map the estimator's method over the row blocks of x and\n"
    "return a Dask array with the same row chunks; the last three exist only where\n"
    "the estimator has them. Any other x is passed to the estimator unchanged.\n"
    "score of a Dask x is the estimator's score: accuracy and R^2 (the defaults of\n"
    "scikit-learn's classifiers and regressors) from the block-wise predictions,\n"
    "any other score method on the computed values. The fitted attributes\n"
    "(classes_, n_features_in_, ...) are that model's. The estimator's tags\n"
    "(regressor or classifier) are the wrapper's, and the wrapper pickles.";

// Stores the argument untouched: scikit-learn's clone checks that the constructor kept each
// parameter as the same object, so converting or copying it here would break cloning.
void init(rt::Scope&, py::object self, py::object estimator) {
    self.attr("estimator") = estimator;
}

py::object sklearn_tags(rt::Scope&, py::object self) {
    return self.attr("estimator").attr("__sklearn_tags__")();
}

py::object estimator_type(rt::Scope& s, py::object self) {
    return s.g("getattr")(self.attr("estimator"), "_estimator_type", py::none());
}

// hasattr(obj, name): false on AttributeError, other errors raised.
bool has(const py::handle& obj, const char* name) {
    // PyObject_HasAttrString would swallow every error, so the value is fetched and the exception
    // examined. The value is a new reference, released at once.
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The clone that fit made, from the instance's own attributes (never through
// __getattr__); null before fit.
py::object own_fit(const py::object& self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(dict);
    // A borrowed reference, or null both for a missing key and for an error, hence the
    // PyErr_Occurred test. Borrowing null gives an empty object, which tests false in model and
    // is_fitted.
    PyObject* fitted = PyDict_GetItemWithError(d.ptr(), py::str("estimator_").ptr());
    if (!fitted && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fitted);
}

// The model that predicts: the clone fit made, else the estimator as given.
py::object model(const py::object& self) {
    py::object fitted = own_fit(self);
    return fitted ? fitted : py::object(self.attr("estimator"));
}

[[noreturn]] void no_attribute(const py::object& self, const py::object& name) {
    py::str text("'{}' object has no attribute '{}'");
    rt::raise(PyExc_AttributeError,
              text.attr("format")(py::type::of(self).attr("__name__"), name).cast<std::string>());
}

// Public names with a trailing underscore are the fitted model's.
py::object getattr_(rt::Scope& s, py::object self, py::object name) {
    std::string n = py::str(name).cast<std::string>();
    // Forwarding this name could return the estimator_ of a wrapped meta-estimator, which would
    // pass for this wrapper's own fit.
    if (n == "estimator_") no_attribute(self, name);  // fit has not run
    // classes_ goes to the model, while transform or __setstate__ is refused without reading
    // estimator. This also bounds recursion: while estimator is not set yet, as during unpickling,
    // model's read of it comes back here and ends in AttributeError.
    if (n.size() > 1 && n.back() == '_' && n.front() != '_') return s.g("getattr")(model(self), name);
    no_attribute(self, name);
}

// Fitted by fit, or else by scikit-learn's own rule applied to the estimator.
py::object is_fitted(rt::Scope&, py::object self) {
    if (own_fit(self)) return py::bool_(true);
    py::object estimator = self.attr("estimator");
    if (has(estimator, "__sklearn_is_fitted__")) return estimator.attr("__sklearn_is_fitted__")();
    if (!has(estimator, "__dict__")) return py::bool_(false);
    for (auto key : estimator.attr("__dict__")) {
        if (!PyUnicode_Check(key.ptr())) continue;
        std::string k = py::str(key).cast<std::string>();
        // With the names alpha and coef_ the answer comes at coef_; a name such as __x__ is left
        // out by the prefix test.
        if (!k.empty() && k.back() == '_' && k.rfind("__", 0) != 0) return py::bool_(true);
    }
    return py::bool_(false);
}

// A clone of the estimator fitted into estimator_; the estimator itself is
// left as given, as scikit-learn's meta-estimators leave it.
py::object fit(rt::Scope& s, py::object self, py::object x, py::object y, py::dict fit_params) {
    // x and y take slots 0 and 1 and the fit parameters follow in dict order: fit(x, y,
    // sample_weight=w) gives x, y, w. Tasks they share then run once.
    std::vector<py::object> values{x, y};
    for (auto item : fit_params) values.push_back(py::reinterpret_borrow<py::object>(item.second));
    values = dask_input::concrete(std::move(values));
    py::dict computed;
    std::size_t i = 2;
    // The dict is unchanged, so this second walk meets the keys in the same order and values[2]
    // returns to the first parameter.
    for (auto item : fit_params) computed[item.first] = values[i++];
    py::object fitted = s.g("clone")(self.attr("estimator"));
    fitted.attr("fit")(values[0], values[1], **computed);
    // Stored only after the inner fit has returned, so a failed fit leaves an earlier estimator_
    // in place. As each fit makes a new clone, lazy predictions built before keep the model they
    // were built with.
    self.attr("estimator_") = fitted;
    return self;
}

// method(block) for every row block of x. A probe on one row of zeros gives
// the result's dtype and width without computing any block.
py::object blockwise(rt::Scope& s, const py::object& method, py::object x) {
    py::object np = s.g("np");
    py::object ndim = x.attr("ndim");
    // The steps below read axis 1 of chunks and shape, so any other number of dimensions is
    // refused first.
    if (!rt::eq(ndim, py::int_(2))) {
        rt::raise(PyExc_ValueError, "expected a two-dimensional Dask array, got " +
                                        py::str(ndim).cast<std::string>() + " dimension(s)");
    }
    // Every block must hold whole rows.
    if (rt::length(x.attr("chunks")[py::int_(1)]) > 1) {
        // -1 asks for one chunk along the axis; the row chunks stay. ((500, 500), (10, 10))
        // becomes ((500, 500), (20,)).
        py::dict whole;
        whole[py::int_(1)] = -1;
        x = x.attr("rechunk")(whole);
    }
    py::tuple one_row = py::make_tuple(1, x.attr("shape")[py::int_(1)]);
    // The zeros have x's dtype and column count, like the real blocks. An error the method raises
    // on them surfaces here, before any graph is built.
    py::object probe = np.attr("asarray")(method(np.attr("zeros")(one_row, "dtype"_a = x.attr("dtype"))));
    py::object dtype = probe.attr("dtype");
    py::object rows = x.attr("chunks")[py::int_(0)];
    if (rt::eq(probe.attr("ndim"), py::int_(1))) {
        // With a meta given, map_blocks need not infer one by calling the method on an empty
        // array, which scikit-learn estimators commonly reject.
        py::object meta = np.attr("empty")(py::make_tuple(0), "dtype"_a = dtype);
        return x.attr("map_blocks")(method, "drop_axis"_a = 1, "dtype"_a = dtype, "meta"_a = meta);
    }
    py::object width = probe.attr("shape")[py::int_(1)];
    py::object meta = np.attr("empty")(py::make_tuple(0, width), "dtype"_a = dtype);
    // Without explicit chunks, map_blocks would assume blocks shaped like the input's. For 20
    // columns in and a probe of shape (1, 3), they become ((500, 500), (3,)).
    py::tuple chunks = py::make_tuple(rows, py::make_tuple(width));
    return x.attr("map_blocks")(method, "chunks"_a = chunks, "dtype"_a = dtype, "meta"_a = meta);
}

py::object mapped(rt::Scope& s, const py::object& self, const char* name, const py::object& x) {
    // Looked up before x is examined, so a missing method fails alike for both kinds of input.
    py::object method = model(self).attr(name);
    if (!dask_input::is_dask_array(x)) return method(x);
    return blockwise(s, method, x);
}

py::object predict(rt::Scope& s, py::object self, py::object x) { return mapped(s, self, "predict", x); }
py::object predict_proba(rt::Scope& s, py::object self, py::object x) {
    return mapped(s, self, "predict_proba", x);
}
py::object decision_function(rt::Scope& s, py::object self, py::object x) {
    return mapped(s, self, "decision_function", x);
}
py::object transform(rt::Scope& s, py::object self, py::object x) { return mapped(s, self, "transform", x); }

py::object model_score(const py::object& estimator, const py::object& x, const py::object& y,
                       const py::object& sample_weight) {
    // The keyword is left out when there is no weight, so a score method that does not take one
    // still works.
    if (sample_weight.is_none()) return estimator.attr("score")(x, y);
    return estimator.attr("score")(x, y, "sample_weight"_a = sample_weight);
}

// A Dask array x scored by scikit-learn's default accuracy or R^2 needs only
// the block-wise predictions in memory; any other score gets computed values.
py::object score(rt::Scope& s, py::object self, py::object x, py::object y, py::object sample_weight) {
    py::object estimator = model(self);
    if (!dask_input::is_dask(x)) {
        std::vector<py::object> v = dask_input::concrete({y, sample_weight});
        return model_score(estimator, x, v[0], v[1]);
    }
    // Read from the class, score is a plain function, so identity with the mixin's proves that the
    // default is inherited. An override is a different object and takes the general path below.
    py::object own = s.g("getattr")(py::type::of(estimator), "score", py::none());
    py::object metric;
    if (dask_input::is_dask_array(x)) {
        if (own.is(s.g("ClassifierMixin").attr("score"))) metric = s.g("accuracy_score");
        if (own.is(s.g("RegressorMixin").attr("score"))) metric = s.g("r2_score");
    }
    if (!metric) {
        std::vector<py::object> v = dask_input::concrete({x, y, sample_weight});
        return model_score(estimator, v[0], v[1], v[2]);
    }
    // Predictions of a Dask array are still lazy here, so they are computed together with y and
    // the weights. The metric takes the true values first, hence v[1] before v[0].
    std::vector<py::object> v = dask_input::concrete({self.attr("predict")(x), y, sample_weight});
    return metric(v[1], v[0], "sample_weight"_a = v[2]);
}

// available_if(check) for a method the estimator may lack.
py::object if_estimator_has(const rt::Module& m, const char* name) {
    rt::FunctionInfo info;
    info.name = "check";
    info.qualname = "_estimator_has.<locals>.check";
    info.frame = m.info()->name + "._estimator_has.check";
    info.params = {"self"};
    info.line = 14;
    std::string attr = name;
    rt::Body body = rt::body_of(info.qualname, 1, [attr](rt::Scope&, py::object self) {
        // Asks the estimator as given, which fit leaves alone, so fitting does not change which
        // methods exist. On false, available_if raises AttributeError and hasattr on the wrapper
        // answers false.
        return py::bool_(has(self.attr("estimator"), attr.c_str()));
    });
    py::object check = rt::make_function(m.info(), std::move(info), std::move(body));
    return rt::lookup(*m.info(), "available_if")(check);
}

}  // namespace

py::object make_dask_estimator(const rt::Module& m) {
    py::object property = py::module_::import("builtins").attr("property");
    // Looked up while the class is built, so the module must have imported these names already.
    // The mixin stands left of BaseEstimator, as scikit-learn expects, to come first in the lookup
    // order.
    py::tuple bases = py::make_tuple(rt::lookup(*m.info(), "MetaEstimatorMixin"),
                                     rt::lookup(*m.info(), "BaseEstimator"));
    // wrapped_method takes a decorator: property for _estimator_type, an availability check for
    // the optional methods. Defaults belong to the last ordinary parameters: fit's one None is
    // y's, score's two are y's and sample_weight's.
    return m.cls("DaskEstimator", kClassDoc)
        .bases(bases)
        .method({"__init__", {"self", "estimator"}, py::tuple(), "Wrap an estimator.", 34}, init)
        .method({"__getattr__", {"self", "name"}, py::tuple(),
                 "The estimator's fitted attributes (public names ending in an underscore).", 68},
                getattr_)
        .method({"__sklearn_tags__", {"self"}, py::tuple(),
                 "The wrapped estimator's tags, so that is_regressor and is_classifier see it.", 74},
                sklearn_tags)
        .wrapped_method({"_estimator_type", {"self"}, py::tuple(),
                         "The wrapped estimator's kind, for scikit-learn before tags.", 78},
                        property, estimator_type)
        .method({"__sklearn_is_fitted__", {"self"}, py::tuple(), "Whether the estimator is fitted.", 82},
                is_fitted)
        .method({"fit", {"self", "x", "y", "**fit_params"}, py::make_tuple(py::none()),
                 "Fit a clone of the estimator into estimator_, on the computed values of Dask input; return self.", 90},
                fit)
        .method({"predict", {"self", "x"}, py::tuple(),
                 "The estimator's predict, block by block for a Dask array x.", 100},
                predict)
        .wrapped_method({"predict_proba", {"self", "x"}, py::tuple(),
                         "The estimator's predict_proba, block by block for a Dask array x.", 104},
                        if_estimator_has(m, "predict_proba"), predict_proba)
        .wrapped_method({"decision_function", {"self", "x"}, py::tuple(),
                         "The estimator's decision_function, block by block for a Dask array x.", 108},
                        if_estimator_has(m, "decision_function"), decision_function)
        .wrapped_method({"transform", {"self", "x"}, py::tuple(),
                         "The estimator's transform, block by block for a Dask array x.", 112},
                        if_estimator_has(m, "transform"), transform)
        .wrapped_method({"score", {"self", "x", "y", "sample_weight"}, py::make_tuple(py::none(), py::none()),
                         "The estimator's score; for a Dask array x, accuracy or R^2 from the "
                         "block-wise predictions.",
                         116},
                        if_estimator_has(m, "score"), score)
        .create();
}

}  // namespace scale
