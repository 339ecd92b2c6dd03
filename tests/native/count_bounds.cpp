// The worst-sample loops at the bounds of their count and sum types: narrow
// types stand in for the production ones, so that a bound is crossed with a
// few thousand samples instead of billions. Prints one line per check and
// exits with 1 if any fails.
#include "compute/worst_samples.cpp"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what, std::size_t n) {
    std::printf("%s %s n=%zu\n", ok ? "ok" : "FAILED", what, n);
    failures += !ok;
}

bool same_bits(const resilience::Values& a, const resilience::Values& b) {
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// n losses in one bucket of the table, all different.
void mse_in_one_bucket(std::size_t n) {
    std::vector<double> y(n, 0.0), pred(n), loss(n);
    for (std::size_t i = 0; i < n; ++i) pred[i] = 1.0 + 1e-9 * static_cast<double>(i);
    resilience::Values narrow{}, wide{}, production{};
    using resilience::Status;
    bool ok = resilience::worst_mse_with<std::uint8_t, std::size_t>(y.data(), pred.data(), n,
                                                                    loss.data(), narrow) == Status::ok;
    ok &= resilience::worst_mse_counted<std::size_t>(y.data(), pred.data(), n, loss.data(), wide) ==
          Status::ok;
    ok &= resilience::worst_mse(y.data(), pred.data(), n, loss.data(), production) == Status::ok;
    check(ok && same_bits(narrow, wide) && same_bits(wide, production),
          "mse: 8-bit counts or wide ones, the same values", n);
    // The k largest of 1 + 1e-9 i, squared, against a direct sum.
    bool close = true;
    for (int s = 1; s <= resilience::kFractions; ++s) {
        const std::size_t k = resilience::worst_count(s, n);
        double sum = 0.0;
        for (std::size_t i = n - k; i < n; ++i) sum += pred[i] * pred[i];
        close &= std::fabs(narrow[s - 1] - sum / static_cast<double>(k)) <= 1e-12;
    }
    check(close, "mse: the mean of the largest losses", n);
}

// n_pos positives above n_neg negatives (every AUC 1), or interleaved.
void auc(std::size_t n_pos, std::size_t n_neg, bool separated) {
    std::vector<double> pos(n_pos), neg(n_neg);
    for (std::size_t i = 0; i < n_pos; ++i) {
        pos[i] = separated ? 1.0 + static_cast<double>(i) : static_cast<double>(2 * i);
    }
    for (std::size_t i = 0; i < n_neg; ++i) {
        neg[i] = separated ? -static_cast<double>(n_neg - i) : static_cast<double>(2 * i + 1);
    }
    resilience::Values narrow{}, wide{}, production{};
    resilience::worst_auc_with<std::uint32_t>(pos.data(), n_pos, neg.data(), n_neg, narrow);
    resilience::worst_auc_summed<resilience::Uint128>(pos.data(), n_pos, neg.data(), n_neg, wide);
    resilience::worst_auc_sorted(pos.data(), n_pos, neg.data(), n_neg, production);
    const std::size_t n = n_pos + n_neg;
    check(same_bits(narrow, wide) && same_bits(wide, production),
          separated ? "auc: 32-bit sums or wide ones, the same values (separated)"
                    : "auc: 32-bit sums or wide ones, the same values (interleaved)",
          n);
    if (separated) {
        bool one = true;
        for (double v : narrow) one &= v == 1.0;
        check(one, "auc: separated classes score 1", n);
    }
}

// The 32-bit sums alone past their bound: the check above would not notice
// a bound that is never crossed.
void auc_narrow_alone_wraps(std::size_t n_pos, std::size_t n_neg) {
    std::vector<double> pos(n_pos), neg(n_neg);
    for (std::size_t i = 0; i < n_pos; ++i) pos[i] = 1.0 + static_cast<double>(i);
    for (std::size_t i = 0; i < n_neg; ++i) neg[i] = -static_cast<double>(n_neg - i);
    resilience::Values narrow{};
    resilience::worst_auc_summed<std::uint32_t>(pos.data(), n_pos, neg.data(), n_neg, narrow);
    check(narrow[resilience::kFractions - 1] != 1.0, "auc: 32-bit sums alone wrap past the bound",
          n_pos + n_neg);
}

}  // namespace

int main() {
    for (std::size_t n : {1, 2, 9, 10, 254, 255, 256, 257, 511, 512, 4000}) mse_in_one_bucket(n);
    // 2 * 46340^2 < 2^32 <= 2 * 46341^2
    for (std::size_t m : {46340, 46341}) {
        auc(m, m, true);
        auc(m, m, false);
    }
    auc(1, 1, true);
    auc(3, 1, false);
    auc_narrow_alone_wraps(46341, 46341);
    return failures ? 1 : 0;
}
