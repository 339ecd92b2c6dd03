// report() on a Dask X: the curve and the worst fractions run on the workers
// (noise_robustness on Dask input), the sensitivity on the workers too, on
// the rows that noise_sensitivity's max_samples would keep, and the residuals
// on those same rows, gathered into the caller once. The caller holds at most
// that many rows, whatever n.
#include "common/dask_input.hpp"
#include "report/report.hpp"

namespace report {

using namespace pybind11::literals;

bool on_dask(const py::object& X) { return dask_input::is_dask(X); }

py::object sample_rows(rt::Scope& s, const py::object& X, const py::object& seed, Py_ssize_t most) {
    if (s.g("_num_samples")(X).cast<Py_ssize_t>() <= most) return py::none();
    return s.g("_sampled_rows")(py::int_(most), X, seed);
}

namespace {
// A Dask DataFrame or Series as a Dask array (its lengths computed once).
py::object as_array(const py::object& v) {
    return dask_input::is_dask_array(v) ? v : py::object(v.attr("to_dask_array")("lengths"_a = true));
}
}  // namespace

namespace {
// A Dask DataFrame's rows at the sorted positions `rows`, taken partition by
// partition: every column keeps its dtype (text, categories and bools too).
py::object frame_rows(rt::Scope& s, const py::object& data, const py::object& rows) {
    py::object np = s.g("np");
    py::object lengths = data.attr("map_partitions")(py::module_::import("builtins").attr("len")).attr("compute")();
    py::object ends = np.attr("cumsum")(np.attr("asarray")(lengths, "dtype"_a = np.attr("int64")));
    py::list parts, partitions(data.attr("to_delayed")());
    Py_ssize_t start = 0;
    for (std::size_t i = 0; i < py::len(partitions); ++i) {
        const Py_ssize_t end = ends[py::int_(i)].cast<Py_ssize_t>();
        py::object mine = np.attr("logical_and")(rt::compare(rows, py::int_(start), Py_GE), rt::compare(rows, py::int_(end), Py_LT));
        py::object local = np.attr("subtract")(rows[mine], start);
        if (rt::length(local)) parts.append(partitions[i].attr("iloc")[local]);
        start = end;
    }
    return py::module_::import("dask.dataframe").attr("from_delayed")(parts, "meta"_a = data.attr("_meta"));
}
}  // namespace

py::object rows_of(rt::Scope& s, const py::object& data, const py::object& rows) {
    if (rows.is_none() || data.is_none()) return data;
    if (!dask_input::is_dask(data)) return s.g("_safe_indexing")(data, rows, "axis"_a = 0);
    if (!dask_input::is_dask_array(data) && py::hasattr(data, "columns")) return frame_rows(s, data, rows);
    return as_array(data)[rows];  // an array or a Series
}

// (One compute per collection: Dask warns on a DataFrame and an array computed together.)
std::pair<py::object, py::object> gathered(rt::Scope&, const py::object& X, const py::object& y) {
    py::object compute = py::module_::import("dask").attr("compute");
    return {compute(X)[py::int_(0)], compute(y)[py::int_(0)]};
}

}  // namespace report
