#include "compute/block_selection.hpp"

#include <cmath>
#include <cstring>

#include "compute/sample_scores.hpp"

namespace compute {

std::uint64_t loss_key(double loss) {
    if (std::isnan(loss)) loss = INFINITY;
    if (loss == 0.0) loss = 0.0;  // -0.0 ranks with +0.0
    std::uint64_t bits;
    std::memcpy(&bits, &loss, sizeof bits);
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    return (bits & sign) ? ~bits : bits | sign;
}

namespace {

int shift_of(int level) { return 8 * (kKeyBytes - 1 - level); }

// The bits above byte `level`.
std::uint64_t high_mask(int level) {
    return level == 0 ? 0 : ~std::uint64_t{0} << (shift_of(level) + 8);
}

}  // namespace

void key_histogram(const std::uint64_t* keys, std::size_t n, std::uint64_t prefix, int level,
                   std::int64_t* hist) {
    const std::uint64_t mask = high_mask(level), want = prefix & mask;
    const int shift = shift_of(level);
    for (std::size_t i = 0; i < n; ++i) {
        if ((keys[i] & mask) == want) ++hist[(keys[i] >> shift) & 0xff];
    }
}

void key_histograms(const std::uint64_t* keys, std::size_t n, const std::uint64_t* prefixes, std::size_t count,
                    int level, std::int64_t* hist) {
    const std::uint64_t mask = high_mask(level);
    const int shift = shift_of(level);
    // The distinct prefixes above `level`, and which of them each one is.
    std::vector<std::uint64_t> wants;
    std::vector<std::size_t> which(count);
    for (std::size_t f = 0; f < count; ++f) {
        const std::uint64_t want = prefixes[f] & mask;
        std::size_t d = 0;
        while (d < wants.size() && wants[d] != want) ++d;
        if (d == wants.size()) wants.push_back(want);
        which[f] = d;
    }
    std::vector<std::int64_t> shared(wants.size() * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t high = keys[i] & mask;
        for (std::size_t d = 0; d < wants.size(); ++d) {
            if (high == wants[d]) ++shared[d * kBuckets + ((keys[i] >> shift) & 0xff)];
        }
    }
    for (std::size_t f = 0; f < count; ++f) {
        for (std::size_t b = 0; b < kBuckets; ++b) hist[f * kBuckets + b] += shared[which[f] * kBuckets + b];
    }
}

bool next_prefix(const std::int64_t* hist, int level, std::uint64_t& prefix, std::int64_t& need) {
    for (std::size_t b = kBuckets; b-- > 0;) {
        if (hist[b] >= need) {
            prefix |= static_cast<std::uint64_t>(b) << shift_of(level);
            return true;
        }
        need -= hist[b];
    }
    return false;
}

std::uint64_t top_bytes_mask(int bytes) {
    if (bytes <= 0) return 0;
    if (bytes >= kKeyBytes) return ~std::uint64_t{0};
    return ~std::uint64_t{0} << (8 * (kKeyBytes - bytes));
}

void bucket_members(const std::uint64_t* keys, std::size_t n, std::uint64_t prefix, int bytes,
                    std::int64_t first, std::vector<std::uint64_t>& out_keys,
                    std::vector<std::int64_t>& out_positions) {
    const std::uint64_t mask = top_bytes_mask(bytes), want = prefix & mask;
    for (std::size_t i = 0; i < n; ++i) {
        if ((keys[i] & mask) != want) continue;
        out_keys.push_back(keys[i]);
        out_positions.push_back(first + static_cast<std::int64_t>(i));
    }
}

std::int64_t count_equal(const std::uint64_t* keys, std::size_t n, std::uint64_t key) {
    std::int64_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += keys[i] == key;
    return c;
}

namespace {

template <class Chosen>
void fields_of(const BlockColumns& c, std::size_t n, const Chosen& chosen, double* out) {
    Sum count, weight, sy, squares, absolute, hits, ll;
    for (std::size_t i = 0; i < n; ++i) {
        if (!chosen(i)) continue;
        const double w = c.w ? c.w[i] : 1.0;
        count.add(1.0);
        weight.add(w);
        if (c.y) {
            const double d = c.y[i] - c.p[i];
            sy.add(w * c.y[i]);
            squares.add(w * (d * d));
            absolute.add(w * std::fabs(d));
        } else {
            hits.add(w * c.hit[i]);
            ll.add(w * c.ll[i]);
        }
    }
    const double W = weight.value();
    const double mean = W > 0.0 ? sy.value() / W : 0.0;
    Sum m2;
    if (c.y) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!chosen(i)) continue;
            const double e = c.y[i] - mean;
            m2.add((c.w ? c.w[i] : 1.0) * (e * e));
        }
    }
    out[kCount] = count.value();
    out[kWeight] = W;
    out[kMean] = mean;
    out[kM2] = m2.value();
    out[kSquares] = squares.value();
    out[kAbsolute] = absolute.value();
    out[kHits] = hits.value();
    out[kLogLoss] = ll.value();
}

}  // namespace

void subset_fields(const BlockColumns& c, const std::uint64_t* keys, std::size_t n, std::uint64_t threshold,
                   std::int64_t take, bool all, double* out) {
    if (all) {
        fields_of(c, n, [](std::size_t) { return true; }, out);
        return;
    }
    // The tied samples chosen, in position order: the first `take`.
    std::size_t last_tie = 0;
    std::int64_t ties = 0;
    for (std::size_t i = 0; i < n && ties < take; ++i) {
        if (keys[i] == threshold) {
            ++ties;
            last_tie = i + 1;
        }
    }
    fields_of(c, n, [&](std::size_t i) { return keys[i] > threshold || (keys[i] == threshold && i < last_tie); },
              out);
}

namespace {

// Which samples each of `count` subsets holds, and then all of them: a
// key above the subset's threshold, or equal to it and among its first
// `take` such samples in position order.
class Subsets {
public:
    Subsets(const std::uint64_t* keys, std::size_t n, const std::uint64_t* thresholds, const std::int64_t* takes,
            std::size_t count)
        : thresholds_(thresholds), count_(count), last_tie_(count, 0) {
        for (std::size_t f = 0; f < count; ++f) {
            std::int64_t ties = 0;
            for (std::size_t i = 0; i < n && ties < takes[f]; ++i) {
                if (keys[i] == thresholds[f]) {
                    ++ties;
                    last_tie_[f] = i + 1;
                }
            }
        }
    }
    std::size_t size() const { return count_ + 1; }
    bool holds(std::size_t f, std::uint64_t key, std::size_t i) const {
        return f == count_ || key > thresholds_[f] || (key == thresholds_[f] && i < last_tie_[f]);
    }

private:
    const std::uint64_t* thresholds_;
    std::size_t count_;
    std::vector<std::size_t> last_tie_;
};

// The sums of each subset, as fields_of adds them (a weight of 1 added per
// sample is the count, exactly).
struct SubsetSums {
    explicit SubsetSums(std::size_t size) : count(size, 0), weight(size), sy(size), squares(size), absolute(size),
                                            hits(size), ll(size), m2(size) {}
    std::vector<std::size_t> count;
    std::vector<Sum> weight, sy, squares, absolute, hits, ll, m2;
};

void first_sums(const BlockColumns& c, const std::uint64_t* keys, std::size_t n, const Subsets& sub, SubsetSums& t) {
    for (std::size_t i = 0; i < n; ++i) {
        const double w = c.w ? c.w[i] : 1.0;
        double a = 0.0, b = 0.0, e = 0.0;
        if (c.y) {
            const double d = c.y[i] - c.p[i];
            a = w * c.y[i];
            b = w * (d * d);
            e = w * std::fabs(d);
        } else {
            a = w * c.hit[i];
            b = w * c.ll[i];
        }
        for (std::size_t f = 0; f < sub.size(); ++f) {
            if (!sub.holds(f, keys[i], i)) continue;
            ++t.count[f];
            if (c.w) t.weight[f].add(w);
            if (c.y) {
                t.sy[f].add(a);
                t.squares[f].add(b);
                t.absolute[f].add(e);
            } else {
                t.hits[f].add(a);
                t.ll[f].add(b);
            }
        }
    }
}

void squares_about_means(const BlockColumns& c, const std::uint64_t* keys, std::size_t n, const Subsets& sub,
                         const std::vector<double>& mean, SubsetSums& t) {
    for (std::size_t i = 0; i < n; ++i) {
        const double w = c.w ? c.w[i] : 1.0;
        for (std::size_t f = 0; f < sub.size(); ++f) {
            if (!sub.holds(f, keys[i], i)) continue;
            const double e = c.y[i] - mean[f];
            t.m2[f].add(w * (e * e));
        }
    }
}

}  // namespace

void subsets_fields(const BlockColumns& c, const std::uint64_t* keys, std::size_t n, const std::uint64_t* thresholds,
                    const std::int64_t* takes, std::size_t count, double* out) {
    const Subsets sub(keys, n, thresholds, takes, count);
    SubsetSums t(sub.size());
    first_sums(c, keys, n, sub, t);
    std::vector<double> weight(sub.size()), mean(sub.size());
    for (std::size_t f = 0; f < sub.size(); ++f) {
        weight[f] = c.w ? t.weight[f].value() : static_cast<double>(t.count[f]);
        mean[f] = weight[f] > 0.0 ? t.sy[f].value() / weight[f] : 0.0;
    }
    if (c.y) squares_about_means(c, keys, n, sub, mean, t);
    for (std::size_t f = 0; f < sub.size(); ++f) {
        double* o = out + f * kFields;
        o[kCount] = static_cast<double>(t.count[f]);
        o[kWeight] = weight[f];
        o[kMean] = mean[f];
        o[kM2] = t.m2[f].value();
        o[kSquares] = t.squares[f].value();
        o[kAbsolute] = t.absolute[f].value();
        o[kHits] = t.hits[f].value();
        o[kLogLoss] = t.ll[f].value();
    }
}

void merge_fields(double* into, const double* from) {
    const double wa = into[kWeight], wb = from[kWeight], w = wa + wb;
    if (w > 0.0) {
        const double delta = from[kMean] - into[kMean];
        into[kM2] += from[kM2] + delta * delta * (wa * wb / w);
        into[kMean] = (wa * into[kMean] + wb * from[kMean]) / w;
    } else {
        into[kM2] += from[kM2];
    }
    into[kWeight] = w;
    for (int f : {kCount, kSquares, kAbsolute, kHits, kLogLoss}) into[f] += from[f];
}

}  // namespace compute
