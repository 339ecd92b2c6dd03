#include "resilience/worst_samples.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

namespace resilience {

Status worst_mse(const double* y, const double* pred, std::size_t n, double* loss, Values& out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(y[i])) return Status::non_finite_target;
        if (!std::isfinite(pred[i])) return Status::non_finite_prediction;
        double d = y[i] - pred[i];
        loss[i] = d * d;
    }
    // Select the largest losses for s = 9, 8, ..., 1 inside the range kept
    // for s + 1, so that work[0, k_s) holds the k_s largest for every s.
    std::vector<double> work(loss, loss + n);
    std::array<std::size_t, kFractions + 1> k{};
    for (int s = 1; s <= kFractions; ++s) k[s] = worst_count(s, n);
    for (int s = kFractions - 1; s >= 1; --s) {
        if (k[s] < k[s + 1]) {
            std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(k[s]),
                             work.begin() + static_cast<std::ptrdiff_t>(k[s + 1]),
                             std::greater<double>());
        }
    }
    double sum = 0.0;
    for (int s = 1; s <= kFractions; ++s) {
        for (std::size_t i = k[s - 1]; i < k[s]; ++i) sum += work[i];
        out[s - 1] = sum / static_cast<double>(k[s]);
    }
    return Status::ok;
}

Status worst_auc(const double* score, const std::uint8_t* positive, std::size_t n, double* loss,
                 Values& out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(score[i])) return Status::non_finite_prediction;
        loss[i] = positive[i] ? 1.0 - score[i] : score[i];
    }
    // One ordering of the scores serves every fraction.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [score](std::size_t a, std::size_t b) { return score[a] < score[b]; });

    std::size_t n_pos = 0;
    for (std::size_t i = 0; i < n; ++i) n_pos += positive[i] ? 1 : 0;
    const std::size_t n_neg = n - n_pos;

    // Rank of each sample among its class, worst first: positives from the
    // lowest score up, negatives from the highest score down. The first
    // fraction that includes the sample follows from that rank.
    auto first_fraction = [](std::size_t rank, std::size_t m) {
        int s = 1;
        while (s < kFractions && rank >= worst_count(s, m)) ++s;
        return static_cast<std::uint8_t>(s);
    };
    std::vector<std::uint8_t> from(n);  // by sorted position
    std::vector<std::uint8_t> is_pos(n);
    std::size_t rank = 0;
    for (std::size_t j = 0; j < n; ++j) {
        is_pos[j] = positive[order[j]] ? 1 : 0;
        if (is_pos[j]) from[j] = first_fraction(rank++, n_pos);
    }
    rank = 0;
    for (std::size_t j = n; j-- > 0;) {
        if (!is_pos[j]) from[j] = first_fraction(rank++, n_neg);
    }

    for (int s = 1; s <= kFractions; ++s) {
        double pairs = 0.0;      // positive-negative pairs ranked right, ties one half
        double neg_below = 0.0;  // included negatives with a lower score
        std::size_t j = 0;
        while (j < n) {
            const double v = score[order[j]];
            double pos_here = 0.0, neg_here = 0.0;
            for (; j < n && score[order[j]] == v; ++j) {
                if (from[j] > s) continue;
                if (is_pos[j]) pos_here += 1.0; else neg_here += 1.0;
            }
            pairs += pos_here * (neg_below + 0.5 * neg_here);
            neg_below += neg_here;
        }
        const double k_pos = static_cast<double>(worst_count(s, n_pos));
        const double k_neg = static_cast<double>(worst_count(s, n_neg));
        out[s - 1] = pairs / (k_pos * k_neg);
    }
    return Status::ok;
}

}  // namespace resilience
