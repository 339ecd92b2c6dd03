// Internal declarations of the command `vemra-diagnoser report` (cli*.cpp).
#pragma once

#include <string>
#include <utility>

#include "report/report.hpp"

namespace report {
namespace cli {

constexpr const char* kProg = "vemra-diagnoser";

// The exit statuses; each means one thing (documented in --help and the README).
enum Exit : int {
    kPassed = 0,       // every condition holds (or none was set)
    kFailed = 1,       // a condition failed
    kUsage = 2,        // a usage or input error, found before the first prediction
    kEvaluation = 3,   // an error while the models were measured
    kOutput = 4,       // the page or stdout could not be written
    kBrokenPipe = 141  // stdout was closed by its reader (128 + SIGPIPE, as the shell reports)
};

// Prints "vemra-diagnoser report: error: message" on stderr and raises
// SystemExit(code).
[[noreturn]] void fail(rt::Scope& s, const std::string& message, int code = kUsage);

// Text from files, users and errors, safe to print on a terminal: each line
// printable (other characters as escapes), lines kept as lines.
std::string clean(const py::handle& value);
std::string quoted(const py::handle& value);
// An error's message, its type named when the message alone says little.
std::string message_of(py::error_already_set& e, bool with_type = false);

// ---- arguments (cli_parser.cpp)
// (the top-level parser, the report subparser)
py::tuple make_parser();
// The --max-drop and --min-worst-score conditions.
py::list parse_conditions(rt::Scope& s, const py::object& parser, const py::object& args);
// MODEL arguments as (name or "", path): NAME=PATH, or a PATH that holds '='.
std::pair<std::string, std::string> model_argument(const std::string& text);

// ---- files (cli_files.cpp)
py::object load_model(rt::Scope& s, const std::string& path, const py::object& args);
py::object load_data(rt::Scope& s, const std::string& path);
// Refuses an --output that names an input file, a directory or a folder that
// does not exist, before anything is read or written.
void check_output(rt::Scope& s, const py::object& output, const py::list& inputs);

// ---- columns and scorers (cli_columns.cpp)
// Checks --target, --features and each model's feature_names_in_ against the
// data's columns, and each --scoring name; returns the features as a list or None.
py::object checked_columns(rt::Scope& s, const py::object& frame, const py::object& args,
                           const py::dict& models);
void check_scorers(rt::Scope& s, const py::object& scoring);
// --noise-kind as report() takes it: one kind (str), a dict of column to
// kind, or None; each column checked to be in the data (the kinds are
// checked by report()).
py::object checked_kinds(rt::Scope& s, const py::object& frame, const py::object& args);

// ---- output (cli_summary.cpp)
void print_summary(const py::object& rep, const py::object& out, const std::string& written);

}  // namespace cli
}  // namespace report
