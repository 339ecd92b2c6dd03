// One noisy column written into a working copy, and its clean values put
// back: for callers that perturb one feature at a time. Plain loops on
// native arrays, run with the GIL released.
#pragma once

#include <cstddef>

namespace compute {

// out[r] = x[r] + (0.0 + scale * z[r]) for r < rows, the sum in float64 and
// cast to the item type; every pointer steps by its stride in bytes.
void noisy_column(const char* x, std::ptrdiff_t x_stride, char* out, std::ptrdiff_t out_stride,
                  std::size_t rows, const double* z, std::ptrdiff_t z_stride, double scale,
                  bool single);

// out[r] = x[r] for r < rows, items of 4 (single) or 8 bytes.
void clean_column(const char* x, std::ptrdiff_t x_stride, char* out, std::ptrdiff_t out_stride,
                  std::size_t rows, bool single);

}  // namespace compute
