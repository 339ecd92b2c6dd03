// The command's one-screen summary: the data and settings, the mean score by
// noise level of each model and scorer, the conditions and the page written.
#include <string>

#include "report/cli.hpp"

namespace report {
namespace cli {

namespace {

// "10 repeats", or "10 robustness and 3 sensitivity repeats".
std::string repeats_text(const py::handle& n_repeats) {
    // Anything but a dict counts as one number for the whole report, and None would print as "n/a
    // repeats" because format_number maps it so. A dict must hold both keys read below.
    if (!py::isinstance<py::dict>(n_repeats)) return format_number(n_repeats) + " repeats";
    return format_number(n_repeats["robustness"]) + " robustness and " + format_number(n_repeats["sensitivity"]) +
           " sensitivity repeats";
}

// The unlabeled key is looked up with contains first, so data without it count as having a target.
// The target key is read only when the data are not unlabeled, and a None there prints as
// "(unnamed)".
std::string header(const py::dict& c) {
    py::dict data = c["data"], settings = c["settings"];
    return std::string(kProg) + " report: " + format_number(data["n_samples"]) + " samples x " +
           format_number(data["n_columns"]) + " columns, " +
           (data.contains("unlabeled") && rt::truth(data["unlabeled"]) ? std::string("no target (agreement with the clean prediction)")
            : "target " + (data["target"].is_none() ? std::string("(unnamed)") : quoted(data["target"]))) + ", " +
           std::to_string(rt::length(data["features"])) + " features perturbed, " +
           repeats_text(settings["n_repeats"]) + ", random state " + format_number(settings["random_state"]);
}


// The empty list is tested before failed == 0, which holds for it too and would claim that all 0
// checks passed. With 3 outcomes and failed = 1 the text is "FAILED: 1 of 3 condition checks
// failed".
std::string verdict(const py::list& outcomes, Py_ssize_t failed) {
    const std::string total = std::to_string(rt::length(outcomes));
    if (rt::length(outcomes) == 0) return "no conditions set";
    if (failed == 0) return "all " + total + " condition checks passed";
    return "FAILED: " + std::to_string(failed) + " of " + total + " condition checks failed";
}

}  // namespace

void print_summary(const py::object& rep, const py::object& out, const std::string& written) {
    py::dict c = rep.attr("to_dict")();
    py::dict settings = c["settings"];
    auto line = [&](const std::string& text) { out.attr("write")(py::str(text + "\n")); };
    line(header(c));
    bool robustness = has_section(c, "robustness");
    std::string head = "  mean score by noise level:";
    for (py::handle l : settings["noise_levels"]) head += "  " + format_number(l);
    if (robustness) line(head);
    // Without a robustness section the loop runs over an empty list, so c["robustness"] is not
    // read. The scores are printed in the order of rob["mean"], which must match the order of the
    // levels in head.
    for (py::handle m : robustness ? py::list(c["models"]) : py::list()) {
        for (py::handle sc : settings["scorers"]) {
            py::dict rob = c["robustness"][m["name"]][sc];
            std::string text = "  " + clean(m["name"]) + " [" + clean(sc) + "] baseline " + format_number(rob["baseline"]) + ":";
            for (py::handle v : rob["mean"]) text += "  " + format_number(v);
            line(text);
        }
    }
    py::list outcomes = c["conditions"];
    Py_ssize_t failed = 0;
    for (py::handle o : outcomes) {
        bool ok = rt::truth(o["passed"]);
        // Failures are counted while the lines are written, so the verdict has to come after this
        // loop.
        failed += ok ? 0 : 1;
        line(std::string(ok ? "  PASS " : "  FAIL ") + clean(o["model"]) + ": " + clean(o["text"]) + " (value " +
             format_number(o["value"]) + ", threshold " + format_number(o["threshold"]) + ")");
    }
    line(verdict(outcomes, failed));
    line(written);
    out.attr("flush")();
}

}  // namespace cli
}  // namespace report
