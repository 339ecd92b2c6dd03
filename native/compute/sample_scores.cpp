#include "compute/sample_scores.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace compute {

std::vector<std::vector<std::int64_t>> worst_subsets(const double* loss, std::size_t n,
                                                     const std::vector<std::size_t>& counts) {
    // The losses with NaN as the largest value; fraction f holds the counts[f]
    // largest, and of those equal to its threshold the first by position.
    auto key = [](double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; };
    std::vector<double> vals(n);
    for (std::size_t i = 0; i < n; ++i) vals[i] = key(loss[i]);
    std::vector<std::size_t> by_size(counts.size());
    std::iota(by_size.begin(), by_size.end(), std::size_t{0});
    std::sort(by_size.begin(), by_size.end(),
              [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    // Thresholds from the largest fraction down, each search inside the last.
    std::vector<double> threshold(counts.size());
    std::size_t end = n;
    for (std::size_t f : by_size) {
        const std::size_t c = std::min(std::max<std::size_t>(counts[f], 1), end);
        if (c == 0) break;
        std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(c - 1),
                         vals.begin() + static_cast<std::ptrdiff_t>(end), std::greater<double>());
        threshold[f] = vals[c - 1];
        end = c;
    }
    // One pass per fraction: the samples above its threshold, and those equal
    // to it, of which the first by position fill the fraction.
    std::vector<double> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = key(loss[i]);
    std::vector<std::vector<std::int64_t>> out(counts.size());
    std::vector<std::int64_t> equal;
    for (std::size_t f = 0; f < counts.size(); ++f) {
        const std::size_t c = std::min(counts[f], n);
        if (c == 0) continue;
        const double t = threshold[f];
        auto& list = out[f];
        list.reserve(c);
        equal.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const double v = keyed[i];
            if (v > t) list.push_back(static_cast<std::int64_t>(i));
            else if (v == t) equal.push_back(static_cast<std::int64_t>(i));
        }
        const std::size_t take = c - list.size();
        if (take == 0) continue;
        const std::size_t above = list.size();
        list.insert(list.end(), equal.begin(), equal.begin() + static_cast<std::ptrdiff_t>(take));
        std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(above), list.end());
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
    if (s.m == 0) return kNaN;
    if (!s.w) {
        const double num = pairwise_sum(0, s.m, [&](std::size_t i) { return term(s.at(i)); });
        return num / static_cast<double>(s.m);
    }
    const double num = pairwise_sum(0, s.m, [&](std::size_t i) {
        const std::size_t j = s.at(i);
        return s.w[j] * term(j);
    });
    const double den = pairwise_sum(0, s.m, [&](std::size_t i) { return s.w[s.at(i)]; });
    if (den == 0.0) return kNaN;
    return num / den;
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
    const double n = pairwise_sum(0, s.m, [&](std::size_t i) {
        const std::size_t j = s.at(i);
        const double d = y[j] - p[j];
        return weight(s, j) * (d * d);
    });
    const double d = pairwise_sum(0, s.m, [&](std::size_t i) {
        const std::size_t j = s.at(i);
        const double e = y[j] - ybar;
        return weight(s, j) * (e * e);
    });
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
