// RobustnessResult: what noise_robustness measured, with a tidy table.
#include "inspection/inspection.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// Holds the measurements of a robustness run as plain attributes and can lay them out as one long
// table. The names in kFields are the whole contract of the constructor, which demands every one
// and accepts no others. repr and to_frame read those attributes back, and to_frame relies on the
// shapes of the score arrays agreeing with the levels, fractions and repeats stored beside them.
constexpr const char* kFields[] = {"model_names", "scorer_names", "feature_names", "noise_levels",
                                   "worst_fractions", "n_repeats", "random_state", "n_samples",
                                   "baseline_scores", "scores", "worst_scores"};

constexpr const char* kDoc = R"(Scores of models on noisy copies, as noise_robustness returns them.

Attributes
----------
model_names : list of str
scorer_names : list of str
feature_names : list of str
    The perturbed features.
noise_levels : ndarray of shape (n_levels,)
worst_fractions : ndarray of shape (n_fractions,)
n_repeats : int
random_state : int
    The seed the noise came from; passing it again repeats the run.
n_samples : int
baseline_scores : dict
    model -> scorer -> score on the clean X.
scores : dict
    model -> scorer -> ndarray (n_levels, n_repeats), on all samples.
worst_scores : dict
    model -> scorer -> ndarray (n_levels, n_fractions, n_repeats), on the
    worst-served fraction of each noisy copy; NaN where undefined.
)";

// Looks for missing names first and unknown ones second, so a misspelt field is reported as
// missing. Values are stored as given, with no check of type or shape.
void init(rt::Scope&, py::object self, py::dict kwargs) {
    for (const char* f : kFields) {
        if (!kwargs.contains(f)) rt::raise(PyExc_TypeError, std::string("RobustnessResult() missing keyword argument '") + f + "'");
    }
    for (auto item : kwargs) {
        bool known = false;
        for (const char* f : kFields) known = known || rt::eq(item.first, f);
        if (!known) rt::raise(PyExc_TypeError, "RobustnessResult() got an unexpected keyword argument " + py::repr(item.first).cast<std::string>());
        py::setattr(self, item.first, item.second);
    }
}

// tolist turns the level array into Python floats, so the text shows a plain list.
py::object repr(rt::Scope&, py::object self) {
    return py::str("RobustnessResult(models={}, scorers={}, noise_levels={}, n_repeats={})")
        .format(self.attr("model_names"), self.attr("scorer_names"),
                py::list(self.attr("noise_levels").attr("tolist")()), self.attr("n_repeats"));
}

py::object to_frame(rt::Scope& s, py::object self) {
    py::list model, scorer, level, repeat, fraction, score;
    py::list levels = self.attr("noise_levels").attr("tolist")();
    py::list fractions = self.attr("worst_fractions").attr("tolist")();
    bool has_all = false;
    // An exact comparison: only a fraction of precisely 1.0 stands for all samples and suppresses
    // the extra row.
    for (auto f : fractions) has_all = has_all || f.cast<double>() == 1.0;
    const std::size_t R = self.attr("n_repeats").cast<std::size_t>();
    for (auto m : py::list(self.attr("model_names"))) {
        for (auto sc : py::list(self.attr("scorer_names"))) {
            // Converted once per model and scorer, so the inner loops index nested Python lists
            // and not arrays.
            py::list all = self.attr("scores")[m][sc].attr("tolist")();
            py::list worst = self.attr("worst_scores")[m][sc].attr("tolist")();
            for (std::size_t l = 0; l < py::len(levels); ++l) {
                for (std::size_t r = 0; r < R; ++r) {
                    for (std::size_t f = 0; f < py::len(fractions); ++f) {
                        model.append(m); scorer.append(sc); level.append(levels[l]); repeat.append(r);
                        // worst is nested by level, fraction and repeat, while the rows run
                        // through the fractions within each repeat.
                        fraction.append(fractions[f]); score.append(worst[l].cast<py::list>()[f].cast<py::list>()[r]);
                    }
                    if (!has_all) {
                        model.append(m); scorer.append(sc); level.append(levels[l]); repeat.append(r);
                        fraction.append(1.0); score.append(all[l].cast<py::list>()[r]);
                    }
                }
            }
        }
    }
    py::object np = s.g("np");
    // The types are spelled out so that they do not depend on the contents: names stay Python
    // objects, and empty columns keep their type too.
    py::dict cols("model"_a = np.attr("asarray")(model, "dtype"_a = "object"),
                  "scorer"_a = np.attr("asarray")(scorer, "dtype"_a = "object"),
                  "noise_level"_a = np.attr("asarray")(level, "dtype"_a = np.attr("float64")),
                  "repeat"_a = np.attr("asarray")(repeat, "dtype"_a = np.attr("int64")),
                  "worst_fraction"_a = np.attr("asarray")(fraction, "dtype"_a = np.attr("float64")),
                  "score"_a = np.attr("asarray")(score, "dtype"_a = np.attr("float64")));
    return s.g("pd").attr("DataFrame")(cols);
}

}  // namespace

// The constructor takes everything through **kwargs, so init has to do the checking of names that
// a normal signature would do.
py::object make_robustness_result(const rt::Module& m) {
    return m.cls("RobustnessResult", kDoc)
        .method({"__init__", {"self", "**kwargs"}, py::tuple(), "Store the measured scores.", 20}, init)
        .method({"__repr__", {"self"}, py::tuple(), "", 40}, repr)
        .method({"to_frame", {"self"},  py::tuple(),
                 "Return the scores as one long table.\n\nReturns\n-------\nframe : DataFrame\n"
                 "    Columns model, scorer, noise_level, repeat, worst_fraction and score: one row per\n"
                 "    worst fraction of each copy, plus the score on all samples as fraction 1.0 when 1.0\n"
                 "    is not among the worst fractions.", 60}, to_frame)
        .create();
}

}  // namespace inspection
