// Per-sample losses, the worst-served fractions of samples and the common
// scores on a subset of samples. Plain loops on native arrays: callers run
// them with the GIL released.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace compute {

// A sum with Neumaier's compensation, so that its result does not depend on
// the order of the terms beyond the last bits.
class Sum {
public:
    void add(double v) {
        const double t = s_ + v;
        // The correction of the larger of the two exact, as Neumaier has it.
        c_ += std::fabs(s_) >= std::fabs(v) ? (s_ - t) + v : (v - t) + s_;
        s_ = t;
    }
    double value() const { return s_ + c_; }

private:
    double s_ = 0.0, c_ = 0.0;
};

// sum of term(i) for i < m by pairwise summation, as numpy adds an array:
// an error of O(log m) roundings, without a branch per term.
template <class F>
double pairwise_sum(std::size_t lo, std::size_t hi, const F& term) {
    const std::size_t m = hi - lo;
    if (m < 8) {
        double r = 0.0;
        for (std::size_t i = lo; i < hi; ++i) r += term(i);
        return r;
    }
    if (m <= 128) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = term(lo + k);
        std::size_t i = lo + 8;
        for (; i + 8 <= hi; i += 8) {
            for (std::size_t k = 0; k < 8; ++k) r[k] += term(i + k);
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < hi; ++i) res += term(i);
        return res;
    }
    std::size_t half = m / 2;
    half -= half % 8;
    return pairwise_sum(lo, lo + half, term) + pairwise_sum(lo + half, hi, term);
}

// (y - p)^2 per sample.
void squared_errors(const double* y, const double* p, std::size_t n, double* out);
// -log(clip(p_true, eps, 1 - eps)) per sample.
void true_class_log_loss(const double* p_true, std::size_t n, double* out);

// Scores over the samples `sel` (all samples when sel is null), weighted by w
// when w is not null, as scikit-learn's metrics give them. NaN when undefined.
struct Subset {
    const std::int64_t* sel = nullptr;
    std::size_t m = 0;
    const double* w = nullptr;
    std::size_t at(std::size_t i) const { return sel ? static_cast<std::size_t>(sel[i]) : i; }
};
double mean_of(const double* v, const Subset& s);
double r2(const double* y, const double* p, const Subset& s);
double mean_abs_error(const double* y, const double* p, const Subset& s);
double mean_sq_error(const double* y, const double* p, const Subset& s);
double accuracy(const std::int64_t* y, const std::int64_t* p, const Subset& s);
double binary_roc_auc(const std::uint8_t* positive, const double* score, const Subset& s);

}  // namespace compute

namespace compute {

// The worst-served fractions as nested groups: depth[i] is the number of
// fractions, taken from the largest down, that hold sample i, so that
// sample i is in fraction f exactly when depth[i] > rank[f]. Samples are
// ranked by loss, largest first (NaN as +inf), equal losses by position.
struct WorstGroups {
    std::vector<std::uint8_t> depth;
    std::vector<std::size_t> rank;
    std::size_t fractions = 0;
};
WorstGroups worst_groups(const double* loss, std::size_t n, const std::vector<std::size_t>& counts);
// The same with the squared errors (y - p)^2 as the losses, made when read.
WorstGroups worst_groups_squared(const double* y, const double* p, std::size_t n,
                                 const std::vector<std::size_t>& counts);
// The samples of fraction f, in position order.
std::vector<std::int64_t> members(const WorstGroups& g, std::size_t f);

// Scores of every fraction at once from sums per group (NaN when undefined):
// the weighted mean of v; of (y - p)^2, |y - p| and y == p, made when read;
// and R^2 of p against y.
std::vector<double> fraction_means(const WorstGroups& g, const double* v, const double* w);
std::vector<double> fraction_mse(const WorstGroups& g, const double* y, const double* p, const double* w);
std::vector<double> fraction_mae(const WorstGroups& g, const double* y, const double* p, const double* w);
std::vector<double> fraction_accuracy(const WorstGroups& g, const std::int64_t* y, const std::int64_t* p,
                                      const double* w);
std::vector<double> fraction_r2(const WorstGroups& g, const double* y, const double* p, const double* w);
// The binary ROC AUC of every fraction from one sort of all samples: the
// same numbers, bit for bit, as binary_roc_auc on each fraction's members.
std::vector<double> fraction_roc_auc(const WorstGroups& g, const std::uint8_t* positive, const double* score,
                                     const double* w);

}  // namespace compute
