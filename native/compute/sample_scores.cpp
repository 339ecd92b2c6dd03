#include "compute/sample_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace compute {

std::vector<std::vector<std::int64_t>> worst_subsets(const double* loss, std::size_t n,
                                                     const std::vector<std::size_t>& counts) {
    // A strict order: larger loss first, NaN before every number, then position.
    auto worse = [loss](std::int64_t a, std::int64_t b) {
        const double la = loss[a], lb = loss[b];
        const bool na = std::isnan(la), nb = std::isnan(lb);
        if (na != nb) return na;
        if (!na && la != lb) return la > lb;
        return a < b;
    };
    std::vector<std::int64_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::int64_t{0});
    // Fractions from the largest down, each partition inside the previous one.
    std::vector<std::size_t> by_size(counts.size());
    std::iota(by_size.begin(), by_size.end(), std::size_t{0});
    std::sort(by_size.begin(), by_size.end(),
              [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    // rank_group[i]: the number of fractions (largest first) that sample i is in.
    std::vector<std::uint32_t> in(n, 0);
    std::size_t end = n;
    for (std::size_t f : by_size) {
        const std::size_t c = std::min(counts[f], end);
        if (c < end) std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(c),
                                      idx.begin() + static_cast<std::ptrdiff_t>(end), worse);
        for (std::size_t i = 0; i < c; ++i) ++in[static_cast<std::size_t>(idx[i])];
        end = c;
    }
    std::vector<std::vector<std::int64_t>> out(counts.size());
    for (std::size_t k = 0; k < by_size.size(); ++k) {
        auto& list = out[by_size[k]];
        list.reserve(counts[by_size[k]]);
        for (std::size_t i = 0; i < n; ++i) {
            if (in[i] > k) list.push_back(static_cast<std::int64_t>(i));
        }
    }
    return out;
}

void squared_errors(const double* y, const double* p, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double d = y[i] - p[i];
        out[i] = d * d;
    }
}

void true_class_log_loss(const double* p_true, std::size_t n, double* out) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = -std::log(std::min(std::max(p_true[i], eps), 1.0 - eps));
    }
}

namespace {
double weight(const Subset& s, std::size_t j) { return s.w ? s.w[j] : 1.0; }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class F>
double average(const Subset& s, F term) {
    Sum num, den;
    for (std::size_t i = 0; i < s.m; ++i) {
        const std::size_t j = s.at(i);
        const double w = weight(s, j);
        num.add(w * term(j));
        den.add(w);
    }
    if (s.m == 0 || den.value() == 0.0) return kNaN;
    return num.value() / den.value();
}
}  // namespace

double mean_of(const double* v, const Subset& s) {
    return average(s, [v](std::size_t j) { return v[j]; });
}

double mean_sq_error(const double* y, const double* p, const Subset& s) {
    return average(s, [y, p](std::size_t j) {
        const double d = y[j] - p[j];
        return d * d;
    });
}

double mean_abs_error(const double* y, const double* p, const Subset& s) {
    return average(s, [y, p](std::size_t j) { return std::fabs(y[j] - p[j]); });
}

double r2(const double* y, const double* p, const Subset& s) {
    if (s.m < 2) return kNaN;
    const double ybar = mean_of(y, s);
    Sum num, den;
    for (std::size_t i = 0; i < s.m; ++i) {
        const std::size_t j = s.at(i);
        const double w = weight(s, j);
        const double d = y[j] - p[j];
        const double e = y[j] - ybar;
        num.add(w * (d * d));
        den.add(w * (e * e));
    }
    const double n = num.value(), d = den.value();
    if (d == 0.0) return n == 0.0 ? 1.0 : 0.0;
    return 1.0 - n / d;
}

double accuracy(const std::int64_t* y, const std::int64_t* p, const Subset& s) {
    return average(s, [y, p](std::size_t j) { return y[j] == p[j] ? 1.0 : 0.0; });
}

double binary_roc_auc(const std::uint8_t* positive, const double* score, const Subset& s) {
    std::vector<std::size_t> order(s.m);
    for (std::size_t i = 0; i < s.m; ++i) order[i] = s.at(i);
    std::sort(order.begin(), order.end(),
              [score](std::size_t a, std::size_t b) { return score[a] < score[b]; });
    // Each group of equal scores: its positives beat the negatives below, and
    // tie with its own negatives for one half.
    Sum area;
    double neg_below = 0.0, total_pos = 0.0;
    Sum neg_total;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t k = i;
        double pos = 0.0, neg = 0.0;
        while (k < order.size() && score[order[k]] == score[order[i]]) {
            const double w = weight(s, order[k]);
            (positive[order[k]] ? pos : neg) += w;
            ++k;
        }
        area.add(pos * (neg_below + 0.5 * neg));
        neg_below += neg;
        total_pos += pos;
        neg_total.add(neg);
        i = k;
    }
    const double negs = neg_total.value();
    if (total_pos <= 0.0 || negs <= 0.0) return kNaN;
    return area.value() / (total_pos * negs);
}

}  // namespace compute
