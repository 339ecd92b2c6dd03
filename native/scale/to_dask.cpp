// to_dask: a numpy array as a Dask array of whole-row blocks.
#include <algorithm>
#include <cstddef>

#include "common/dask_input.hpp"
#include "common/sizes.hpp"
#include "scale/scale.hpp"

namespace scale {
namespace {

using namespace pybind11::literals;

// Default block size: rows of about this many bytes per block.
constexpr std::size_t kBlockBytes = std::size_t{32} << 20;

constexpr const char* kDoc =
    "Return x as a Dask array of whole-row blocks, persisted.\n\n"
    "chunk_rows is the number of rows per block; by default blocks of about\n"
    "32 MiB. Every block holds all columns, as a model needs them. The blocks\n"
    "are persisted: with a distributed Client they are sent to the workers once,\n"
    "without one they are views of x. A Dask array x is rechunked to whole rows\n"
    "only if needed.";

py::object to_dask(rt::Scope& s, py::object x, py::object chunk_rows) {
    py::object da = dask_array();
    if (!dask_input::is_dask_array(x)) x = s.g("np").attr("asarray")(x);
    py::tuple shape = x.attr("shape");
    if (shape.size() == 0) rt::raise(PyExc_ValueError, "to_dask needs an array of at least one dimension");
    if (dask_input::is_dask_array(x)) {
        py::dict whole;
        // -1 makes each trailing axis a single chunk. Axis 0 is left out unless chunk_rows is
        // given, so the existing row chunks are kept.
        for (std::size_t i = 1; i < shape.size(); ++i) whole[py::int_(i)] = -1;
        if (!chunk_rows.is_none()) whole[py::int_(0)] = chunk_rows;
        return x.attr("rechunk")(whole);
    }
    if (chunk_rows.is_none()) {
        // The size of a row is the item size times every trailing dimension: 100 float64 columns
        // make 800 bytes, hence 33554432 / 800 = 41943 rows per block. A one-dimensional array has
        // just the item size.
        std::size_t row_bytes = x.attr("dtype").attr("itemsize").cast<std::size_t>();
        for (std::size_t i = 1; i < shape.size(); ++i) {
            row_bytes = sizes::product_or_max(row_bytes, shape[i].cast<std::size_t>());
        }
        // An axis of length zero makes row_bytes 0, so the divisor is raised to 1.
        const std::size_t rows = kBlockBytes / std::max<std::size_t>(1, row_bytes);
        // A row larger than the block size divides to 0, yet a block needs at least one row.
        chunk_rows = py::int_(std::max<std::size_t>(1, rows));
    }
    // One entry per axis, so a three-dimensional x gives (chunk_rows, -1, -1).
    py::list chunks;
    chunks.append(chunk_rows);
    for (std::size_t i = 1; i < shape.size(); ++i) chunks.append(-1);
    py::tuple blocks(chunks);
    return da.attr("from_array")(x, "chunks"_a = blocks).attr("persist")();
}

}  // namespace

py::object make_to_dask(const rt::Module& m) {
    return m.function({"to_dask", {"x", "chunk_rows"}, py::make_tuple(py::none()), kDoc, 60}, to_dask);
}

}  // namespace scale
