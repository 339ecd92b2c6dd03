// The rows that max_samples keeps: a sample without replacement, drawn from
// a stream of its own spawned from the call's seed, in X's order.
#include "inspection/engine.hpp"
#include "inspection/inspection.hpp"

namespace inspection {

using namespace pybind11::literals;

namespace {

// The spawn key of the rows' stream: one word ("rows"), where the noise
// streams' keys have two.
constexpr unsigned long kRowsKey = 0x726F7773UL;

[[noreturn]] void refuse(rt::Scope& s, const py::object& message) {
    PyErr_SetObject(s.g("InvalidParameterError").ptr(), message.ptr());
    throw py::error_already_set();
}

// How many rows max_samples keeps of n, as permutation_importance counts them.
std::size_t kept_rows(rt::Scope& s, const py::object& max_samples, std::size_t n, const char* caller) {
    if (!rt::truth(s.g("isinstance")(max_samples, s.g("Integral")))) {
        const double share = py::float_(max_samples).cast<double>();
        return std::max<std::size_t>(1, static_cast<std::size_t>(share * static_cast<double>(n)));
    }
    const long long k = py::int_(max_samples).cast<long long>();
    if (static_cast<unsigned long long>(k) > n) {
        refuse(s, py::str("The 'max_samples' parameter of {} must be an int in the range [1, {}] (the number of "
                          "samples) or a float in the range (0.0, 1.0]. Got {} instead.")
                      .format(caller, n, py::repr(max_samples)));
    }
    return static_cast<std::size_t>(k);
}

}  // namespace

py::object sampled_rows(rt::Scope& s, const py::object& max_samples, const py::object& X, const py::object& seed,
                        const char* caller) {
    if (max_samples.is_none()) return py::none();
    const std::size_t n = py::int_(s.g("_num_samples")(X)).cast<std::size_t>();
    // An X without rows is refused as every entry point refuses it, after this.
    if (n == 0) return py::none();
    const std::size_t k = kept_rows(s, max_samples, n, caller);
    py::object random = s.g("np").attr("random");
    py::object sequence = random.attr("SeedSequence")(seed, "spawn_key"_a = py::make_tuple(kRowsKey));
    py::object rng = random.attr("Generator")(random.attr("PCG64")(sequence));
    py::object rows = rng.attr("choice")(n, k, "replace"_a = false);
    return s.g("np").attr("sort")(rows);
}

py::object rows_of(rt::Scope& s, const py::object& data, const py::object& rows) {
    if (rows.is_none() || data.is_none()) return data;
    return s.g("_safe_indexing")(data, rows, "axis"_a = 0);
}

py::object make_sampled_rows(const rt::Module& m) {
    return m.function({"_sampled_rows", {"max_samples", "X", "seed"}, py::tuple(),
                       "The sorted rows of X that noise_sensitivity's max_samples keeps for seed (internal).", 60},
                      [](rt::Scope& s, py::object max_samples, py::object X, py::object seed) {
                          return sampled_rows(s, max_samples, X, seed, "noise_sensitivity");
                      });
}

}  // namespace inspection
