// How far a model's responses to a noisy copy moved from its responses to
// the clean data. Plain loops on native arrays: callers run them with the
// GIL released.
#pragma once

#include <cstddef>

namespace compute {

// The total-variation distance of each sample's probabilities p from its
// clean probabilities q (both n x C, C-ordered): half the sum of |p - q|.
void proba_shift(const double* p, const double* q, std::size_t n, std::size_t C, double* out);

}  // namespace compute
