// The job, targets, responses and state of noise_robustness's Dask tasks.
#include <cstring>

#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {

using namespace pybind11::literals;

py::object DaskJob::to_python() const {
    py::list models_out, scale_out;
    for (const DaskModel& m : models) {
        models_out.append(py::make_tuple(m.est, m.names_in, m.classes, m.classifier, m.need_predict, m.need_proba));
    }
    for (const auto& level : scale) scale_out.append(py::cast(level));
    return py::make_tuple(seed, repeat, n, clean, classifier, py::cast(cols), scale_out, models_out, per_feature);
}

DaskJob DaskJob::from(const py::object& job) {
    DaskJob sp;
    py::tuple t = job;
    sp.seed = t[0];
    sp.repeat = t[1].cast<std::size_t>();
    sp.n = t[2].cast<std::size_t>();
    sp.clean = t[3].cast<bool>();
    sp.classifier = t[4].cast<bool>();
    sp.cols = t[5].cast<std::vector<std::size_t>>();
    sp.scale = t[6].cast<std::vector<std::vector<double>>>();
    sp.per_feature = t[8].cast<bool>();
    for (auto item : t[7]) {
        py::tuple m = py::reinterpret_borrow<py::tuple>(item);
        sp.models.push_back({m[0], m[1], m[2], m[3].cast<bool>(), m[4].cast<bool>(), m[5].cast<bool>()});
    }
    return sp;
}

BlockState BlockState::empty(rt::Scope& s, const DaskJob& job, std::size_t rows) {
    py::object np = s.g("np");
    py::tuple shape = py::make_tuple(job.copies(), rows);
    BlockState st;
    st.keys = np.attr("empty")(shape, "dtype"_a = np.attr("uint64"));
    py::object none = py::none();
    st.p = job.classifier ? none : py::object(np.attr("empty")(shape, "dtype"_a = np.attr("float64")));
    st.hit = job.classifier ? py::object(np.attr("empty")(shape, "dtype"_a = np.attr("float64"))) : none;
    st.ll = job.classifier ? py::object(np.attr("empty")(shape, "dtype"_a = np.attr("float64"))) : none;
    st.y = st.w = none;
    return st;
}

BlockState BlockState::from(const py::object& state) {
    py::tuple t = state;
    return {t[0], t[1], t[2], t[3], t[4], t[5]};
}

py::object BlockState::tuple() const { return py::make_tuple(keys, y, p, hit, ll, w); }

py::object as_array(rt::Scope& s, const std::vector<double>& v) {
    py::object np = s.g("np");
    py::object out = np.attr("empty")(v.size(), "dtype"_a = np.attr("float64"));
    rt::BufferView view(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    if (!v.empty()) std::memcpy(view.data<double>(), v.data(), v.size() * sizeof(double));
    return out;
}

std::vector<double> float_values(rt::Scope& s, const py::object& v, std::size_t rows, const char* what) {
    py::object np = s.g("np");
    py::object a = np.attr("ascontiguousarray")(v, "dtype"_a = np.attr("float64"));
    if (rt::length(a.attr("shape")) != 1 || rt::length(a) != static_cast<Py_ssize_t>(rows)) {
        rt::raise(PyExc_ValueError, std::string("The predictions of a ") + what + " must be one value per sample.");
    }
    rt::BufferView view(aligned(a), PyBUF_C_CONTIGUOUS);
    return std::vector<double>(view.data<double>(), view.data<double>() + rows);
}

std::vector<std::int64_t> class_codes(rt::Scope& s, const py::object& classes, const py::object& labels) {
    py::object np = s.g("np");
    py::object lab = np.attr("asarray")(labels);
    py::object idx = np.attr("searchsorted")(classes, lab);
    py::object clipped = np.attr("minimum")(idx, rt::length(classes) - 1);
    py::object hit = rt::compare_eq(py::object(classes[clipped]), lab);
    py::object codes = np.attr("ascontiguousarray")(np.attr("where")(hit, clipped, -1), "dtype"_a = np.attr("int64"));
    rt::BufferView view(aligned(codes), PyBUF_C_CONTIGUOUS);
    const auto* p = view.data<std::int64_t>();
    return std::vector<std::int64_t>(p, p + rt::length(codes));
}

std::vector<double> true_class_probability(rt::Scope& s, const DaskModel& m, const py::object& proba,
                                           const BlockTarget& t) {
    py::object np = s.g("np");
    py::object a = np.attr("ascontiguousarray")(proba, "dtype"_a = np.attr("float64"));
    std::vector<double> out(t.rows, 0.0);
    if (rt::length(m.classes) == 2) {
        std::vector<double> p1 = float_values(s, a[py::make_tuple(rt::colon(), 1)], t.rows, "classifier");
        for (std::size_t i = 0; i < t.rows; ++i) out[i] = t.positive[i] ? p1[i] : 1.0 - p1[i];
        return out;
    }
    py::object idx = np.attr("maximum")(np.attr("asarray")(py::cast(t.codes)), 0);
    py::object took = np.attr("take_along_axis")(a, idx.attr("reshape")(-1, 1), "axis"_a = 1).attr("ravel")();
    out = float_values(s, took, t.rows, "classifier");
    for (std::size_t i = 0; i < t.rows; ++i) {
        if (t.codes[i] < 0) out[i] = 0.0;
    }
    return out;
}

BlockTarget block_target(rt::Scope& s, const DaskJob& job, const py::object& y) {
    BlockTarget t;
    py::object values = s.g("np").attr("asarray")(y);
    t.rows = static_cast<std::size_t>(rt::length(values));
    if (!job.classifier) {
        t.y = float_values(s, values, t.rows, "target");
        return t;
    }
    t.codes = class_codes(s, job.models[0].classes, values);
    for (auto c : t.codes) t.positive.push_back(c == 1 ? 1 : 0);
    return t;
}

}  // namespace inspection
