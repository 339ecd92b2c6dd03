// RobustnessComp: several models run through Robustness side by side.
#include "common/progress_hook.hpp"
#include "jostlekit/diagnosis_common.hpp"
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {
namespace {

using namespace pybind11::literals;

// Tests each model of a mapping under the same noise settings and merges the results into tables
// that can be compared. fit stores a result table and worst-sample results under each model name,
// and the diagnose functions work from those, so fit has to run first. compare_perf and
// compare_perf_worst build long tables with a model name column and pass them to median_lines,
// which uses x_position to place the line points. The dictionaries they return carry the purpose
// "compare", on which the plotting code branches.
constexpr const char* kClassDoc =
    "Robustness of several fitted models to Gaussian noise, side by side.\n\n"
    "estimator maps model names to fitted models. fit(x, y) runs one Robustness\n"
    "per model, in the mapping's order and with the shared settings, and keeps\n"
    "each model's result table (res_dict) and worst-sample results\n"
    "(std_resi_dict) under its name.";

constexpr const char* kInitDoc = "Store the models and the settings shared by their robustness runs.";

constexpr const char* kFitDoc =
    "Run the robustness test of every model.\n\n"
    "x and y are the data of all models, or, when x is a dict, dictionaries\n"
    "giving each model name its own data. Sets res_dict, std_resi_dict and\n"
    "res_index (that of the model run last).";

// Fills in the shared defaults from the first model's data, then fits a new Robustness for each
// model and copies its results into dictionaries on self. An exception in one model's fit ends the
// loop, leaving the results of the models before it in place.
void fit(rt::Scope& s, py::object self, py::object x, py::object y) {
    // An overall bar over the models' fits, each counting on it as well.
    auto bar = progress_hook::open("RobustnessComp.fit", "copies", [&] {
        // The total is the number of models times the units of one fit: if fit_units gave 100,
        // three models would make 300.
        return py::int_(rt::length(self.attr("estimator"))) * fit_units(self.attr("round_size"));
    });
    // Both dictionaries are replaced, so a second fit keeps no results of models that have since
    // left the mapping.
    self.attr("std_resi_dict") = py::dict();
    self.attr("res_dict") = py::dict();

    // A dict holds one data set per model name, and y must then have the same keys. Other
    // containers, such as a DataFrame, are passed whole to every model.
    bool per_model = rt::exact_type(x, &PyDict_Type);
    for (py::handle item : self.attr("estimator").attr("items")()) {
        std::vector<py::object> pair = rt::unpack(item, 2);
        py::object model_name = pair[0], estimator = pair[1];
        py::object xm = x, ym = y;
        if (per_model) {
            xm = x[model_name];
            ym = y[model_name];
        }

        // Names are generated once, from the first model's data, and kept on self. Later models
        // and later calls of fit therefore use the same names.
        if (self.attr("feature_names").is_none()) {
            self.attr("feature_names") = generated_names(s, xm);
        }
        // An empty change_cols stands for all features. It is replaced by the full list of names,
        // which is why feature_names has to be settled first; perf_title later counts this list.
        if (rt::truth(rt::compare_eq(self.attr("change_cols"), py::list()))) {
            self.attr("change_cols") = self.attr("feature_names").attr("tolist")();
        }

        py::object robustness = s.g("Robustness");
        py::dict settings;
        settings["estimator"] = estimator;
        settings["feature_names"] = self.attr("feature_names");
        settings["round_size"] = self.attr("round_size");
        settings["std_step"] = self.attr("std_step");
        settings["alpha_step"] = self.attr("alpha_step");
        settings["change_cols"] = self.attr("change_cols");
        settings["numer_feature_lis"] = self.attr("numer_feature_lis");
        py::object run = robustness(**settings);
        // The label is created before the model's fit and lives until the end of the loop body, so
        // it is in place for the whole of that fit.
        progress_hook::Label bar_name("RobustnessComp.fit", model_name, bar);
        run.attr("fit")(xm, ym);

        py::object res = run.attr("res");
        // The table is stored without a copy, so the "Model Name" column that compare_perf adds
        // goes into this same object.
        self.attr("res_dict")[model_name] = res;
        py::object std_resi = run.attr("std_resi_dict");
        self.attr("std_resi_dict")[model_name] = std_resi;
        // Overwritten by each model. One index can serve all of them because every run gets the
        // same alpha_step.
        self.attr("res_index") = run.attr("res_index");
    }
    bar.finish();
}

// Model names that are text stay Python objects in the column "Model Name",
// as they do in an object column, rather than taking pandas' text dtype
// (the default for text from pandas 3). Other names keep the dtype pandas
// gives them.
void keep_names_as_objects(const py::object& table) {
    py::object names = table["Model Name"];
    py::object dtype = names.attr("dtype");
    if (rt::eq(dtype, "str") || rt::eq(dtype, "string")) {
        table["Model Name"] = names.attr("astype")("object");
    }
}

// All models' result tables, one after another in the mapping's order.
py::object diagnose_all(rt::Scope& s, py::object self) {
    py::object concat = s.g("pd").attr("concat");
    // The mapping must hold at least one model, since pandas refuses to concatenate an empty list.
    py::list tables(self.attr("res_dict").attr("values")());
    py::object res = concat(tables, "axis"_a = 0);
    py::dict out;
    // Taking the bare values drops the row labels, so labels that repeat between the models'
    // tables do no harm here. Entry i of "std" and entry i of "mse" belong to the same noisy copy.
    out["std"] = res.attr("loc")[py::make_tuple(rt::colon(), "std")].attr("values");
    out["mse"] = res.attr("loc")[py::make_tuple(rt::colon(), "mse")].attr("values");
    return std::move(out);
}

// x position of a median-table row: the position of its x value, moved left
// for the first model and right for the others (two models), or left, centre,
// right for the first, second and every further model.
py::object x_position(const py::object& order, const py::object& mx_dict, const py::object& row) {
    auto position = [&]() -> py::object {
        py::object x = row.attr("_std");
        return mx_dict[x];
    };
    auto is_model = [&](int k) {
        py::object name = row.attr("loc")["Model Name"];
        py::object other = order[py::int_(k)];
        return rt::eq(name, other);
    };
    // The shift of 0.125 fits boxes drawn with a total width of 0.5: two models get boxes 0.25
    // wide, centred 0.125 to either side of the category. At position 2 the points lie at 1.875
    // and 2.125.
    if (rt::eq(order.attr("shape")[py::int_(0)], py::int_(2))) {
        if (is_model(0)) return position() - py::float_(0.125);
        return position() + py::float_(0.125);
    }
    // A single model also ends here, before order[1] is read, which would not exist. With three
    // models at position 2 the points are 1.875, 2 and 2.125.
    if (is_model(0)) return position() - py::float_(0.125);
    if (is_model(1)) return position();
    return position() + py::float_(0.125);
}

// The table of per-model medians of `column` grouped by (x value, model),
// with each x value replaced by its shifted position.
py::object median_lines(rt::Scope& s, const py::object& table, const py::list& by,
                        const py::object& column, const py::object& order, const char* lambda_frame) {
    // The same grouping yields the keys and then the medians, so both come in the same sorted
    // order and can be joined row by row.
    py::object ind = table.attr("groupby")(by)[column].attr("median")().attr("index");
    py::object val = table.attr("groupby")(by)[column].attr("median")().attr("values");
    py::list pairs;
    // Each index entry is a tuple of x value and model name. As lists they become the two columns
    // of a 2-D array, to which the medians are added as a third.
    for (py::handle entry : ind) pairs.append(py::list(py::reinterpret_borrow<py::object>(entry)));

    py::object frame = s.g("pd").attr("DataFrame");
    py::object concatenate = s.g("np").attr("concatenate");
    // NumPy gives an array a single dtype, so text model names turn the x values, and after the
    // join the medians too, into text. The casts at the end of this function undo that.
    py::list parts = rt::list(s.g("np").attr("array")(pairs),
                              s.g("np").attr("array")(val).attr("reshape")(-1, 1));
    // The value column is called "mse" whichever column was passed in, because the line plot reads
    // it under that fixed name.
    py::list columns = rt::list("_std", "Model Name", "mse");
    py::object mx = frame(concatenate(parts, 1), "columns"_a = columns);

    py::object uni = mx.attr("_std").attr("unique")();
    py::object uni_ind = s.g("np").attr("arange")(mx.attr("_std").attr("unique")().attr("shape")[py::int_(0)]);
    py::dict mx_dict;
    // Numbers the distinct x values in order of appearance, which is ascending after the groupby.
    // With x values 0.1, 0.2 and 0.3 the positions are 0, 1 and 2. The keys come from the same
    // frame as the later lookups, so they match even when they are text.
    for (py::handle i : uni_ind) mx_dict[uni[i]] = i;

    py::object cal = s.def("cal", {"row"}, rt::captures(order, mx_dict),
                           [](rt::Scope&, const py::object& order, const py::dict& mx_dict,
                              py::object row) { return x_position(order, mx_dict, row); });
    py::object row_fn = s.lambda(lambda_frame, {"row"}, rt::captures(cal),
                                 [](rt::Scope&, const py::object& cal, py::object row) { return cal(row); });
    // Axis 1 hands over whole rows, since a position depends on both the x value and the model
    // name.
    mx.attr("_std") = mx.attr("apply")(row_fn, 1);

    py::dict dtypes;
    dtypes["mse"] = s.g("np").attr("float64");
    dtypes["_std"] = s.g("np").attr("float64");
    return mx.attr("astype")(dtypes);
}

// Builds the data for box plots of every noisy copy, plus one median line per model. The loop
// variable model_name is used again after the loop, where it holds the last model.
py::object compare_perf(rt::Scope& s, py::object self) {
    rt::Local model_name("model_name");
    for (py::handle key : self.attr("res_dict").attr("keys")()) {
        model_name = py::reinterpret_borrow<py::object>(key);
        py::object ones = s.g("np").attr("ones");
        py::object table = self.attr("res_dict")[key];
        py::object n = table.attr("shape")[py::int_(0)];
        // An object array of ones times a text name repeats the name in each row, as 1 * "a" is
        // "a" in Python. Three rows give "a", "a", "a".
        py::object names = ones(n, "dtype"_a = s.g("object")) * model_name.get();
        // Writes into the table kept in res_dict. A second call overwrites the column instead of
        // adding another.
        table.attr("loc")[py::make_tuple(rt::colon(), "Model Name")] = names;
        keep_names_as_objects(table);
    }

    py::object concat = s.g("pd").attr("concat");
    py::list tables(self.attr("res_dict").attr("values")());
    // The models' tables can share row labels, so the rows are numbered afresh to make the labels
    // unique.
    py::object res = concat(tables, "axis"_a = 0).attr("reset_index")("drop"_a = true);
    // Unique names in order of appearance, hence in the mapping's order. Both the point shifts and
    // the plot's hue order rely on this array.
    py::object order = res.attr("loc")[py::make_tuple(rt::colon(), "Model Name")].attr("unique")();

    py::list by = rt::list("std", "Model Name");
    py::object mx = median_lines(s, res, by, py::str("mse"), order, "lambda1");

    py::object title = perf_title(self.attr("change_cols"), self.attr("numer_feature_lis"));
    rt::Local ylabel("ylabel");
    // One label serves the whole figure and is taken from the last model, so the models should all
    // be regressors or all be classifiers.
    assign_label(s, self.attr("estimator")[model_name.get()], ylabel);

    py::dict out;
    out["purpose"] = "compare";
    out["title"] = title;
    out["y_label"] = ylabel.get();
    out["order"] = order;
    out["line"] = mx;
    out["data"] = res;
    return std::move(out);
}

// Flattens the nested worst-sample results into one row per model, noise level, worst ratio and
// value, then selects the rows of the requested view.
py::object compare_perf_worst(rt::Scope& s, py::object self, py::object std_,
                              py::object worst_ratio, py::object xaxis) {
    py::list rows;
    rt::Local model_name("model_name");
    for (py::handle key : self.attr("estimator").attr("keys")()) {
        model_name = py::reinterpret_borrow<py::object>(key);
        for (int j = 0; j < kLevels; ++j) {
            Py_ssize_t n = rt::length(self.attr("res_index"));
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::list row = rt::list(key, self.attr("res_index")[py::int_(i)]);
                // The level is used as a dictionary key and must equal the stored one exactly.
                // Floats that look alike can differ, as 0.3 and 3 * 0.1 do, so take it from
                // noise_level and don't compute it another way.
                py::object level = noise_level(s, self.attr("std_step"), j);
                // Values are matched to ratios by position: entry i of the list belongs to entry i
                // of res_index.
                row.append(self.attr("std_resi_dict")[key][level][py::int_(i)]);
                row.append(noise_level(s, self.attr("std_step"), j));
                rows.append(row);
            }
        }
    }

    rt::Local y_label("y_label");
    assign_label(s, self.attr("estimator")[model_name.get()], y_label);

    // The metric column is named after the label, "MSE" or "AUC", and the plot finds it through
    // the result's "y_label".
    py::list columns = rt::list("Model Name", "Alpha", y_label.get(), "noise_level");
    py::object frame = s.g("pd").attr("DataFrame");
    py::object model_res = frame(rows, "columns"_a = columns);
    keep_names_as_objects(model_res);
    py::object order = model_res.attr("loc")[py::make_tuple(rt::colon(), "Model Name")].attr("unique")();

    // The column that is not held fixed becomes the x axis. With xaxis "worst_ratio" and std_ 0.1,
    // only rows of noise level 0.1 remain and the medians are taken per Alpha. The test is exact,
    // so std_ must be one of the levels used in fit.
    bool ratio_view = rt::eq(xaxis, py::str("worst_ratio"));
    py::list by;
    py::object selected;
    if (ratio_view) {
        selected = model_res[rt::compare_eq(model_res.attr("noise_level"), std_)];
        by.append("Alpha");
    } else {
        selected = model_res[rt::compare_eq(model_res.attr("Alpha"), worst_ratio)];
        by.append("noise_level");
    }
    by.append("Model Name");
    py::object mx = median_lines(s, selected, by, y_label.get(), order, "lambda2");

    rt::Local data("data"), title("title");
    select_view(s, model_res, xaxis, std_, worst_ratio, data, title);
    py::dict params = view_params(xaxis, std_, worst_ratio);

    py::dict out;
    out["purpose"] = "compare";
    out["params"] = params;
    out["y_label"] = y_label.get();
    out["title"] = title.get();
    out["order"] = order;
    out["line"] = mx;
    out["data"] = data.get();
    return std::move(out);
}

}  // namespace

// The defaults of diagnose_perf_worst belong to its last three parameters: 0.1 for std_, 0.1 for
// worst_ratio and "noise_level" for xaxis.
py::object make_robustness_comp(const rt::Module& m) {
    return m.cls("RobustnessComp", kClassDoc)
        .method(settings_def(kInitDoc), store_settings)
        .method({"fit", {"self", "x", "y"}, py::tuple(), kFitDoc, 320}, fit)
        .method({"diagnose", {"self"}, py::tuple(),
                 "Return the noise level ('std') and metric ('mse') of every noisy copy of every\n"
                 "model, the models in the mapping's order.",
                 360},
                diagnose_all)
        .method({"diagnose_perf", {"self"}, py::tuple(),
                 "Return the comparison result for RobustnessGraph.plot_perf.\n\n"
                 "Adds the column 'Model Name' to every table of res_dict.",
                 380},
                compare_perf)
        .method({"diagnose_perf_worst", {"self", "std_", "worst_ratio", "xaxis"},
                 py::make_tuple(0.1, 0.1, "noise_level"),
                 "Return the worst-sample comparison for RobustnessGraph.plot_perf_worst.\n\n"
                 "xaxis 'worst_ratio' shows the noise level std_; any other value the\n"
                 "fraction worst_ratio.",
                 440},
                compare_perf_worst)
        .create();
}

}  // namespace jostlekit
