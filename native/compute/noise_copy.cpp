/*
 * Builds a full copy of a strided array with noise added to chosen columns, and can also produce
 * the scaled noise alone. Both overloads of the copy share one template, which finishes every row
 * even after an overflow is noticed and reports it only at the end.
 */
#include "compute/noise_copy.hpp"

#include <cmath>
#include <cstring>

namespace compute {

namespace {

template <class T>
bool noisy_copy_of(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, T* out,
                   std::size_t rows, std::size_t cols, const std::size_t* columns, std::size_t k,
                   const double* z, const double* scale) {
    bool reported = false;
    // Only the column stride decides this; rows may still lie any distance apart, since each is
    // located through row_stride.
    const bool dense_rows = col_stride == static_cast<std::ptrdiff_t>(sizeof(T));
    for (std::size_t r = 0; r < rows; ++r) {
        const char* xr = x + static_cast<std::ptrdiff_t>(r) * row_stride;
        T* o = out + r * cols;
        if (dense_rows) {
            std::memcpy(o, xr, cols * sizeof(T));
        } else {
            for (std::size_t c = 0; c < cols; ++c) {
                std::memcpy(o + c, xr + static_cast<std::ptrdiff_t>(c) * col_stride, sizeof(T));
            }
        }
        // The draw is packed k values to a row, so it is indexed by the position p, not by the
        // column number.
        const double* zr = z + r * k;
        for (std::size_t p = 0; p < k; ++p) {
            T item;
            // Read from x rather than from o, so a repeated column does not accumulate: item 1
            // with noises 0.5 then 0.25 ends as 1.25, not 1.75.
            std::memcpy(&item, xr + static_cast<std::ptrdiff_t>(columns[p]) * col_stride, sizeof(T));
            const double noise = 0.0 + scale[p] * zr[p];
            const double sum = static_cast<double>(item) + noise;
            // For float, a finite sum such as 1e39 becomes infinite here and is reported; an item
            // already infinite in x is not.
            const T value = static_cast<T>(sum);
            // Overflow: in the cast, or in the sum of finite terms.
            reported = reported || (std::isinf(value) && std::isfinite(sum)) ||
                       (std::isinf(sum) && std::isfinite(noise) &&
                        std::isfinite(static_cast<double>(item)));
            o[columns[p]] = value;
        }
    }
    return reported;
}

}  // namespace

void scaled_noise(const double* z, const double* scale, std::size_t rows, std::size_t k,
                  double* noise) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double* zr = z + r * k;
        double* nr = noise + r * k;
        for (std::size_t p = 0; p < k; ++p) nr[p] = 0.0 + scale[p] * zr[p];
    }
}

bool noisy_copy(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, double* out,
                std::size_t rows, std::size_t cols, const std::size_t* columns, std::size_t k,
                const double* z, const double* scale) {
    return noisy_copy_of(x, row_stride, col_stride, out, rows, cols, columns, k, z, scale);
}

bool noisy_copy(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, float* out,
                std::size_t rows, std::size_t cols, const std::size_t* columns, std::size_t k,
                const double* z, const double* scale) {
    return noisy_copy_of(x, row_stride, col_stride, out, rows, cols, columns, k, z, scale);
}

}  // namespace compute
