#include "compute/noise_copy.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace compute {

namespace {

// x + noise cast to T, and whether numpy's sum and cast would (or might)
// report it: an overflow in the cast or in the sum of finite terms, or, for
// a narrower T, a nonzero sum below T's smallest normal number, which the
// cast may round with underflow.
template <class T>
T noisy_item(T item, double noise, bool& reported) {
    const double sum = static_cast<double>(item) + noise;
    const T value = static_cast<T>(sum);
    const bool overflow = (std::isinf(value) && std::isfinite(sum)) ||
                          (std::isinf(sum) && std::isfinite(noise) &&
                           std::isfinite(static_cast<double>(item)));
    bool underflow = false;
    if (sizeof(T) < sizeof(double)) {
        underflow = sum != 0.0 &&
                    std::fabs(sum) < static_cast<double>(std::numeric_limits<T>::min());
    }
    reported = reported || overflow || underflow;
    return value;
}

template <class T>
T item_at(const char* p) {
    T item;
    std::memcpy(&item, p, sizeof(T));
    return item;
}

template <class T>
bool noisy_copy_of(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, T* out,
                   std::size_t rows, std::size_t cols, const std::size_t* columns, std::size_t k,
                   const double* z, const double* scale) {
    bool reported = false;
    const bool dense_rows = col_stride == static_cast<std::ptrdiff_t>(sizeof(T));
    for (std::size_t r = 0; r < rows; ++r) {
        const char* xr = x + static_cast<std::ptrdiff_t>(r) * row_stride;
        T* o = out + r * cols;
        if (dense_rows) {
            std::memcpy(o, xr, cols * sizeof(T));
        } else {
            for (std::size_t c = 0; c < cols; ++c) {
                o[c] = item_at<T>(xr + static_cast<std::ptrdiff_t>(c) * col_stride);
            }
        }
        const double* zr = z + r * k;
        for (std::size_t p = 0; p < k; ++p) {
            const T item = item_at<T>(xr + static_cast<std::ptrdiff_t>(columns[p]) * col_stride);
            o[columns[p]] = noisy_item(item, 0.0 + scale[p] * zr[p], reported);
        }
    }
    return reported;
}

template <class T>
bool noisy_copy_fortran_of(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                           T* out, std::size_t rows, std::size_t cols, const std::size_t* columns,
                           std::size_t k, const double* z, const double* scale) {
    bool reported = false;
    const bool dense_columns = row_stride == static_cast<std::ptrdiff_t>(sizeof(T));
    for (std::size_t c = 0; c < cols; ++c) {
        const char* xc = x + static_cast<std::ptrdiff_t>(c) * col_stride;
        T* o = out + c * rows;
        if (dense_columns) {
            std::memcpy(o, xc, rows * sizeof(T));
        } else {
            for (std::size_t r = 0; r < rows; ++r) {
                o[r] = item_at<T>(xc + static_cast<std::ptrdiff_t>(r) * row_stride);
            }
        }
    }
    // Column after column, later entries of a repeated column winning.
    for (std::size_t p = 0; p < k; ++p) {
        const char* xc = x + static_cast<std::ptrdiff_t>(columns[p]) * col_stride;
        T* o = out + columns[p] * rows;
        const double s = scale[p];
        for (std::size_t r = 0; r < rows; ++r) {
            const T item = item_at<T>(xc + static_cast<std::ptrdiff_t>(r) * row_stride);
            o[r] = noisy_item(item, 0.0 + s * z[r * k + p], reported);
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

bool noisy_copy_fortran(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                        double* out, std::size_t rows, std::size_t cols, const std::size_t* columns,
                        std::size_t k, const double* z, const double* scale) {
    return noisy_copy_fortran_of(x, row_stride, col_stride, out, rows, cols, columns, k, z, scale);
}

bool noisy_copy_fortran(const char* x, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                        float* out, std::size_t rows, std::size_t cols, const std::size_t* columns,
                        std::size_t k, const double* z, const double* scale) {
    return noisy_copy_fortran_of(x, row_stride, col_stride, out, rows, cols, columns, k, z, scale);
}

}  // namespace compute
