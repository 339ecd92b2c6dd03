// Performance of a model on its worst-served samples, for the fractions
// 0.1, 0.2, ..., 1.0 of the data. Pure native code: no Python object is
// touched, so callers run it without the GIL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace resilience {

constexpr int kFractions = 10;
using Values = std::array<double, kFractions>;

// Number of samples in fraction s/10 of m samples: ceil(s * m / 10).
inline std::size_t worst_count(int s, std::size_t m) {
    return (static_cast<std::size_t>(s) * m + 9) / 10;
}

enum class Status { ok, non_finite_target, non_finite_prediction };

// Mean squared error over the k = ceil(s n / 10) samples of largest squared
// error, s = 1..10. Writes each sample's squared error to `loss`.
Status worst_mse(const double* y, const double* pred, std::size_t n, double* loss, Values& out);

// ROC AUC over the union of the ceil(s n_c / 10) worst samples of each class,
// s = 1..10, ties counted one half. `positive` is 1 for the positive class;
// both classes must be present. Loss is 1 - score for positives, score for
// negatives, and is written to `loss`.
Status worst_auc(const double* score, const std::uint8_t* positive, std::size_t n, double* loss,
                 Values& out);

}  // namespace resilience
