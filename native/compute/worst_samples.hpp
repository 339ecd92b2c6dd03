// Performance of a model on its worst-served samples, for the fractions
// 0.1, 0.2, ..., 1.0 of the data. Pure native code: no Python object is
// touched, so callers run it without the GIL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/grid.hpp"

namespace resilience {

using grid::kFractions;
using Values = std::array<double, kFractions>;

// Number of samples in fraction s/10 of m samples: ceil(s * m / 10), without
// forming s * m.
inline std::size_t worst_count(int s, std::size_t m) {
    const std::size_t t = static_cast<std::size_t>(s);
    return t * (m / 10) + (t * (m % 10) + 9) / 10;
}

enum class Status { ok, non_finite_target, non_finite_prediction };

// Mean squared error over the k = ceil(s n / 10) samples of largest squared
// error, s = 1..10. Writes each sample's squared error to `loss`.
Status worst_mse(const double* y, const double* pred, std::size_t n, double* loss, Values& out);

// ROC AUC over the union of the ceil(s n_c / 10) worst samples of each class,
// s = 1..10, ties counted one half, in two steps around a sort:
//  split_by_class writes each sample's loss (1 - score for positives, score
//  for negatives) and the scores of the positives to pos[0, n_pos) and of the
//  negatives to neg[0, n - n_pos); both buffers hold n + 1 values.
//  worst_auc_sorted takes both classes' scores sorted ascending; each class
//  must have at least one sample.
Status split_by_class(const double* score, const std::uint8_t* positive, std::size_t n,
                      double* loss, double* pos, double* neg, std::size_t& n_pos);
void worst_auc_sorted(const double* pos, std::size_t n_pos, const double* neg, std::size_t n_neg,
                      Values& out);

}  // namespace resilience
