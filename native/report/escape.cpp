// Making text safe for the page: HTML escaping, JSON inside <script>, and the
// hashes that the page's Content-Security-Policy allows scripts by.
#include <string>

#include "report/report.hpp"

namespace report {

using namespace pybind11::literals;

std::string escape_markup(const std::string& text, const char* quote) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += quote; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_html(const std::string& text) { return escape_markup(text, "&quot;"); }

std::string escape_html(const py::handle& text) {
    return escape_html(py::str(text).cast<std::string>());
}

std::string script_json(rt::Scope& s, const py::handle& value) {
    // ensure_ascii writes U+2028 and U+2029 as \u escapes; <, > and & are
    // escaped too, so that no "</script>" or "<!--" can end the element.
    std::string json = s.g("json").attr("dumps")(value, "allow_nan"_a = false,
                                                 "separators"_a = py::make_tuple(",", ":"))
                           .cast<std::string>();
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

std::string csp_hash(const std::string& text) {
    py::object digest = py::module_::import("hashlib").attr("sha256")(py::bytes(text)).attr("digest")();
    std::string b64 = py::module_::import("base64").attr("b64encode")(digest).attr("decode")("ascii").cast<std::string>();
    return "'sha256-" + b64 + "'";
}

std::string format_number(const py::handle& value) {
    if (value.is_none()) return "n/a";
    if (py::isinstance<py::bool_>(value)) return rt::truth(value) ? "yes" : "no";
    if (py::isinstance<py::int_>(value)) return py::str(value).cast<std::string>();
    return py::str("{:.4g}").format(value).cast<std::string>();
}

}  // namespace report
