// Report: the result of report(), shown as a self-contained HTML page.
#include <string>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// Wraps the finished content of a report in a Python class that offers it as data, JSON, a page or
// a notebook fragment. init keeps the content dict in _content, and the other methods work from it
// when called, so no rendered page is stored on the object. save_html and repr_html fetch the page
// through the Python attribute to_html, so a subclass that overrides it changes both.
// make_report_class ties the functions to their Python names.
constexpr const char* kClassDoc =
    "A robustness report of one or several models, made by report().\n\n"
    "Attributes\n"
    "----------\n"
    "title : str\n"
    "    The page's title.\n"
    "passed : bool\n"
    "    Whether every condition holds for every model (True without conditions).\n"
    "conditions : list of dict\n"
    "    One outcome per condition and model: type, text, model, scorer,\n"
    "    noise_level (and fraction), value, threshold and passed.\n\n"
    "The page is one HTML file with every script and style inline: it loads\n"
    "nothing and allows only its own scripts (Content-Security-Policy by hash).\n"
    "In Jupyter it shows in a sandboxed iframe whose srcdoc is the same page, so\n"
    "the same policy applies there.";

// _content is the caller's own dict, not a copy, while conditions is a deep copy, so editing the
// public list leaves the data behind the page as it was.
void init(rt::Scope& s, py::object self, py::object content) {
    self.attr("_content") = content;
    self.attr("title") = content["title"];
    self.attr("passed") = content["passed"];
    self.attr("conditions") = s.g("deepcopy")(content["conditions"]);
}

py::object to_dict(rt::Scope& s, py::object self) { return s.g("deepcopy")(self.attr("_content")); }

py::object to_json(rt::Scope& s, py::object self, py::object indent) {
    // With allow_nan off, json.dumps raises ValueError on NaN or infinity, which strict JSON
    // cannot express. A missing value must therefore already be None in the content.
    return s.g("json").attr("dumps")(self.attr("_content"), "indent"_a = indent, "allow_nan"_a = false);
}

py::object to_html(rt::Scope& s, py::object self) {
    py::dict content = self.attr("_content");
    return py::str(render_page(s, content));
}

void save_html(rt::Scope& s, py::object self, py::object path) {
    // The page is rendered before the file is opened, because mode "w" empties an existing file at
    // once. A render that throws leaves the old file untouched.
    py::object html = self.attr("to_html")();
    py::object file = s.g("open")(path, "w", "encoding"_a = "utf-8");
    py::object enter = file.attr("__enter__")();
    try {
        enter.attr("write")(html);
    } catch (...) {
        // A failed write skips the __exit__ call below, so the file is closed here before the
        // error goes on to the caller.
        file.attr("close")();
        throw;
    }
    file.attr("__exit__")(py::none(), py::none(), py::none());
}

py::object repr_html(rt::Scope&, py::object self) {
    std::string page = self.attr("to_html")().cast<std::string>();
    // The whole page becomes one attribute value, so its quotes and ampersands have to be escaped;
    // the browser undoes that once when it reads srcdoc. Without allow-same-origin in the sandbox,
    // the page's scripts run but cannot reach the notebook around them.
    py::str fragment("<iframe class=\"vemra-report\" sandbox=\"allow-scripts\" title=\"" +
                     escape_html(self.attr("title")) +
                     "\" style=\"width:100%;height:860px;border:1px solid #ddd\" srcdoc=\"" + escape_html(page) +
                     "\"></iframe>");
    // ASCII only (other characters as references): the page's script hashes
    // hold whatever encoding the notebook that holds the fragment is read in.
    return fragment.attr("encode")("ascii", "xmlcharrefreplace").attr("decode")("ascii");
}

py::object repr(rt::Scope&, py::object self) {
    py::list outcomes = self.attr("conditions");
    Py_ssize_t held = 0;
    // The count comes from the public conditions list, whereas the number of models comes from
    // _content.
    for (py::handle o : outcomes) held += rt::truth(o["passed"]) ? 1 : 0;
    py::dict content = self.attr("_content");
    return py::str("<Report {!r}: {} model(s), {} of {} condition checks passed>")
        .format(self.attr("title"), rt::length(content["models"]), held, rt::length(outcomes));
}

}  // namespace

py::object make_report_class(const rt::Module& m) {
    return m.cls("Report", kClassDoc)
        .method({"__init__", {"self", "content"}, py::tuple(), "", 1}, init)
        .method({"to_dict", {"self"}, py::tuple(),
                 "Every number of the page as plain Python data (a copy).", 1},
                to_dict)
        .method({"to_json", {"self", "*", "indent"}, py::make_tuple(py::none()),
                 "The content of to_dict() as JSON (missing values as null).", 1},
                to_json)
        .method({"to_html", {"self"}, py::tuple(), "The page as one HTML document.", 1}, to_html)
        .method({"save_html", {"self", "path"}, py::tuple(),
                 "Write the page to path (UTF-8).", 1},
                save_html)
        .method({"_repr_html_", {"self"}, py::tuple(),
                 "The page in a sandboxed iframe, for Jupyter.", 1},
                repr_html)
        .method({"__repr__", {"self"}, py::tuple(), "", 1}, repr)
        .create();
}

}  // namespace report
