/*
 * Computes a ROC area in stages, so that no stage but the merging of one range needs samples from
 * several blocks. A mask such as chosen_samples makes selects a block's rows, auc_parts splits
 * them by score key, auc_range merges one range across blocks, and auc_of joins the ranges. Blocks
 * must share the same cuts, and auc_of must get its ranges in ascending order, because it carries
 * the negative weight upwards.
 */
#include "compute/block_auc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "compute/sample_scores.hpp"

namespace compute {

namespace {

// Samples (key, positive weight, negative weight) grouped by equal key, in key order.
AucPart grouped(std::vector<std::uint64_t>& keys, std::vector<double>& pos, std::vector<double>& neg) {
    // Sorting indices keeps the three arrays aligned; the stable sort adds equal keys' weights in
    // input order.
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    AucPart out;
    for (std::size_t i : order) {
        if (out.keys.empty() || out.keys.back() != keys[i]) {
            out.keys.push_back(keys[i]);
            out.pos.push_back(0.0);
            out.neg.push_back(0.0);
        }
        out.pos.back() += pos[i];
        out.neg.back() += neg[i];
    }
    return out;
}

}  // namespace

std::vector<AucPart> auc_parts(const std::uint64_t* score_keys, const std::uint8_t* positive, const double* w,
                               const std::uint8_t* chosen, std::size_t n, const std::uint64_t* cuts,
                               std::size_t ncuts) {
    std::vector<std::vector<std::uint64_t>> keys(ncuts + 1);
    std::vector<std::vector<double>> pos(ncuts + 1), neg(ncuts + 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (!chosen[i]) continue;
        // A key equal to a cut goes above it: with cuts 10 and 20, key 9 gets range 0, 10 gets 1
        // and 20 gets 2. Equal keys therefore never straddle ranges.
        const std::size_t r = static_cast<std::size_t>(std::upper_bound(cuts, cuts + ncuts, score_keys[i]) - cuts);
        const double wi = w ? w[i] : 1.0;
        keys[r].push_back(score_keys[i]);
        pos[r].push_back(positive[i] ? wi : 0.0);
        neg[r].push_back(positive[i] ? 0.0 : wi);
    }
    std::vector<AucPart> out;
    // Empty ranges still yield a part, so index r means the same range in every block.
    for (std::size_t r = 0; r <= ncuts; ++r) out.push_back(grouped(keys[r], pos[r], neg[r]));
    return out;
}

AucSums auc_range(const std::vector<const AucPart*>& parts) {
    std::vector<std::uint64_t> keys;
    std::vector<double> pos, neg;
    for (const AucPart* p : parts) {
        keys.insert(keys.end(), p->keys.begin(), p->keys.end());
        pos.insert(pos.end(), p->pos.begin(), p->pos.end());
        neg.insert(neg.end(), p->neg.begin(), p->neg.end());
    }
    const AucPart all = grouped(keys, pos, neg);
    Sum area, p_total, n_total;
    double below = 0.0;
    for (std::size_t g = 0; g < all.keys.size(); ++g) {
        // A negative at key 1 and one of each class at key 2, all of weight 1, give 1 * (1 + 0.5)
        // = 1.5.
        area.add(all.pos[g] * (below + 0.5 * all.neg[g]));
        below += all.neg[g];
        p_total.add(all.pos[g]);
        n_total.add(all.neg[g]);
    }
    return {area.value(), p_total.value(), n_total.value()};
}

double auc_of(const std::vector<AucSums>& ranges) {
    Sum area, p_total, n_total;
    double below = 0.0;
    for (const AucSums& r : ranges) {
        area.add(r.area);
        // A range's own area leaves out the negatives of lower ranges, which its positives also
        // beat.
        area.add(r.pos * below);
        below += r.neg;
        p_total.add(r.pos);
        n_total.add(r.neg);
    }
    const double P = p_total.value(), N = n_total.value();
    if (P <= 0.0 || N <= 0.0) return std::numeric_limits<double>::quiet_NaN();
    return area.value() / (P * N);
}

std::vector<std::uint8_t> chosen_samples(const std::uint64_t* keys, std::size_t n, std::uint64_t threshold,
                                         std::int64_t take, bool all) {
    std::vector<std::uint8_t> out(n, all ? 1 : 0);
    if (all) return out;
    std::int64_t ties = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Ties are taken in position order: keys 5, 7, 5, 5 with threshold 5 and take 2 give 1, 1,
        // 1, 0.
        if (keys[i] > threshold) out[i] = 1;
        else if (keys[i] == threshold && ties < take) {
            out[i] = 1;
            ++ties;
        }
    }
    return out;
}

}  // namespace compute
