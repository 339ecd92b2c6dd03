// The names close to a word that was not found, for a "Did you mean ...?":
// those equal to it but for case first, then difflib's closest (above
// `cutoff`), case aside, so that 'BMI' finds 'bmi' as 'bmii' does.
#pragma once

#include <pybind11/pybind11.h>

namespace close_names {

namespace py = pybind11;

inline py::list of(const py::handle& word, const py::list& options, int n = 3, double cutoff = 0.6) {
    using namespace pybind11::literals;
    py::str lower = py::str(word).attr("lower")();
    py::list found, lowered;
    for (py::handle o : options) {
        py::str l = py::str(o).attr("lower")();
        lowered.append(l);
        if (l.equal(lower) && static_cast<int>(py::len(found)) < n) found.append(o);
    }
    py::object difflib = py::module_::import("difflib");
    for (py::handle close : difflib.attr("get_close_matches")(lower, lowered, "n"_a = n, "cutoff"_a = cutoff)) {
        py::object original = options[lowered.attr("index")(close)];
        if (static_cast<int>(py::len(found)) < n && !found.contains(original)) found.append(original);
    }
    return found;
}

}  // namespace close_names
