// Result dictionaries of a fitted Robustness.
#include "jostlekit/diagnosis_common.hpp"
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {

using namespace pybind11::literals;

namespace {


}  // namespace

// Turns the results of one fitted Robustness into dictionaries for plotting, and supplies the
// labels, titles and row selection that the comparison of several models uses too. diagnose_perf
// passes on the result table, while diagnose_perf_worst first flattens the nested worst-sample
// results and lets select_view pick the rows. assign_label sets "MSE" for a regressor and "AUC"
// for a classifier, and leaves the label untouched for other estimators. The "purpose" entry, here
// "diagnose", tells the plotting code to draw one model without median lines.
void assign_label(rt::Scope& s, const py::object& estimator, rt::Local& label) {
    if (rt::truth(s.g("is_regressor")(estimator))) {
        label = py::str("MSE");
    } else if (rt::truth(s.g("is_classifier")(estimator))) {
        label = py::str("AUC");
    }
}

// Keeps the rows of one noise level or of one worst ratio, whichever is not on the x axis, and
// sets the matching title. The output arguments are assigned only for the two known values of
// xaxis.
void select_view(rt::Scope& s, const py::object& table, const py::object& xaxis,
                 const py::object& std_, const py::object& worst_ratio, rt::Local& data,
                 rt::Local& title) {
    if (rt::eq(xaxis, "worst_ratio")) {
        py::object mask = rt::compare_eq(table.attr("noise_level"), std_);
        data = table[mask];
        title = py::str("Worst Sample Performance");
    } else if (rt::eq(xaxis, "noise_level")) {
        py::object mask = rt::compare_eq(table.attr("Alpha"), worst_ratio);
        data = table[mask];
        title = worst_ratio_title(s, worst_ratio);
    }
}

// These keys are a contract with the plotting code, which reads "plot_type" to choose the view and
// one of the other two to filter rows.
py::dict view_params(const py::object& xaxis, const py::object& std_, const py::object& worst_ratio) {
    py::dict params;
    params["plot_type"] = xaxis;
    params["std_"] = std_;
    params["worst_ratio"] = worst_ratio;
    return params;
}

py::object perf_title(const py::object& change_cols, const py::object& numer_feature_lis) {
    // One column is tested first, so a model with a single numerical feature gets that feature's
    // name and not "All Features".
    if (rt::length(change_cols) == 1) {
        py::object name = change_cols[py::int_(0)];
        return py::str("Model Performance: Perturb on \"{}\"").format(name);
    }
    Py_ssize_t k = rt::length(change_cols);
    // Only the counts are compared: 4 changed columns of 4 numerical features give "All Features",
    // 3 of 4 give "Multi Features".
    if (k == rt::length(numer_feature_lis)) {
        return py::str("Model Performance: Perturb on {}").format("All Features");
    }
    return py::str("Model Performance: Perturb on {}").format("Multi Features");
}

// Drops the decimals of a whole percentage. For 0.1 the product is 10.0, which equals its integer
// part, so the text is "10"; for 0.125 it is 12.5 against 12, so the text stays "12.5".
py::object percent_text(rt::Scope& s, const py::object& worst_ratio) {
    py::object w = worst_ratio * py::int_(100);
    py::object t = s.g("int")(w);
    py::object diff = t - w;
    if (rt::truth(rt::compare_eq(diff, py::int_(0)))) return py::str(t);
    return py::str(w);
}

py::object worst_ratio_title(rt::Scope& s, const py::object& worst_ratio) {
    py::object text = percent_text(s, worst_ratio);
    return py::str("{}%-Worst Sample Performance").format(text);
}

py::object diagnose(rt::Scope&, py::object self) {
    py::dict out;
    out["std"] = self.attr("res").attr("loc")[py::make_tuple(rt::colon(), "std")].attr("values");
    out["mse"] = self.attr("res").attr("loc")[py::make_tuple(rt::colon(), "mse")].attr("values");
    return std::move(out);
}

py::object diagnose_perf(rt::Scope& s, py::object self) {
    py::object title = perf_title(self.attr("change_cols"), self.attr("numer_feature_lis"));
    rt::Local ylabel("ylabel");
    assign_label(s, self.attr("estimator"), ylabel);

    py::dict out;
    out["purpose"] = "diagnose";
    out["title"] = title;
    out["y_label"] = ylabel.get();
    // This is the fitted object's own table, not a copy, so changes made to it by the caller show
    // up in later diagnoses.
    out["data"] = self.attr("res");
    return std::move(out);
}

py::object diagnose_perf_worst(rt::Scope& s, py::object self, py::object std_,
                               py::object worst_ratio, py::object xaxis) {
    rt::Local y_label("y_label");
    assign_label(s, self.attr("estimator"), y_label);

    py::list rows;
    for (int i = 0; i < kLevels; ++i) {
        Py_ssize_t n = rt::length(self.attr("res_index"));
        // The level serves both as the key into std_resi_dict and as the value in the row, so the
        // rows carry exactly the numbers that were used in fit.
        py::object level = noise_level(s, self.attr("std_step"), i);
        for (Py_ssize_t j = 0; j < n; ++j) {
            py::list row = rt::list(self.attr("res_index")[py::int_(j)], self.attr("std_resi_dict")[level][py::int_(j)], level);
            rows.append(row);
        }
    }

    // The value column takes the label as its name, and the same text is returned as "y_label" so
    // that the plot can find it.
    py::list columns = rt::list("Alpha", y_label.get(), "noise_level");
    py::object frame = s.g("pd").attr("DataFrame");
    py::object table = frame(rows, "columns"_a = columns);

    rt::Local data("data"), title("title");
    select_view(s, table, xaxis, std_, worst_ratio, data, title);
    py::dict params = view_params(xaxis, std_, worst_ratio);

    py::dict out;
    out["purpose"] = "diagnose";
    out["params"] = params;
    out["y_label"] = y_label.get();
    out["title"] = title.get();
    out["data"] = data.get();
    return std::move(out);
}

}  // namespace jostlekit
