#include "compute/noise_rows.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace compute {
namespace {

#if defined(__SSE2__)
// Every column of float64 rows perturbed: the same sums as the loop below,
// two at a time, stored past the caches, since a copy is far larger than
// they are and the model reads it from memory anyway; a zero scale on every
// column leaves z unread (0.0 + 0 z is +0.0 for the finite z of a draw).
// out must be 16-byte aligned.
void noisy_rows_streamed(const double* x, double* out, std::size_t size, const double* sp, std::size_t run,
                         const double* z, bool unscaled) {
    const __m128d zero = _mm_setzero_pd();
    std::size_t i = 0;
    if (unscaled) {
        for (; i + 2 <= size; i += 2) _mm_stream_pd(out + i, _mm_add_pd(_mm_loadu_pd(x + i), zero));
    } else {
        for (; i + run <= size; i += run) {
            for (std::size_t j = 0; j < run; j += 2) {
                const __m128d noise = _mm_add_pd(zero, _mm_mul_pd(_mm_loadu_pd(sp + j), _mm_loadu_pd(z + i + j)));
                _mm_stream_pd(out + i + j, _mm_add_pd(_mm_loadu_pd(x + i + j), noise));
            }
        }
    }
    _mm_sfence();
    for (; i < size; ++i) out[i] = x[i] + (0.0 + sp[i % run] * z[i]);
}
#endif

template <class T>
bool streamed(const T*, T*, std::size_t, const double*, std::size_t, const double*, bool) {
    return false;
}

template <>
bool streamed(const double* x, double* out, std::size_t size, const double* sp, std::size_t run, const double* z,
              bool unscaled) {
#if defined(__SSE2__)
    if (reinterpret_cast<std::uintptr_t>(out) % 16 != 0) return false;
    noisy_rows_streamed(x, out, size, sp, run, z, unscaled);
    return true;
#else
    (void)x, (void)out, (void)size, (void)sp, (void)run, (void)z, (void)unscaled;
    return false;
#endif
}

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
        bool unscaled = true;
        for (std::size_t p = 0; p < k; ++p) unscaled = unscaled && scale[p] == 0.0;
        if (streamed(x, out, rows * cols, sp, run, z, unscaled)) return;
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
