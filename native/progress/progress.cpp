// progress: the context manager that turns bars on while its block runs.
#include "progress/progress.hpp"

namespace progress {
namespace {

constexpr const char* kClassDoc =
    "Context manager: progress bars are on while the with-block runs.\n\n"
    "Blocks nest, an instance may be entered again, and blocks open in other\n"
    "threads count too: bars stay on until the last block is left.";

void init(rt::Scope&, py::object self) { self.attr("_depth") = py::int_(0); }

py::object enter(rt::Scope&, py::object self) {
    require_tqdm();
    Py_ssize_t depth = self.attr("_depth").cast<Py_ssize_t>();
    self.attr("_depth") = py::int_(depth + 1);
    ++state().blocks;
    return self;
}

void exit_block(rt::Scope&, py::object self, py::object, py::object, py::object) {
    Py_ssize_t depth = self.attr("_depth").cast<Py_ssize_t>();
    if (depth <= 0) return;
    self.attr("_depth") = py::int_(depth - 1);
    if (state().blocks > 0) --state().blocks;
}

}  // namespace

py::object make_progress(const rt::Module& m) {
    return m.cls("progress", kClassDoc)
        .method({"__init__", {"self"}, py::tuple(), "", 10}, init)
        .method({"__enter__", {"self"}, py::tuple(), "Turn the bars on.", 14}, enter)
        .method({"__exit__", {"self", "exc_type", "exc_value", "traceback"}, py::tuple(),
                 "Turn off the bars of this block; the error, if any, goes on.", 22},
                exit_block)
        .create();
}

}  // namespace progress
