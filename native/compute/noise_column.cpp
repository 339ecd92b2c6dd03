/*
 * Adds scaled noise to one strided column, or copies the column back unchanged, row by row. A flag
 * picks float or double items, while the draw and the arithmetic stay in double.
 */
#include "compute/noise_column.hpp"

#include <cstring>

namespace compute {
namespace {

template <class T>
void noisy_column_of(const char* x, std::ptrdiff_t xs, char* out, std::ptrdiff_t os, std::size_t rows,
                     const double* z, std::ptrdiff_t zs, double scale) {
    const char* zp = reinterpret_cast<const char*>(z);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto i = static_cast<std::ptrdiff_t>(r);
        T item;
        double zr;
        // Copied bytewise because an arbitrary byte stride may leave an item misaligned for a
        // direct load.
        std::memcpy(&item, x + i * xs, sizeof(T));
        std::memcpy(&zr, zp + i * zs, sizeof(double));
        // Adding 0.0 turns a negative zero product into +0.0: with scale 0 and zr -1, an item of
        // -0.0 comes out as +0.0, not -0.0.
        const double noise = 0.0 + scale * zr;
        const T value = static_cast<T>(static_cast<double>(item) + noise);
        std::memcpy(out + i * os, &value, sizeof(T));
    }
}

}  // namespace

void noisy_column(const char* x, std::ptrdiff_t x_stride, char* out, std::ptrdiff_t out_stride,
                  std::size_t rows, const double* z, std::ptrdiff_t z_stride, double scale, bool single) {
    if (single) noisy_column_of<float>(x, x_stride, out, out_stride, rows, z, z_stride, scale);
    else noisy_column_of<double>(x, x_stride, out, out_stride, rows, z, z_stride, scale);
}

void clean_column(const char* x, std::ptrdiff_t x_stride, char* out, std::ptrdiff_t out_stride,
                  std::size_t rows, bool single) {
    const std::size_t size = single ? 4 : 8;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto i = static_cast<std::ptrdiff_t>(r);
        std::memcpy(out + i * out_stride, x + i * x_stride, size);
    }
}

}  // namespace compute
