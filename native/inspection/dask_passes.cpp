// The passes over the blocks' states on the workers: the
// states, persisted; merged histograms of one key byte each, which narrow
// each worst fraction's threshold to a bucket, until every such bucket holds
// at most kGather keys: those keys are then brought together, with their
// positions, and fix the thresholds and the ties each block takes (equal
// losses go by position); eight bytes without that, and the ties at each
// threshold are counted per block. Last, the merged sums of the chosen samples.
#include <algorithm>
#include <cstdint>

#include "compute/block_selection.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// The keywords of a selection pass's compute: on a distributed client, ahead
// of other work submitted before it.
py::dict ahead() {
    py::dict kw;
    if (on_distributed_client()) kw["priority"] = 1;
    return kw;
}

py::object compute_one(const py::object& lazy) {
    return py::module_::import("dask").attr("compute")(lazy, **ahead())[py::int_(0)];
}

}  // namespace

py::object dask_task(rt::Scope& s, const char* task) {
    return py::module_::import("dask").attr("delayed")(s.g(task), "pure"_a = true);
}

py::tuple compute_all(const py::list& lazy) {
    return py::module_::import("dask").attr("compute")(*lazy, **ahead());
}

py::object merge_tree(rt::Scope& s, py::list parts, const char* task) {
    constexpr std::size_t width = 8;
    py::object merge = dask_task(s, task);
    while (py::len(parts) > 1) {
        py::list next;
        for (std::size_t i = 0; i < py::len(parts); i += width) {
            next.append(merge(parts[rt::slice(py::int_(i), py::int_(i + width))]));
        }
        parts = next;
    }
    return parts[0];
}

namespace {

// Once every threshold's bucket holds at most this many keys, they are
// brought together instead of refined by more histograms.
constexpr std::int64_t kGather = 4096;

struct Selection {
    py::object thresholds;  // (copies, F) uint64
    std::vector<std::int64_t> ties;  // (copies, F): the tied samples to take
    std::vector<py::object> takes;   // per block (copies, F) int64, when the buckets were gathered
};

struct Member {
    std::uint64_t key;
    std::int64_t position;
    std::size_t block;
};

// The buckets' keys brought together: each threshold is the need-th largest
// key of its bucket, equal keys by position; each block takes its chosen ties.
void gather(rt::Scope& s, const py::list& states, const std::vector<std::size_t>& starts, int bytes,
            Selection& sel) {
    py::object np = s.g("np"), members = dask_task(s, "_dask_block_members");
    py::list parts;
    for (std::size_t b = 0; b < starts.size(); ++b) parts.append(members(states[b], sel.thresholds, bytes, starts[b]));
    py::tuple blocks = compute_all(parts);
    const std::size_t CF = sel.ties.size();
    std::vector<std::vector<Member>> all(CF);
    for (std::size_t b = 0; b < starts.size(); ++b) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(blocks[b]);
        auto counts = t[0].cast<std::vector<std::int64_t>>();
        auto keys = t[1].cast<std::vector<std::uint64_t>>();
        auto positions = t[2].cast<std::vector<std::int64_t>>();
        std::size_t at = 0;
        for (std::size_t i = 0; i < CF; ++i) {
            for (std::int64_t m = 0; m < counts[i]; ++m, ++at) all[i].push_back({keys[at], positions[at], b});
        }
    }
    for (std::size_t b = 0; b < starts.size(); ++b) sel.takes.push_back(np.attr("zeros")(sel.ties.size(), "dtype"_a = np.attr("int64")));
    rt::BufferView tv(sel.thresholds, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    for (std::size_t i = 0; i < CF; ++i) {
        std::vector<Member>& m = all[i];
        std::sort(m.begin(), m.end(), [](const Member& a, const Member& c) {
            return a.key != c.key ? a.key > c.key : a.position < c.position;
        });
        const auto need = static_cast<std::size_t>(sel.ties[i]);
        if (need == 0) continue;  // no sample: the threshold stays above every key
        if (need > m.size()) rt::raise(PyExc_RuntimeError, "a bucket holds fewer samples than its histogram said");
        const std::uint64_t threshold = m[need - 1].key;
        tv.data<std::uint64_t>()[i] = threshold;
        for (std::size_t j = 0; j < need; ++j) {
            if (m[j].key != threshold) continue;
            rt::BufferView bv(sel.takes[m[j].block], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            ++bv.data<std::int64_t>()[i];
        }
    }
}

// Each copy's and fraction's threshold key (the need-th largest, need[c * F
// + f]), byte by byte from the top, until the thresholds' buckets are small
// enough to gather. A need of 0 takes no sample: its threshold is above
// every key.
Selection select(rt::Scope& s, const py::list& states, const std::vector<std::size_t>& starts, std::size_t C,
                 std::size_t F, std::vector<std::int64_t> need) {
    py::object np = s.g("np");
    py::object prefixes = np.attr("zeros")(py::make_tuple(C, F), "dtype"_a = np.attr("uint64"));
    {
        rt::BufferView pv(prefixes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        for (std::size_t i = 0; i < C * F; ++i) {
            if (need[i] == 0) pv.data<std::uint64_t>()[i] = compute::kNoPrefix;
        }
    }
    py::object histogram = dask_task(s, "_dask_block_histogram");
    for (int level = 0; level < compute::kKeyBytes; ++level) {
        py::list parts;
        for (auto st : states) parts.append(histogram(st, prefixes, level));
        py::object hist = np.attr("ascontiguousarray")(compute_one(merge_tree(s, parts, "_dask_add")), "dtype"_a = np.attr("int64"));
        rt::BufferView hv(aligned(hist), PyBUF_C_CONTIGUOUS);
        rt::BufferView pv(prefixes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        std::int64_t largest = 0;
        for (std::size_t i = 0; i < C * F; ++i) {
            const std::int64_t* h = hv.data<std::int64_t>() + i * compute::kBuckets;
            std::uint64_t& prefix = pv.data<std::uint64_t>()[i];
            if (need[i] == 0) continue;
            if (!compute::next_prefix(h, level, prefix, need[i])) {
                rt::raise(PyExc_RuntimeError, "the blocks hold fewer samples than X's shape says");
            }
            largest = std::max(largest, h[(prefix >> (8 * (compute::kKeyBytes - 1 - level))) & 0xff]);
        }
        if (level + 1 < compute::kKeyBytes && largest <= kGather) {
            Selection sel{prefixes, need, {}};
            gather(s, states, starts, level + 1, sel);
            return sel;
        }
    }
    return {prefixes, need, {}};
}

// Per block, how many of its samples at each threshold are taken: the first
// ones in position order, block after block.
std::vector<py::object> tie_takes(rt::Scope& s, const py::list& states, const Selection& sel, std::size_t CF) {
    py::object np = s.g("np"), ties = dask_task(s, "_dask_block_ties");
    py::list parts;
    for (auto st : states) parts.append(ties(st, sel.thresholds));
    py::tuple counted = compute_all(parts);
    std::vector<std::int64_t> left = sel.ties;
    std::vector<py::object> takes;
    for (auto block : counted) {
        py::object eq = np.attr("ascontiguousarray")(block, "dtype"_a = np.attr("int64"));
        py::object take = np.attr("zeros_like")(eq);
        rt::BufferView ev(aligned(eq), PyBUF_C_CONTIGUOUS), tv(take, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        for (std::size_t i = 0; i < CF; ++i) {
            const std::int64_t t = std::min(left[i], ev.data<std::int64_t>()[i]);
            tv.data<std::int64_t>()[i] = t;
            left[i] -= t;
        }
        takes.push_back(take);
    }
    return takes;
}

// Each copy's and fraction's need from the counts of the fractions.
std::vector<std::int64_t> needs_of(std::size_t C, const std::vector<std::size_t>& counts) {
    std::vector<std::int64_t> need;
    for (std::size_t c = 0; c < C; ++c) {
        for (std::size_t count : counts) need.push_back(static_cast<std::int64_t>(count));
    }
    return need;
}

// The fields of the chosen samples of each state's copies, merged over the blocks.
py::object merged_fields(rt::Scope& s, const py::list& states, const Selection& sel, const std::vector<py::object>& takes) {
    py::object fields = dask_task(s, "_dask_block_fields");
    py::list parts;
    for (std::size_t b = 0; b < py::len(states); ++b) parts.append(fields(states[b], sel.thresholds, takes[b]));
    return compute_one(merge_tree(s, parts, "_dask_merge_fields"));
}

}  // namespace

void count_states(const py::list& states, const progress_hook::Counter& done) {
    if (!done.active()) return;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("distributed")) {
        py::object distributed = modules["distributed"];
        py::list futures = distributed.attr("futures_of")(states);
        if (py::len(futures)) {
            for (auto f : distributed.attr("as_completed")(futures)) {
                (void)f;
                done.update(1);
            }
            return;
        }
    }
    done.update(static_cast<Py_ssize_t>(py::len(states)));
}

bool on_distributed_client() {
    py::object scheduler = py::module_::import("dask.base").attr("get_scheduler")();
    return py::hasattr(scheduler, "__self__") && py::hasattr(scheduler.attr("__self__"), "persist");
}

py::list block_states(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job) {
    py::object dask = py::module_::import("dask");
    py::object job_d = dask.attr("delayed")(job.to_python(), "pure"_a = true, "traverse"_a = false);
    py::object state = dask_task(s, "_dask_block_state");
    py::list lazy;
    for (std::size_t b = 0; b < blocks.starts.size(); ++b) {
        lazy.append(state(blocks.x[b], blocks.y[b], blocks.w[b], blocks.starts[b], job_d));
    }
    return py::list(dask.attr("persist")(*lazy));
}

py::object copy_fields(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job,
                       const std::vector<std::size_t>& counts, const progress_hook::Counter& done) {
    return state_fields(s, blocks, block_states(s, blocks, job), job, counts, done);
}

py::object state_fields(rt::Scope& s, const DaskBlocks& blocks, const py::list& states, const DaskJob& job,
                        const std::vector<std::size_t>& counts, const progress_hook::Counter& done) {
    py::object np = s.g("np");
    const std::size_t C = job.copies(), F = counts.size();
    count_states(states, done);
    Selection sel{np.attr("zeros")(py::make_tuple(C, F), "dtype"_a = np.attr("uint64")), {}, {}};
    std::vector<py::object> takes(blocks.starts.size(), np.attr("zeros")(py::make_tuple(C, F), "dtype"_a = np.attr("int64")));
    if (F > 0) {
        sel = select(s, states, blocks.starts, C, F, needs_of(C, counts));
        takes = sel.takes.empty() ? tie_takes(s, states, sel, C * F) : sel.takes;
    }
    py::object merged = merged_fields(s, states, sel, takes);
    return job.auc() ? with_auc(s, states, sel.thresholds, takes, counts, job.n, merged) : merged;
}

py::object rank_keys(rt::Scope& s, const py::list& states, const std::vector<std::size_t>& starts, std::size_t C,
                     std::size_t F, const std::vector<std::int64_t>& need) {
    return select(s, states, starts, C, F, need).thresholds;
}

py::object chosen_fields(rt::Scope& s, const py::list& states, const std::vector<std::size_t>& starts,
                         std::size_t sets, const std::vector<std::int64_t>& need) {
    Selection sel = select(s, states, starts, sets, 1, need);
    const std::vector<py::object> takes = sel.takes.empty() ? tie_takes(s, states, sel, sets) : sel.takes;
    return merged_fields(s, states, sel, takes);
}

}  // namespace inspection
