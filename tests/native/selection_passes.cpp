// The sums and histograms of the distributed worst-fraction selection against
// the per-subset loops they replace: each subset's fields, made of its bands'
// fields merged, equal to 1e-13 (the counts exactly), and the one-pass
// histograms and bucket members the same as one prefix at a time; on regression and classification columns, with
// and without weights, with ties at the thresholds, NaN and infinite losses
// and thresholds in any order. Prints one line per check; exits 1 if any fails.
#include "compute/block_selection.cpp"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

int failures = 0;

struct Case {
    std::vector<double> y, p, hit, ll, w;
    std::vector<std::uint64_t> keys, thresholds;
    std::vector<std::int64_t> takes;
};

// n samples whose losses take few values (so that thresholds are tied),
// some NaN or infinite where `extremes`.
Case make_case(std::size_t n, unsigned seed, bool extremes) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int> level(0, 40);
    std::normal_distribution<double> normal;
    Case c;
    for (std::size_t i = 0; i < n; ++i) {
        double loss = 0.25 * level(gen);
        if (extremes && i % 97 == 5) loss = i % 2 ? NAN : INFINITY;
        c.keys.push_back(compute::loss_key(loss));
        c.y.push_back(normal(gen) * 3.0 + (extremes && i % 211 == 7 ? 1e300 : 0.0));
        c.p.push_back(c.y.back() - loss);
        c.hit.push_back(static_cast<double>(level(gen) % 2));
        c.ll.push_back(loss);
        c.w.push_back(i % 13 == 3 ? 0.0 : 0.5 + std::fabs(normal(gen) * normal(gen)));
    }
    // Thresholds out of order, one above every key and one below.
    for (std::size_t f : {n / 2, n / 10, n - 1, std::size_t{0}, n / 3}) {
        c.thresholds.push_back(c.keys[f]);
        c.takes.push_back(static_cast<std::int64_t>(f % 4));
    }
    // A fraction given twice: its second band is empty.
    c.thresholds.push_back(c.thresholds[0]);
    c.takes.push_back(c.takes[0]);
    c.thresholds.push_back(~std::uint64_t{0});
    c.takes.push_back(0);
    c.thresholds.push_back(0);
    c.takes.push_back(1);
    return c;
}

void check_fields(const Case& k, const compute::BlockColumns& cols, const char* what) {
    const std::size_t n = k.keys.size(), F = k.thresholds.size();
    std::vector<double> all((F + 1) * compute::kFields), each((F + 1) * compute::kFields);
    compute::subsets_fields(cols, k.keys.data(), n, k.thresholds.data(), k.takes.data(), F, all.data());
    for (std::size_t f = 0; f <= F; ++f) {
        compute::subset_fields(cols, k.keys.data(), n, f < F ? k.thresholds[f] : 0, f < F ? k.takes[f] : 0, f == F,
                               each.data() + f * compute::kFields);
    }
    bool ok = true;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const double a = all[i], b = each[i];
        const bool same = (std::isnan(a) && std::isnan(b)) || a == b ||
                          (i % compute::kFields != compute::kCount && std::fabs(a - b) <= 1e-13 * std::fmax(std::fabs(a), std::fabs(b)));
        ok = ok && same;
    }
    std::printf("%s fields %s n=%zu\n", ok ? "ok" : "FAILED", what, n);
    failures += !ok;
}

void check_histograms(const Case& k, int level) {
    const std::size_t n = k.keys.size(), F = k.thresholds.size();
    // Prefixes as the passes make them: thresholds cut above `level`, two alike.
    std::vector<std::uint64_t> prefixes(k.thresholds);
    prefixes.push_back(prefixes[0]);
    std::vector<std::int64_t> one((F + 1) * compute::kBuckets, 3), each((F + 1) * compute::kBuckets, 3);
    compute::key_histograms(k.keys.data(), n, prefixes.data(), F + 1, level, one.data());
    for (std::size_t f = 0; f <= F; ++f) {
        compute::key_histogram(k.keys.data(), n, prefixes[f], level, each.data() + f * compute::kBuckets);
    }
    const bool ok = one == each;
    std::printf("%s histograms level=%d n=%zu\n", ok ? "ok" : "FAILED", level, n);
    failures += !ok;
}

// The one-pass bucket members against a plain filter of each prefix's
// bucket: the same keys and positions (the block's start plus the index, or
// the given ones) in position order; none for kNoPrefix.
void check_members(const Case& k, int bytes, bool given_positions) {
    const std::size_t n = k.keys.size(), F = k.thresholds.size();
    const std::uint64_t mask = compute::top_bytes_mask(bytes);
    // Prefixes as the passes make them: thresholds cut at `bytes`, two alike;
    // a threshold above every key is a prefix that takes no sample.
    std::vector<std::uint64_t> prefixes;
    for (std::uint64_t t : k.thresholds) prefixes.push_back(t == compute::kNoPrefix ? t : t & mask);
    prefixes.push_back(prefixes[0]);
    std::vector<std::int64_t> at(n);
    for (std::size_t i = 0; i < n; ++i) at[i] = given_positions ? 7 * static_cast<std::int64_t>(i) + 3 : 100 + static_cast<std::int64_t>(i);
    std::vector<std::vector<std::uint64_t>> keys;
    std::vector<std::vector<std::int64_t>> positions;
    compute::buckets_members(k.keys.data(), n, prefixes.data(), F + 1, bytes, 100,
                             given_positions ? at.data() : nullptr, keys, positions);
    bool ok = keys.size() == F + 1 && positions.size() == F + 1;
    for (std::size_t f = 0; ok && f <= F; ++f) {
        std::vector<std::uint64_t> want_keys;
        std::vector<std::int64_t> want_positions;
        for (std::size_t i = 0; i < n && prefixes[f] != compute::kNoPrefix; ++i) {
            if ((k.keys[i] & mask) != prefixes[f]) continue;
            want_keys.push_back(k.keys[i]);
            want_positions.push_back(at[i]);
        }
        ok = keys[f] == want_keys && positions[f] == want_positions;
    }
    std::printf("%s members bytes=%d n=%zu%s\n", ok ? "ok" : "FAILED", bytes, n, given_positions ? " positions" : "");
    failures += !ok;
}

}  // namespace

int main() {
    // 20,000 samples: past the rows from which bands are read off a table.
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{5000}, std::size_t{20000}}) {
        for (bool extremes : {false, true}) {
            const Case k = make_case(n, static_cast<unsigned>(n) + extremes, extremes);
            compute::BlockColumns reg, reg_w, cls, cls_w;
            reg.y = reg_w.y = k.y.data();
            reg.p = reg_w.p = k.p.data();
            cls.hit = cls_w.hit = k.hit.data();
            cls.ll = cls_w.ll = k.ll.data();
            reg_w.w = cls_w.w = k.w.data();
            check_fields(k, reg, "regression");
            check_fields(k, reg_w, "regression weighted");
            check_fields(k, cls, "classification");
            check_fields(k, cls_w, "classification weighted");
            for (int level = 0; level < compute::kKeyBytes; ++level) check_histograms(k, level);
            for (int bytes = 1; bytes <= compute::kKeyBytes; ++bytes) {
                check_members(k, bytes, false);
                check_members(k, bytes, true);
            }
        }
    }
    return failures ? 1 : 0;
}
