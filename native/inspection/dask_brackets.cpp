// noise_robustness on a Dask X whose copies' states do not fit on the
// workers at once: the copies are made in one pass over X, each worst
// fraction's threshold bracketed first. A pilot (repeat 0's copies on about
// every eighth block, their states kept) gives the keys of the ranks that
// bracket each fraction's count, give or take _DASK_BRACKET_SIGMAS standard
// errors of a quantile of the pilot's rows and of a copy's. The pass over
// every block then makes each copy, sums its samples above each bracket and
// keeps those inside it (the candidates: a number that grows with the
// square root of n), and the candidates' own selection on the workers fixes
// the thresholds and the ties. Where a threshold is outside its bracket
// (counted, never guessed), that level's copies are selected again from
// their states, as when they fit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/sizes.hpp"
#include "compute/block_selection.hpp"
#include "inspection/dask_brackets.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

constexpr std::uint64_t kAboveAll = ~std::uint64_t{0};
// The pilot's blocks: about one in kPilotEvery.
constexpr std::size_t kPilotEvery = 8;
// Ranks added to every bracket's margin on each side.
constexpr double kMinRanks = 16;
// A block's bracket may hold kSlack times its share of the pilot's rows, and
// kSlackRows more.
constexpr double kSlack = 4;
constexpr std::size_t kSlackRows = 1024;
// The pass's tasks: at least this many per worker thread.
constexpr std::size_t kTasksPerThread = 12;

// The threads of the distributed client's workers, else of this machine.
std::size_t threads() {
    if (on_distributed_client()) {
        py::object client = py::module_::import("dask.base").attr("get_scheduler")().attr("__self__");
        std::size_t total = 0;
        for (auto item : py::dict(client.attr("scheduler_info")()["workers"])) {
            total += py::reinterpret_borrow<py::dict>(item.second).attr("get")("nthreads", 1).cast<std::size_t>();
        }
        if (total) return total;
    }
    return std::max<std::size_t>(1, py::module_::import("os").attr("cpu_count")().cast<std::size_t>());
}

// A block's candidates, set after set, as BlockState keeps them.
struct Candidates {
    std::vector<std::uint64_t> keys;  // a classifier's (a regressor's are made again)
    std::vector<double> y, p, hit, ll, w;
    std::vector<std::int64_t> at, offsets{0};

    void truncate(std::size_t size) {
        for (auto* v : {&y, &p, &hit, &ll, &w}) v->resize(std::min(v->size(), size));
        keys.resize(std::min(keys.size(), size));
        at.resize(size);
    }

    // Sets `first` on of `sets` in all (the others empty).
    py::object state(rt::Scope& s, bool classifier, bool weighted, std::size_t first, std::size_t sets) const {
        std::vector<std::int64_t> all(first, 0);
        all.insert(all.end(), offsets.begin(), offsets.end());
        all.resize(sets + 1, offsets.back());
        BlockState st;
        py::object none = py::none();
        st.keys = classifier ? array_of(s, keys, "uint64") : none;
        st.y = classifier ? none : array_of(s, y, "float64");
        st.p = classifier ? none : array_of(s, p, "float64");
        st.hit = classifier ? array_of(s, hit, "float64") : none;
        st.ll = classifier ? array_of(s, ll, "float64") : none;
        st.w = weighted ? array_of(s, w, "float64") : none;
        st.sk = st.pos = none;
        st.offsets = array_of(s, all, "int64");
        st.at = array_of(s, at, "int64");
        return st.tuple();
    }
};

// Copy c of a block's state: its fields above each bracket and of all its
// rows (out[F + 1][kFields]), its count inside each bracket (in[F]), and
// its candidates, appended set after set. A bracket that holds more than
// `most[f]` of the block's rows (equal losses, or a pilot unlike this
// block) keeps none of them and counts 1 in over[f]: its level is selected
// from its states.
void bracket_copy(CopyKeys& k, const compute::BlockColumns& cols, std::size_t c, std::size_t first,
                  const std::uint64_t* brackets, const std::vector<std::size_t>& most, double* out, std::int64_t* in,
                  std::int64_t* over, Candidates& cand) {
    const std::size_t F = most.size();
    const std::size_t rows = k.rows(c);
    const std::uint64_t* keys = k.of(c);
    std::vector<std::uint64_t> hi(F);
    for (std::size_t f = 0; f < F; ++f) hi[f] = brackets[2 * f + 1];
    const std::vector<std::int64_t> none(F, 0);
    compute::subsets_fields(cols, keys, rows, hi.data(), none.data(), F, out);
    for (std::size_t f = 0; f < F; ++f) {
        const std::uint64_t lo = brackets[2 * f];
        const std::size_t from = cand.at.size();
        std::size_t count = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            if (keys[i] < lo || keys[i] > hi[f]) continue;
            if (++count > most[f]) break;
            cand.at.push_back(static_cast<std::int64_t>(first + i));
            if (cols.y) {
                cand.y.push_back(cols.y[i]);
                cand.p.push_back(cols.p[i]);
            } else {
                cand.keys.push_back(keys[i]);
                cand.hit.push_back(cols.hit[i]);
                cand.ll.push_back(cols.ll[i]);
            }
            if (cols.w) cand.w.push_back(cols.w[i]);
        }
        if (count > most[f]) {
            cand.truncate(from);
            over[f] = 1;
            count = 0;
        }
        in[f] = static_cast<std::int64_t>(count);
        cand.offsets.push_back(static_cast<std::int64_t>(cand.at.size()));
    }
}

// What one block task writes: per copy (repeat after repeat), its fields
// above each bracket and of all rows, its counts inside each bracket and
// its brackets over their bound, and the candidates.
struct BracketOut {
    double* fields;
    std::int64_t *inside, *over;
    Candidates cand;
};

// Every copy of one repeat (sp.repeat) of a block into out, from copy `at` on.
void bracket_repeat(rt::Scope& s, const py::object& x, const py::object& y, const py::object& w, std::size_t first,
                    const DaskJob& sp, const std::uint64_t* brackets, const std::vector<double>& share,
                    std::size_t at, BracketOut& out) {
    const std::size_t C = sp.copies(), F = share.size();
    const BlockState st = block_state_of(s, x, y, w, first, sp);
    CopyKeys k(st);
    std::vector<std::size_t> most(F);
    for (std::size_t f = 0; f < F; ++f) {
        most[f] = static_cast<std::size_t>(std::ceil(kSlack * share[f] * static_cast<double>(k.rows(0)))) + kSlackRows;
    }
    std::unique_ptr<rt::BufferView> yv, pv, hv, lv, wv;
    auto row = [](const py::object& a, std::unique_ptr<rt::BufferView>& keep, std::size_t offset) -> const double* {
        if (a.is_none()) return nullptr;
        keep = std::make_unique<rt::BufferView>(aligned(a), PyBUF_C_CONTIGUOUS);
        return keep->data<double>() + offset;
    };
    for (std::size_t c = 0; c < C; ++c) {
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        compute::BlockColumns cols;
        cols.y = row(st.y, yv, 0);
        cols.w = row(st.w, wv, 0);
        cols.p = row(st.p, pv, k.begin(c));
        cols.hit = row(st.hit, hv, k.begin(c));
        cols.ll = row(st.ll, lv, k.begin(c));
        const std::size_t i = at + c;
        rt::NoGil nogil;
        bracket_copy(k, cols, c, first, brackets + c * F * 2, most, out.fields + i * (F + 1) * compute::kFields,
                     out.inside + i * F, out.over + i * F, out.cand);
    }
}

// _dask_block_bracket(x, y, w, start, job, brackets, shares, repeats):
// every copy of one block for each of the repeats: (fields above each
// bracket and of all rows (repeats x copies, F + 1, kFields), counts inside
// each bracket and brackets over their bound (repeats x copies, F), the
// candidates' state). A bracket may hold kSlack times its share of the
// pilot's rows (shares[f]) of the block's rows, and kSlackRows more.
py::object block_bracket(rt::Scope& s, py::object x, py::object y, py::object w, py::object start, py::object job,
                         py::object brackets, py::object shares, py::object repeats, py::object R) {
    py::object np = s.g("np");
    DaskJob sp = DaskJob::from(job);
    const std::vector<std::size_t> rs = repeats.cast<std::vector<std::size_t>>();
    const std::size_t C = sp.copies(), first = start.cast<std::size_t>(), RC = sizes::product_or_max(rs.size(), C);
    rt::BufferView bv(aligned(brackets), PyBUF_C_CONTIGUOUS);
    const std::size_t F = static_cast<std::size_t>((*bv).shape[1]);
    py::object fields = np.attr("zeros")(py::make_tuple(RC, F + 1, int(compute::kFields)), "dtype"_a = np.attr("float64"));
    py::object inside = np.attr("zeros")(py::make_tuple(RC, F), "dtype"_a = np.attr("int64"));
    py::object over = np.attr("zeros")(py::make_tuple(RC, F), "dtype"_a = np.attr("int64"));
    rt::BufferView fv(fields, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), iv(inside, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE),
        ov(over, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    BracketOut out{fv.data<double>(), iv.data<std::int64_t>(), ov.data<std::int64_t>(), {}};
    const std::vector<double> share = shares.cast<std::vector<double>>();
    for (std::size_t j = 0; j < rs.size(); ++j) {
        sp.repeat = rs[j];
        bracket_repeat(s, x, y, w, first, sp, bv.data<std::uint64_t>(), share, j * C, out);
    }
    const std::size_t CF = sizes::product_or_max(C, F);
    return py::make_tuple(fields, inside, over,
                          out.cand.state(s, sp.classifier, !w.is_none(), sizes::product_or_max(rs.empty() ? 0 : rs[0], CF),
                                         sizes::product_or_max(R.cast<std::size_t>(), CF)));
}

std::vector<std::size_t> block_sizes(const std::vector<std::size_t>& starts, std::size_t n) {
    std::vector<std::size_t> sizes(starts.size());
    for (std::size_t b = 0; b < starts.size(); ++b) sizes[b] = (b + 1 < starts.size() ? starts[b + 1] : n) - starts[b];
    return sizes;
}

}  // namespace

std::optional<BracketPlan> plan_brackets(const DaskJob& job, const std::vector<std::size_t>& starts,
                                         const std::vector<std::size_t>& counts, std::size_t R, std::size_t budget,
                                         double sigmas, bool weighted) {
    if (job.auc() || starts.empty() || !(sigmas >= 0.0)) return std::nullopt;
    BracketPlan plan;
    const std::size_t n = job.n, F = counts.size(), C = job.copies(), B = starts.size();
    if (F == 0) return plan;
    const std::vector<std::size_t> sizes = block_sizes(starts, n);
    // The pilot's blocks, spread over X, as many as its states' budget holds.
    const std::size_t row_bytes = sizes::product_or_max(C, BlockState::row_bytes(job));
    for (std::size_t P = (B + kPilotEvery - 1) / kPilotEvery; P >= 1; --P) {
        plan.pilot.clear();
        plan.m = 0;
        for (std::size_t i = 0; i < P; ++i) {
            const std::size_t b = std::min(B - 1, ((2 * i + 1) * B) / (2 * P));
            plan.pilot.push_back(b);
            plan.m += sizes[b];
        }
        if (sizes::product_or_max(plan.m, row_bytes) <= budget / 2 || P == 1) break;
    }
    if (sizes::product_or_max(plan.m, row_bytes) > budget / 2) return std::nullopt;
    const double m = static_cast<double>(plan.m), N = static_cast<double>(n);
    double expected = 0;  // the candidates of every set, about
    for (std::size_t f = 0; f < F; ++f) {
        plan.every.push_back(counts[f] >= n);
        if (plan.every.back()) {  // no bracket: all of its samples
            plan.above.push_back(0);
            plan.below.push_back(0);
            continue;
        }
        const double q = static_cast<double>(counts[f]) / N, rank = q * m;
        const double margin = sigmas * std::sqrt(q * (1.0 - q) * (1.0 / m + 1.0 / N)) * m + kMinRanks;
        const double above = std::floor(rank - margin), below = std::ceil(rank + margin);
        plan.above.push_back(above >= 1.0 ? static_cast<std::int64_t>(above) : 0);
        plan.below.push_back(below <= m ? static_cast<std::int64_t>(below) : 0);
        const double lo_rank = plan.below.back() ? below : m, hi_rank = static_cast<double>(plan.above.back());
        expected += (lo_rank - hi_rank) * N / m;
    }
    if (std::find(plan.every.begin(), plan.every.end(), false) == plan.every.end()) plan.pilot.clear();
    const double candidate_bytes = (job.classifier ? 32.0 : 24.0) + (weighted ? 8.0 : 0.0);
    if (expected * static_cast<double>(R) * static_cast<double>(C) * candidate_bytes > static_cast<double>(budget)) {
        return std::nullopt;
    }
    return plan;
}

std::size_t BracketPlan::tasks(std::size_t B, std::size_t R) const { return pilot.size() + sizes::product_or_max(B, R); }

namespace {

// Each copy's and fraction's bracket, [lo, hi] of its threshold's key:
// (copies, F, 2) uint64, from the pilot's states.
py::object pilot_brackets(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job, const BracketPlan& plan,
                          const progress_hook::Counter& done) {
    py::object np = s.g("np");
    const std::size_t C = job.copies(), F = plan.above.size();
    py::object brackets = np.attr("zeros")(py::make_tuple(C, F, 2), "dtype"_a = np.attr("uint64"));
    rt::BufferView bv(brackets, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    DaskBlocks pilot;
    for (std::size_t b : plan.pilot) {
        pilot.x.append(blocks.x[b]);
        pilot.y.append(blocks.y[b]);
        pilot.w.append(blocks.w[b]);
        pilot.starts.push_back(blocks.starts[b]);
    }
    const py::list states = block_states(s, pilot, job);
    count_states(states, done);
    std::vector<std::int64_t> need;
    for (std::size_t c = 0; c < C; ++c) {
        for (std::size_t f = 0; f < F; ++f) {
            need.push_back(plan.above[f]);
            need.push_back(plan.below[f]);
        }
    }
    py::object keys = rank_keys(s, states, pilot.starts, C, 2 * F, need);
    rt::BufferView kv(aligned(keys), PyBUF_C_CONTIGUOUS);
    for (std::size_t c = 0; c < C; ++c) {
        for (std::size_t f = 0; f < F; ++f) {
            const std::uint64_t* key = kv.data<std::uint64_t>() + (c * F + f) * 2;
            std::uint64_t* out = bv.data<std::uint64_t>() + (c * F + f) * 2;
            out[0] = plan.every[f] ? kAboveAll : plan.below[f] ? key[1] : 0;
            out[1] = plan.every[f] || !plan.above[f] ? kAboveAll : key[0];
        }
    }
    return brackets;
}

}  // namespace

namespace {

// Each fraction's share of the pilot's rows inside its bracket (0 for a fraction of every sample).
py::list shares_of(const BracketPlan& plan) {
    py::list shares;
    for (std::size_t f = 0; f < plan.every.size(); ++f) {
        const double lo_rank = plan.below[f] ? static_cast<double>(plan.below[f]) : static_cast<double>(plan.m);
        const double share = (lo_rank - static_cast<double>(plan.above[f])) / static_cast<double>(plan.m);
        shares.append(py::float_(plan.every[f] ? 0.0 : share));
    }
    return shares;
}

// What the pass over every block gives: the candidates' states, kept on the
// workers, and per copy (repeat after repeat) the merged fields above each
// bracket and of all rows, the counts inside each bracket and the brackets
// over their bound.
struct PassParts {
    py::list kept;
    py::object fields, inside, over;
};

// The pass: a task per block and group of repeats (enough tasks to keep
// every worker busy to the end), each block's X made once for them all.
PassParts bracket_pass(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job, std::size_t R,
                       const py::object& brackets, const py::list& shares, const progress_hook::Counter& done) {
    py::object np = s.g("np"), dask = py::module_::import("dask");
    const std::size_t B = blocks.starts.size();
    const std::size_t G = std::min(R, std::max<std::size_t>(1, (kTasksPerThread * threads() + B - 1) / B));
    std::vector<std::vector<std::size_t>> groups(G);
    for (std::size_t r = 0; r < R; ++r) groups[r * G / R].push_back(r);
    py::object task = dask_task(s, "_dask_block_bracket");
    py::object job_d = dask.attr("delayed")(job.to_python(), "pure"_a = true, "traverse"_a = false);
    py::list lazy;
    for (std::size_t b = 0; b < B; ++b) {
        for (const auto& group : groups) {
            lazy.append(task(blocks.x[b], blocks.y[b], blocks.w[b], blocks.starts[b], job_d, brackets, shares,
                             py::cast(group), R));
        }
    }
    py::list made(dask.attr("persist")(*lazy));
    lazy = py::list();
    count_states(made, done);
    // Each group's fields and counts merged over the blocks; the candidates
    // kept where they were made, each task's a state of every repeat's sets
    // (those of other groups' repeats empty), in block order for each set.
    py::list totals, candidates;
    for (std::size_t part = 0; part < 3; ++part) {
        for (std::size_t g = 0; g < G; ++g) {
            py::list parts;
            for (std::size_t b = 0; b < B; ++b) parts.append(made[b * G + g][py::int_(part)]);
            totals.append(merge_tree(s, parts, part ? "_dask_add" : "_dask_merge_fields"));
        }
    }
    for (auto t : made) candidates.append(t[py::int_(3)]);
    PassParts out;
    out.kept = py::list(dask.attr("persist")(*candidates));
    const py::tuple merged = compute_all(totals);
    auto stacked = [&](std::size_t part, const char* dtype) {
        return np.attr("array")(
            np.attr("concatenate")(merged[rt::slice(py::int_(part * G), py::int_((part + 1) * G))]), "dtype"_a = dtype);
    };
    out.fields = stacked(0, "float64");
    out.inside = stacked(1, "int64");
    out.over = stacked(2, "int64");
    return out;
}

// Each set's need among its candidates, 0 where a fraction takes every
// sample (its fields made those of all rows) or its threshold is not in
// its bracket: more samples above the bracket than its count wants, fewer
// in and above it, or a bracket over its bound in a block. Such a copy's
// level is marked in `missed` (per repeat and level).
std::vector<std::int64_t> needs_of(const PassParts& got, const BracketPlan& plan,
                                   const std::vector<std::size_t>& counts, std::size_t M, std::vector<bool>& missed) {
    rt::BufferView fv(got.fields, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), iv(got.inside, PyBUF_C_CONTIGUOUS),
        xv(got.over, PyBUF_C_CONTIGUOUS);
    const std::size_t F = counts.size(), RC = static_cast<std::size_t>((*iv).shape[0]);
    std::vector<std::int64_t> need(sizes::product_or_max(RC, F), 0);
    for (std::size_t rc = 0; rc < RC; ++rc) {
        for (std::size_t f = 0; f < F; ++f) {
            double* into = fv.data<double>() + (rc * (F + 1) + f) * compute::kFields;
            const auto above = static_cast<std::int64_t>(into[compute::kCount]);
            const std::int64_t in = iv.data<std::int64_t>()[rc * F + f], want = static_cast<std::int64_t>(counts[f]);
            if (plan.every[f]) {
                std::copy(into + (F - f) * compute::kFields, into + (F - f + 1) * compute::kFields, into);
            } else if (xv.data<std::int64_t>()[rc * F + f] == 0 && above < want && want <= above + in) {
                need[rc * F + f] = want - above;
            } else {
                missed[rc / M] = true;
            }
        }
    }
    return need;
}

// The chosen candidates' fields (sets, 2, kFields) merged into each set's fields above its bracket.
void add_chosen(const py::object& fields, const py::object& chosen, const std::vector<std::int64_t>& need,
                std::size_t F) {
    rt::BufferView fv(fields, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), cv(aligned(chosen), PyBUF_C_CONTIGUOUS);
    for (std::size_t i = 0; i < need.size(); ++i) {
        if (need[i] == 0) continue;
        double* into = fv.data<double>() + (i / F * (F + 1) + i % F) * compute::kFields;
        const double* from = cv.data<double>() + i * 2 * compute::kFields;
        if (into[compute::kCount] == 0) {
            std::copy(from, from + compute::kFields, into);
        } else {
            compute::merge_fields(into, from);
        }
    }
}

}  // namespace

BracketFields bracket_fields(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job, std::size_t R,
                             const std::vector<std::size_t>& counts, const BracketPlan& plan,
                             const progress_hook::Counter& done) {
    py::object np = s.g("np");
    const std::size_t C = job.copies(), F = counts.size(), M = job.models.size(), L = job.levels();
    py::object brackets = plan.pilot.empty()
        ? py::object(np.attr("full")(py::make_tuple(C, F, 2), kAboveAll, "dtype"_a = np.attr("uint64")))
        : pilot_brackets(s, blocks, job, plan, done);
    PassParts got = bracket_pass(s, blocks, job, R, brackets, shares_of(plan), done);
    BracketFields out;
    out.fields = got.fields;
    if (F == 0) return out;
    std::vector<bool> missed(sizes::product_or_max(R, L), false);
    const std::vector<std::int64_t> need = needs_of(got, plan, counts, M, missed);
    py::object chosen = chosen_fields(s, got.kept, std::vector<std::size_t>(py::len(got.kept), 0), need.size(), need);
    got.kept = py::list();
    add_chosen(out.fields, chosen, need, F);
    for (std::size_t i = 0; i < missed.size(); ++i) {
        if (missed[i]) out.missed.emplace_back(i / L, i % L);
    }
    return out;
}

py::object make_dask_bracket_tasks(const rt::Module& m) {
    return py::make_tuple(
        m.function({"_dask_block_bracket", {"x", "y", "w", "start", "job", "brackets", "shares", "repeats", "R"},
                    py::tuple(), "One block's noisy copies of some repeats, bracketed (internal).", 20}, block_bracket));
}

}  // namespace inspection
