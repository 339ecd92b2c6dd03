// The noise engine for Dask arrays. The deviations are Dask's reduction of
// the perturbed columns, k values computed once. For repetition j the fit seeds with j and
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
    explicit DaskNoisePlan(Input in) : CopyPlan(std::move(in)) {}
    // The plan for Dask array x (in.x), or why there is none.
    static Route make(Input in, std::shared_ptr<CopyPlan>& out);
    py::object copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) override;
    // x[:, pos], lazy.
    py::object perturbed_columns() const override { return in_.x[py::make_tuple(rt::colon(), in_.pos)]; }
    // Dask's deviations of the lazy columns, computed once: k values, reduced
    // block by block on the workers, as np.std of them in the steps is.
    py::object deviations(const py::object& np, const py::object& columns) const override {
        return dask_input::concrete(py::object(np.attr("std")(columns, 0)));
    }
    void drop() override;

private:
    bool allocate(rt::Scope& s) override;

    py::object block_task_, from_collections_, array_type_, tokenize_, meta_, chunks_, name_;
    std::vector<py::object> block_rows_;  // rows of each row block
    std::vector<py::list> local_, picks_; // per column block: its perturbed columns, their noise columns
};


// Each repetition's draw: the generator states at the first row of each row block.
bool DaskNoisePlan::allocate(rt::Scope&) {
    std::vector<py::object> rows = block_rows_;
    const std::size_t k = in_.columns.size();
    draws_.init(in_.rounds, [rows, k](const py::object& generator) {
        py::list states;
        for (const py::object& r : rows) {
            states.append(generator.attr("get_state")());
            generator.attr("normal")("size"_a = py::make_tuple(r, k));
        }
        return py::object(std::move(states));
    });
    return true;
}

void DaskNoisePlan::drop() {
    CopyPlan::drop();
    block_task_ = from_collections_ = array_type_ = tokenize_ = meta_ = chunks_ = name_ = py::object();
    block_rows_.clear();
    local_.clear();
    picks_.clear();
}

py::object DaskNoisePlan::copy(rt::Scope&, int level, std::size_t rep, const FitRun& run) {
    stop_if_ended(run);
    py::object states = draws_.get(rep, run);
    draws_.place_global(rep, run);
    py::object scale = scale_arrays_[static_cast<std::size_t>(level)];
    // The key names everything the blocks' tasks read: x's blocks, the
    // perturbed columns, the generator states and the scales.
    py::list columns;
    for (std::size_t c : in_.columns) columns.append(c);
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
    py::object graph = from_collections_(name, layer, "dependencies"_a = rt::list(in_.x));
    return array_type_(graph, name, chunks_, "meta"_a = meta_);
}

Route DaskNoisePlan::make(Input in, std::shared_ptr<CopyPlan>& out) {
    const py::object x = in.x;
    py::tuple shape = x.attr("shape"), chunks = x.attr("chunks");
    // Chunks of unknown size leave the rows unknown until computed.
    if (!PyLong_Check(shape[0].ptr()) || !PyLong_Check(shape[1].ptr())) return Route::unknown_chunks;
    in.rows = shape[0].cast<std::size_t>();
    in.cols = shape[1].cast<std::size_t>();
    if (in.rows == 0 || in.cols == 0) return Route::empty;
    if (!column_indices(in.pos, in.cols, in.columns)) return Route::column_position;
    // A repeated column is assigned twice by the steps: theirs to settle.
    const std::vector<std::size_t> seen = in.columns;
    for (std::size_t a = 0; a < seen.size(); ++a) {
        for (std::size_t b = 0; b < a; ++b) {
            if (seen[a] == seen[b]) return Route::repeated_column;
        }
    }

    auto plan = std::make_shared<DaskNoisePlan>(std::move(in));
    for (py::handle r : chunks[0]) {
        if (!PyLong_Check(r.ptr())) return Route::unknown_chunks;
        plan->block_rows_.push_back(py::reinterpret_borrow<py::object>(r));
    }
    std::size_t start = 0;
    for (py::handle width : chunks[1]) {
        if (!PyLong_Check(width.ptr())) return Route::unknown_chunks;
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
    out = plan;
    return Route::planned;
}

}  // namespace

Route make_dask_plan(CopyPlan::Input in, std::shared_ptr<CopyPlan>& plan) {
    return DaskNoisePlan::make(std::move(in), plan);
}

}  // namespace jostlekit
