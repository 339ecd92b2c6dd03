// Noisy copies of a 2-D array, written by plain loops that touch no Python
// object, so that callers run them with the GIL released. Shared by the
// modules that make noisy copies.
#pragma once

#include <cstddef>

namespace compute {

// noise[r, p] = 0 + scale[p] * z[r, p], all n x k arrays C-ordered: the
// product first, then 0 added, as numpy's normal makes it from a standard
// draw.
void scaled_noise(const double* z, const double* scale, std::size_t rows, std::size_t k,
                  double* noise);

// One noisy copy of x (rows x cols items, any strides in bytes) into out
// (C order): each row copied, then each perturbed column columns[p] set to
// x + noise, the sum taken in float64 and cast to the item type, later
// entries of a repeated column winning as in numpy's assignment. z is the
// n x k standard draw (C order), scale the k scales. Returns true when numpy's
// own sum and cast would report a floating-point condition; the copy must
// then be made again by numpy.
bool noisy_copy(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, double* out,
                std::size_t rows, std::size_t cols, const std::size_t* columns, std::size_t k,
                const double* z, const double* scale);
bool noisy_copy(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, float* out,
                std::size_t rows, std::size_t cols, const std::size_t* columns, std::size_t k,
                const double* z, const double* scale);

}  // namespace compute
