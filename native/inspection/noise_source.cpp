// The block streams of the noise, drawn natively where that gives numpy's
// numbers: numpy's standard normal sampler is found in numpy's own module,
// its tables read off it, and the native draws compared with numpy's
// Generator on a few streams once per process before any is used.
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/process_state.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// numpy's sampler in the module that numpy has loaded, or null: looked up
// through ctypes, which opens that module again (the same one).
compute::NormalSampler numpy_sampler(rt::Scope& s) {
    py::module_ ctypes = py::module_::import("ctypes");
    py::object path = s.g("np").attr("random").attr("_generator").attr("__file__");
    py::object library = ctypes.attr("CDLL")(path);
    if (!py::hasattr(library, "random_standard_normal")) return nullptr;
    py::object address = ctypes.attr("cast")(library.attr("random_standard_normal"), ctypes.attr("c_void_p")).attr("value");
    if (address.is_none()) return nullptr;
    return reinterpret_cast<compute::NormalSampler>(address.cast<std::uintptr_t>());
}

// Whether the native draws equal numpy's on streams with many values from
// beyond the sampler's fast path, the tail included.
bool gives_numpys_numbers(rt::Scope& s, const compute::NormalTables& tables) {
    py::object random = s.g("np").attr("random");
    constexpr std::size_t kValues = 100000;
    for (int key = 0; key < 3; ++key) {
        py::object seq = random.attr("SeedSequence")(20261219, "spawn_key"_a = py::make_tuple(key));
        py::object expected = random.attr("Generator")(random.attr("PCG64")(seq)).attr("standard_normal")(kValues);
        compute::Pcg64 gen = pcg64_of(random.attr("PCG64")(seq));
        std::vector<double> got(kValues);
        compute::fill_normal(gen, tables, got.data(), kValues);
        rt::BufferView v(expected, PyBUF_C_CONTIGUOUS);
        if (std::memcmp(v.data<double>(), got.data(), kValues * sizeof(double)) != 0) return false;
    }
    return true;
}

}  // namespace

compute::Pcg64 pcg64_of(const py::object& bit_generator) {
    py::dict state = bit_generator.attr("state");
    py::dict words = state["state"];
    // A fresh PCG64 keeps no half word; one that did would not be stepped as here.
    if (py::int_(state["has_uint32"]).cast<long long>() != 0) rt::raise(PyExc_RuntimeError, "PCG64 keeps half a word.");
    py::int_ mask((py::int_(1) << py::int_(64)) - py::int_(1));
    auto wide = [&mask](const py::object& v) {
        py::int_ i(v);
        const auto lo = py::int_(i & mask).cast<std::uint64_t>(), hi = py::int_((i >> py::int_(64)) & mask).cast<std::uint64_t>();
        return (compute::Uint128{hi} << 64) | compute::Uint128{lo};
    };
    compute::Pcg64 gen;
    gen.state = wide(words["state"]);
    gen.inc = wide(words["inc"]);
    return gen;
}

const compute::NormalTables* native_normals(rt::Scope& s) {
    if (!rt::truth(s.g("_NATIVE_NORMALS"))) return nullptr;
    process_state::State& state = process_state::get();
    if (!state.normal_tables_tried) {
        state.normal_tables_tried = true;
        auto tables = std::make_unique<compute::NormalTables>();
        try {
            if (compute::read_normal_tables(numpy_sampler(s), *tables) && gives_numpys_numbers(s, *tables)) {
                state.normal_tables = tables.release();
            }
        } catch (py::error_already_set& e) {
            // numpy's own draws serve; an interrupt is tried again next time.
            if (!e.matches(PyExc_Exception)) {
                state.normal_tables_tried = false;
                throw;
            }
        }
    }
    return static_cast<const compute::NormalTables*>(state.normal_tables);
}

BlockStream::BlockStream(rt::Scope& s, const Plan& plan, std::size_t r, std::size_t b)
    : BlockStream(s, plan.seed, r, b) {}

BlockStream::BlockStream(rt::Scope& s, const py::object& seed, std::size_t r, std::size_t b)
    : tables_(native_normals(s)) {
    py::object random = s.g("np").attr("random");
    py::object bits = random.attr("PCG64")(random.attr("SeedSequence")(seed, "spawn_key"_a = py::make_tuple(r, b)));
    if (tables_) native_ = pcg64_of(bits);
    else numpy_ = random.attr("Generator")(bits);
}

void BlockStream::fill(const py::object& array, std::size_t offset, std::size_t n) {
    if (!tables_) {
        py::object flat = array.attr("reshape")(-1);
        numpy_.attr("standard_normal")("out"_a = flat[rt::slice(py::int_(offset), py::int_(offset + n))]);
        return;
    }
    rt::BufferView view(array, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    rt::NoGil nogil;
    compute::fill_normal(native_, *tables_, view.data<double>() + offset, n);
}

}  // namespace inspection
