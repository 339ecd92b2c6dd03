// progress: the context manager that turns bars on while its block runs.
#include "progress/progress.hpp"

namespace progress {
namespace {

// Implements the with-block that turns bars on. Entering raises the instance's depth and the
// process-wide block count and appends the instance to _blocks; leaving undoes all three, so they
// have to change together.
constexpr const char* kClassDoc =
    "Context manager: progress bars are on while the with-block runs.\n\n"
    "Blocks nest, an instance may be entered again, and blocks open in other\n"
    "threads count too: bars stay on until the last block is left.\n\n"
    "tqdm_kwargs are options of tqdm's bars (leave, position, file, colour,\n"
    "ncols, mininterval, desc, unit, ...), given to every bar opened while the\n"
    "block is the innermost open one (the last entered, in any thread). The\n"
    "total is not an option: each call counts its own work.";

void init(rt::Scope&, py::object self, py::dict tqdm_kwargs) {
    // A total given here would clash with the one each call counts, so it is refused at
    // construction, before any bar opens.
    if (tqdm_kwargs.contains("total")) {
        rt::raise(PyExc_TypeError, "progress() got an option that each call counts itself: 'total'");
    }
    self.attr("_options") = tqdm_kwargs;
    self.attr("_depth") = py::int_(0);
}

py::object enter(rt::Scope& s, py::object self) {
    // Comes before any count changes. Python does not call __exit__ when __enter__ raises, so a
    // count raised earlier would never come down again.
    require_tqdm();
    Py_ssize_t depth = self.attr("_depth").cast<Py_ssize_t>();
    self.attr("_depth") = py::int_(depth + 1);
    ++state().blocks;
    s.g("_blocks").attr("append")(self);
    return self;
}

void exit_block(rt::Scope& s, py::object self, py::object, py::object, py::object) {
    Py_ssize_t depth = self.attr("_depth").cast<Py_ssize_t>();
    // An exit without a matching enter changes nothing.
    if (depth <= 0) return;
    self.attr("_depth") = py::int_(depth - 1);
    if (state().blocks > 0) --state().blocks;
    py::list blocks = s.g("_blocks");
    // Blocks of other threads may have been entered later, so the instance need not be last.
    // Searching from the end removes its latest entry: [a, b, a] becomes [a, b] when a is left.
    for (Py_ssize_t i = rt::length(blocks) - 1; i >= 0; --i) {
        if (py::object(blocks[static_cast<std::size_t>(i)]).is(self)) {
            blocks.attr("pop")(i);
            break;
        }
    }
}

}  // namespace

py::object make_progress(const rt::Module& m) {
    return m.cls("progress", kClassDoc)
        .method({"__init__", {"self", "**tqdm_kwargs"}, py::tuple(), "", 10}, init)
        .method({"__enter__", {"self"}, py::tuple(), "Turn the bars on.", 14}, enter)
        .method({"__exit__", {"self", "exc_type", "exc_value", "traceback"}, py::tuple(),
                 "Turn off the bars of this block; the error, if any, goes on.", 22},
                exit_block)
        .create();
}

}  // namespace progress
