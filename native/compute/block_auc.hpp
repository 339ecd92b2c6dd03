// The area under the ROC curve of samples split in row blocks, exactly as on
// the whole: each block's chosen samples split into ranges of their score
// keys, grouped by equal key; a range's groups from every block merged and
// summed in key order (a positive beats the negatives below it and ties with
// those of its own key for one half); the ranges added in key order. Plain
// loops on native arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace compute {

// One range's samples of one block: ascending distinct score keys, and the
// weights of the positives and of the negatives that hold each.
struct AucPart {
    std::vector<std::uint64_t> keys;
    std::vector<double> pos, neg;
};

// The samples i < n with chosen[i], split by the ascending cuts: range r
// (of ncuts + 1) holds the keys k with r cuts at most k.
std::vector<AucPart> auc_parts(const std::uint64_t* score_keys, const std::uint8_t* positive, const double* w,
                               const std::uint8_t* chosen, std::size_t n, const std::uint64_t* cuts,
                               std::size_t ncuts);

// One range: its area (positive-negative pairs in order, ties for one half)
// and its positives' and negatives' weights.
struct AucSums {
    double area = 0.0, pos = 0.0, neg = 0.0;
};
AucSums auc_range(const std::vector<const AucPart*>& parts);

// The area under the curve of ranges in key order; NaN without positives or negatives.
double auc_of(const std::vector<AucSums>& ranges);

// The samples of a subset as the worst-fraction sums choose them: those whose
// loss key exceeds threshold, and the first `take` equal to it; all when all.
std::vector<std::uint8_t> chosen_samples(const std::uint64_t* keys, std::size_t n, std::uint64_t threshold,
                                         std::int64_t take, bool all);

}  // namespace compute
