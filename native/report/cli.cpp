// The command `vemra-diagnoser report` (also `python -m vemra.diagnoser
// report`): loads models and a data file, writes the page, prints a summary
// and exits with 0 when every condition holds, 1 when one fails and 2 on a
// usage error.
#include <string>
#include <vector>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// run_main parses argv and hands the result to run_report, which turns the condition texts into
// objects, loads the models and then the data, so argument errors in conditions show before any
// slow loading. It then calls the Python "report" function, saves the page and lets print_summary
// write the numbers. Usage errors leave either through the subcommand parser's error method or
// through fail; both end in SystemExit(2), which travels through the C++ frames as a Python
// exception. File and user text goes through clean or quoted on its way into the messages built
// here.
constexpr const char* kMainDoc =
    "Run the command line: `vemra-diagnoser report MODEL --data FILE --target COLUMN`.\n\n"
    "argv defaults to sys.argv[1:]. Returns 0 when every condition holds and 1\n"
    "when one fails; a usage error raises SystemExit(2) after its message.";

// Serves as the parser's prog and as the prefix in fail and print_summary, so argparse's own
// messages and the ones written here begin alike.
constexpr const char* kProg = "vemra-diagnoser";

// Writes one line in argparse's form, such as "vemra-diagnoser report: error: data file not found:
// 'x.csv'", then throws. The noreturn attribute lets load_model and load_data end in a call to
// fail with no return value after it.
[[noreturn]] void fail(rt::Scope& s, const std::string& message) {
    py::object err = s.g("sys").attr("stderr");
    err.attr("write")(py::str(std::string(kProg) + " report: error: " + message + "\n"));
    err.attr("flush")();
    // error_already_set takes over the Python error that is pending when it is built, so
    // SystemExit must be set first. The int 2 becomes the exception's code, which the interpreter
    // uses as the exit status.
    PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
    throw py::error_already_set();
}

// Text from files and users, safe to print on a terminal.
std::string clean(const py::handle& value) {
    py::str text = py::str(value);
    // Printable text passes unchanged, accented letters included. One unprintable character makes
    // the whole text go through unicode_escape: a line break becomes a backslash and an n, but
    // accented letters in the same text turn into escapes too and backslashes are doubled.
    if (!rt::truth(text.attr("isprintable")())) {
        text = text.attr("encode")("unicode_escape").attr("decode")("ascii");
    }
    return text.cast<std::string>();
}

// Quotes inside the value stay as they are, so the result is for reading, not for parsing back.
std::string quoted(const py::handle& value) { return "'" + clean(value) + "'"; }

// Takes the exception's own text, without its type name or traceback. Such text can hold line
// breaks or pieces of a file, hence the pass through clean.
std::string message_of(py::error_already_set& e) {
    return clean(py::str(e.value()));
}

// Returns the pair (top, p). run_main parses with top; p, the parser of the subcommand, is kept so
// that parse_conditions can call its error method and show the usage of "report".
py::object make_parser() {
    py::object argparse = py::module_::import("argparse");
    py::object builtins = py::module_::import("builtins");
    py::object top = argparse.attr("ArgumentParser")(
        "prog"_a = kProg, "description"_a = "Model diagnostics: robustness of fitted models to input noise.");
    py::object sub = top.attr("add_subparsers")("dest"_a = "command", "metavar"_a = "COMMAND");
    // Without this, argparse accepts a command line with no subcommand, and args would then lack
    // the attributes that run_report reads.
    sub.attr("required") = true;
    py::object p = sub.attr("add_parser")(
        "report", "help"_a = "write a self-contained HTML report of models' robustness",
        "description"_a =
            "Measure fitted models under input noise and write one HTML page. Exit status: 0 when every "
            "condition holds, 1 when one fails, 2 on a usage error.");
    // Takes one option name and its keywords. The --output option calls add_argument directly
    // because it has two names.
    auto add = [&](const char* name, py::dict kw) { p.attr("add_argument")(name, **kw); };
    add("model", py::dict("nargs"_a = "+", "metavar"_a = "MODEL",
                            "help"_a = "model file: .skops (checked against skops' trusted types), or "
                                       ".joblib/.pkl/.pickle with --allow-pickle; NAME=PATH names the model"));
    add("--data", py::dict("required"_a = true, "metavar"_a = "FILE",
                             "help"_a = "test data: CSV (.csv) or Parquet (.parquet, .pq)"));
    add("--target", py::dict("required"_a = true, "metavar"_a = "COLUMN", "help"_a = "the target column"));
    add("--features", py::dict("nargs"_a = "+", "metavar"_a = "COLUMN",
                                 "help"_a = "the features to perturb (default: every column but the target)"));
    add("--noise-levels", py::dict("nargs"_a = "+", "type"_a = builtins.attr("float"), "metavar"_a = "LEVEL",
                                     "default"_a = rt::list(0.0, 0.1, 0.2, 0.3, 0.4),
                                     "help"_a = "noise levels, in feature standard deviations (default: 0 0.1 0.2 0.3 0.4)"));
    add("--n-repeats", py::dict("type"_a = builtins.attr("int"), "default"_a = 10, "metavar"_a = "N",
                                  "help"_a = "noisy copies per level (default: 10)"));
    // Has no default list, unlike the other repeatable options: run_report needs None to tell an
    // absent option from a given one.
    add("--scoring", py::dict("action"_a = "append", "metavar"_a = "SCORER",
                                "help"_a = "a scikit-learn scorer name; repeat for several (default: the model's score)"));
    add("--random-state", py::dict("type"_a = builtins.attr("int"), "metavar"_a = "SEED",
                                     "help"_a = "seed of the noise (default: a fresh one, printed)"));
    add("--n-jobs", py::dict("type"_a = builtins.attr("int"), "metavar"_a = "N", "help"_a = "parallel jobs"));
    add("--title", py::dict("help"_a = "title of the page"));
    add("--max-drop", py::dict("action"_a = "append", "default"_a = py::list(), "metavar"_a = "[SCORER:]LEVEL=DROP",
                                 "help"_a = "condition: the score drops by at most DROP at noise LEVEL"));
    add("--min-worst-score",
        py::dict("action"_a = "append", "default"_a = py::list(), "metavar"_a = "[SCORER:]FRACTION=SCORE[@LEVEL]",
                   "help"_a = "condition: the mean score on the worst FRACTION of samples is at least SCORE "
                              "(at noise LEVEL, default 0)"));
    p.attr("add_argument")("--output", "-o", "default"_a = "report.html", "metavar"_a = "PATH",
                           "help"_a = "where to write the page (default: report.html)");
    add("--json", py::dict("action"_a = "store_true",
                             "help"_a = "print the report's numbers as JSON on stdout (the summary goes to stderr)"));
    add("--trust", py::dict("action"_a = "append", "default"_a = py::list(), "metavar"_a = "TYPE",
                              "help"_a = "a type of a .skops file to trust beyond skops' defaults; repeat for several"));
    add("--allow-pickle", py::dict("action"_a = "store_true",
                                     "help"_a = "load .joblib/.pkl/.pickle models, which can run any code: only "
                                                "for files you trust"));
    add("--no-progress", py::dict("action"_a = "store_true", "help"_a = "no progress bar"));
    return py::make_tuple(top, p);
}

// Uses Python's float, so "1e-2" is accepted, and so are "nan" and "inf"; finiteness is tested by
// the checks in conditions.cpp.
py::object as_float(const py::object& p, const char* flag, const std::string& text, const std::string& expected) {
    try {
        return py::float_(py::module_::import("builtins").attr("float")(py::str(text)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // The error method prints the usage and raises SystemExit(2), which leaves this handler as
        // a new exception, so the rethrow after it is not reached.
        p.attr("error")(py::str(std::string(flag) + " expects " + expected + ", got " + quoted(py::str(text))));
        throw;
    }
}

// [SCORER:]A=B[@LEVEL]
py::list parse_conditions(rt::Scope& s, const py::object& p, const py::object& args) {
    py::list out;
    // One row per condition option: the argparse attribute, the option as typed, the form quoted
    // in errors, and whether it makes a MinWorstScore. Since the loop goes row by row, MaxDrop
    // conditions come first in the result, whatever their order on the command line.
    struct Flag {
        const char* attr;
        const char* flag;
        const char* expected;
        bool worst;
    };
    for (const Flag& f : {Flag{"max_drop", "--max-drop", "[SCORER:]LEVEL=DROP", false},
                          Flag{"min_worst_score", "--min-worst-score", "[SCORER:]FRACTION=SCORE[@LEVEL]", true}}) {
        for (py::handle item : args.attr(f.attr)) {
            std::string text = py::str(item).cast<std::string>();
            // The first "=" splits the text. "accuracy:0.2=0.05" gives left "accuracy:0.2" and
            // right "0.05", and ends as MaxDrop(0.2, 0.05, scorer="accuracy").
            auto eq = text.find('=');
            if (eq == std::string::npos) {
                p.attr("error")(py::str(std::string(f.flag) + " expects " + f.expected + ", got " + quoted(item)));
            }
            std::string left = text.substr(0, eq), right = text.substr(eq + 1);
            py::object scorer = py::none();
            // The last colon separates, so a scorer name may hold colons itself: "a:b:0.1" gives
            // the scorer "a:b" and the number 0.1. With no colon the scorer stays None, which
            // evaluate_conditions reads as the report's first scorer.
            auto colon = left.rfind(':');
            if (colon != std::string::npos) {
                scorer = py::str(left.substr(0, colon));
                left = left.substr(colon + 1);
            }
            py::object level = py::float_(0.0);
            if (f.worst) {
                auto at = right.find('@');
                if (at != std::string::npos) {
                    level = as_float(p, f.flag, right.substr(at + 1), f.expected);
                    right = right.substr(0, at);
                }
            }
            py::object a = as_float(p, f.flag, left, f.expected);
            py::object b = as_float(p, f.flag, right, f.expected);
            if (f.worst) {
                out.append(s.g("MinWorstScore")(a, b, "noise_level"_a = level, "scorer"_a = scorer));
            } else {
                out.append(s.g("MaxDrop")(a, b, "scorer"_a = scorer));
            }
        }
    }
    return out;
}

py::object load_model(rt::Scope& s, const std::string& path, const py::object& args) {
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object file = Path(path);
    if (!rt::truth(file.attr("is_file")())) fail(s, "model file not found: " + quoted(py::str(path)));
    // Lower case makes "MODEL.SKOPS" count as .skops too.
    std::string suffix = py::str(file.attr("suffix").attr("lower")()).cast<std::string>();
    if (suffix == ".skops") {
        py::object sio;
        try {
            // Imported only in this branch, so models in the other formats load without skops
            // installed.
            sio = py::module_::import("skops.io");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            fail(s, "reading .skops models needs skops: pip install \"vemra-diagnoser[report]\"");
        }
        py::list types;
        try {
            types = py::list(sio.attr("get_untrusted_types")("file"_a = file));
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on
            // instead of becoming a usage error.
            if (!e.matches(PyExc_Exception)) throw;
            fail(s, "cannot read the model file " + quoted(py::str(path)) + ": " + message_of(e));
        }
        py::list trusted = py::list(args.attr("trust"));
        std::string untrusted;
        // Type names are compared as whole strings. If the file holds pkg.A and pkg.B and only
        // pkg.A was given with --trust, the message names pkg.B. Collecting the names before
        // failing shows the full list in one run.
        for (py::handle t : types) {
            if (!trusted.contains(t)) untrusted += (untrusted.empty() ? "" : ", ") + clean(t);
        }
        if (!untrusted.empty()) {
            fail(s, "the model file " + quoted(py::str(path)) + " holds types that skops does not trust by default: " +
                        untrusted + ". Check them, then pass --trust TYPE for each one you trust.");
        }
        // By now types is empty or each of its entries was named with --trust. Passing this list,
        // not the user's, grants no more than what was found in the file.
        return sio.attr("load")(file, "trusted"_a = types);
    }
    if (suffix == ".joblib" || suffix == ".pkl" || suffix == ".pickle") {
        // The flag must be tested before joblib.load, because unpickling can run code by itself
        // and no check after it could undo that.
        if (!rt::truth(args.attr("allow_pickle"))) {
            fail(s, "refusing to load " + quoted(py::str(path)) +
                        ": loading a joblib or pickle file runs any code it holds. Save the model with "
                        "skops (.skops), or pass --allow-pickle if you trust the file.");
        }
        return py::module_::import("joblib").attr("load")(file);
    }
    fail(s, "unknown model format " + quoted(py::str(suffix)) + " of " + quoted(py::str(path)) +
                ": use .skops, or .joblib/.pkl/.pickle with --allow-pickle");
}

py::object load_data(rt::Scope& s, const std::string& path) {
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object file = Path(path);
    if (!rt::truth(file.attr("is_file")())) fail(s, "data file not found: " + quoted(py::str(path)));
    std::string suffix = py::str(file.attr("suffix").attr("lower")()).cast<std::string>();
    py::object pd = py::module_::import("pandas");
    try {
        if (suffix == ".csv") return pd.attr("read_csv")(file);
        if (suffix == ".parquet" || suffix == ".pq") return pd.attr("read_parquet")(file);
    } catch (py::error_already_set& e) {
        // Must come before the test for Exception, which matches ImportError too and would blame
        // the data file for a missing package.
        if (e.matches(PyExc_ImportError)) {
            fail(s, "reading Parquet needs pyarrow: pip install \"vemra-diagnoser[report]\"");
        }
        if (!e.matches(PyExc_Exception)) throw;
        fail(s, "cannot read the data file " + quoted(py::str(path)) + ": " + message_of(e));
    }
    fail(s, "unknown data format " + quoted(py::str(suffix)) + " of " + quoted(py::str(path)) +
                ": use .csv or .parquet");
}

std::string columns_text(const py::object& frame) {
    std::string out;
    for (py::handle c : frame.attr("columns")) out += (out.empty() ? "" : ", ") + quoted(c);
    return out;
}

// Reads the report through to_dict and writes to the stream that run_report picks. It only
// displays results: the exit status comes from the report's passed attribute, not from the count
// of failures made here.
void print_summary(const py::object& rep, const py::object& out, const std::string& written) {
    py::dict c = rep.attr("to_dict")();
    py::dict data = c["data"], settings = c["settings"];
    auto line = [&](const std::string& text) { out.attr("write")(py::str(text + "\n")); };
    line(std::string(kProg) + " report: " + format_number(data["n_samples"]) + " samples x " +
         format_number(data["n_columns"]) + " columns, target " +
         (data["target"].is_none() ? std::string("(unnamed)") : quoted(data["target"])) + ", " +
         std::to_string(rt::length(data["features"])) + " features perturbed, " +
         format_number(settings["n_repeats"]) + " repeats, random state " + format_number(settings["random_state"]));
    std::string head = "  mean score by noise level:";
    // Levels here and means in the rows below are written in list order without column alignment,
    // so a reader matches them by position, and each mean list needs one entry per level.
    for (py::handle l : settings["noise_levels"]) head += "  " + format_number(l);
    line(head);
    for (py::handle m : c["models"]) {
        for (py::handle sc : settings["scorers"]) {
            py::dict rob = c["robustness"][m["name"]][sc];
            std::string text = "  " + clean(m["name"]) + " [" + clean(sc) + "] baseline " + format_number(rob["baseline"]) + ":";
            for (py::handle v : rob["mean"]) text += "  " + format_number(v);
            line(text);
        }
    }
    // There is one outcome per condition and model, so 2 conditions over 3 models give 6 checks.
    // The totals below count these checks, not the conditions.
    py::list outcomes = c["conditions"];
    Py_ssize_t failed = 0;
    for (py::handle o : outcomes) {
        bool ok = rt::truth(o["passed"]);
        failed += ok ? 0 : 1;
        line(std::string(ok ? "  PASS " : "  FAIL ") + clean(o["model"]) + ": " + clean(o["text"]) + " (value " +
             format_number(o["value"]) + ", threshold " + format_number(o["threshold"]) + ")");
    }
    if (rt::length(outcomes) == 0) {
        line("no conditions set");
    } else if (failed == 0) {
        line("all " + std::to_string(rt::length(outcomes)) + " condition checks passed");
    } else {
        line("FAILED: " + std::to_string(failed) + " of " + std::to_string(rt::length(outcomes)) +
             " condition checks failed");
    }
    line(written);
    out.attr("flush")();
}

py::object run_report(rt::Scope& s, const py::object& p, const py::object& args) {
    py::list conditions = parse_conditions(s, p, args);
    py::dict models;
    for (py::handle item : args.attr("model")) {
        std::string expected = py::str(item).cast<std::string>();
        std::string name, path = expected;
        auto eq = expected.find('=');
        // "rf=models/a.skops" gives the name "rf" and the path "models/a.skops". The split is at
        // the first "=", so a path may hold one but a name may not. If the text begins with "=",
        // it has no name and all of it, that sign included, is the path.
        if (eq != std::string::npos && eq > 0) {
            name = expected.substr(0, eq);
            path = expected.substr(eq + 1);
        }
        py::object model = load_model(s, path, args);
        // An unnamed model takes its class name, so two unnamed models of one class collide.
        // Without the test below, the second would silently replace the first in the dict.
        py::str key = name.empty() ? py::str(py::type::of(model).attr("__name__")) : py::str(name);
        if (models.contains(key)) fail(s, "two models are named " + quoted(key) + ": name them with NAME=PATH");
        models[key] = model;
    }
    py::object frame = load_data(s, py::str(args.attr("data")).cast<std::string>());
    py::object target = args.attr("target");
    if (!frame.attr("columns").contains(target)) {
        fail(s, "the target column " + quoted(target) + " is not in the data (columns: " + columns_text(frame) + ")");
    }
    py::object features = args.attr("features");
    if (!features.is_none()) {
        for (py::handle f : features) {
            // The target is dropped from X further down, so naming it as a feature would ask for a
            // column that is no longer there.
            if (!frame.attr("columns").contains(f) || rt::eq(f, target)) {
                fail(s, "the feature column " + quoted(f) + " is not a feature of the data (columns: " +
                            columns_text(frame) + ")");
            }
        }
        features = py::list(features);
    }
    py::object X = frame.attr("drop")("columns"_a = rt::list(target));
    py::object y = frame[target];
    py::object scoring = args.attr("scoring");
    // A single --scoring goes on as a plain name instead of a list of one; several stay a list,
    // and an absent option stays None.
    if (!scoring.is_none() && rt::length(scoring) == 1) scoring = scoring[py::int_(0)];

    py::object bars = py::none();
    // The bar needs a terminal on stderr, so redirected output gets none.
    if (!rt::truth(args.attr("no_progress")) && rt::truth(s.g("sys").attr("stderr").attr("isatty")())) {
        try {
            bars = py::module_::import("vemra.diagnoser.progress").attr("progress")();
            // The context manager is entered by hand, so both ways out of the report call below
            // must call __exit__. An ImportError here leaves bars as None and the run goes on
            // without a bar.
            bars.attr("__enter__")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            bars = py::none();
        }
    }
    py::object rep;
    try {
        rep = s.g("report")(models, X, y, "features"_a = features, "noise_levels"_a = args.attr("noise_levels"),
                            "n_repeats"_a = args.attr("n_repeats"), "scoring"_a = scoring,
                            "conditions"_a = conditions, "random_state"_a = args.attr("random_state"),
                            "n_jobs"_a = args.attr("n_jobs"), "title"_a = args.attr("title"));
    } catch (py::error_already_set& e) {
        // The bar is closed before fail writes, so the message does not land in a live bar. The
        // caught object holds the Python error itself, which leaves the interpreter free for this
        // call.
        if (!bars.is_none()) bars.attr("__exit__")(py::none(), py::none(), py::none());
        // These three types are taken as bad input and end with status 2. Other exceptions keep
        // their type and traceback.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_KeyError)) {
            fail(s, message_of(e));
        }
        throw;
    }
    if (!bars.is_none()) bars.attr("__exit__")(py::none(), py::none(), py::none());

    py::object output = args.attr("output");
    try {
        rep.attr("save_html")(output);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(s, "cannot write " + quoted(output) + ": " + message_of(e));
    }
    // The size is read after saving, and MB is decimal: 4812345 bytes print as "4.812 MB", because
    // format_number keeps four significant digits.
    double size = py::module_::import("os").attr("path").attr("getsize")(output).cast<double>();
    std::string written = "wrote " + clean(output) + " (" + format_number(py::float_(size / 1e6)) + " MB)";
    py::object sys = s.g("sys");
    bool json = rt::truth(args.attr("json"));
    // With --json the summary moves to stderr, so that stdout carries the JSON alone and can be
    // piped into a parser.
    print_summary(rep, json ? py::object(sys.attr("stderr")) : py::object(sys.attr("stdout")), written);
    if (json) {
        sys.attr("stdout").attr("write")(rep.attr("to_json")("indent"_a = 2) + py::str("\n"));
        sys.attr("stdout").attr("flush")();
    }
    return py::int_(rt::truth(rep.attr("passed")) ? 0 : 1);
}

py::object run_main(rt::Scope& s, py::object argv) {
    py::object parsers = make_parser();
    py::object top = parsers[py::int_(0)], p = parsers[py::int_(1)];
    // When argv is None, argparse reads sys.argv[1:] itself. It raises SystemExit with code 2 on
    // bad arguments and with code 0 after --help.
    py::object args = top.attr("parse_args")(argv);
    return run_report(s, p, args);
}

}  // namespace

py::object make_main(const rt::Module& m) {
    return m.function({"main", {"argv"}, py::make_tuple(py::none()), kMainDoc, 1}, run_main);
}

}  // namespace report
