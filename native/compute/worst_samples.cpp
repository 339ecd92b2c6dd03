#include "compute/worst_samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace resilience {
namespace {

// Merges that count, for ascending values a[i], the ascending values b below
// them (Above = false: b < a) or not above them (Above = true: b <= a), written
// to out[i]. Without branches; Up walks a[i, end) from below, Down walks
// a[end, i) from above, so that four of them can run side by side without
// waiting on each other's loads.
template <bool Above>
struct Up {
    const double* a;
    const double* b;
    std::size_t nb;
    std::uint64_t* out;
    std::size_t i, end, j = 0;
    bool active() const { return i < end && j < nb; }
    void step() {
        const bool take = Above ? a[i] < b[j] : a[i] <= b[j];
        out[i] = j;
        i += take;
        j += !take;
    }
    void finish() {
        while (active()) step();
        for (; i < end; ++i) out[i] = nb;
    }
};

template <bool Above>
struct Down {
    const double* a;
    const double* b;
    std::uint64_t* out;
    std::size_t i, end, j;  // a[end, i) and b[0, j) remain
    bool active() const { return i > end && j > 0; }
    void step() {
        const bool skip = Above ? b[j - 1] > a[i - 1] : b[j - 1] >= a[i - 1];
        out[i - 1] = j;
        j -= skip;
        i -= !skip;
    }
    void finish() {
        while (active()) step();
        for (; i > end; --i) out[i - 1] = 0;
    }
};

// lo[i]: the values of b below a[i]; hi[i]: those not above it.
void count_below(const double* a, std::size_t na, const double* b, std::size_t nb,
                 std::vector<std::uint64_t>& lo, std::vector<std::uint64_t>& hi) {
    lo.resize(na);
    hi.resize(na);
    const std::size_t half = na / 2;
    Up<false> lo_up{a, b, nb, lo.data(), 0, half};
    Up<true> hi_up{a, b, nb, hi.data(), 0, half};
    Down<false> lo_down{a, b, lo.data(), na, half, nb};
    Down<true> hi_down{a, b, hi.data(), na, half, nb};
    while (lo_up.active() && hi_up.active() && lo_down.active() && hi_down.active()) {
        lo_up.step();
        hi_up.step();
        lo_down.step();
        hi_down.step();
    }
    lo_up.finish();
    hi_up.finish();
    lo_down.finish();
    hi_down.finish();
}

// sum over i < k of max(v[i], c), for ascending v with prefix sums `prefix`.
template <class Sum>
Sum sum_of_max(const std::vector<std::uint64_t>& v, const std::vector<Sum>& prefix, std::size_t k,
               Sum c) {
    const std::size_t t = static_cast<std::size_t>(
        std::upper_bound(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), c) - v.begin());
    return c * static_cast<Sum>(t) + (prefix[k] - prefix[t]);
}

// The sums of the r largest of v[0, size) for r = want[0] >= want[1] >= ...;
// reorders v.
void largest_sums(double* v, std::size_t size, const std::vector<std::size_t>& want,
                  std::vector<double>& sums) {
    // Select each count inside the range kept for the one before.
    std::size_t end = size;
    for (std::size_t r : want) {
        if (r < end) std::nth_element(v, v + r, v + end, std::greater<double>());
        end = r;
    }
    // Prefix sums at the wanted counts, smallest count first.
    sums.assign(want.size(), 0.0);
    double sum = 0.0;
    std::size_t i = 0;
    for (std::size_t w = want.size(); w-- > 0;) {
        for (; i < want[w]; ++i) sum += v[i];
        sums[w] = sum;
    }
}

// Counts of the buckets: Count holds up to n, the number of losses.
template <class Count>
Status worst_mse_counted(const double* y, const double* pred, std::size_t n, double* loss,
                         Values& out) {
    // Squared errors are non-negative, so their bits order them; the top 16
    // bits (sign, exponent, 4 mantissa bits) bucket them. The mask keeps a
    // NaN's sign bit out of the index; such input is reported below.
    constexpr int kShift = 48;
    constexpr std::size_t kBuckets = std::size_t{1} << 15;
    auto bucket_of = [](double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return static_cast<std::size_t>(bits >> kShift) & (kBuckets - 1);
    };
    std::vector<Count> count(kBuckets, 0);
    bool finite = true;
    double largest = 0.0, smallest = HUGE_VAL;
    for (std::size_t i = 0; i < n; ++i) {
        finite &= std::isfinite(y[i]) & std::isfinite(pred[i]);
        const double d = y[i] - pred[i];
        loss[i] = d * d;
        largest = std::max(largest, loss[i]);
        smallest = std::min(smallest, loss[i]);
        ++count[bucket_of(loss[i])];
    }
    if (!finite) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(y[i])) return Status::non_finite_target;
            if (!std::isfinite(pred[i])) return Status::non_finite_prediction;
        }
    }

    // Only the buckets from the smallest loss's to the largest's hold any.
    const std::size_t top = bucket_of(largest) + 1, bottom = bucket_of(smallest);

    // The bucket of the k-th largest loss for each fraction, and how many of
    // that bucket's largest losses it takes.
    std::array<std::size_t, kFractions> k{}, bucket{}, take{};
    for (int s = 1; s <= kFractions; ++s) k[s - 1] = worst_count(s, n);
    {
        std::size_t above = 0;
        int s = 0;
        for (std::size_t b = top; b-- > 0 && s < kFractions;) {
            while (s < kFractions && above + count[b] >= k[s]) {
                bucket[s] = b;
                take[s] = k[s] - above;
                ++s;
            }
            above += count[b];
        }
    }

    // Distinct boundary buckets, descending. code[b] is the band of bucket b:
    // j for the buckets between boundaries j - 1 and j (0 above the first),
    // kBands + j for boundary bucket j itself, whose losses are also copied out.
    constexpr std::size_t kBands = kFractions + 1;
    std::vector<std::size_t> boundaries;
    for (int s = 0; s < kFractions; ++s) {
        if (boundaries.empty() || boundaries.back() != bucket[s]) boundaries.push_back(bucket[s]);
    }
    std::vector<std::uint8_t> code(kBuckets);
    {
        std::size_t j = 0;
        for (std::size_t b = top; b-- > bottom;) {
            while (j < boundaries.size() && b < boundaries[j]) ++j;
            const bool edge = j < boundaries.size() && b == boundaries[j];
            code[b] = static_cast<std::uint8_t>(edge ? kBands + j : j);
        }
    }
    std::array<std::size_t, kBands + kFractions> start{};
    std::size_t total = 0;
    for (std::size_t j = 0; j < boundaries.size(); ++j) {
        start[kBands + j] = total;
        total += count[boundaries[j]];
    }
    // Where the losses of each boundary bucket are copied to.
    std::vector<double> members(total);
    std::array<double*, kBands + kFractions> dst{};
    for (std::size_t j = 0; j < boundaries.size(); ++j) dst[kBands + j] = members.data() + start[kBands + j];
    // Two sets of sums, alternating, so that runs of one band do not wait on
    // each other's additions.
    std::array<double, kBands + kFractions> band_sum{}, odd_sum{};
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const double v = loss[i], w = loss[i + 1];
        const std::uint8_t c = code[bucket_of(v)], e = code[bucket_of(w)];
        band_sum[c] += v;
        if (c >= kBands) *dst[c]++ = v;
        odd_sum[e] += w;
        if (e >= kBands) *dst[e]++ = w;
    }
    if (i < n) {
        const std::uint8_t c = code[bucket_of(loss[i])];
        band_sum[c] += loss[i];
        if (c >= kBands) *dst[c]++ = loss[i];
    }
    for (std::size_t c = 0; c < band_sum.size(); ++c) band_sum[c] += odd_sum[c];

    // Each boundary bucket: the sums of its largest losses for the fractions
    // that end in it.
    std::array<double, kFractions> partial{};
    for (std::size_t j = 0; j < boundaries.size(); ++j) {
        std::vector<std::size_t> want;
        std::vector<int> which;
        for (int s = kFractions; s-- > 0;) {
            if (bucket[s] == boundaries[j]) {
                want.push_back(take[s]);
                which.push_back(s);
            }
        }
        std::vector<double> sums;
        largest_sums(members.data() + start[kBands + j], count[boundaries[j]], want, sums);
        for (std::size_t w = 0; w < want.size(); ++w) partial[which[w]] = sums[w];
    }
    for (int s = 0; s < kFractions; ++s) {
        // Everything above the boundary bucket of s, then its part of that bucket.
        std::size_t j = 0;
        while (boundaries[j] != bucket[s]) ++j;
        double sum = 0.0;
        for (std::size_t t = 0; t < j; ++t) sum += band_sum[t] + band_sum[kBands + t];
        sum += band_sum[j] + partial[s];
        out[s] = sum / static_cast<double>(k[s]);
    }
    return Status::ok;
}

// The narrow counts, which keep the table of counts small, wherever no bucket
// can hold more than they count.
template <class Narrow, class Wide>
Status worst_mse_with(const double* y, const double* pred, std::size_t n, double* loss, Values& out) {
    if (n <= std::numeric_limits<Narrow>::max()) return worst_mse_counted<Narrow>(y, pred, n, loss, out);
    return worst_mse_counted<Wide>(y, pred, n, loss, out);
}

__extension__ typedef unsigned __int128 Uint128;

// The AUCs with pair counts summed in Sum, which must hold 2 n_pos n_neg:
// no sum below is larger.
template <class Sum>
void worst_auc_summed(const double* pos, std::size_t n_pos, const double* neg, std::size_t n_neg,
                      Values& out) {
    static_assert(sizeof(Sum) >= sizeof(unsigned), "sums that are not promoted to int");
    // Per positive: the negatives below it (lo) and not above it (hi).
    std::vector<std::uint64_t> lo, hi;
    count_below(pos, n_pos, neg, n_neg, lo, hi);
    std::vector<Sum> lo_sum(n_pos + 1, 0), hi_sum(n_pos + 1, 0);
    for (std::size_t i = 0; i < n_pos; ++i) {
        lo_sum[i + 1] = lo_sum[i] + static_cast<Sum>(lo[i]);
        hi_sum[i + 1] = hi_sum[i] + static_cast<Sum>(hi[i]);
    }
    for (int s = 1; s <= kFractions; ++s) {
        // The kp lowest positives against the kn highest negatives, those
        // from position c on. Twice the pairs ranked right, ties counting one:
        // the sum over the positives of max(lo, c) + max(hi, c) - 2c.
        const std::size_t kp = worst_count(s, n_pos), kn = worst_count(s, n_neg);
        const Sum c = static_cast<Sum>(n_neg - kn);
        const Sum twice = sum_of_max(lo, lo_sum, kp, c) + sum_of_max(hi, hi_sum, kp, c) -
                          2 * c * static_cast<Sum>(kp);
        out[s - 1] = static_cast<double>(twice) /
                     (2.0 * static_cast<double>(kp) * static_cast<double>(kn));
    }
}

// The narrow sums where they hold every sum, the 128-bit ones beyond.
template <class Narrow>
void worst_auc_with(const double* pos, std::size_t n_pos, const double* neg, std::size_t n_neg,
                    Values& out) {
    // n_pos + n_neg fits in a size_t, so 2 n_pos n_neg fits in 128 bits.
    const Uint128 most = Uint128{2} * n_pos * n_neg;
    if (most <= std::numeric_limits<Narrow>::max()) {
        worst_auc_summed<Narrow>(pos, n_pos, neg, n_neg, out);
    } else {
        worst_auc_summed<Uint128>(pos, n_pos, neg, n_neg, out);
    }
}

}  // namespace

Status worst_mse(const double* y, const double* pred, std::size_t n, double* loss, Values& out) {
    return worst_mse_with<std::uint32_t, std::size_t>(y, pred, n, loss, out);
}

Status split_by_class(const double* score, const std::uint8_t* positive, std::size_t n,
                      double* loss, double* pos, double* neg, std::size_t& n_pos) {
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) finite &= std::isfinite(score[i]);
    if (!finite) return Status::non_finite_prediction;
    std::size_t n_neg = 0;
    n_pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool p = positive[i] != 0;
        const double v = score[i];
        const double either[2] = {v, 1.0 - v};  // chosen by index: no branch
        loss[i] = either[p];
        // Written to both, kept by the class's count only; room for one more.
        pos[n_pos] = v;
        neg[n_neg] = v;
        n_pos += p;
        n_neg += !p;
    }
    return Status::ok;
}

void worst_auc_sorted(const double* pos, std::size_t n_pos, const double* neg, std::size_t n_neg,
                      Values& out) {
    worst_auc_with<std::uint64_t>(pos, n_pos, neg, n_neg, out);
}

}  // namespace resilience
