// The order of the samples from worst to best served, natively.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resilience {

// Writes the positions 0 to n - 1 ordered by loss, largest first, equal
// losses in position order (+0.0 and -0.0 are equal): what
// np.argsort(-loss, kind="stable") gives. Returns false, writing nothing
// useful, when a loss is NaN; numpy's order of NaNs is left to numpy.
bool order_worst_first(const double* loss, std::size_t n, std::int64_t* order);

}  // namespace resilience
