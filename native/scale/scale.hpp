// Internal declarations shared by the source files of module scale.
#pragma once

#include "runtime/runtime.hpp"

namespace scale {

// The model wrapper class, created in the module's namespace.
py::object make_dask_estimator(const rt::Module& m);

// The module-level function to_dask.
py::object make_to_dask(const rt::Module& m);

// _noise_block, the task that makes one block of a noisy copy of a Dask array.
py::object make_noise_block(const rt::Module& m);

// The module dask.array, imported when first needed (dask is optional).
inline py::object dask_array() { return py::module_::import("dask.array"); }

}  // namespace scale
