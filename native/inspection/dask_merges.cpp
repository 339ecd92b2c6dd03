// The tasks that read a block's state for the worst-fraction selection and
// the scores, and those that merge their parts.
#include <cstdint>
#include <memory>

#include "compute/block_selection.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// (copies, fractions) of a 2-D parameter array.
std::size_t fractions_of(const rt::BufferView& v) { return static_cast<std::size_t>((*v).shape[1]); }

// _dask_block_histogram(state, prefixes, level): per copy and fraction, the
// histogram of key byte `level` among the keys under that prefix.
py::object block_histogram(rt::Scope& s, py::object state, py::object prefixes, py::object level) {
    py::object np = s.g("np");
    CopyKeys k(BlockState::from(state));
    rt::BufferView pv(aligned(prefixes), PyBUF_C_CONTIGUOUS);
    const std::size_t F = fractions_of(pv);
    const int byte = level.cast<int>();
    py::object out = np.attr("zeros")(py::make_tuple(k.copies(), F, compute::kBuckets), "dtype"_a = np.attr("int64"));
    rt::BufferView ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    rt::NoGil nogil;
    for (std::size_t c = 0; c < k.copies(); ++c) {
        compute::key_histograms(k.of(c), k.rows(c), pv.data<std::uint64_t>() + c * F, F, byte,
                                ov.data<std::int64_t>() + c * F * compute::kBuckets);
    }
    return out;
}

// _dask_block_ties(state, thresholds): per copy and fraction, the keys equal to its threshold.
py::object block_ties(rt::Scope& s, py::object state, py::object thresholds) {
    py::object np = s.g("np");
    CopyKeys k(BlockState::from(state));
    rt::BufferView tv(aligned(thresholds), PyBUF_C_CONTIGUOUS);
    const std::size_t F = fractions_of(tv);
    py::object out = np.attr("zeros")(py::make_tuple(k.copies(), F), "dtype"_a = np.attr("int64"));
    rt::BufferView ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    rt::NoGil nogil;
    for (std::size_t c = 0; c < k.copies(); ++c) {
        const std::uint64_t* keys = k.of(c);
        for (std::size_t f = 0; f < F; ++f) {
            ov.data<std::int64_t>()[c * F + f] = compute::count_equal(keys, k.rows(c), tv.data<std::uint64_t>()[c * F + f]);
        }
    }
    return out;
}

// _dask_block_members(state, prefixes, bytes, start): per copy and fraction,
// the keys of the block in its threshold's bucket (their top `bytes` bytes
// those of the prefix) and their global positions (start plus their index,
// or a candidates' state's own): counts (copies, F), keys and positions in
// that order.
py::object block_members(rt::Scope& s, py::object state, py::object prefixes, py::object bytes, py::object start) {
    py::object np = s.g("np");
    CopyKeys k(BlockState::from(state));
    rt::BufferView pv(aligned(prefixes), PyBUF_C_CONTIGUOUS);
    const std::size_t F = fractions_of(pv);
    const int top = bytes.cast<int>();
    const auto first = start.cast<std::int64_t>();
    std::vector<std::uint64_t> keys;
    std::vector<std::int64_t> positions, counts;
    {
        rt::NoGil nogil;
        std::vector<std::vector<std::uint64_t>> copy_keys;
        std::vector<std::vector<std::int64_t>> copy_positions;
        for (std::size_t c = 0; c < k.copies(); ++c) {
            compute::buckets_members(k.of(c), k.rows(c), pv.data<std::uint64_t>() + c * F, F, top, first,
                                     k.positions(c), copy_keys, copy_positions);
            for (std::size_t f = 0; f < F; ++f) {
                keys.insert(keys.end(), copy_keys[f].begin(), copy_keys[f].end());
                positions.insert(positions.end(), copy_positions[f].begin(), copy_positions[f].end());
                counts.push_back(static_cast<std::int64_t>(copy_keys[f].size()));
            }
        }
    }
    auto array = [&np](const auto& v, const char* dtype) {
        return np.attr("array")(py::cast(v), "dtype"_a = dtype);
    };
    return py::make_tuple(array(counts, "int64"), array(keys, "uint64"), array(positions, "int64"));
}

const double* row_or_null(const py::object& a, std::unique_ptr<rt::BufferView>& keep, std::size_t offset) {
    if (a.is_none()) return nullptr;
    keep = std::make_unique<rt::BufferView>(aligned(a), PyBUF_C_CONTIGUOUS);
    return keep->data<double>() + offset;
}

// _dask_block_fields(state, thresholds, take): per copy, the fields of each
// fraction's chosen samples of the block, then of all its samples.
py::object block_fields(rt::Scope& s, py::object state, py::object thresholds, py::object take) {
    py::object np = s.g("np");
    const BlockState st = BlockState::from(state);
    CopyKeys k(st);
    rt::BufferView tv(aligned(thresholds), PyBUF_C_CONTIGUOUS), nv(aligned(take), PyBUF_C_CONTIGUOUS);
    const std::size_t F = fractions_of(tv);
    py::object out = np.attr("zeros")(py::make_tuple(k.copies(), F + 1, int(compute::kFields)), "dtype"_a = np.attr("float64"));
    rt::BufferView ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    std::unique_ptr<rt::BufferView> yv, pv, hv, lv, wv;
    for (std::size_t c = 0; c < k.copies(); ++c) {
        compute::BlockColumns cols;
        cols.y = row_or_null(st.y, yv, k.shared_begin(c));
        cols.w = row_or_null(st.w, wv, k.shared_begin(c));
        cols.p = row_or_null(st.p, pv, k.begin(c));
        cols.hit = row_or_null(st.hit, hv, k.begin(c));
        cols.ll = row_or_null(st.ll, lv, k.begin(c));
        double* o = ov.data<double>() + c * (F + 1) * compute::kFields;
        rt::NoGil nogil;
        compute::subsets_fields(cols, k.of(c), k.rows(c), tv.data<std::uint64_t>() + c * F, nv.data<std::int64_t>() + c * F,
                                F, o);
    }
    return out;
}

// _dask_add(parts): their sum.
py::object add_parts(rt::Scope&, py::object given) {
    py::list parts(given);
    py::object total = parts[0].attr("copy")();
    for (std::size_t i = 1; i < parts.size(); ++i) total = total + parts[i];
    return total;
}

// _dask_merge_fields(parts): the fields of all parts together.
py::object merge_parts(rt::Scope&, py::object given) {
    py::list parts(given);
    py::object total = parts[0].attr("copy")();
    rt::BufferView tv(total, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const std::size_t sets = static_cast<std::size_t>((*tv).len) / sizeof(double) / compute::kFields;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        rt::BufferView pv(aligned(parts[i]), PyBUF_C_CONTIGUOUS);
        for (std::size_t j = 0; j < sets; ++j) {
            compute::merge_fields(tv.data<double>() + j * compute::kFields, pv.data<double>() + j * compute::kFields);
        }
    }
    return total;
}

}  // namespace

py::object make_dask_merges(const rt::Module& m) {
    return py::make_tuple(
        m.function({"_dask_block_histogram", {"state", "prefixes", "level"}, py::tuple(),
                    "Histograms of one byte of a block's loss keys (internal).", 20}, block_histogram),
        m.function({"_dask_block_members", {"state", "prefixes", "bytes", "start"}, py::tuple(),
                    "A block's keys in each threshold's bucket, with their positions (internal).", 30}, block_members),
        m.function({"_dask_block_ties", {"state", "thresholds"}, py::tuple(),
                    "A block's keys equal to each threshold (internal).", 40}, block_ties),
        m.function({"_dask_block_fields", {"state", "thresholds", "take"}, py::tuple(),
                    "A block's sums over the chosen samples (internal).", 60}, block_fields),
        m.function({"_dask_add", {"parts"}, py::tuple(), "The sum of the parts (internal).", 80}, add_parts),
        m.function({"_dask_merge_fields", {"parts"}, py::tuple(), "The merged sums of the parts (internal).", 90},
                   merge_parts));
}

}  // namespace inspection
