// Sizes computed without overflow. Header-only, for every module.
#pragma once

#include <cstddef>
#include <limits>

namespace sizes {

// a * b, or the largest size where the product would not fit.
inline std::size_t product_or_max(std::size_t a, std::size_t b) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    return b != 0 && a > most / b ? most : a * b;
}

}  // namespace sizes
