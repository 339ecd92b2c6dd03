// X and the perturbed features as the engine reads them.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/stl.h>

#include "inspection/inspection.hpp"

namespace inspection {

// The noise a feature gets: Gaussian (level x its deviation), or, with
// probability level per cell, another category, a missing value or a value
// drawn from the column's; or the caller's function.
enum class NoiseKind { gaussian, swap, missing, resample, callable };

// One perturbed feature.
struct Feature {
    std::size_t col = 0;          // its position in X
    NoiseKind kind = NoiseKind::gaussian;
    py::object fn;                // the callable kind's function
    std::size_t slot = 0;         // gaussian: its column of the draw (its place in pos)
    // The other kinds, read once: the clean column (a frame's array, or a
    // 1-D ndarray), the column in a dtype that holds a missing value, each
    // cell's code among the observed values (-1 missing; in the narrowest
    // integer dtype that holds the codes), how often each code occurs, the
    // cumulative counts before and up to each code, one row holding each
    // code, and the rows not missing (None when no cell is: every row), and
    // how many rows are not missing.
    py::object clean, with_missing, codes, counts, before, cum, reps, observed;
    std::size_t n_observed = 0;
};

// X and the perturbed features, checked.
struct Inputs {
    py::object noise_kind;       // as given: None, a kind, a callable or a dict
    std::vector<Feature> features;  // every perturbed feature, in order
    py::object X;                // the caller's X, never written
    bool frame = false;
    py::object values;           // X as a frame or a 2-D ndarray
    py::list columns;            // a frame's column labels
    std::size_t cols = 0;
    py::list shown;              // every column's name as shown (str)
    py::list feature_names;      // the perturbed features' names
    std::vector<std::size_t> pos;   // the Gaussian features' column positions in X
    py::object base;             // what the kernel reads: X (array) or the perturbed columns (frame)
    std::vector<std::size_t> kernel_cols;  // the Gaussian features' columns of base
    py::object names_all;        // every column's name (frame or names read from a model), or None
    std::vector<double> sd;      // each Gaussian feature's deviation over its finite cells
    std::size_t n = 0;
};

// X checked to be a frame or a 2-D array: fills X, frame, values, n, cols
// and columns.
void read_table(rt::Scope& s, Inputs& in, const py::object& X);

// The perturbed features of a table read by read_table (the models give
// column names to an array) with their kinds of noise, what the kernels
// read and the deviations of the Gaussian ones.
void choose_features(rt::Scope& s, Inputs& in, const std::vector<py::object>& models, const py::object& features,
                     const char* caller);

// A frame's columns, each named once (a copy writes a column by its name).
void refuse_duplicate_names(rt::Scope& s, const py::object& X);

// Whether a frame's column of this dtype holds real numbers (bool does not).
bool real_column(rt::Scope& s, const py::object& dtype);

// The column a feature names, by name (as shown) or position.
std::size_t feature_column(rt::Scope& s, const Inputs& in, const py::object& f);

// The name of a kind, as noise_kind takes it ("callable" for a function).
const char* kind_name(NoiseKind kind);

}  // namespace inspection
