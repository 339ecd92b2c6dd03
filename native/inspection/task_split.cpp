// Tasks of even size over the threads: a repeat's features or noise levels
// split into groups, so that few repeats still keep every thread busy.
#include <algorithm>
#include <queue>

#include "inspection/engine.hpp"

namespace inspection {

using namespace pybind11::literals;

namespace {

// The share of T threads' time that `lead` tasks of one item, then R
// repeats of K items in `groups` groups each keep busy, the tasks taken in
// order by the next free thread.
double busy_share(std::size_t R, std::size_t K, std::size_t groups, std::size_t T, std::size_t lead) {
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free_at;
    for (std::size_t t = 0; t < T; ++t) free_at.push(0);
    std::size_t end = 0;
    for (std::size_t j = 0; j < lead; ++j) {
        const std::size_t done = free_at.top() + 1;
        free_at.pop();
        free_at.push(done);
        end = std::max(end, done);
    }
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t j = 0; j < groups; ++j) {
            const auto [first, last] = group_items(K, groups, j);
            const std::size_t done = free_at.top() + (last - first);
            free_at.pop();
            free_at.push(done);
            end = std::max(end, done);
        }
    }
    return static_cast<double>(R * K + lead) / static_cast<double>(end * T);
}

}  // namespace

std::pair<std::size_t, std::size_t> group_items(std::size_t K, std::size_t groups, std::size_t j) {
    return {j * K / groups, (j + 1) * K / groups};
}

std::size_t threads_for(rt::Scope& s, const py::object& n_jobs) {
    const long long jobs = py::int_(s.g("effective_n_jobs")(n_jobs)).cast<long long>();
    const long long cores = py::int_(s.g("cpu_count")()).cast<long long>();
    return static_cast<std::size_t>(std::max(1LL, std::min(jobs, cores)));
}

std::size_t repeat_groups(rt::Scope& s, std::size_t R, std::size_t K, const py::object& n_jobs, std::size_t lead) {
    const std::size_t T = threads_for(s, n_jobs);
    if (T == 1 || K <= 1 || (R % T == 0 && lead == 0)) return 1;
    std::size_t best = 1;
    double share = busy_share(R, K, 1, T, lead);
    // The fewest groups that keep the threads nearly as busy as they can be:
    // every further group draws its repeat's noise once more.
    for (std::size_t g = 2; g <= K && share < 0.95; ++g) {
        const double busy = busy_share(R, K, g, T, lead);
        if (busy > share + 1e-12) best = g, share = busy;
    }
    return best;
}

void skip_features(rt::Scope&, const Plan& plan, FeatureStreams& streams, std::size_t features,
                   const py::object& scratch) {
    if (features == 0) return;
    const std::size_t room = py::len(scratch);
    for (std::size_t b = 0, start = 0; start < plan.in.n; ++b, start += kBlockRows) {
        const std::size_t values = features * std::min(kBlockRows, plan.in.n - start);
        if (streams[b].native()) {
            // Stepped past without the GIL, a scratch's worth at a time.
            rt::BufferView view(scratch, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            rt::NoGil nogil;
            for (std::size_t done = 0; done < values; done += room) {
                streams[b].fill_native(view.data<double>(), std::min(room, values - done));
            }
        } else {
            for (std::size_t done = 0; done < values; done += room) {
                streams[b].fill(scratch, 0, std::min(room, values - done));
            }
        }
    }
}

}  // namespace inspection
