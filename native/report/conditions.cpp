// Conditions: thresholds a model must hold, each checked for every model of a
// report with its outcome and the numbers behind it.
#include <string>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

constexpr const char* kMaxDropDoc =
    "Condition: the score drops by at most max_drop at a noise level.\n\n"
    "Parameters\n"
    "----------\n"
    "noise_level : float\n"
    "    One of the report's noise levels.\n"
    "max_drop : float\n"
    "    Largest allowed baseline score minus the mean score over the repeats at\n"
    "    noise_level (scores are greater-is-better, as in scikit-learn).\n"
    "scorer : str, default=None\n"
    "    The scorer's name; the report's first scorer when None.";

constexpr const char* kMinWorstDoc =
    "Condition: the mean score on the worst-served fraction of samples is at least\n"
    "min_score.\n\n"
    "Parameters\n"
    "----------\n"
    "fraction : float\n"
    "    The worst fraction of samples, in (0, 1]: 0.1 is the worst 10 %.\n"
    "min_score : float\n"
    "    Smallest allowed mean score over the repeats on that fraction.\n"
    "noise_level : float, default=None\n"
    "    One of the report's noise levels; None means the smallest of them (the\n"
    "    clean data with the default levels).\n"
    "scorer : str, default=None\n"
    "    The scorer's name; the report's first scorer when None.";

// Stores the arguments as given, without testing them: a wrong value raises nothing here and is
// found when normalise_conditions passes the object to check. Keeping the raw values lets the repr
// in those error messages show what the user wrote.
void init_max_drop(rt::Scope&, py::object self, py::object noise_level, py::object max_drop,
                   py::object scorer) {
    self.attr("noise_level") = noise_level;
    self.attr("max_drop") = max_drop;
    self.attr("scorer") = scorer;
}

// As with MaxDrop, the values are stored untested. Of the two types this one alone sets fraction,
// and condition_fractions relies on that to tell them apart.
void init_min_worst(rt::Scope&, py::object self, py::object fraction, py::object min_score,
                    py::object noise_level, py::object scorer) {
    self.attr("fraction") = fraction;
    self.attr("min_score") = min_score;
    self.attr("noise_level") = noise_level;
    self.attr("scorer") = scorer;
}

py::object repr_max_drop(rt::Scope&, py::object self) {
    return py::str("MaxDrop(noise_level={!r}, max_drop={!r}, scorer={!r})")
        .format(self.attr("noise_level"), self.attr("max_drop"), self.attr("scorer"));
}

py::object repr_min_worst(rt::Scope&, py::object self) {
    return py::str("MinWorstScore(fraction={!r}, min_score={!r}, noise_level={!r}, scorer={!r})")
        .format(self.attr("fraction"), self.attr("min_score"), self.attr("noise_level"),
                self.attr("scorer"));
}

// A real number of a condition, as a float; TypeError otherwise.
py::object real(rt::Scope& s, const py::object& condition, const char* name) {
    py::object v = condition.attr(name);
    // A Python bool is a kind of int and would pass as a number, so True and False are refused
    // explicitly.
    if (py::isinstance<py::bool_>(v) || !py::isinstance(v, s.g("Real"))) {
        rt::raise(PyExc_TypeError, std::string("the ") + name + " of " +
                                       std::string(py::str(py::repr(condition))) +
                                       " must be a real number, got " +
                                       std::string(py::str(py::repr(v))));
    }
    // An int too big for a float raises OverflowError in this conversion. The isfinite test then
    // refuses NaN and both infinities, so the comparisons in check deal with ordinary numbers.
    py::object f = py::float_(v);
    if (!rt::truth(s.g("math").attr("isfinite")(f))) {
        rt::raise(PyExc_ValueError, std::string("the ") + name + " of " +
                                        std::string(py::str(py::repr(condition))) + " must be finite");
    }
    return f;
}

// Raises on the first bad value and changes nothing: the floats returned by real are dropped, and
// the condition keeps what the user gave, so code that reads it later converts again with
// py::float_. The argument must be a MaxDrop or a MinWorstScore, since whatever is not the first
// is handled as the second.
void check(rt::Scope& s, const py::object& c) {
    py::object scorer = c.attr("scorer");
    if (!scorer.is_none() && !py::isinstance<py::str>(scorer)) {
        rt::raise(PyExc_TypeError, "the scorer of " + std::string(py::str(py::repr(c))) +
                                       " must be a str or None, got " + std::string(py::str(py::repr(scorer))));
    }
    // None is let through here; evaluate_conditions replaces it by the smallest level.
    if (!c.attr("noise_level").is_none() && real(s, c, "noise_level") < py::float_(0.0)) {
        rt::raise(PyExc_ValueError, "the noise_level of " + std::string(py::str(py::repr(c))) + " must be >= 0");
    }
    if (py::isinstance(c, s.g("MaxDrop"))) {
        real(s, c, "max_drop");
    } else {
        py::object f = real(s, c, "fraction");
        // The range is open at 0 and closed at 1: 0.0 is refused, while 1.0, all samples, passes.
        // NaN would slip past both comparisons, but real has already refused it.
        if (f <= py::float_(0.0) || f > py::float_(1.0)) {
            rt::raise(PyExc_ValueError, "the fraction of " + std::string(py::str(py::repr(c))) +
                                            " must be in (0, 1]");
        }
        real(s, c, "min_score");
    }
}

// The keys of a condition dict of `kind` are among `keys`: TypeError naming
// the first that is not, with the closest key.
void check_keys(rt::Scope& s, const py::dict& kwargs, const char* kind, const py::list& keys) {
    // from_dict removes 'type' before the call, so that key is not met here although the message
    // lists it. A slip such as 'max_dorp' is close enough to 'max_drop' for difflib to supply a
    // hint; with no close key the hint stays empty.
    for (auto item : kwargs) {
        if (keys.contains(item.first)) continue;
        py::list close = py::module_::import("difflib").attr("get_close_matches")(item.first, keys, "n"_a = 1);
        std::string hint = rt::length(close) ? " Did you mean " + py::repr(close[0]).cast<std::string>() + "?" : "";
        rt::raise(PyExc_TypeError, "a condition dict of type '" + std::string(kind) + "' has the key " +
                                       py::repr(item.first).cast<std::string>() + ", which is not one of 'type', " +
                                       py::str(", ").attr("join")(s.g("map")(s.g("repr"), keys)).cast<std::string>() +
                                       "." + hint);
    }
}

py::object from_dict(rt::Scope& s, const py::dict& d) {
    py::dict kwargs;
    // Works on a copy, since the pop below would otherwise remove 'type' from the caller's dict.
    for (auto item : d) kwargs[item.first] = item.second;
    // A missing 'type' becomes None, matches neither kind and ends in the ValueError below.
    py::object kind = kwargs.contains("type") ? py::object(kwargs.attr("pop")("type")) : py::object(py::none());
    if (rt::eq(kind, "max_drop")) {
        check_keys(s, kwargs, "max_drop", rt::list("noise_level", "max_drop", "scorer"));
        return s.g("MaxDrop")(**kwargs);
    }
    if (rt::eq(kind, "min_worst_score")) {
        check_keys(s, kwargs, "min_worst_score", rt::list("fraction", "min_score", "noise_level", "scorer"));
        return s.g("MinWorstScore")(**kwargs);
    }
    rt::raise(PyExc_ValueError, "a condition dict needs 'type': 'max_drop' or 'min_worst_score', got " +
                                    std::string(py::str(py::repr(kind))));
}

// Index of `value` in the float list `grid` (the nearest within isclose).
Py_ssize_t index_in(rt::Scope& s, const py::object& grid, const py::object& value) {
    py::object np = s.g("np");
    py::object g = np.attr("asarray")(grid, "dtype"_a = "float64");
    py::object close = np.attr("isclose")(g, value);
    // Over booleans argmax gives the position of the first true one, so if two grid values are
    // both close the earlier wins. It would also give 0 when none is true, hence the any test and
    // the -1. With the grid [0.0, 0.1, 0.3] and the value 0.1 + 0.2, which as a float is not
    // exactly 0.3, the result is 2.
    if (!rt::truth(np.attr("any")(close))) return -1;
    return np.attr("argmax")(close).cast<Py_ssize_t>();
}

}  // namespace

py::object make_max_drop(const rt::Module& m) {
    return m.cls("MaxDrop", kMaxDropDoc)
        .method({"__init__", {"self", "noise_level", "max_drop", "*", "scorer"},
                 py::make_tuple(py::none()), "", 1},
                init_max_drop)
        .method({"__repr__", {"self"}, py::tuple(), "", 1}, repr_max_drop)
        .create();
}

py::object make_min_worst_score(const rt::Module& m) {
    return m.cls("MinWorstScore", kMinWorstDoc)
        .method({"__init__", {"self", "fraction", "min_score", "*", "noise_level", "scorer"},
                 py::make_tuple(py::none(), py::none()), "", 1},
                init_min_worst)
        .method({"__repr__", {"self"}, py::tuple(), "", 1}, repr_min_worst)
        .create();
}

// Builds a new list of checked objects in the order given; None gives an empty list. A condition
// object is kept by reference, so a change made to it afterwards is seen at evaluation. A single
// condition dict passed without a list around it is iterated by its keys, and the first key raises
// the TypeError below.
py::list normalise_conditions(rt::Scope& s, const py::object& conditions) {
    py::list out;
    if (conditions.is_none()) return out;
    for (py::handle item : conditions) {
        py::object c = py::reinterpret_borrow<py::object>(item);
        if (py::isinstance<py::dict>(c)) c = from_dict(s, py::reinterpret_borrow<py::dict>(c));
        if (!py::isinstance(c, s.g("MaxDrop")) && !py::isinstance(c, s.g("MinWorstScore"))) {
            rt::raise(PyExc_TypeError, "each condition must be a MaxDrop, a MinWorstScore or a dict, got " +
                                           std::string(py::str(py::repr(c))));
        }
        // Has to follow the type test, because check reads attributes that other objects may lack.
        check(s, c);
        out.append(c);
    }
    return out;
}

// Keeps the order of the conditions and any duplicates. min_worst_outcome later looks the same
// values up in the report's worst_fractions.
py::list condition_fractions(const py::list& conditions) {
    py::list fractions;
    for (py::handle c : conditions) {
        if (py::hasattr(c, "fraction")) fractions.append(py::float_(c.attr("fraction")));
    }
    return fractions;
}

namespace {

// A MaxDrop's outcome for one model: its numbers in `o`, whether it holds.
bool max_drop_outcome(const py::object& c, const py::dict& rob, Py_ssize_t li, py::dict& o) {
    // The caller must have put scorer and noise_level into o, as the text is built from them. With
    // a baseline of 0.90, a mean of 0.84 and a max_drop of 0.05 the value is about 0.06 and the
    // condition fails; a score above the baseline gives a negative drop.
    py::object threshold = py::float_(c.attr("max_drop"));
    py::object baseline = rob["baseline"];
    py::object score = py::list(rob["mean"])[py::int_(li)];
    // A None on either side makes the value None, which the return line counts as not holding. A
    // drop equal to the threshold holds.
    py::object value = (baseline.is_none() || score.is_none()) ? py::object(py::none()) : py::object(baseline - score);
    o["type"] = "max_drop";
    o["text"] = py::str("drop of {} at noise level {} at most {}")
                    .format(o["scorer"], level_text(o["noise_level"]), level_text(threshold));
    o["threshold"] = threshold;
    o["baseline"] = baseline;
    o["score"] = score;
    o["value"] = value;
    return !value.is_none() && value <= threshold;
}

// A MinWorstScore's outcome for one model.
bool min_worst_outcome(rt::Scope& s, const py::object& c, const py::dict& rob, Py_ssize_t li,
                       const py::object& fractions, py::dict& o) {
    py::object fraction = py::float_(c.attr("fraction"));
    py::object threshold = py::float_(c.attr("min_score"));
    Py_ssize_t fi = index_in(s, fractions, fraction);
    // worst_mean is indexed by noise level first and by fraction second. A None found there fails
    // the condition, and a score equal to the threshold passes.
    py::object value = py::list(py::list(rob["worst_mean"])[py::int_(li)])[py::int_(fi)];
    o["type"] = "min_worst_score";
    o["text"] = py::str("mean {} on the worst {} % at noise level {} at least {}")
                    .format(o["scorer"], level_text(fraction * py::float_(100.0)), level_text(o["noise_level"]),
                            level_text(threshold));
    o["fraction"] = fraction;
    o["threshold"] = threshold;
    o["value"] = value;
    return !value.is_none() && value >= threshold;
}

// The scorer a condition reads: its own, else the report's first.
py::object scorer_of(const py::object& c, const py::list& scorers) {
    py::object scorer = c.attr("scorer");
    // The fallback needs at least one scorer in the list. The membership test below matters for a
    // scorer named by the condition, which may not be part of this report.
    if (scorer.is_none()) scorer = scorers[0];
    if (!scorers.contains(scorer)) {
        rt::raise(PyExc_ValueError, "the scorer " + std::string(py::str(py::repr(scorer))) + " of " +
                                        std::string(py::str(py::repr(c))) + " is not among the scorers " +
                                        std::string(py::str(py::repr(scorers))));
    }
    return scorer;
}

}  // namespace

// Gives one outcome per condition and model, grouped by condition: 2 conditions and 3 models make
// 6 dicts. The conditions must have gone through normalise_conditions, and if there are any,
// content needs its robustness section.
py::list evaluate_conditions(rt::Scope& s, const py::list& conditions, const py::dict& content) {
    py::list outcomes;
    py::dict settings = content["settings"];
    for (py::handle item : conditions) {
        py::object c = py::reinterpret_borrow<py::object>(item);
        py::object scorer = scorer_of(c, settings["scorers"]);
        py::object level = c.attr("noise_level").is_none() ? s.g("min")(settings["noise_levels"])
                                                            : py::object(py::float_(c.attr("noise_level")));
        Py_ssize_t li = index_in(s, settings["noise_levels"], level);
        for (py::handle model : content["models"]) {
            py::object name = model["name"];
            py::dict rob = content["robustness"][name][scorer];
            // These three entries go in before the outcome function runs, because it reads the
            // scorer and the noise level back from o for its text.
            py::dict o("model"_a = name, "scorer"_a = scorer, "noise_level"_a = level);
            bool passed = py::isinstance(c, s.g("MaxDrop"))
                              ? max_drop_outcome(c, rob, li, o)
                              : min_worst_outcome(s, c, rob, li, settings["worst_fractions"], o);
            o["passed"] = py::bool_(passed);
            outcomes.append(o);
        }
    }
    return outcomes;
}

}  // namespace report
