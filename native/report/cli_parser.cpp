// The command's arguments: the parser, its help with the exit statuses, the
// conditions written as [SCORER:]A=B[@LEVEL] and the MODEL arguments.
#include <string>

#include "report/cli.hpp"

namespace report {
namespace cli {

using namespace pybind11::literals;

namespace {

// Shown with its line breaks as written, since make_parser() picks the raw formatter, so new text
// has to be wrapped by hand. Worked from its own formulas with 5 levels, 20 features and 10
// repeats: robustness 51, sensitivity 201 and residuals 1, or 253 predictions of each model, and
// 251 when both savings apply.
constexpr const char* kDescription =
    "Measure fitted models under input noise and write one HTML page.\n\n"
    "Cost, in predictions of each model, with L noise levels, k perturbed features and\n"
    "R repeats: robustness 1 + L x R, sensitivity 1 + k x R, residuals 1; with the\n"
    "robustness, the sensitivity on at most 20,000 rows saves its 1 and a regressor's\n"
    "residuals theirs (they reuse its prediction of the clean data). On wide data,\n"
    "--sensitivity-repeats or --sections robustness residuals keep it down.";

// The numbers repeat enum Exit in cli.hpp and the docstring kMainDoc in cli.cpp; a change to a
// status has to be made in all three.
constexpr const char* kEpilog =
    "exit status:\n"
    "  0    every condition holds (or none was set)\n"
    "  1    a condition failed\n"
    "  2    a usage or input error, found before the first prediction: bad arguments;\n"
    "       a file that is missing, a directory, unreadable or corrupt; a column not\n"
    "       in the data; an unknown scorer; --output naming an input file\n"
    "  3    an error while the models were measured (a model's predict or a scorer\n"
    "       raised): its traceback is printed, then its message\n"
    "  4    the page or stdout could not be written (for example a full disk)\n"
    "  141  stdout was closed by its reader (as in `| head -1`): the command stops\n"
    "       quietly, as the shell reports a command ended by SIGPIPE";

py::dict opt(py::dict kw) { return kw; }

// These options reach the other functions as attributes of `args`, with dashes turned into
// underscores: --noise-kind is read as args.noise_kind. argparse applies % formatting to help
// strings, so a literal percent sign in one has to be doubled.
void add_inputs(const py::object& p, const py::object& builtins) {
    auto add = [&](const char* name, py::dict kw) { p.attr("add_argument")(name, **kw); };
    // At least one MODEL is required. An option that also takes "+" swallows the words after it up
    // to the next flag, so a MODEL written straight after --features a b would be read as a
    // feature.
    add("model", opt(py::dict("nargs"_a = "+", "metavar"_a = "MODEL",
                              "help"_a = "model file: .skops (checked against skops' trusted types), or "
                                         ".joblib/.pkl/.pickle with --allow-pickle; NAME=PATH names the model "
                                         "(an existing file is read as a path, even if its name holds '=')")));
    add("--data", opt(py::dict("required"_a = true, "metavar"_a = "FILE",
                               "help"_a = "test data: CSV (.csv, also compressed: .csv.gz, .csv.bz2, .csv.xz, "
                                          ".csv.zip, .csv.zst) or Parquet (.parquet, .pq)")));
    // Without a default the value is None, which checked_call() takes as the case without a
    // target.
    add("--target", opt(py::dict("metavar"_a = "COLUMN",
                                 "help"_a = "the target column (default: none; the scores are then the agreement with "
                                            "each model's own prediction on the clean data, and there are no residuals)")));
    add("--features", opt(py::dict("nargs"_a = "+", "metavar"_a = "COLUMN",
                                   "help"_a = "the features to perturb (default: every column but the target); numeric columns get "
                                              "Gaussian noise, the others (text, category, bool) a swap to another observed category")));
    // The entries stay plain strings here. checked_kinds() splits each at its last '=', so
    // a=b=swap means the column a=b with the kind swap.
    add("--noise-kind", opt(py::dict("nargs"_a = "+", "metavar"_a = "[COLUMN=]KIND",
                                     "help"_a = "the kind of noise: gaussian, swap, missing or resample, one KIND for "
                                                "every feature or COLUMN=KIND for each named column (default: numeric "
                                                "columns gaussian, the others swap)")));
    // argparse converts each word given by the user with float, but leaves a default that is not a
    // string alone, so the default is written as numbers.
    add("--noise-levels", opt(py::dict("nargs"_a = "+", "type"_a = builtins.attr("float"), "metavar"_a = "LEVEL",
                                       "default"_a = rt::list(0.0, 0.1, 0.2, 0.3, 0.4),
                                       "help"_a = "noise levels: feature standard deviations for Gaussian noise, the probability "
                                                  "that a cell changes for a swap (default: 0 0.1 0.2 0.3 0.4)")));
    add("--n-repeats", opt(py::dict("type"_a = builtins.attr("int"), "default"_a = 10, "metavar"_a = "N",
                                    "help"_a = "noisy copies per level and per feature (default: 10)")));
    // None when not given, which lets checked_call() tell an absent flag from a number and pass
    // --n-repeats by itself.
    add("--sensitivity-repeats", opt(py::dict("type"_a = builtins.attr("int"), "metavar"_a = "N",
                                              "help"_a = "noisy copies per feature in the sensitivity (default: --n-repeats); "
                                                         "its cost grows with the number of features")));
    // argparse checks each word against the choices and exits with status 2 on any other.
    add("--sections", opt(py::dict("nargs"_a = "+", "metavar"_a = "SECTION",
                                   "choices"_a = rt::list("robustness", "sensitivity", "residuals"),
                                   "help"_a = "the sections to measure: robustness, sensitivity, residuals "
                                              "(default: all three)")));
    // Has no default on purpose of the None tests in check_scorers() and checked_call(): an empty
    // list would pass them as if scorers had been given.
    add("--scoring", opt(py::dict("action"_a = "append", "metavar"_a = "SCORER",
                                  "help"_a = "a scikit-learn scorer name; repeat for several (default: the model's score)")));
    add("--random-state", opt(py::dict("type"_a = builtins.attr("int"), "metavar"_a = "SEED",
                                       "help"_a = "seed of the noise (default: a fresh one, printed)")));
    add("--n-jobs", opt(py::dict("type"_a = builtins.attr("int"), "metavar"_a = "N", "help"_a = "parallel jobs")));
    // By the rule in the help text, a clean prediction of 50 with RTOL 0.1 counts as flipped once
    // it moves by more than 5. The parser itself sets no default and hands on None.
    add("--flip-rtol", opt(py::dict("type"_a = builtins.attr("float"), "metavar"_a = "RTOL",
                                    "help"_a = "a regressor's sample has flipped when its prediction moves by more than "
                                               "RTOL times its clean value (default: 0.1)")));
    add("--title", opt(py::dict("help"_a = "title of the page")));
}

void add_conditions_and_output(const py::object& p) {
    auto add = [&](const char* name, py::dict kw) { p.attr("add_argument")(name, **kw); };
    // The empty list lets parse_conditions() loop over the flag when it was not given. The strings
    // are kept raw here and parsed there.
    add("--max-drop", opt(py::dict("action"_a = "append", "default"_a = py::list(), "metavar"_a = "[SCORER:]LEVEL=DROP",
                                   "help"_a = "condition: the score drops by at most DROP at noise LEVEL")));
    add("--min-worst-score",
        opt(py::dict("action"_a = "append", "default"_a = py::list(), "metavar"_a = "[SCORER:]FRACTION=SCORE[@LEVEL]",
                     "help"_a = "condition: the mean score on the worst FRACTION of samples is at least SCORE "
                                "(at noise LEVEL, default: the smallest noise level)")));
    // Calls add_argument directly because the lambda above takes a single option string and this
    // option also has a short form.
    p.attr("add_argument")("--output", "-o", "default"_a = "report.html", "metavar"_a = "PATH",
                           "help"_a = "where to write the page (default: report.html); never an input file");
    add("--json", opt(py::dict("action"_a = "store_true",
                               "help"_a = "print the report's numbers as JSON on stdout (the summary goes to stderr)")));
    // Defaults to an empty list, since skops_model() turns the value into a list and None cannot
    // be iterated.
    add("--trust", opt(py::dict("action"_a = "append", "default"_a = py::list(), "metavar"_a = "TYPE",
                                "help"_a = "a type of a .skops file to trust beyond skops' defaults; repeat for several")));
    add("--allow-pickle", opt(py::dict("action"_a = "store_true",
                                       "help"_a = "load .joblib/.pkl/.pickle models, which can run any code: only "
                                                  "for files you trust")));
    add("--no-progress", opt(py::dict("action"_a = "store_true", "help"_a = "no progress bar")));
}

// Accepts whatever Python's float() does, such as 1e-3 or inf, so a range is not checked here.
// `expected` is the form of the whole condition, shown in the message in place of a bare
// conversion error.
py::object as_float(const py::object& p, const char* flag, const std::string& text, const std::string& expected) {
    try {
        return py::float_(py::module_::import("builtins").attr("float")(py::str(text)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        p.attr("error")(py::str(std::string(flag) + " expects " + expected + ", got " + quoted(py::str(text))));
        // error() prints the usage and raises SystemExit with status 2, so control does not
        // normally get here; the rethrow closes the path that would otherwise end without a return
        // value.
        throw;
    }
}

// `attr` is the name under which argparse stores the flag's values and has to match the option's
// spelling. `worst` selects MinWorstScore over MaxDrop and allows the @LEVEL part.
struct Flag {
    const char* attr;
    const char* flag;
    const char* expected;
    bool worst;
};

// One [SCORER:]A=B[@LEVEL]; the level is None when not given.
py::object parse_condition(rt::Scope& s, const py::object& p, const Flag& f, const py::handle& item) {
    // Traced for --max-drop roc_auc:0.2=0.05: the first '=' gives left roc_auc:0.2 and right 0.05,
    // the colon then splits off the scorer roc_auc, and the result is MaxDrop(0.2, 0.05) for that
    // scorer.
    std::string text = py::str(item).cast<std::string>();
    auto eq = text.find('=');
    if (eq == std::string::npos) {
        p.attr("error")(py::str(std::string(f.flag) + " expects " + f.expected + ", got " + quoted(item)));
    }
    std::string left = text.substr(0, eq), right = text.substr(eq + 1);
    py::object scorer = py::none();
    // Searched only to the left of '=' and from the end, so the number is what follows the last
    // colon and a scorer name may hold colons itself.
    auto colon = left.rfind(':');
    if (colon != std::string::npos) {
        scorer = py::str(left.substr(0, colon));
        left = left.substr(colon + 1);
    }
    py::object level = py::none();
    if (f.worst) {
        auto at = right.find('@');
        if (at != std::string::npos) {
            level = as_float(p, f.flag, right.substr(at + 1), f.expected);
            right = right.substr(0, at);
        }
    }
    py::object a = as_float(p, f.flag, left, f.expected);
    py::object b = as_float(p, f.flag, right, f.expected);
    if (f.worst) return s.g("MinWorstScore")(a, b, "noise_level"_a = level, "scorer"_a = scorer);
    return s.g("MaxDrop")(a, b, "scorer"_a = scorer);
}

}  // namespace

py::tuple make_parser() {
    py::object argparse = py::module_::import("argparse");
    py::object top = argparse.attr("ArgumentParser")(
        "prog"_a = kProg, "description"_a = "Model diagnostics: robustness of fitted models to input noise.");
    py::object sub = top.attr("add_subparsers")("dest"_a = "command", "metavar"_a = "COMMAND");
    // Without this, argparse accepts a command line with no subcommand, and `args` would then lack
    // the attributes that run_report() reads.
    sub.attr("required") = true;
    py::object p = sub.attr("add_parser")(
        "report", "help"_a = "write a self-contained HTML report of models' robustness",
        "description"_a = kDescription, "epilog"_a = kEpilog,
        "formatter_class"_a = argparse.attr("RawDescriptionHelpFormatter"));
    add_inputs(p, py::module_::import("builtins"));
    add_conditions_and_output(p);
    return py::make_tuple(top, p);
}

// The order of the result is by flag first: the --max-drop conditions, then the --min-worst-score
// ones, each group in command-line order even when the flags were mixed.
py::list parse_conditions(rt::Scope& s, const py::object& p, const py::object& args) {
    py::list out;
    for (const Flag& f : {Flag{"max_drop", "--max-drop", "[SCORER:]LEVEL=DROP", false},
                          Flag{"min_worst_score", "--min-worst-score", "[SCORER:]FRACTION=SCORE[@LEVEL]", true}}) {
        for (py::handle item : args.attr(f.attr)) out.append(parse_condition(s, p, f, item));
    }
    return out;
}

std::pair<std::string, std::string> model_argument(const std::string& text) {
    auto eq = text.find('=');
    bool exists = rt::truth(py::module_::import("os").attr("path").attr("exists")(py::str(text)));
    // Splits at the first '=', so a=b=c.skops gives the name a and the path b=c.skops, unless a
    // file with the whole text as its path exists. A leading '=' leaves no name, so that text is
    // taken as a path too.
    if (eq == std::string::npos || eq == 0 || exists) return {"", text};
    return {text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace cli
}  // namespace report
