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

py::object rows_of(rt::Scope& s, const py::object& data, const py::object& rows) {
    if (rows.is_none() || data.is_none()) return data;
    if (!dask_input::is_dask(data)) return s.g("_safe_indexing")(data, rows, "axis"_a = 0);
    py::object taken = as_array(data)[rows];
    if (dask_input::is_dask_array(data) || rt::length(taken.attr("shape")) != 2) return taken;  // an array or a Series
    return py::module_::import("dask.dataframe").attr("from_dask_array")(taken, "columns"_a = data.attr("columns"));
}

// (One compute per collection: Dask warns on a DataFrame and an array computed together.)
std::pair<py::object, py::object> gathered(rt::Scope&, const py::object& X, const py::object& y) {
    py::object compute = py::module_::import("dask").attr("compute");
    return {compute(X)[py::int_(0)], compute(y)[py::int_(0)]};
}

}  // namespace report
