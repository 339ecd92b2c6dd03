#include "compute/block_selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "compute/sample_scores.hpp"

namespace compute {

void squared_error_keys(const double* y, const double* p, std::size_t n, std::uint64_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double d = y[i] - p[i];
        out[i] = loss_key(d * d);
    }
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

namespace {

// The distinct values of `count` masked prefixes, which of them each prefix
// is, and a small open-addressing table that finds a value's index in a few
// steps whatever the count (a key is looked up once per pass).
class PrefixSet {
public:
    PrefixSet(const std::uint64_t* prefixes, std::size_t count, std::uint64_t mask) : which_(count) {
        for (std::size_t f = 0; f < count; ++f) {
            const std::uint64_t want = prefixes[f] & mask;
            std::size_t d = 0;
            while (d < wants_.size() && wants_[d] != want) ++d;
            if (d == wants_.size()) wants_.push_back(want);
            which_[f] = d;
        }
        while ((std::size_t{1} << bits_) < 4 * wants_.size()) ++bits_;
        slots_.assign(std::size_t{1} << bits_, kEmpty);
        for (std::size_t d = 0; d < wants_.size(); ++d) {
            std::size_t h = slot(wants_[d]);
            while (slots_[h] != kEmpty) h = (h + 1) & (slots_.size() - 1);
            slots_[h] = d;
        }
    }
    std::size_t size() const { return wants_.size(); }
    std::size_t which(std::size_t f) const { return which_[f]; }
    // The index of `value` among the distinct prefixes, or kEmpty.
    std::size_t find(std::uint64_t value) const {
        for (std::size_t h = slot(value);; h = (h + 1) & (slots_.size() - 1)) {
            const std::size_t d = slots_[h];
            if (d == kEmpty || wants_[d] == value) return d;
        }
    }
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

private:
    std::size_t slot(std::uint64_t v) const {
        return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    std::vector<std::uint64_t> wants_;
    std::vector<std::size_t> which_, slots_;
    int bits_ = 4;
};

}  // namespace

void key_histograms(const std::uint64_t* keys, std::size_t n, const std::uint64_t* prefixes, std::size_t count,
                    int level, std::int64_t* hist) {
    const std::uint64_t mask = high_mask(level);
    const int shift = shift_of(level);
    const PrefixSet set(prefixes, count, mask);
    std::vector<std::int64_t> shared(set.size() * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t d = set.find(keys[i] & mask);
        if (d != PrefixSet::kEmpty) ++shared[d * kBuckets + ((keys[i] >> shift) & 0xff)];
    }
    for (std::size_t f = 0; f < count; ++f) {
        for (std::size_t b = 0; b < kBuckets; ++b) hist[f * kBuckets + b] += shared[set.which(f) * kBuckets + b];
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

void buckets_members(const std::uint64_t* keys, std::size_t n, const std::uint64_t* prefixes, std::size_t count,
                     int bytes, std::int64_t first, const std::int64_t* positions,
                     std::vector<std::vector<std::uint64_t>>& out_keys,
                     std::vector<std::vector<std::int64_t>>& out_positions) {
    const std::uint64_t mask = top_bytes_mask(bytes);
    // The prefixes that take samples, and which of them each is.
    std::vector<std::uint64_t> live;
    std::vector<std::size_t> which(count, PrefixSet::kEmpty);
    for (std::size_t f = 0; f < count; ++f) {
        if (prefixes[f] == kNoPrefix) continue;
        which[f] = live.size();
        live.push_back(prefixes[f]);
    }
    const PrefixSet set(live.data(), live.size(), mask);
    std::vector<std::vector<std::uint64_t>> keys_of(set.size());
    std::vector<std::vector<std::int64_t>> positions_of(set.size());
    for (std::size_t i = 0; i < n && set.size(); ++i) {
        const std::size_t d = set.find(keys[i] & mask);
        if (d == PrefixSet::kEmpty) continue;
        keys_of[d].push_back(keys[i]);
        positions_of[d].push_back(positions ? positions[i] : first + static_cast<std::int64_t>(i));
    }
    out_keys.assign(count, {});
    out_positions.assign(count, {});
    for (std::size_t f = 0; f < count; ++f) {
        if (which[f] == PrefixSet::kEmpty) continue;
        out_keys[f] = keys_of[set.which(which[f])];
        out_positions[f] = positions_of[set.which(which[f])];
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
    const double mean = W != 0.0 ? sy.value() / W : 0.0;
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
    out[kMean] = W != 0.0 ? mean : sy.value();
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
    std::uint64_t threshold(std::size_t f) const { return thresholds_[f]; }
    bool holds(std::size_t f, std::uint64_t key, std::size_t i) const {
        return f == count_ || key > thresholds_[f] || (key == thresholds_[f] && i < last_tie_[f]);
    }

private:
    const std::uint64_t* thresholds_;
    std::size_t count_;
    std::vector<std::size_t> last_tie_;
};

// The subsets ordered from the smallest: each holds the one before it (a
// higher threshold, or the same with fewer ties taken).
std::vector<std::size_t> smallest_first(const std::uint64_t* thresholds, const std::int64_t* takes, std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t f = 0; f < count; ++f) order[f] = f;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return thresholds[a] != thresholds[b] ? thresholds[a] > thresholds[b] : takes[a] < takes[b];
    });
    return order;
}

// A sample's band, two bytes (the subsets are at most 65,534): a block's
// bands stay in cache while its sums read them.
using Band = std::uint16_t;

// With many samples, a sample's band is first read off its key's top 16
// bits: the subsets whose threshold's top bits are above them do not hold
// it and the others do, unless a threshold has the same top bits (marked
// kSameTop), where the subsets are asked one by one.
constexpr std::size_t kTopTableRows = 16384;
constexpr int kTopShift = 48;
constexpr Band kSameTop = 0xFFFF;

std::vector<Band> top_bands(const Subsets& sub, const std::vector<std::size_t>& order) {
    std::vector<Band> table(std::size_t{1} << (64 - kTopShift));
    std::size_t above = 0;  // the subsets (in order) whose threshold's top bits exceed top
    for (std::size_t top = table.size(); top-- > 0;) {
        while (above < order.size() && (sub.threshold(order[above]) >> kTopShift) > top) ++above;
        const bool same = above < order.size() && (sub.threshold(order[above]) >> kTopShift) == top;
        table[top] = same ? kSameTop : static_cast<Band>(above);
    }
    return table;
}

// Each sample's band: the position in `order` of the smallest subset that
// holds it, or order.size() for the samples of none.
std::vector<Band> bands_of(const std::uint64_t* keys, std::size_t n, const Subsets& sub,
                           const std::vector<std::size_t>& order) {
    std::vector<Band> band(n);
    const std::vector<Band> table = n >= kTopTableRows ? top_bands(sub, order) : std::vector<Band>();
    for (std::size_t i = 0; i < n; ++i) {
        if (!table.empty()) {
            const Band b = table[keys[i] >> kTopShift];
            if (b != kSameTop) {
                band[i] = b;
                continue;
            }
        }
        std::size_t j = 0;
        while (j < order.size() && !sub.holds(order[j], keys[i], i)) ++j;
        band[i] = static_cast<Band>(j);
    }
    return band;
}

// The fields of each band, its samples added in position order as fields_of
// adds them, in one pass over the samples (two for the squares about the
// means): out[bands][kFields].
void band_fields(const BlockColumns& c, std::size_t n, const std::vector<Band>& band, std::size_t bands,
                 double* out) {
    std::vector<Sum> weight(bands), sy(bands), squares(bands), absolute(bands), hits(bands), ll(bands), m2(bands);
    std::vector<std::size_t> count(bands, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = band[i];
        const double w = c.w ? c.w[i] : 1.0;
        ++count[j];
        weight[j].add(w);
        if (c.y) {
            const double d = c.y[i] - c.p[i];
            sy[j].add(w * c.y[i]);
            squares[j].add(w * (d * d));
            absolute[j].add(w * std::fabs(d));
        } else {
            hits[j].add(w * c.hit[i]);
            ll[j].add(w * c.ll[i]);
        }
    }
    std::vector<double> mean(bands);
    for (std::size_t j = 0; j < bands; ++j) mean[j] = weight[j].value() != 0.0 ? sy[j].value() / weight[j].value() : 0.0;
    if (c.y) {
        for (std::size_t i = 0; i < n; ++i) {
            const double e = c.y[i] - mean[band[i]];
            m2[band[i]].add((c.w ? c.w[i] : 1.0) * (e * e));
        }
    }
    for (std::size_t j = 0; j < bands; ++j) {
        double* o = out + j * kFields;
        o[kCount] = static_cast<double>(count[j]);
        o[kWeight] = weight[j].value();
        o[kMean] = weight[j].value() != 0.0 ? mean[j] : sy[j].value();
        o[kM2] = m2[j].value();
        o[kSquares] = squares[j].value();
        o[kAbsolute] = absolute[j].value();
        o[kHits] = hits[j].value();
        o[kLogLoss] = ll[j].value();
    }
}

}  // namespace

void subsets_fields(const BlockColumns& c, const std::uint64_t* keys, std::size_t n, const std::uint64_t* thresholds,
                    const std::int64_t* takes, std::size_t count, double* out) {
    if (count >= kSameTop) throw std::length_error("at most 65,534 subsets");
    const Subsets sub(keys, n, thresholds, takes, count);
    const std::vector<std::size_t> order = smallest_first(thresholds, takes, count);
    // The fields of each band, then merged band after band: subset order[j]
    // is bands 0..j, all samples every band.
    std::vector<double> parts((count + 1) * kFields);
    band_fields(c, n, bands_of(keys, n, sub, order), count + 1, parts.data());
    std::vector<double> running(parts.begin(), parts.begin() + kFields);
    for (std::size_t j = 0; j <= count; ++j) {
        // An empty band (a fraction the same as the one before) adds nothing.
        if (j > 0 && parts[j * kFields + kCount] > 0) merge_fields(running.data(), parts.data() + j * kFields);
        const std::size_t f = j < count ? order[j] : count;
        std::copy(running.begin(), running.end(), out + f * kFields);
    }
}

namespace {

// A part's sum of the weighted targets, and the point its M2 is taken about.
double target_sum(const double* f) { return f[kWeight] != 0.0 ? f[kWeight] * f[kMean] : f[kMean]; }
double centre(const double* f) { return f[kWeight] != 0.0 ? f[kMean] : 0.0; }

// A part's weighted squares about t: its M2 moved from its centre to t.
double squares_about(const double* f, double t) {
    const double c = centre(f), shift = c - t;
    double out = f[kM2] + f[kWeight] * (shift * shift);
    if (f[kWeight] == 0.0) out += 2.0 * shift * f[kMean];  // the first moment about 0 is the sum
    return out;
}

// A part whose weight is positive, or zero with a zero sum (no sample, or
// zero weights only): Chan's rule holds for it as it is.
bool plain(const double* f) { return f[kWeight] > 0.0 || (f[kWeight] == 0.0 && f[kMean] == 0.0); }

}  // namespace

void merge_fields(double* into, const double* from) {
    const double wa = into[kWeight], wb = from[kWeight], w = wa + wb;
    if (plain(into) && plain(from)) {
        if (w > 0.0) {
            const double delta = from[kMean] - into[kMean];
            into[kM2] += from[kM2] + delta * delta * (wa * wb / w);
            into[kMean] = (wa * into[kMean] + wb * from[kMean]) / w;
        } else {
            into[kM2] += from[kM2];
        }
    } else {
        // Negative weights: the parts' moments moved to the merged mean, for
        // any total; a total of zero keeps the sum in kMean and M2 about 0.
        const double sum = target_sum(into) + target_sum(from);
        const double t = w != 0.0 ? sum / w : 0.0;
        into[kM2] = squares_about(into, t) + squares_about(from, t);
        into[kMean] = w != 0.0 ? t : sum;
    }
    into[kWeight] = w;
    for (int f : {kCount, kSquares, kAbsolute, kHits, kLogLoss}) into[f] += from[f];
}

}  // namespace compute
