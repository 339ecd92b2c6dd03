#include "compute/noise_rows.hpp"

#include <cstring>
#include <vector>

namespace compute {
namespace {

template <class T>
void noisy_rows_of(const T* x, T* out, std::size_t rows, std::size_t cols, const std::size_t* columns,
                   std::size_t k, const double* z, const double* scale) {
    bool all = k == cols;
    for (std::size_t p = 0; all && p < k; ++p) all = columns[p] == p;
    if (all) {
        // Every column perturbed: x, z and out share one layout, taken flat
        // in runs of four rows against the scales repeated four times.
        constexpr std::size_t kRows = 4;
        std::vector<double> s(kRows * k);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = scale[i % k];
        const double* sp = s.data();
        const std::size_t run = kRows * k;
        std::size_t r = 0;
        for (; r + kRows <= rows; r += kRows) {
            const T* xr = x + r * cols;
            const double* zr = z + r * k;
            T* o = out + r * cols;
            for (std::size_t j = 0; j < run; ++j) o[j] = static_cast<T>(static_cast<double>(xr[j]) + (0.0 + sp[j] * zr[j]));
        }
        for (; r < rows; ++r) {
            const T* xr = x + r * cols;
            const double* zr = z + r * k;
            T* o = out + r * cols;
            for (std::size_t p = 0; p < k; ++p) {
                o[p] = static_cast<T>(static_cast<double>(xr[p]) + (0.0 + scale[p] * zr[p]));
            }
        }
        return;
    }
    std::memcpy(out, x, rows * cols * sizeof(T));
    for (std::size_t r = 0; r < rows; ++r) {
        const T* xr = x + r * cols;
        const double* zr = z + r * k;
        T* o = out + r * cols;
        for (std::size_t p = 0; p < k; ++p) {
            const std::size_t c = columns[p];
            o[c] = static_cast<T>(static_cast<double>(xr[c]) + (0.0 + scale[p] * zr[p]));
        }
    }
}

}  // namespace

void noisy_rows(const double* x, double* out, std::size_t rows, std::size_t cols, const std::size_t* columns,
                std::size_t k, const double* z, const double* scale) {
    noisy_rows_of(x, out, rows, cols, columns, k, z, scale);
}

void noisy_rows(const float* x, float* out, std::size_t rows, std::size_t cols, const std::size_t* columns,
                std::size_t k, const double* z, const double* scale) {
    noisy_rows_of(x, out, rows, cols, columns, k, z, scale);
}

}  // namespace compute
