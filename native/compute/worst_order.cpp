// A stable least-significant-digit radix sort of 64-bit keys that order as
// the negated losses do, six passes of 11 bits, each skipped where every key
// shares the digit.
#include "compute/worst_order.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace resilience {

namespace {

constexpr int kDigitBits = 11;
constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
constexpr int kPasses = (64 + kDigitBits - 1) / kDigitBits;

// An unsigned key that orders as v does, for any v but NaN.
std::uint64_t ordered_key(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 and +0.0 are one value
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

std::size_t digit(std::uint64_t key, int pass) {
    return static_cast<std::size_t>((key >> (pass * kDigitBits)) & (kDigits - 1));
}

}  // namespace

bool order_worst_first(const double* loss, std::size_t n, std::int64_t* order) {
    if (n == 0) return true;
    std::vector<std::uint64_t> keys(n), keys_out(n);
    std::vector<std::size_t> count(kDigits * kPasses, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(loss[i])) return false;
        keys[i] = ordered_key(-loss[i]);
        for (int p = 0; p < kPasses; ++p) ++count[static_cast<std::size_t>(p) * kDigits + digit(keys[i], p)];
    }
    std::vector<std::int64_t> positions(n), positions_out(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::int64_t>(i);

    for (int p = 0; p < kPasses; ++p) {
        std::size_t* c = count.data() + static_cast<std::size_t>(p) * kDigits;
        if (c[digit(keys[0], p)] == n) continue;  // one digit for all: order unchanged
        std::size_t start = 0;
        for (std::size_t d = 0; d < kDigits; ++d) {
            const std::size_t here = c[d];
            c[d] = start;
            start += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t to = c[digit(keys[i], p)]++;
            keys_out[to] = keys[i];
            positions_out[to] = positions[i];
        }
        keys.swap(keys_out);
        positions.swap(positions_out);
    }
    std::memcpy(order, positions.data(), n * sizeof(std::int64_t));
    return true;
}

}  // namespace resilience
