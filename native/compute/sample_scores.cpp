#include "compute/sample_scores.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <cmath>
#include <limits>
#include <memory>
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

namespace {

// NaN ranks above every number and ties with NaN, so that the order is
// strict and weak and every group of ties advances the loop.
inline bool same_score(const double* score, std::size_t a, std::size_t b) {
    return score[a] == score[b] || (std::isnan(score[a]) && std::isnan(score[b]));
}

// The samples of `order` (ascending positions) by ascending score, equal
// scores by position: a subset's order is the full order without the others.
std::vector<std::size_t> by_score(const double* score, std::vector<std::size_t> order) {
    std::stable_sort(order.begin(), order.end(), [score](std::size_t a, std::size_t b) {
        return score[a] < score[b] || (std::isnan(score[b]) && !std::isnan(score[a]));
    });
    return order;
}

// The area under the ROC curve of the samples of `order`, ranked by score.
double area_of(const std::uint8_t* positive, const double* score, const double* w,
               const std::vector<std::size_t>& order) {
    // Each group of equal scores: its positives beat the negatives below, and
    // tie with its own negatives for one half.
    Sum area, neg_total;
    double neg_below = 0.0, total_pos = 0.0;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t k = i;
        double pos = 0.0, neg = 0.0;
        while (k < order.size() && same_score(score, order[k], order[i])) {
            (positive[order[k]] ? pos : neg) += w ? w[order[k]] : 1.0;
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

}  // namespace

double binary_roc_auc(const std::uint8_t* positive, const double* score, const Subset& s) {
    std::vector<std::size_t> order(s.m);
    for (std::size_t i = 0; i < s.m; ++i) order[i] = s.at(i);
    return area_of(positive, score, s.w, by_score(score, std::move(order)));
}

}  // namespace compute

namespace compute {

namespace {

// An unsigned key in the order of the losses: NaN as +inf, -0.0 as +0.0.
// Keys compare as the losses do, so that the work below is done on keys.
inline std::uint64_t order_key(double v) {
    if (std::isnan(v)) v = std::numeric_limits<double>::infinity();
    v += 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The losses as given, and their keys.
struct Given {
    const double* v;
    std::uint64_t key(std::size_t i) const { return order_key(v[i]); }
};

// The squared error of each sample, made when it is read. It is never
// negative nor -0.0, so that its key is its bits with the top bit set.
struct SquaredError {
    const double* y;
    const double* p;
    std::uint64_t key(std::size_t i) const {
        const double d = y[i] - p[i];
        double v = d * d;
        v = std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits | (std::uint64_t{1} << 63);
    }
};

// Keys are bucketed by their top 16 bits (sign, exponent, 4 mantissa bits).
constexpr unsigned kShift = 48;
constexpr std::size_t kBuckets = std::size_t{1} << 16;
// A bucket's code: the number of thresholds in lower buckets, or, for a
// bucket that holds thresholds, kHolds plus its place among those buckets.
constexpr std::uint16_t kHolds = 0x8000;

inline std::size_t bucket_of(std::uint64_t key) { return static_cast<std::size_t>(key >> kShift); }

// Samples are read in chunks whose buckets are made first, in a loop the
// compiler vectorises, into a local array that overlaps nothing else.
constexpr std::size_t kChunk = 512;

template <class Loss>
void chunk_buckets(const Loss& loss, std::size_t i0, std::size_t m, std::uint64_t* out) {
    for (std::size_t j = 0; j < m; ++j) out[j] = loss.key(i0 + j) >> kShift;
}

// Tables of a fixed size, kept by each thread from one call to the next, so
// that no call clears fresh pages for them: two histograms, zero between
// calls, and the codes of the buckets, read only where a call wrote them.
struct Tables {
    std::vector<std::uint32_t> hist = std::vector<std::uint32_t>(2 * kBuckets, 0);
    std::vector<std::uint16_t> code = std::vector<std::uint16_t>(kBuckets, 0);
};

Tables& tables() {
    thread_local Tables t;
    return t;
}

// What select_thresholds finds: the thresholds, ascending; the number of
// keys above each; and per bucket j that holds thresholds, its first
// threshold first_threshold[j] and its samples with their keys at
// [first_sample[j], first_sample[j + 1]) of gathered and gathered_key, in
// position order.
struct Selection {
    std::vector<std::uint64_t> t;
    std::vector<std::size_t> above;
    std::vector<std::size_t> first_threshold, first_sample, gathered;
    std::vector<std::uint64_t> gathered_key;
};

// Counts of one histogram: Count holds up to n.
template <class Count, class Loss>
std::pair<std::size_t, std::size_t> histogram(const Loss& loss, std::size_t n, Count* h0, Count* h1) {
    // Two histograms filled side by side, so that equal keys in a row do not
    // wait on each other's counts. The second pass makes the buckets again
    // (keeping them would take two bytes a sample). Returns a range of
    // buckets that holds every key: for fewer samples than buckets, the
    // range their buckets span, which costs less to find than reading every
    // bucket would; else all buckets.
    const bool spanned = n < kBuckets;
    std::uint64_t b[kChunk];
    std::uint16_t lowest = spanned ? std::numeric_limits<std::uint16_t>::max() : 0;
    std::uint16_t highest = static_cast<std::uint16_t>(spanned ? 0 : kBuckets - 1);
    for (std::size_t i0 = 0; i0 < n; i0 += kChunk) {
        const std::size_t m = std::min(kChunk, n - i0);
        chunk_buckets(loss, i0, m, b);
        if (spanned) {
            for (std::size_t j = 0; j < m; ++j) {
                lowest = std::min(lowest, static_cast<std::uint16_t>(b[j]));
                highest = std::max(highest, static_cast<std::uint16_t>(b[j]));
            }
        }
        std::size_t j = 0;
        for (; j + 2 <= m; j += 2) {
            ++h0[b[j]];
            ++h1[b[j + 1]];
        }
        if (j < m) ++h0[b[j]];
    }
    return {lowest, highest};
}

// Reads the histograms over a range of buckets that holds every key and
// leaves them zero: the bucket of each ascending position a[k], with the keys
// below that bucket and in it. Returns the range of the buckets that hold keys.
template <class Count>
std::pair<std::size_t, std::size_t> find_buckets(Count* h0, Count* h1, std::pair<std::size_t, std::size_t> range,
                                                 const std::vector<std::size_t>& a, std::vector<std::size_t>& bucket,
                                                 std::vector<std::size_t>& below, std::vector<std::size_t>& size) {
    std::size_t cum = 0, k = 0, lowest = kBuckets, highest = 0;
    const std::size_t F = a.size();
    // Most buckets are empty: runs of eight that are all zero are passed over
    // with one test, and only counts that are not zero are cleared.
    constexpr std::size_t kRun = 8;
    static_assert(kBuckets % kRun == 0, "whole runs");
    for (std::size_t r = range.first - range.first % kRun; r <= range.second; r += kRun) {
        Count any = 0;
        for (std::size_t q = 0; q < kRun; ++q) any |= h0[r + q] | h1[r + q];
        if (any == 0) continue;
        for (std::size_t b = r; b < r + kRun; ++b) {
            const std::size_t cnt = static_cast<std::size_t>(h0[b]) + static_cast<std::size_t>(h1[b]);
            if (cnt == 0) continue;
            h0[b] = 0;
            h1[b] = 0;
            lowest = std::min(lowest, b);
            highest = b;
            for (; k < F && a[k] < cum + cnt; ++k) {
                bucket[k] = b;
                below[k] = cum;
                size[k] = cnt;
            }
            cum += cnt;
        }
    }
    return {lowest, highest};
}

// The thresholds t[k], the keys at ascending position n - c[k] for c
// descending, by a histogram of the buckets and a selection inside the
// buckets that hold them; and each sample's strict depth (the number of
// thresholds below its key) where its bucket tells it, that is, outside
// those buckets.
template <class Loss>
void select_thresholds(const Loss& loss, std::size_t n, const std::vector<std::size_t>& c,
                       std::vector<std::uint8_t>& depth, Selection& sel) {
    const std::size_t F = c.size();
    std::vector<std::size_t> a(F), bucket(F), below(F), size(F);
    for (std::size_t k = 0; k < F; ++k) a[k] = n - c[k];
    Tables& tab = tables();
    std::pair<std::size_t, std::size_t> range;
    if (n <= std::numeric_limits<std::uint32_t>::max()) {
        // Nothing below may throw before the histograms are zero again.
        std::uint32_t* h0 = tab.hist.data();
        range = find_buckets(h0, h0 + kBuckets, histogram(loss, n, h0, h0 + kBuckets), a, bucket,
                             below, size);
    } else {
        std::vector<std::size_t> wide(2 * kBuckets, 0);
        range = find_buckets(wide.data(), wide.data() + kBuckets,
                             histogram(loss, n, wide.data(), wide.data() + kBuckets), a, bucket, below,
                             size);
    }
    // The buckets that hold thresholds, ascending, and the codes of all
    // buckets that hold keys.
    sel.first_threshold.clear();
    sel.first_sample.assign(1, 0);
    std::vector<std::size_t> holding;
    for (std::size_t k = 0; k < F; ++k) {
        if (holding.empty() || holding.back() != bucket[k]) {
            holding.push_back(bucket[k]);
            sel.first_threshold.push_back(k);
            sel.first_sample.push_back(sel.first_sample.back() + size[k]);
        }
    }
    sel.first_threshold.push_back(F);
    std::uint16_t* code = tab.code.data();
    {
        std::size_t k = 0, j = 0;
        for (std::size_t b = range.first; b <= range.second; ++b) {
            while (k < F && bucket[k] < b) ++k;
            if (j < holding.size() && holding[j] == b) {
                code[b] = static_cast<std::uint16_t>(kHolds | j);
                ++j;
            } else {
                code[b] = static_cast<std::uint16_t>(k);
            }
        }
    }
    // Each sample's depth from its bucket, and the samples of the buckets
    // that hold thresholds gathered.
    sel.gathered.resize(sel.first_sample.back());
    sel.gathered_key.resize(sel.first_sample.back());
    std::vector<std::size_t> at(sel.first_sample.begin(), sel.first_sample.end() - 1);
    std::uint8_t* dp = depth.data();
    std::size_t* gp = sel.gathered.data();
    std::uint64_t* kp = sel.gathered_key.data();
    std::size_t* ap = at.data();
    {
        std::uint8_t d[kChunk];
        std::uint64_t b[kChunk];
        for (std::size_t i0 = 0; i0 < n; i0 += kChunk) {
            const std::size_t m = std::min(kChunk, n - i0);
            chunk_buckets(loss, i0, m, b);
            for (std::size_t j = 0; j < m; ++j) {
                const std::uint16_t cd = code[b[j]];
                d[j] = static_cast<std::uint8_t>(cd);
                if (cd & kHolds) {
                    const std::size_t q = ap[cd & 0xff]++;
                    gp[q] = i0 + j;
                    kp[q] = loss.key(i0 + j);
                }
            }
            std::memcpy(dp + i0, d, m);
        }
    }
    // The thresholds inside each such bucket, from its keys.
    sel.t.assign(F, 0);
    sel.above.assign(F, 0);
    std::vector<std::uint64_t> keys;
    for (std::size_t j = 0; j < holding.size(); ++j) {
        const std::size_t k0 = sel.first_threshold[j], k1 = sel.first_threshold[j + 1];
        keys.assign(kp + sel.first_sample[j], kp + sel.first_sample[j + 1]);
        const std::size_t over = n - below[k0] - keys.size();  // keys in higher buckets
        // Many thresholds in one bucket: its keys sorted once; a few: each
        // selected inside the part the one before left above it.
        if (k1 - k0 > 2) {
            std::sort(keys.begin(), keys.end());
            for (std::size_t k = k0; k < k1; ++k) {
                const auto at_k = keys.begin() + static_cast<std::ptrdiff_t>(a[k] - below[k]);
                sel.t[k] = *at_k;
                sel.above[k] = over + static_cast<std::size_t>(keys.end() - std::upper_bound(at_k, keys.end(), *at_k));
            }
        } else {
            auto lo = keys.begin();
            for (std::size_t k = k0; k < k1; ++k) {
                const auto at_k = keys.begin() + static_cast<std::ptrdiff_t>(a[k] - below[k]);
                std::nth_element(lo, at_k, keys.end());
                const std::uint64_t tk = *at_k;
                sel.t[k] = tk;
                std::size_t more = 0;
                for (auto q = at_k + 1; q != keys.end(); ++q) more += *q > tk;
                sel.above[k] = over + more;
                lo = at_k;
            }
        }
    }
}

template <class Loss>
WorstGroups worst_groups_of(const Loss& loss, std::size_t n, const std::vector<std::size_t>& counts) {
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
    for (std::size_t k = 0; k < F; ++k) {
        g.rank[by_size[k]] = k;
        c[k] = std::min(std::max<std::size_t>(counts[by_size[k]], 1), n);
    }
    // Strict depth: the thresholds below the loss. Only the samples of the
    // buckets that hold thresholds need their keys compared; the rest of a
    // fraction are the first ties of its threshold by position, and every
    // tie is in the bucket of its threshold.
    Selection sel;
    select_thresholds(loss, n, c, g.depth, sel);
    std::vector<std::size_t> need(F);
    for (std::size_t k = 0; k < F; ++k) need[k] = c[k] - sel.above[k];
    const std::vector<std::uint64_t>& t = sel.t;
    for (std::size_t j = 0; j + 1 < sel.first_threshold.size(); ++j) {
        const std::size_t k0 = sel.first_threshold[j], k1 = sel.first_threshold[j + 1];
        for (std::size_t q = sel.first_sample[j]; q < sel.first_sample[j + 1]; ++q) {
            const std::size_t i = sel.gathered[q];
            const std::uint64_t v = sel.gathered_key[q];
            std::size_t d = k0;
            while (d < k1 && t[d] < v) ++d;
            for (; d < F && v == t[d] && need[d] > 0; ++d) --need[d];
            g.depth[i] = static_cast<std::uint8_t>(d);
        }
    }
    return g;
}

}  // namespace

WorstGroups worst_groups(const double* loss, std::size_t n, const std::vector<std::size_t>& counts) {
    return worst_groups_of(Given{loss}, n, counts);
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

namespace {

// Neumaier's step on a sum held as s + c, as Sum::add makes it, without a
// branch: both corrections are made and the one that applies is kept.
inline void add_to(double& s, double& c, double v) {
    const double t = s + v;
    const double big = (s - t) + v, small = (v - t) + s;
    c += std::fabs(s) >= std::fabs(v) ? big : small;
    s = t;
}

// Compensated sums held as two plain arrays, one value and one correction
// per entry, so that the loops below keep no object between the samples.
struct Sums {
    explicit Sums(std::size_t size) : s(size, 0.0), c(size, 0.0) {}
    void add(std::size_t at, double v) { add_to(s[at], c[at], v); }
    double value(std::size_t at) const { return s[at] + c[at]; }
    std::vector<double> s, c;
};

}  // namespace

namespace {

template <class Term>
std::vector<double> fraction_means_of(const WorstGroups& g, const Term& v, const double* w) {
    const std::size_t F = g.fractions, n = g.depth.size();
    const std::uint8_t* depth = g.depth.data();
    Sums num(F + 1), den(F + 1);
    std::vector<std::size_t> count(F + 1, 0);
    if (w) {
        for (std::size_t i = 0; i < n; ++i) {
            num.add(depth[i], w[i] * v(i));
            den.add(depth[i], w[i]);
        }
    } else {
        // Ones add up exactly: the count is the sum of the weights.
        for (std::size_t i = 0; i < n; ++i) {
            num.add(depth[i], v(i));
            ++count[depth[i]];
        }
    }
    std::vector<double> by_rank(F);
    Sum a, b;
    for (std::size_t d = F; d > 0; --d) {
        a.add(num.value(d));
        b.add(w ? den.value(d) : static_cast<double>(count[d]));
        by_rank[d - 1] = b.value() != 0.0 ? a.value() / b.value() : kNaN;
    }
    std::vector<double> out(F);
    for (std::size_t f = 0; f < F; ++f) out[f] = by_rank[g.rank[f]];
    return out;
}

}  // namespace

std::vector<double> fraction_means(const WorstGroups& g, const double* v, const double* w) {
    return fraction_means_of(g, [v](std::size_t i) { return v[i]; }, w);
}

std::vector<double> fraction_mse(const WorstGroups& g, const double* y, const double* p, const double* w) {
    return fraction_means_of(g, [y, p](std::size_t i) {
        const double d = y[i] - p[i];
        return d * d;
    }, w);
}

std::vector<double> fraction_mae(const WorstGroups& g, const double* y, const double* p, const double* w) {
    return fraction_means_of(g, [y, p](std::size_t i) { return std::fabs(y[i] - p[i]); }, w);
}

std::vector<double> fraction_accuracy(const WorstGroups& g, const std::int64_t* y, const std::int64_t* p,
                                      const double* w) {
    return fraction_means_of(g, [y, p](std::size_t i) { return y[i] == p[i] ? 1.0 : 0.0; }, w);
}

namespace {

// Two compensated sums side by side, stepped together in a vector of two
// doubles: each half takes add_to's steps, so that each sum is the same bit
// for bit as its own Sum would give.
using Double2 = double __attribute__((vector_size(16)));
using Bits2 = decltype(Double2{} >= Double2{});  // 64-bit integers

struct SumPair {
    Double2 s = {0.0, 0.0}, c = {0.0, 0.0};
    void add(Double2 v) {
        const Double2 t = s + v;
        const Double2 big = (s - t) + v, small = (v - t) + s;
        const Bits2 magnitude = ~Bits2{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
        Bits2 sb, vb, bb, mb;
        std::memcpy(&sb, &s, sizeof sb);
        std::memcpy(&vb, &v, sizeof vb);
        std::memcpy(&bb, &big, sizeof bb);
        std::memcpy(&mb, &small, sizeof mb);
        sb &= magnitude;
        vb &= magnitude;
        Double2 abs_s, abs_v;
        std::memcpy(&abs_s, &sb, sizeof abs_s);
        std::memcpy(&abs_v, &vb, sizeof abs_v);
        const Bits2 keep = abs_s >= abs_v;  // add_to's comparison, half by half
        const Bits2 kept_bits = (keep & bb) | (~keep & mb);
        Double2 kept;
        std::memcpy(&kept, &kept_bits, sizeof kept);
        c += kept;
        s = t;
    }
    double value(int half) const { return s[half] + c[half]; }
};

// one(i, i % 4) for i < n, four samples a step, so that the four lanes'
// sums do not wait on each other.
template <class F>
void over_lanes(std::size_t n, const F& one) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        one(i, 0);
        one(i + 1, 1);
        one(i + 2, 2);
        one(i + 3, 3);
    }
    for (std::size_t l = 0; i < n; ++i, ++l) one(i, l);
}

// Sums per group over four lanes of samples (i % 4), so that samples of one
// group in a row do not wait on each other's sums; the lanes are added last.
// The sums of y and of the squared errors of one lane and group are a pair.
// Unweighted, the weights' sum is the count, which ones add up to exactly.
template <bool Weighted>
void group_sums(const WorstGroups& g, const double* y, const double* p, const double* w, std::vector<Sum>& W,
                std::vector<Sum>& Sy, std::vector<Sum>& Num, std::vector<std::size_t>& count) {
    constexpr std::size_t kLanes = 4;
    const std::size_t G = g.fractions + 1, n = g.depth.size();
    const std::uint8_t* depth = g.depth.data();
    Sums lw(Weighted ? kLanes * G : 0);
    std::vector<SumPair> lyn(kLanes * G);
    std::vector<std::size_t> lc(kLanes * G, 0);
    auto one = [&](std::size_t i, std::size_t lane) {
        const std::size_t d = lane * G + depth[i];
        const double e = y[i] - p[i];
        if (Weighted) {
            lw.add(d, w[i]);
            lyn[d].add(Double2{w[i] * y[i], w[i] * (e * e)});
        } else {
            lyn[d].add(Double2{y[i], e * e});
        }
        ++lc[d];
    };
    over_lanes(n, one);
    for (std::size_t d = 0; d < G; ++d) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            const std::size_t at = l * G + d;
            count[d] += lc[at];
            Sy[d].add(lyn[at].value(0));
            Num[d].add(lyn[at].value(1));
            if (Weighted) W[d].add(lw.value(at));
        }
        if (!Weighted) W[d].add(static_cast<double>(count[d]));
    }
}

// The weighted sums of squares about each group's mean, over four lanes.
template <bool Weighted>
void group_squares(const WorstGroups& g, const double* y, const double* w, const std::vector<double>& mean,
                   std::vector<Sum>& M2) {
    constexpr std::size_t kLanes = 4;
    const std::size_t G = g.fractions + 1, n = g.depth.size();
    const std::uint8_t* depth = g.depth.data();
    const double* mu = mean.data();
    Sums lm(kLanes * G);
    auto one = [&](std::size_t i, std::size_t lane) {
        const std::size_t d = depth[i];
        const double e = y[i] - mu[d];
        lm.add(lane * G + d, Weighted ? w[i] * (e * e) : e * e);
    };
    over_lanes(n, one);
    for (std::size_t d = 0; d < G; ++d) {
        for (std::size_t l = 0; l < kLanes; ++l) M2[d].add(lm.value(l * G + d));
    }
}

}  // namespace

std::vector<double> fraction_r2(const WorstGroups& g, const double* y, const double* p, const double* w) {
    const std::size_t F = g.fractions;
    std::vector<Sum> W(F + 1), Sy(F + 1), Num(F + 1), M2(F + 1);
    std::vector<std::size_t> count(F + 1, 0);
    if (w) group_sums<true>(g, y, p, w, W, Sy, Num, count);
    else group_sums<false>(g, y, p, w, W, Sy, Num, count);
    std::vector<double> mean(F + 1);
    for (std::size_t d = 0; d <= F; ++d) mean[d] = W[d].value() != 0.0 ? Sy[d].value() / W[d].value() : 0.0;
    if (w) group_squares<true>(g, y, w, mean, M2);
    else group_squares<false>(g, y, w, mean, M2);
    std::vector<double> by_rank(F);
    Sum tw, tsy, tnum;
    std::size_t m = 0;
    for (std::size_t d = F; d > 0; --d) {
        tw.add(W[d].value());
        tsy.add(Sy[d].value());
        tnum.add(Num[d].value());
        m += count[d];
        const double total = tw.value();
        if (m < 2 || total == 0.0) {
            by_rank[d - 1] = kNaN;
            continue;
        }
        const double mu = tsy.value() / total;
        Sum den;
        for (std::size_t e = d; e <= F; ++e) {
            const double shift = mean[e] - mu;
            den.add(M2[e].value());
            den.add(W[e].value() * (shift * shift));
            // A group whose weights sum to zero: its squares are about 0, and
            // moving them to mu takes its first moment (its sum) too.
            if (W[e].value() == 0.0 && Sy[e].value() != 0.0) den.add(2.0 * shift * Sy[e].value());
        }
        const double num = tnum.value(), dv = den.value();
        // A target nearly constant on the fraction: its sum of squares is
        // lost to cancellation in the sums per group, and is taken again
        // about the fraction's own mean, as the all-sample R^2 takes it.
        if (std::fabs(dv) <= 1e-3 * std::fabs(total) * mu * mu) {
            std::vector<std::int64_t> rows;
            for (std::size_t i = 0; i < g.depth.size(); ++i) {
                if (g.depth[i] > d - 1) rows.push_back(static_cast<std::int64_t>(i));
            }
            by_rank[d - 1] = r2(y, p, Subset{rows.data(), rows.size(), w});
            continue;
        }
        by_rank[d - 1] = dv == 0.0 ? (num == 0.0 ? 1.0 : 0.0) : 1.0 - num / dv;
    }
    std::vector<double> out(F);
    for (std::size_t f = 0; f < F; ++f) out[f] = by_rank[g.rank[f]];
    return out;
}

std::vector<double> fraction_roc_auc(const WorstGroups& g, const std::uint8_t* positive, const double* score,
                                     const double* w) {
    // One sort of every sample; each fraction's order is the samples of the
    // fraction in that order, as sorting the fraction alone gives it.
    const std::size_t n = g.depth.size();
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    const std::vector<std::size_t> sorted = by_score(score, std::move(all));
    std::vector<double> out(g.fractions);
    std::vector<std::size_t> rows;
    for (std::size_t f = 0; f < g.fractions; ++f) {
        rows.clear();
        for (std::size_t i : sorted) if (g.depth[i] > g.rank[f]) rows.push_back(i);
        out[f] = area_of(positive, score, w, rows);
    }
    return out;
}

}  // namespace compute
