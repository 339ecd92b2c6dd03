// The noise engine for Dask arrays. For repetition j the fit seeds with j and
// draws once, in row blocks matching the chunks of x, keeping only the
// generator state at each block's first row; every block of a noisy copy is
// then a task that regenerates its own noise from that state. No noise value
// stays in the caller or travels in a graph, and the global generator ends as
// after the single (n, k) draw.
#include <string>

#include "common/dask_input.hpp"
#include "jostlekit/noise_engine.hpp"

namespace jostlekit {

using namespace pybind11::literals;

namespace {

class DaskNoisePlan final : public CopyPlan {
public:
    py::object copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) override;
    py::object perturbed_columns() const override { return perturbed_values(x_, pos_); }

private:
    friend std::shared_ptr<CopyPlan> jostlekit::make_dask_plan(const py::object&, const py::list&,
                                                               std::size_t);
    // The generator states at the first row of each row block.
    py::object draw_seeded(rt::Scope& s, std::size_t rep) override;

    py::object block_task_, from_collections_, array_type_, tokenize_, meta_, chunks_, name_;
    std::vector<py::object> block_rows_;  // rows of each row block
    std::vector<py::list> local_, picks_; // per column block: its perturbed columns, their noise columns
};

}  // namespace

py::object perturbed_values(const py::object& x, const py::list& pos) {
    py::tuple perturbed = py::make_tuple(rt::colon(), pos);
    if (!dask_input::is_dask(x)) return x[perturbed];
    py::object values = dask_input::concrete(py::object(x[perturbed]));
    py::list all;
    for (Py_ssize_t c = 0; c < rt::length(pos); ++c) all.append(c);
    return values[py::make_tuple(rt::colon(), all)];
}

namespace {

py::object DaskNoisePlan::draw_seeded(rt::Scope& s, std::size_t) {
    py::list states;
    const py::int_ k(columns_.size());
    for (const py::object& rows : block_rows_) {
        states.append(s.g("np").attr("random").attr("get_state")());
        s.g("np").attr("random").attr("normal")("size"_a = py::make_tuple(rows, k));
    }
    return std::move(states);
}

py::object DaskNoisePlan::copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) {
    py::object states = draw(s, rep, run);
    draw_ahead(s, rep, run);
    py::object scale = scale_arrays_[static_cast<std::size_t>(level)];
    // The key names everything the blocks' tasks read: x's blocks, the
    // perturbed columns, the generator states and the scales.
    py::list columns;
    for (std::size_t c : columns_) columns.append(c);
    py::object name = py::str("noisy-copy-") +
                      py::str(tokenize_(name_, chunks_, columns, states, scale, level, rep));
    py::dict layer;
    for (std::size_t rb = 0; rb < block_rows_.size(); ++rb) {
        for (std::size_t cb = 0; cb < local_.size(); ++cb) {
            py::tuple source = py::make_tuple(name_, rb, cb);
            layer[py::make_tuple(name, rb, cb)] =
                py::make_tuple(block_task_, source, states[py::int_(rb)], scale, local_[cb], picks_[cb]);
        }
    }
    py::object graph = from_collections_(name, layer, "dependencies"_a = rt::list(x_));
    return array_type_(graph, name, chunks_, "meta"_a = meta_);
}

}  // namespace

std::shared_ptr<CopyPlan> make_dask_plan(const py::object& x, const py::list& pos,
                                         std::size_t rounds) {
    if (!rt::eq(x.attr("ndim"), py::int_(2))) return nullptr;
    const std::string kind = py::str(x.attr("dtype").attr("kind"));
    if (kind.size() != 1 || std::string("biufc").find(kind) == std::string::npos) return nullptr;
    py::tuple shape = x.attr("shape"), chunks = x.attr("chunks");
    // Chunks of unknown size leave the rows unknown until computed.
    if (!PyLong_Check(shape[0].ptr()) || !PyLong_Check(shape[1].ptr())) return nullptr;
    const auto rows = shape[0].cast<std::size_t>(), cols = shape[1].cast<std::size_t>();
    if (rows == 0 || cols == 0) return nullptr;

    auto plan = std::make_shared<DaskNoisePlan>();
    plan->init(x, pos, rows, cols, rounds);
    std::vector<std::size_t> seen;
    for (py::handle p : pos) {
        if (!PyLong_Check(p.ptr()) && !PyIndex_Check(p.ptr())) return nullptr;
        const auto c = py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(p)));
        if (c < 0 || static_cast<std::size_t>(c) >= cols) return nullptr;
        // A repeated column is assigned twice by the steps: theirs to settle.
        for (std::size_t e : seen) {
            if (e == static_cast<std::size_t>(c)) return nullptr;
        }
        seen.push_back(static_cast<std::size_t>(c));
    }
    plan->columns_ = seen;

    for (py::handle r : chunks[0]) {
        if (!PyLong_Check(r.ptr())) return nullptr;
        plan->block_rows_.push_back(py::reinterpret_borrow<py::object>(r));
    }
    std::size_t start = 0;
    for (py::handle width : chunks[1]) {
        if (!PyLong_Check(width.ptr())) return nullptr;
        const std::size_t end = start + width.cast<std::size_t>();
        py::list local, picks;
        for (std::size_t p = 0; p < seen.size(); ++p) {
            if (seen[p] >= start && seen[p] < end) {
                local.append(seen[p] - start);
                picks.append(p);
            }
        }
        plan->local_.push_back(local);
        plan->picks_.push_back(picks);
        start = end;
    }

    plan->block_task_ = py::module_::import("vemra.diagnoser.scale").attr("_noise_block");
    plan->from_collections_ =
        py::module_::import("dask.highlevelgraph").attr("HighLevelGraph").attr("from_collections");
    plan->array_type_ = dask_input::dask().array_type;
    plan->tokenize_ = py::module_::import("dask.base").attr("tokenize");
    plan->meta_ = dask_input::dask().meta_from_array(x);
    plan->chunks_ = chunks;
    plan->name_ = x.attr("name");
    return plan;
}

}  // namespace jostlekit
