// _noise_block: one block of a noisy copy of a Dask array, made where the
// block is computed. The noise is regenerated from the generator state that
// the fit kept at this block's first row, so no noise value is ever sent.
#include "scale/scale.hpp"

namespace scale {
namespace {

using namespace pybind11::literals;

constexpr const char* kDoc =
    "One block of a noisy copy (internal to Robustness.fit on Dask arrays).\n\n"
    "Restores a private RandomState to `state`, draws normal(0, scale) for the\n"
    "block's rows and the perturbed columns, and returns a copy of `block` whose\n"
    "columns `local` are the block's plus the noise columns `picks`.";

py::object noise_block(rt::Scope& s, py::object block, py::object state, py::object scale,
                       py::object local, py::object picks) {
    py::object np = s.g("np");
    py::object generator = np.attr("random").attr("RandomState")();
    generator.attr("set_state")(state);
    py::object rows = block.attr("shape")[py::int_(0)];
    py::object size = py::make_tuple(rows, rt::length(scale));
    py::object noise = generator.attr("normal")("loc"_a = 0, "scale"_a = scale, "size"_a = size);
    py::object out = block.attr("copy")();
    if (rt::length(local) > 0) {
        py::tuple columns = py::make_tuple(rt::colon(), local);
        out[columns] = py::object(block[columns]) + py::object(noise[py::make_tuple(rt::colon(), picks)]);
    }
    return out;
}

}  // namespace

py::object make_noise_block(const rt::Module& m) {
    return m.function({"_noise_block", {"block", "state", "scale", "local", "picks"}, py::tuple(), kDoc, 80},
                      noise_block);
}

}  // namespace scale
