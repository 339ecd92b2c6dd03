// The warnings of a report's measurements, one per cause: those that differ
// only in their numbers (one per worst fraction, per noisy copy, ...) are
// raised again as one that lists the other values.
#include <string>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

constexpr const char* kNumber = R"(-?\d+(?:\.\d+)?(?:e[-+]?\d+)?)";

// One warning of a group: the first's text, then the values the others hold
// where the first holds another.
std::string merged_text(const py::list& group) {
    py::object re = py::module_::import("re");
    py::str first = py::str(group[0].attr("message"));
    py::list mine = re.attr("findall")(kNumber, first), others;
    for (Py_ssize_t i = 1; i < rt::length(group); ++i) {
        py::list theirs = re.attr("findall")(kNumber, py::str(group[i].attr("message")));
        for (Py_ssize_t k = 0; k < rt::length(theirs) && k < rt::length(mine); ++k) {
            if (!rt::eq(theirs[k], mine[k]) && !others.contains(theirs[k])) others.append(theirs[k]);
        }
    }
    std::string text = first.cast<std::string>();
    if (rt::length(others) == 0) return text;
    return text + " The same holds for " + py::str(", ").attr("join")(others).cast<std::string>() + ".";
}

void raise_again(const py::list& records) {
    py::object re = py::module_::import("re");
    py::dict groups;  // (category, text with its numbers as #) -> records, in order
    for (py::handle r : records) {
        py::object key = py::make_tuple(r.attr("category"), re.attr("sub")(kNumber, "#", py::str(r.attr("message"))));
        if (!groups.contains(key)) groups[key] = py::list();
        py::list(groups[key]).append(r);
    }
    py::object warn = py::module_::import("warnings").attr("warn_explicit");
    for (auto item : groups) {
        py::list group = py::reinterpret_borrow<py::list>(item.second);
        py::object first = group[0];
        warn(py::str(merged_text(group)), first.attr("category"), first.attr("filename"), first.attr("lineno"));
    }
}

}  // namespace

void with_merged_warnings(rt::Scope&, const std::function<void()>& body) {
    py::object warnings = py::module_::import("warnings");
    py::object recording = warnings.attr("catch_warnings")("record"_a = true);
    py::list records = recording.attr("__enter__")();
    try {
        warnings.attr("simplefilter")("always");
        body();
    } catch (...) {
        recording.attr("__exit__")(py::none(), py::none(), py::none());
        // The warnings may explain the error; the error goes on, even where
        // a filter turns a warning into one.
        try {
            raise_again(records);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    recording.attr("__exit__")(py::none(), py::none(), py::none());
    raise_again(records);
}

}  // namespace report
