// noise_robustness and noise_sensitivity on a Dask DataFrame that holds
// columns other than real numbers (text, categories, bools): its partitions
// reach the tasks as pandas frames, and each copy is built from one as the
// numpy path builds it from a pandas frame.
#pragma once

#include <cstddef>
#include <vector>

#include "inspection/dask_robustness.hpp"

namespace inspection {

// Whether X is a Dask DataFrame with a column that does not hold real
// numbers, as the numpy path reads a frame's columns (a bool column does not).
bool mixed_frame(rt::Scope& s, const py::object& X);

// Before any task runs: on such a frame, every perturbed feature is a
// numeric column (Gaussian noise), and every column is named once; else a
// ValueError naming the others and what works on Dask.
void refuse_mixed_features(rt::Scope& s, const py::object& X, const py::object& features, const char* caller);

// X's partitions, each a Delayed pandas frame.
py::list frame_partitions(const py::object& X);

// A block as the kernels read it: a pandas partition's perturbed columns
// `cols` as one C-ordered float64 array, with their places 0..k-1 in it
// (frame true); any other block is left to the caller (frame false).
struct KernelBlock {
    bool frame = false;
    py::object x;
    std::vector<std::size_t> cols;
};
KernelBlock frame_kernel(rt::Scope& s, const py::object& block, const std::vector<std::size_t>& cols);

// A copy of the partition `given` as the model receives it: the job's
// perturbed columns (noise_sensitivity: column `level` alone) replaced by
// those of the kernel's noisy copy; the baseline's clean copy.
py::object frame_block_copy(rt::Scope& s, const py::object& given, const py::object& copy, const DaskJob& job,
                            std::size_t level);

// What a model receives for a block's copy: a frame as the numpy path hands
// a frame's copy over (frame_input), an array as a frame of the model's
// feature names where it has them.
py::object block_input(rt::Scope& s, const py::object& names_in, const py::object& copy);

}  // namespace inspection
