// The command `vemra-diagnoser report` (also `python -m vemra.diagnoser
// report`): loads models and a data file, checks everything, writes the page,
// prints a summary and exits with a status that means one thing (cli.hpp).
#include <string>
#include <utility>
#include <vector>

#include "common/model_name.hpp"
#include "report/cli.hpp"

namespace report {
namespace cli {

using namespace pybind11::literals;

// The status travels as a Python SystemExit, which is not a subclass of Exception. Handlers that
// filter on PyExc_Exception therefore rethrow it untouched, and an error that fail() has already
// printed is not reported a second time under another status.
[[noreturn]] void fail(rt::Scope& s, const std::string& message, int code) {
    py::object err = s.g("sys").attr("stderr");
    err.attr("write")(py::str(std::string(kProg) + " report: error: " + message + "\n"));
    err.attr("flush")();
    PyErr_SetObject(PyExc_SystemExit, py::int_(code).ptr());
    throw py::error_already_set();
}

// Works line by line: a line that str.isprintable() accepts is kept, accents included, and any
// other is escaped whole, so a tab between a and b comes out as a\tb and an accented letter on
// that same line is escaped too. The newline is added only once `out` holds text, so leading empty
// lines are dropped.
std::string clean(const py::handle& value) {
    std::string out;
    for (py::handle line : py::str(value).attr("split")("\n")) {
        py::str text = py::reinterpret_borrow<py::str>(line);
        if (!rt::truth(text.attr("isprintable")())) {
            text = text.attr("encode")("unicode_escape").attr("decode")("ascii");
        }
        out += (out.empty() ? "" : "\n") + text.cast<std::string>();
    }
    return out;
}

std::string quoted(const py::handle& value) { return "'" + clean(value) + "'"; }

// The text of a KeyError is just the missing key, for example 'age', so with_type turns it into
// KeyError: 'age'. An exception without text gives its type name alone.
std::string message_of(py::error_already_set& e, bool with_type) {
    std::string text = clean(py::str(e.value()));
    if (!with_type) return text;
    std::string type = py::str(e.type().attr("__name__")).cast<std::string>();
    return text.empty() ? type : type + ": " + text;
}

}  // namespace cli

namespace {

using namespace pybind11::literals;
using namespace cli;

constexpr const char* kMainDoc =
    "Run the command line: `vemra-diagnoser report MODEL --data FILE [--target COLUMN]`.\n\n"
    "argv defaults to sys.argv[1:]. Returns 0 when every condition holds and 1\n"
    "when one fails. Any other outcome prints its message on stderr and raises\n"
    "SystemExit: 2 for a usage or input error (found before the first\n"
    "prediction), 3 for an error while the models were measured, 4 when the page\n"
    "or stdout cannot be written, and 141 when stdout's reader has gone (a\n"
    "broken pipe, with no message).";

// Points stdout at os.devnull, so that nothing more fails on it (not even the
// interpreter's last flush), as Python's documentation advises for SIGPIPE.
void quiet_stdout(rt::Scope& s) {
    py::object os = py::module_::import("os");
    try {
        // dup2 replaces the descriptor beneath sys.stdout and leaves the Python object in place,
        // so text still in its buffer goes to devnull when the interpreter flushes it at exit.
        int fd = s.g("sys").attr("stdout").attr("fileno")().cast<int>();
        int devnull = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY")).cast<int>();
        os.attr("dup2")(devnull, fd);
        os.attr("close")(devnull);
    } catch (py::error_already_set& e) {
        // A stdout without a descriptor of its own, such as a StringIO or None, raises one of
        // these three and is left as it is.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
    }
}

// Runs `write` on stdout: a broken pipe ends the command quietly, any other
// failure to write with status 4.
template <class F>
void on_stdout(rt::Scope& s, F write) {
    try {
        write();
    } catch (py::error_already_set& e) {
        // BrokenPipeError is a subclass of OSError, so both outcomes below pass this test; an
        // error of another type raised inside `write` goes on unchanged.
        if (!e.matches(PyExc_OSError)) throw;
        bool pipe = e.matches(PyExc_BrokenPipeError);
        std::string message = message_of(e);
        // Has to come before either exit: text left in the buffer would otherwise fail again at
        // the interpreter's final flush and disturb the exit status.
        quiet_stdout(s);
        if (pipe) {
            PyErr_SetObject(PyExc_SystemExit, py::int_(static_cast<int>(kBrokenPipe)).ptr());
            throw py::error_already_set();
        }
        fail(s, "cannot write to stdout: " + message, kOutput);
    }
}

// The MODEL arguments as (name or "", path), each path added to `inputs`.
std::vector<std::pair<std::string, std::string>> model_paths(const py::object& args, py::list& inputs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (py::handle item : args.attr("model")) {
        out.push_back(model_argument(py::str(item).cast<std::string>()));
        inputs.append(py::str(out.back().second));
    }
    return out;
}

py::dict named_models(rt::Scope& s, const std::vector<std::pair<std::string, std::string>>& paths,
                      const py::object& args) {
    py::dict models;
    for (const auto& [name, path] : paths) {
        py::object model = load_model(s, path, args);
        py::str key = name.empty() ? model_name::of(model) : py::str(name);
        // Assigning to a key already present would silently drop the earlier model, so a clash is
        // refused. It can come from two equal NAME= prefixes or from model_name::of() giving two
        // unnamed models the same name.
        if (models.contains(key)) fail(s, "two models are named " + quoted(key) + ": name them with NAME=PATH");
        models[key] = model;
    }
    return models;
}

// Returns None or a context manager already entered. The caller then owes it an __exit__, which
// evaluated() calls after success and after failure.
py::object open_bars(rt::Scope& s, const py::object& args) {
    if (rt::truth(args.attr("no_progress")) || !rt::truth(s.g("sys").attr("stderr").attr("isatty")())) {
        return py::none();
    }
    try {
        py::object bars = py::module_::import("vemra.diagnoser.progress").attr("progress")();
        bars.attr("__enter__")();
        return bars;
    } catch (py::error_already_set& e) {
        // ModuleNotFoundError is an ImportError too, so a missing module costs the bars but not
        // the report.
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

// The measurements; an error in them ends the command with its traceback and status 3.
py::object evaluated(rt::Scope& s, const Call& call, const py::object& args) {
    py::object bars = open_bars(s, args);
    try {
        py::object rep = evaluate(s, call);
        if (!bars.is_none()) bars.attr("__exit__")(py::none(), py::none(), py::none());
        return rep;
    } catch (py::error_already_set& e) {
        // The bars are closed before anything is printed to stderr, and also for a
        // KeyboardInterrupt, which the next test then lets through.
        if (!bars.is_none()) bars.attr("__exit__")(py::none(), py::none(), py::none());
        if (!e.matches(PyExc_Exception)) throw;
        py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), e.trace(),
                                                                "file"_a = s.g("sys").attr("stderr"));
        fail(s, "the evaluation failed: " + message_of(e, true), kEvaluation);
    }
}

std::string written_page(rt::Scope& s, const py::object& rep, const py::object& output) {
    try {
        rep.attr("save_html")(output);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(s, "cannot write " + quoted(output) + ": " + message_of(e), kOutput);
    }
    // Decimal megabytes: a page of 2,500,000 bytes passes 2.5 to format_number().
    double size = py::module_::import("os").attr("path").attr("getsize")(output).cast<double>();
    return "wrote " + clean(output) + " (" + format_number(py::float_(size / 1e6)) + " MB)";
}

// report()'s arguments from the command's, checked as report() checks them.
Call checked_call(rt::Scope& s, const py::dict& models, const py::object& frame, const py::object& args,
                  const py::list& conditions) {
    // Runs first because dropping and selecting the target below assume that the column exists; a
    // missing one ends here with a message that can suggest close names.
    py::object features = checked_columns(s, frame, args, models);
    py::object scoring = args.attr("scoring");
    check_scorers(s, scoring);
    // --scoring collects into a list, so a single scorer arrives as ["accuracy"] and is passed on
    // as "accuracy"; several stay a list.
    if (!scoring.is_none() && rt::length(scoring) == 1) scoring = scoring[py::int_(0)];
    py::object target = args.attr("target");
    py::object n_repeats = args.attr("n_repeats");
    if (!args.attr("sensitivity_repeats").is_none()) {
        // With --n-repeats 10 and --sensitivity-repeats 3 this becomes {"robustness": 10,
        // "sensitivity": 3}; without the second flag the plain number is passed on.
        n_repeats = py::dict("robustness"_a = n_repeats, "sensitivity"_a = args.attr("sensitivity_repeats"));
    }
    // Without --target, every column is data and the scores are agreement.
    py::object X = target.is_none() ? frame : py::object(frame.attr("drop")("columns"_a = rt::list(target)));
    py::object y = target.is_none() ? py::object(py::none()) : py::object(frame[target]);
    py::dict params("estimator"_a = models, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_kind"_a = checked_kinds(s, frame, args), "noise_levels"_a = args.attr("noise_levels"),
                    "n_repeats"_a = n_repeats, "scoring"_a = scoring, "conditions"_a = conditions,
                    "random_state"_a = args.attr("random_state"), "n_jobs"_a = args.attr("n_jobs"),
                    "title"_a = args.attr("title"), "sections"_a = args.attr("sections"),
                    "flip_rtol"_a = args.attr("flip_rtol"));
    try {
        Call call = check_call(s, params);
        // The table, its features and their kinds, as the measurements read
        // them: a data fault is an input error, found before any prediction.
        if (call.robustness || call.sensitivity) {
            // The result is not kept: the call is made for the errors it raises, which the handler
            // below ends with status 2.
            s.g("_checked_inputs")(call.models, call.X, call.features, call.noise_kind, call.noise_levels);
        }
        return call;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(s, message_of(e));
    }
}

// The command's own checks with status 2 come before evaluated(), so a mistyped argument costs no
// prediction. The page is written before stdout is used, so a closed pipe still leaves it on disk.
py::object run_report(rt::Scope& s, const py::object& p, const py::object& args) {
    py::list conditions = parse_conditions(s, p, args);
    py::list inputs = rt::list(args.attr("data"));
    // Adds the model paths to `inputs`, which so far holds the data file; check_output() needs the
    // complete list, so it has to follow this line.
    auto paths = model_paths(args, inputs);
    py::object output = args.attr("output");
    check_output(s, output, inputs);
    py::dict models = named_models(s, paths, args);
    py::object frame = load_data(s, py::str(args.attr("data")).cast<std::string>());
    Call call = checked_call(s, models, frame, args, conditions);
    py::object rep = evaluated(s, call, args);
    std::string written = written_page(s, rep, output);
    py::object sys = s.g("sys");
    bool json = rt::truth(args.attr("json"));
    // With --json the summary goes to stderr, so that stdout carries the JSON document alone. The
    // call stays outside on_stdout(), whose messages name stdout as the cause.
    if (json) print_summary(rep, sys.attr("stderr"), written);
    on_stdout(s, [&] {
        if (!json) print_summary(rep, sys.attr("stdout"), written);
        if (json) sys.attr("stdout").attr("write")(rep.attr("to_json")("indent"_a = 2) + py::str("\n"));
        // Flushing inside the guard brings out write errors on buffered text here, where they
        // become status 4 or 141, and not at the interpreter's exit.
        sys.attr("stdout").attr("flush")();
    });
    return py::int_(static_cast<int>(rt::truth(rep.attr("passed")) ? kPassed : kFailed));
}

py::object run_main(rt::Scope& s, py::object argv) {
    py::tuple parsers = make_parser();
    py::object top = parsers[0], p = parsers[1];
    // A None argv makes argparse read sys.argv[1:]. argparse raises SystemExit by itself, with 0
    // after --help and 2 for bad arguments. `p` is handed on so that a malformed condition, found
    // later, prints the usage of `report` and not that of the top-level parser.
    py::object args = top.attr("parse_args")(argv);
    return run_report(s, p, args);
}

}  // namespace

py::object make_main(const rt::Module& m) {
    return m.function({"main", {"argv"}, py::make_tuple(py::none()), kMainDoc, 1}, run_main);
}

}  // namespace report
