// The samples that flip first: for each sample, the smallest noise level at
// which its predicted label (a regressor's prediction, beyond a relative
// tolerance) changes against the clean prediction in at least half of the
// repeats. Counted on a response the copy's scorers or loss read anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inspection/scoring.hpp"

namespace inspection {

// The response method whose label (or value) the flips follow: predict where
// the copy reads it, else predict_proba (its argmax), else decision_function
// (its sign, or its argmax).
std::string flip_method_of(const Model& m);

// A model's labels on the clean X, as positions in m.labels (-1 outside
// them), or a regressor's predictions, read off r (its flip method's
// response, asked here when the reading lacks it).
Outcome outcome_of(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const py::object& xin);

// Adds one to the counts of model m at the target's level for each sample
// whose outcome on this copy (read off r, in one pass, nothing copied)
// changed against the clean one, m.flip_labels or m.flip_values (the GIL
// held: the rows of every task add up in any order).
void count_flips(rt::Scope& s, const Plan& plan, const Model& m, const Responses& r, const py::object& xin,
                 const FlipTarget& target);

// How many repeats changed each sample's outcome, by model, level and
// sample: zeros of the fewest bits that hold R (1, 2 or 4 packed into
// bytes, else 8, 16 or 32), the width and half of R (what decides a flip
// level) set in plan (none without counting).
py::object flip_counts(rt::Scope& s, Plan& plan, std::size_t L, std::size_t R);

// Model m's flip levels from counts (models, levels, samples): the smallest
// level at which half the repeats changed the sample, else inf.
void flip_levels_of(const Plan& plan, const rt::BufferView& counts, std::size_t m, const std::vector<double>& levels,
                    double* out);

// A regressor's clean values, to be read all through the call: as the
// model's own array where nothing but `values` and the dict `ours` holds it
// and it owns its memory (so that nothing else can write it), else a copy.
Doubles kept_values(rt::Scope& s, Doubles values, const py::dict& ours);

// Reads flip_rtol (None: 0.1) and chooses each model's flip method; with
// `counts` false (the module's _COUNT_FLIPS, for measuring their cost) the
// copies' outcomes are not read.
void prepare_flips(rt::Scope& s, Plan& plan, const py::object& flip_rtol, bool counts);

// Every model's flip levels from counts (models, levels, samples):
// a dict by model name of a Series of X's index (X a DataFrame) or an
// ndarray, float64, inf for "never".
py::object flip_levels_result(rt::Scope& s, const Plan& plan, const py::object& counts,
                              const std::vector<double>& levels);

}  // namespace inspection
