// Internal declarations shared by the source files of module gaplens.
#pragma once

#include "runtime/runtime.hpp"

namespace gaplens {

// The two classes, created in the module's namespace.
py::object make_residual_plot(const rt::Module& m);
py::object make_residual_graph(const rt::Module& m);

// The column of an array: x[:, col]
inline py::object column(const py::handle& x, const py::handle& col) {
    return x[py::make_tuple(rt::colon(), col)];
}

}  // namespace gaplens
