/*
 * Measures, sample by sample, how far two probability rows lie apart.
 */
#include "compute/agreement.hpp"

#include <cmath>

namespace compute {

void proba_shift(const double* p, const double* q, std::size_t n, std::size_t C, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        double d = 0.0;
        for (std::size_t k = 0; k < C; ++k) d += std::fabs(p[i * C + k] - q[i * C + k]);
        // (0.9, 0.1) against (0.6, 0.4) gives 0.5 * 0.6 = 0.3.
        out[i] = 0.5 * d;
    }
}

}  // namespace compute
