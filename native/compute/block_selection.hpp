// The worst-served samples of data split in row blocks, chosen exactly as on
// the whole: a radix selection on order-preserving keys of the losses, one
// byte per pass, merged over the blocks, then sums over the chosen samples of
// each block, merged. Plain loops on native arrays.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace compute {

// Larger loss, larger key; NaN ranks as +inf, -0.0 as +0.0. Inline: it
// runs once per sample and copy in every pass over a block.
inline std::uint64_t loss_key(double loss) {
    if (std::isnan(loss)) loss = INFINITY;
    if (loss == 0.0) loss = 0.0;  // -0.0 ranks with +0.0
    std::uint64_t bits;
    std::memcpy(&bits, &loss, sizeof bits);
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    return (bits & sign) ? ~bits : bits | sign;
}

// The keys of the squared errors (y - p)^2, as squared_errors makes them.
void squared_error_keys(const double* y, const double* p, std::size_t n, std::uint64_t* out);

constexpr int kKeyBytes = 8;
constexpr std::size_t kBuckets = 256;

// Among the keys whose bytes above `level` (0: the top byte) are those of
// `prefix`, the count of each value of byte `level`, added to hist[kBuckets].
void key_histogram(const std::uint64_t* keys, std::size_t n, std::uint64_t prefix, int level,
                   std::int64_t* hist);

// key_histogram for each of `count` prefixes, into hist[count][kBuckets], in
// one pass over the keys: prefixes that agree above `level` share one count.
void key_histograms(const std::uint64_t* keys, std::size_t n, const std::uint64_t* prefixes, std::size_t count,
                    int level, std::int64_t* hist);

// The next prefix and what is still needed of its keys: the bucket of byte
// `level`, scanned from the largest, in which the need-th largest key falls.
// Returns false when the histogram holds fewer than `need` keys.
bool next_prefix(const std::int64_t* hist, int level, std::uint64_t& prefix, std::int64_t& need);

// The bits of the top `bytes` bytes of a key.
std::uint64_t top_bytes_mask(int bytes);

// A selection's prefix that takes no sample (its threshold above every key:
// no loss has this key, and a prefix of fewer than 8 bytes has zero bits below).
constexpr std::uint64_t kNoPrefix = ~std::uint64_t{0};

// For each of `count` prefixes, the keys whose top `bytes` bytes are its
// own (none for kNoPrefix), with their positions (positions[i], or first + i
// where positions is null), in index order: out_keys[f] and
// out_positions[f], all in one pass over the keys.
void buckets_members(const std::uint64_t* keys, std::size_t n, const std::uint64_t* prefixes, std::size_t count,
                     int bytes, std::int64_t first, const std::int64_t* positions,
                     std::vector<std::vector<std::uint64_t>>& out_keys,
                     std::vector<std::vector<std::int64_t>>& out_positions);

std::int64_t count_equal(const std::uint64_t* keys, std::size_t n, std::uint64_t key);

// The sums of one subset that every supported score is made from.
// kAuc: no sum, the area under the ROC curve written after the merge (block_auc.hpp).
// kMean: the weighted mean of the targets, about which kM2 is taken; where the
// weights sum to zero (negative weights), their weighted sum, kM2 then about 0.
enum Field { kCount, kWeight, kMean, kM2, kSquares, kAbsolute, kHits, kLogLoss, kAuc, kFields };

struct BlockColumns {
    const double* y = nullptr;    // regression target
    const double* p = nullptr;    // regression prediction
    const double* hit = nullptr;  // classification: 1 where the predicted class is the true one
    const double* ll = nullptr;   // classification: the true class's log loss
    const double* w = nullptr;    // sample weights, or null
};

// The fields of the samples whose key exceeds `threshold`, and of the first
// `take` (in position order) whose key equals it; of every sample when all.
void subset_fields(const BlockColumns& c, const std::uint64_t* keys, std::size_t n, std::uint64_t threshold,
                   std::int64_t take, bool all, double* out);

// subset_fields for each of `count` subsets (thresholds[f], takes[f]), then
// for all samples, into out[count + 1][kFields]. The subsets are nested, so
// each sample is summed once, into the band of the smallest subset holding
// it (one pass, two for the squares about the means), and each subset's
// fields are its bands' merged by merge_fields, as blocks' fields merge.
void subsets_fields(const BlockColumns& c, const std::uint64_t* keys, std::size_t n, const std::uint64_t* thresholds,
                    const std::int64_t* takes, std::size_t count, double* out);

// Merges the fields of another part into `into` (means and squares by Chan's
// rule; with negative weights, moved to the merged mean for any total).
void merge_fields(double* into, const double* from);

}  // namespace compute
