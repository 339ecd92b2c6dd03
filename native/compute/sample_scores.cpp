#include "compute/sample_scores.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace compute {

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

namespace compute {

namespace {

// An unsigned key in the order of the losses: NaN as +inf, -0.0 as +0.0.
std::uint64_t order_key(double v) {
    if (std::isnan(v)) v = std::numeric_limits<double>::infinity();
    v += 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

double from_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The c[k]-th largest loss for every k, by a histogram of the keys' top 16
// bits and a selection inside the few buckets that hold the answers.
template <class Loss>
std::vector<double> kth_largest(const Loss& loss, std::size_t n, const std::vector<std::size_t>& c) {
    constexpr unsigned kShift = 48;
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    // Two histograms filled side by side, so that equal keys in a row do not
    // wait on each other's counts. The keys are made again in the second
    // pass rather than kept: n of them would be as large as the losses.
    std::vector<std::size_t> hist(2 * kBuckets, 0);
    std::size_t* h0 = hist.data();
    std::size_t* h1 = h0 + kBuckets;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        ++h0[static_cast<std::size_t>(order_key(loss[i]) >> kShift)];
        ++h1[static_cast<std::size_t>(order_key(loss[i + 1]) >> kShift)];
    }
    if (i < n) ++h0[static_cast<std::size_t>(order_key(loss[i]) >> kShift)];
    for (std::size_t b = 0; b < kBuckets; ++b) h0[b] += h1[b];
    hist.resize(kBuckets);
    // Ascending position a = n - c of each answer: its bucket and its rank there.
    std::vector<std::size_t> start(kBuckets + 1, 0);
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] = start[b] + hist[b];
    std::vector<std::size_t> bucket(c.size());
    // The buckets that hold answers get a slot each; every other bucket
    // shares the last slot, one place written over and over, so that the
    // gathering below has no branch.
    std::vector<std::uint32_t> slot(kBuckets, std::numeric_limits<std::uint32_t>::max());
    std::vector<std::size_t> offset;
    std::size_t total = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
        const std::size_t a = n - c[k];
        bucket[k] = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), a) - start.begin()) - 1;
        if (slot[bucket[k]] == std::numeric_limits<std::uint32_t>::max()) {
            slot[bucket[k]] = static_cast<std::uint32_t>(offset.size());
            offset.push_back(total);
            total += hist[bucket[k]];
        }
    }
    const std::uint32_t spare = static_cast<std::uint32_t>(offset.size());
    for (auto& s : slot) s = s == std::numeric_limits<std::uint32_t>::max() ? spare : s;
    offset.push_back(total);
    std::vector<std::uint64_t> keys(total + 1);
    std::vector<std::size_t> at_end(offset);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t key = order_key(loss[j]);
        const std::uint32_t s = slot[static_cast<std::size_t>(key >> kShift)];
        keys[at_end[s]] = key;
        at_end[s] += s != spare;
    }
    std::vector<double> out(c.size());
    for (std::size_t k = 0; k < c.size(); ++k) {
        const std::size_t s = slot[bucket[k]];
        const auto first = keys.begin() + static_cast<std::ptrdiff_t>(offset[s]);
        const auto last = first + static_cast<std::ptrdiff_t>(hist[bucket[k]]);
        const auto at = first + static_cast<std::ptrdiff_t>(n - c[k] - start[bucket[k]]);
        std::nth_element(first, at, last);
        out[k] = from_key(*at);
    }
    return out;
}

// The squared error of each sample, made when it is read.
struct SquaredError {
    const double* y;
    const double* p;
    double operator[](std::size_t i) const {
        const double d = y[i] - p[i];
        return d * d;
    }
};

template <class Loss>
WorstGroups worst_groups_of(const Loss& loss, std::size_t n, const std::vector<std::size_t>& counts) {
    auto key = [](double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; };
    const std::size_t F = counts.size();
    WorstGroups g;
    g.fractions = F;
    g.depth.assign(n, 0);
    g.rank.assign(F, 0);
    if (F == 0 || n == 0) return g;
    // Ranks: the largest fraction first.
    std::vector<std::size_t> by_size(F);
    std::iota(by_size.begin(), by_size.end(), std::size_t{0});
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    std::vector<std::size_t> c(F);
    std::vector<double> t(F);  // thresholds by rank, ascending
    for (std::size_t k = 0; k < F; ++k) {
        g.rank[by_size[k]] = k;
        c[k] = std::min(std::max<std::size_t>(counts[by_size[k]], 1), n);
    }
    t = kth_largest(loss, n, c);
    // Strict depth: the fractions whose threshold lies below the loss.
    // The thresholds ascend, so that a loss equal to one of them equals the
    // first one not below it, t[depth]. Chunk by chunk, one threshold at a
    // time over the chunk's samples, in a loop the compiler vectorises.
    std::vector<std::size_t> above(F + 1, 0);
    std::vector<std::int64_t> ties;
    {
        constexpr std::size_t kChunk = 2048, kLanes = 4;
        // Local arrays, which the compiler knows to overlap nothing else.
        double v[kChunk], dd[kChunk];
        std::vector<std::size_t> lanes(kLanes * (F + 1), 0);
        for (std::size_t i0 = 0; i0 < n; i0 += kChunk) {
            const std::size_t m = std::min(kChunk, n - i0);
            for (std::size_t j = 0; j < m; ++j) {
                v[j] = key(loss[i0 + j]);
                dd[j] = 0.0;
            }
            for (std::size_t k = 0; k < F; ++k) {
                const double tk = t[k];
                for (std::size_t j = 0; j < m; ++j) dd[j] += v[j] > tk ? 1.0 : 0.0;
            }
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t d = static_cast<std::size_t>(dd[j]);
                g.depth[i0 + j] = static_cast<std::uint8_t>(d);
                ++lanes[(j % kLanes) * (F + 1) + d];
                if (d < F && v[j] == t[d]) ties.push_back(static_cast<std::int64_t>(i0 + j));
            }
        }
        for (std::size_t l = 0; l < kLanes; ++l) {
            for (std::size_t d = 0; d <= F; ++d) above[d] += lanes[l * (F + 1) + d];
        }
    }
    // above_k: samples strictly above threshold k; the rest of the fraction
    // are its first ties by position.
    std::vector<std::size_t> need(F);
    std::size_t deeper = 0;
    for (std::size_t k = F; k-- > 0;) {
        deeper += above[k + 1];
        need[k] = c[k] - deeper;
    }
    for (std::int64_t i : ties) {
        const double v = key(loss[i]);
        auto& d = g.depth[static_cast<std::size_t>(i)];
        for (std::size_t k = d; k < F; ++k) {
            if (v == t[k] && need[k] > 0) {
                --need[k];
                d = static_cast<std::uint8_t>(k + 1);
            } else {
                break;
            }
        }
    }
    return g;
}

}  // namespace

WorstGroups worst_groups(const double* loss, std::size_t n, const std::vector<std::size_t>& counts) {
    return worst_groups_of(loss, n, counts);
}

WorstGroups worst_groups_squared(const double* y, const double* p, std::size_t n,
                                 const std::vector<std::size_t>& counts) {
    return worst_groups_of(SquaredError{y, p}, n, counts);
}

std::vector<std::int64_t> members(const WorstGroups& g, std::size_t f) {
    std::vector<std::int64_t> out;
    const std::size_t k = g.rank[f];
    for (std::size_t i = 0; i < g.depth.size(); ++i) {
        if (g.depth[i] > k) out.push_back(static_cast<std::int64_t>(i));
    }
    return out;
}

std::vector<double> fraction_means(const WorstGroups& g, const double* v, const double* w) {
    const std::size_t F = g.fractions;
    std::vector<Sum> num(F + 1), den(F + 1);
    for (std::size_t i = 0; i < g.depth.size(); ++i) {
        const double wi = w ? w[i] : 1.0;
        num[g.depth[i]].add(wi * v[i]);
        den[g.depth[i]].add(wi);
    }
    std::vector<double> by_rank(F);
    Sum a, b;
    for (std::size_t d = F; d > 0; --d) {
        a.add(num[d].value());
        b.add(den[d].value());
        by_rank[d - 1] = b.value() > 0.0 ? a.value() / b.value() : kNaN;
    }
    std::vector<double> out(F);
    for (std::size_t f = 0; f < F; ++f) out[f] = by_rank[g.rank[f]];
    return out;
}

namespace {

// Sums per group over four lanes of samples (i % 4), so that samples of one
// group in a row do not wait on each other's sums; the lanes are added last.
template <bool Weighted>
void group_sums(const WorstGroups& g, const double* y, const double* p, const double* w, std::vector<Sum>& W,
                std::vector<Sum>& Sy, std::vector<Sum>& Num, std::vector<std::size_t>& count) {
    constexpr std::size_t kLanes = 4;
    const std::size_t G = g.fractions + 1, n = g.depth.size();
    std::vector<Sum> lw(Weighted ? kLanes * G : 0), ly(kLanes * G), ln(kLanes * G);
    std::vector<std::size_t> lc(kLanes * G, 0);
    auto one = [&](std::size_t i, std::size_t lane) {
        const std::size_t d = lane * G + g.depth[i];
        const double wi = Weighted ? w[i] : 1.0;
        const double e = y[i] - p[i];
        if (Weighted) lw[d].add(wi);
        ly[d].add(wi * y[i]);
        ln[d].add(wi * (e * e));
        ++lc[d];
    };
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) one(i + l, l);
    }
    for (std::size_t l = 0; i < n; ++i, ++l) one(i, l);
    for (std::size_t d = 0; d < G; ++d) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            const std::size_t at = l * G + d;
            count[d] += lc[at];
            Sy[d].add(ly[at].value());
            Num[d].add(ln[at].value());
            if (Weighted) W[d].add(lw[at].value());
        }
        if (!Weighted) W[d].add(static_cast<double>(count[d]));
    }
}

}  // namespace

std::vector<double> fraction_r2(const WorstGroups& g, const double* y, const double* p, const double* w) {
    const std::size_t F = g.fractions, n = g.depth.size();
    std::vector<Sum> W(F + 1), Sy(F + 1), Num(F + 1), M2(F + 1);
    std::vector<std::size_t> count(F + 1, 0);
    if (w) group_sums<true>(g, y, p, w, W, Sy, Num, count);
    else group_sums<false>(g, y, p, w, W, Sy, Num, count);
    std::vector<double> mean(F + 1);
    for (std::size_t d = 0; d <= F; ++d) mean[d] = W[d].value() > 0.0 ? Sy[d].value() / W[d].value() : 0.0;
    {
        constexpr std::size_t kLanes = 4;
        std::vector<Sum> lm(kLanes * (F + 1));
        auto one = [&](std::size_t i, std::size_t lane) {
            const double wi = w ? w[i] : 1.0;
            const std::size_t d = g.depth[i];
            const double e = y[i] - mean[d];
            lm[lane * (F + 1) + d].add(wi * (e * e));
        };
        std::size_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            for (std::size_t l = 0; l < kLanes; ++l) one(i + l, l);
        }
        for (std::size_t l = 0; i < n; ++i, ++l) one(i, l);
        for (std::size_t d = 0; d <= F; ++d) {
            for (std::size_t l = 0; l < kLanes; ++l) M2[d].add(lm[l * (F + 1) + d].value());
        }
    }
    std::vector<double> by_rank(F);
    Sum tw, tsy, tnum;
    std::size_t m = 0;
    for (std::size_t d = F; d > 0; --d) {
        tw.add(W[d].value());
        tsy.add(Sy[d].value());
        tnum.add(Num[d].value());
        m += count[d];
        const double total = tw.value();
        if (m < 2 || total <= 0.0) {
            by_rank[d - 1] = kNaN;
            continue;
        }
        const double mu = tsy.value() / total;
        Sum den;
        for (std::size_t e = d; e <= F; ++e) {
            const double shift = mean[e] - mu;
            den.add(M2[e].value());
            den.add(W[e].value() * (shift * shift));
        }
        const double num = tnum.value(), dv = den.value();
        by_rank[d - 1] = dv == 0.0 ? (num == 0.0 ? 1.0 : 0.0) : 1.0 - num / dv;
    }
    std::vector<double> out(F);
    for (std::size_t f = 0; f < F; ++f) out[f] = by_rank[g.rank[f]];
    return out;
}

}  // namespace compute
