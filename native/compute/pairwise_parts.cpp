/*
 * Splits one pairwise sum over rows into blocks and joins it again. Each block walks the same tree
 * from the root, storing sums of nodes it wholly holds and raw terms of leaves it shares. The
 * total walks that tree again, so every block must be added first.
 */
#include "compute/pairwise_parts.hpp"

#include <algorithm>

#include "compute/sample_scores.hpp"

namespace compute {
namespace {

constexpr std::size_t kLeaf = 128;

// Where numpy splits the node [lo, hi).
std::size_t split(std::size_t lo, std::size_t hi) {
    std::size_t half = (hi - lo) / 2;
    // The left half stays a multiple of 8: 300 rows give 150, cut to 144.
    half -= half % 8;
    return lo + half;
}

void parts_of(const double* t, std::size_t a, std::size_t b, std::size_t lo, std::size_t hi, PairwiseParts& out) {
    if (hi <= a || lo >= b) return;
    if (lo >= a && hi <= b) {
        out.lo.push_back(lo);
        out.hi.push_back(hi);
        out.sum.push_back(pairwise_sum(lo - a, hi - a, [t](std::size_t i) { return t[i]; }));
        return;
    }
    // For n = 300 and block [0, 100), node [0, 72) is stored as a sum, while leaf [72, 144) gives
    // only rows 72 to 99.
    if (hi - lo <= kLeaf) {
        const std::size_t from = std::max(lo, a), to = std::min(hi, b);
        out.leaf.push_back(lo);
        out.at.push_back(from);
        out.terms.emplace_back(t + (from - a), t + (to - a));
        return;
    }
    const std::size_t mid = split(lo, hi);
    parts_of(t, a, b, lo, mid, out);
    parts_of(t, a, b, mid, hi, out);
}

}  // namespace

void pairwise_parts(const double* t, std::size_t a, std::size_t b, std::size_t n, PairwiseParts& out) {
    parts_of(t, a, b, 0, n, out);
}

void PairwiseTotal::add(const PairwiseParts& parts) {
    for (std::size_t i = 0; i < parts.sum.size(); ++i) sums_[{parts.lo[i], parts.hi[i]}] = parts.sum[i];
    for (std::size_t i = 0; i < parts.leaf.size(); ++i) {
        std::vector<double>& leaf = leaves_[parts.leaf[i]];
        const std::size_t offset = parts.at[i] - parts.leaf[i];
        // Growing to the furthest piece lets pieces arrive in any order.
        if (leaf.size() < offset + parts.terms[i].size()) leaf.resize(offset + parts.terms[i].size());
        std::copy(parts.terms[i].begin(), parts.terms[i].end(), leaf.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

double PairwiseTotal::node(std::size_t lo, std::size_t hi) const {
    auto found = sums_.find({lo, hi});
    // A stored sum must end the descent, since its block recorded nothing beneath it.
    if (found != sums_.end()) return found->second;
    if (hi - lo <= kLeaf) {
        const std::vector<double>& leaf = leaves_.at(lo);
        return pairwise_sum(0, hi - lo, [&leaf](std::size_t i) { return leaf[i]; });
    }
    const std::size_t mid = split(lo, hi);
    return node(lo, mid) + node(mid, hi);
}

}  // namespace compute
