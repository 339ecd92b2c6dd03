// X and the perturbed features as the engine reads them.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/stl.h>

#include "inspection/inspection.hpp"

namespace inspection {

// X and the perturbed features, checked.
struct Inputs {
    py::object X;                // the caller's X, never written
    bool frame = false;
    py::object values;           // X as a frame or a 2-D ndarray
    py::list columns;            // a frame's column labels
    std::size_t cols = 0;
    py::list shown;              // every column's name as shown (str)
    py::list feature_names;      // the perturbed features' names
    std::vector<std::size_t> pos;   // their column positions in X
    py::object base;             // what the kernel reads: X (array) or the perturbed columns (frame)
    std::vector<std::size_t> kernel_cols;  // the perturbed columns of base
    py::object names_all;        // every column's name (frame or names read from a model), or None
    std::vector<double> sd;      // each perturbed feature's deviation, NaN cells left out
    std::size_t n = 0;
};

// X checked to be a frame or a 2-D array: fills X, frame, values, n, cols
// and columns.
void read_table(rt::Scope& s, Inputs& in, const py::object& X);

// The perturbed features of a table read by read_table (the models give
// column names to an array), what the kernels read and the deviations.
void choose_features(rt::Scope& s, Inputs& in, const std::vector<py::object>& models, const py::object& features,
                     const char* caller);

}  // namespace inspection
