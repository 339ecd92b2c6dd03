// noise_robustness on a Dask X, the copies made in one pass over X with
// each worst fraction's threshold bracketed by a pilot (dask_brackets.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "inspection/dask_robustness.hpp"

namespace inspection {

struct BracketPlan {
    std::vector<std::size_t> pilot;  // the pilot's blocks
    std::size_t m = 0;               // and their rows
    // Per fraction, the pilot's ranks whose keys bound its bracket from above
    // and from below (0: no bound, every key below or above).
    std::vector<std::int64_t> above, below;
    // Per fraction, whether it takes every sample (no bracket: all samples' fields).
    std::vector<bool> every;
    // The block tasks the progress bar counts, for B blocks and R repeats:
    // the pilot's, then a block's for each repeat.
    std::size_t tasks(std::size_t B, std::size_t R) const;
};

// The plan for a job's copies of every repeat, or none where its states must
// be kept instead: roc_auc (whose areas read every chosen sample's score),
// or a pilot or candidates beyond the budget.
std::optional<BracketPlan> plan_brackets(const DaskJob& job, const std::vector<std::size_t>& starts,
                                         const std::vector<std::size_t>& counts, std::size_t R, std::size_t budget,
                                         double sigmas, bool weighted);

struct BracketFields {
    // (repeats x copies, F + 1, kFields): each copy's fields of each
    // fraction's worst-served samples, then of all samples.
    py::object fields;
    // The (repeat, level) whose thresholds missed a bracket: their fields are
    // not those, and their copies are to be selected from their states.
    std::vector<std::pair<std::size_t, std::size_t>> missed;
};

// The fields of every copy of the job (levels x models) for repeats 0 to R - 1.
BracketFields bracket_fields(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job, std::size_t R,
                             const std::vector<std::size_t>& counts, const BracketPlan& plan,
                             const progress_hook::Counter& done);

}  // namespace inspection
