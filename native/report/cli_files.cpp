// The command's files: models (skops with trusted types, or pickle on
// request), data (CSV, compressed or not, and Parquet) and the output path,
// which never names an input.
#include <string>
#include <vector>

#include "report/cli.hpp"

namespace report {
namespace cli {

using namespace pybind11::literals;

namespace {

// The file at `path`, refused with a message when it is missing or a directory.
py::object existing_file(rt::Scope& s, const std::string& path, const char* what) {
    py::object file = py::module_::import("pathlib").attr("Path")(path);
    // Tested before is_file(), which is also false for a directory and would report it as not
    // found.
    if (rt::truth(file.attr("is_dir")())) {
        fail(s, std::string(what) + " is a directory, not a file: " + quoted(py::str(path)));
    }
    if (!rt::truth(file.attr("is_file")())) fail(s, std::string(what) + " not found: " + quoted(py::str(path)));
    return file;
}

// The lower-case suffixes of a file's name: ["csv", "gz"] for "test.CSV.gz".
std::vector<std::string> suffixes(const py::object& file) {
    std::vector<std::string> out;
    // substr(1) drops the dot that each pathlib suffix starts with. A name such as data.v1.csv
    // gives v1 and csv, so reader_of() looks from the end.
    for (py::handle x : file.attr("suffixes")) out.push_back(py::str(x).attr("lower")().cast<std::string>().substr(1));
    return out;
}

// Works in two passes over the file: the first lists the types that skops does not trust by
// default, the second loads the model, and only if each listed type was named with --trust.
py::object skops_model(rt::Scope& s, const py::object& file, const std::string& path, const py::object& args) {
    py::object sio;
    try {
        sio = py::module_::import("skops.io");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        fail(s, "reading .skops models needs skops: pip install \"vemra-diagnoser[report]\"");
    }
    py::list types;
    try {
        types = py::list(sio.attr("get_untrusted_types")("file"_a = file));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(s, "cannot read the model file " + quoted(py::str(path)) + ": " + message_of(e, true));
    }
    py::list trusted = py::list(args.attr("trust"));
    std::string untrusted;
    for (py::handle t : types) {
        // The missing types are gathered before failing, so one run shows the user the full list.
        if (!trusted.contains(t)) untrusted += (untrusted.empty() ? "" : ", ") + clean(t);
    }
    if (!untrusted.empty()) {
        fail(s, "the model file " + quoted(py::str(path)) + " holds types that skops does not trust by default: " +
                    untrusted + ". Check them, then pass --trust TYPE for each one you trust.");
    }
    // By now each entry of `types` has been named with --trust, so the list is passed whole; names
    // given to --trust that are not in it are left out. An error in this load is reported by
    // load_model().
    return sio.attr("load")(file, "trusted"_a = types);
}

// Only the last suffix counts, case aside: model.v2.SKOPS is read as .skops.
py::object read_model(rt::Scope& s, const py::object& file, const std::string& path, const py::object& args) {
    std::string suffix = py::str(file.attr("suffix").attr("lower")()).cast<std::string>();
    if (suffix == ".skops") return skops_model(s, file, path, args);
    if (suffix == ".joblib" || suffix == ".pkl" || suffix == ".pickle") {
        // Tested before joblib opens the file, because unpickling runs code while it reads; a
        // check after load() would come too late.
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

// The reader of a data file by its suffixes, or None.
py::object reader_of(const std::vector<std::string>& sfx, const py::object& pd) {
    static const char* compressed[] = {"gz", "bz2", "xz", "zip", "zst"};
    if (sfx.empty()) return py::none();
    const std::string& last = sfx.back();
    if (last == "csv") return pd.attr("read_csv");
    if (last == "parquet" || last == "pq") return pd.attr("read_parquet");
    // A compression suffix counts only straight after csv: ["csv", "gz"] gets read_csv, while
    // ["gz"] and ["parquet", "gz"] get None.
    for (const char* c : compressed) {
        if (last == c && sfx.size() >= 2 && sfx[sfx.size() - 2] == "csv") return pd.attr("read_csv");
    }
    return py::none();
}

// samefile() also recognises hard links, but it raises when a path does not exist. An output not
// yet written is therefore compared by its resolved path, where ./a.csv and a.csv come out equal.
bool same_file(const py::object& os_path, const py::object& a, const py::object& b) {
    if (rt::truth(os_path.attr("exists")(a)) && rt::truth(os_path.attr("exists")(b))) {
        return rt::truth(os_path.attr("samefile")(a, b));
    }
    return rt::eq(os_path.attr("realpath")(a), os_path.attr("realpath")(b));
}

}  // namespace

py::object load_model(rt::Scope& s, const std::string& path, const py::object& args) {
    py::object file = existing_file(s, path, "model file");
    try {
        return read_model(s, file, path, args);
    } catch (py::error_already_set& e) {
        // A fail() inside read_model() arrives as SystemExit and is rethrown with its message
        // already printed. Other errors, such as those of the joblib or skops load, get their
        // message below.
        if (!e.matches(PyExc_Exception)) throw;
        fail(s, "cannot read the model file " + quoted(py::str(path)) + ": " + message_of(e, true));
    }
}

py::object load_data(rt::Scope& s, const std::string& path) {
    py::object file = existing_file(s, path, "data file");
    py::object reader = reader_of(suffixes(file), py::module_::import("pandas"));
    if (reader.is_none()) {
        fail(s, "unknown data format " + quoted(py::str(file.attr("suffix"))) + " of " + quoted(py::str(path)) +
                    ": use .csv (also .csv.gz, .csv.bz2, .csv.xz, .csv.zip, .csv.zst) or .parquet");
    }
    try {
        return reader(file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // pandas raises ImportError when it finds no Parquet engine. The reader's name is compared
        // because read_csv can raise one as well, for instance when a decompression package is
        // missing, and the pyarrow advice would then mislead.
        if (e.matches(PyExc_ImportError) && rt::eq(reader.attr("__name__"), "read_parquet")) {
            fail(s, "reading Parquet needs pyarrow: pip install \"vemra-diagnoser[report]\"");
        }
        fail(s, "cannot read the data file " + quoted(py::str(path)) + ": " + message_of(e));
    }
}

// Compares paths and reads no contents, so run_report() can call it before loading the models and
// the data. The default report.html goes through the same checks as a path given by the user.
void check_output(rt::Scope& s, const py::object& output, const py::list& inputs) {
    py::object os_path = py::module_::import("os").attr("path");
    for (py::handle input : inputs) {
        if (same_file(os_path, output, py::reinterpret_borrow<py::object>(input))) {
            fail(s, "--output " + quoted(output) + " names the input file " + quoted(input) +
                        ", which writing the page would destroy: give another path");
        }
    }
    if (rt::truth(os_path.attr("isdir")(output))) fail(s, "--output " + quoted(output) + " is a directory");
    // abspath() comes first because dirname("report.html") is an empty string, which isdir()
    // rejects; made absolute, a bare file name gives the current directory.
    py::object folder = os_path.attr("dirname")(os_path.attr("abspath")(output));
    if (!rt::truth(os_path.attr("isdir")(folder))) {
        fail(s, "--output " + quoted(output) + ": the folder " + quoted(folder) + " does not exist");
    }
}

}  // namespace cli
}  // namespace report
