// Noisy copies of C-ordered rows, the loop shaped for the compiler to
// vectorise: out = x + (0.0 + scale[p] * z[:, p]) on the perturbed columns,
// the sum in float64 and cast to the item type, as compute::noisy_copy
// writes them, without its report of floating-point conditions.
#pragma once

#include <cstddef>

namespace compute {

// x and out: rows x cols items, C order; columns[p] for p < k, distinct;
// z: rows x k, C order, finite (a standard normal draw).
void noisy_rows(const double* x, double* out, std::size_t rows, std::size_t cols,
                const std::size_t* columns, std::size_t k, const double* z, const double* scale);
void noisy_rows(const float* x, float* out, std::size_t rows, std::size_t cols,
                const std::size_t* columns, std::size_t k, const double* z, const double* scale);

}  // namespace compute
