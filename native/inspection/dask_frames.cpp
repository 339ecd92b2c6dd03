// A Dask DataFrame with columns other than real numbers: the perturbed
// features checked to be numeric before any task runs, its partitions as
// the blocks, and each block's copies built as on a pandas frame.
#include "inspection/dask_frames.hpp"

#include "inspection/engine.hpp"

namespace inspection {

using namespace pybind11::literals;

namespace {

// Decides whether a Dask DataFrame has any column that real_column rejects and, if so, refuses
// perturbed features of such dtypes with a ValueError built from column names and dtypes alone.
// For each block, frame_kernel pulls the perturbed columns out as a float64 matrix, and
// frame_block_copy writes columns of a changed matrix back into a copy of the block's frame. Both
// follow the order of the job's column list, so matrix column p belongs to frame column cols[p].
// block_input then shapes the copy as model input.
bool dask_frame(const py::object& X) { return py::hasattr(X, "to_dask_array") && py::hasattr(X, "columns"); }

std::string quoted(const py::handle& v) { return py::repr(v).cast<std::string>(); }

// "'a' (category), 'b' (bool)": the columns at pos with their dtypes.
std::string described(const py::list& shown, const py::list& dtypes, const std::vector<std::size_t>& pos) {
    std::string out;
    for (std::size_t c : pos) out += (out.empty() ? "" : ", ") + quoted(shown[c]) + " (" + py::str(dtypes[c]).cast<std::string>() + ")";
    return out;
}

}  // namespace

bool mixed_frame(rt::Scope& s, const py::object& X) {
    if (!dask_frame(X)) return false;
    for (auto dtype : py::list(X.attr("dtypes"))) {
        if (!real_column(s, py::reinterpret_borrow<py::object>(dtype))) return true;
    }
    return false;
}

void refuse_mixed_features(rt::Scope& s, const py::object& X, const py::object& features, const char* caller) {
    if (!mixed_frame(s, X)) return;
    refuse_duplicate_names(s, X);
    py::list shown, dtypes(X.attr("dtypes"));
    for (auto c : X.attr("columns")) shown.append(py::str(c));
    std::vector<std::size_t> other, numeric;
    for (std::size_t c : feature_positions(s, features, shown)) {
        if (!real_column(s, dtypes[c])) other.push_back(c);
    }
    // Non-numeric columns outside the chosen features are no obstacle: a mixed frame passes as
    // long as none of them is to be perturbed.
    if (other.empty()) return;
    for (std::size_t c = 0; c < py::len(shown); ++c) if (real_column(s, dtypes[c])) numeric.push_back(c);
    py::list names;
    for (std::size_t c : numeric) names.append(shown[c]);
    std::string msg = std::string(caller) + " on a Dask DataFrame adds Gaussian noise to numeric columns only; " +
                      (features.is_none() ? "features=None perturbs every column, and these are not numeric (on a "
                                            "pandas frame they would get a swap): "
                                          : "these features are not numeric: ") +
                      described(shown, dtypes, other) + ". ";
    if (!numeric.empty()) msg += "Pass features= with numeric columns (of " + quoted(names) + "), or compute";
    else msg += "X has no numeric column; compute";
    rt::raise(PyExc_ValueError, msg + " X into memory (X.compute()) for swap, missing or resample noise.");
}

py::list frame_partitions(const py::object& X) { return py::list(X.attr("to_delayed")()); }

KernelBlock frame_kernel(rt::Scope& s, const py::object& block, const std::vector<std::size_t>& cols) {
    KernelBlock kb;
    kb.frame = py::isinstance(block, s.g("pd").attr("DataFrame"));
    // For any other block only the frame flag is set, so callers must test it before reading x or
    // cols.
    if (!kb.frame) return kb;
    py::object np = s.g("np");
    py::object taken = block.attr("iloc")[py::make_tuple(rt::colon(), py::cast(cols))];
    kb.x = np.attr("ascontiguousarray")(taken.attr("to_numpy")("dtype"_a = np.attr("float64")));
    // The matrix holds just the taken columns, so positions restart at zero: cols {2, 5} gives a
    // two-column x with kb.cols {0, 1}.
    for (std::size_t p = 0; p < cols.size(); ++p) kb.cols.push_back(p);
    return kb;
}

py::object frame_block_copy(rt::Scope& s, const py::object& given, const py::object& copy, const DaskJob& job,
                            std::size_t level) {
    py::object frame = frame_copy(s, given);
    if (job.clean) return frame;
    py::object np = s.g("np");
    py::list names(given.attr("columns"));
    for (std::size_t p = 0; p < job.cols.size(); ++p) {
        // With per_feature, level is an index into job.cols: for cols {2, 5}, level 1 replaces
        // frame column 5 alone, from column 1 of copy. Otherwise every listed column is replaced.
        if (job.per_feature && p != level) continue;
        // pandas assigns by label, so a repeated name would overwrite each column bearing it; this
        // relies on names being unique.
        frame.attr("__setitem__")(names[job.cols[p]], np.attr("ascontiguousarray")(copy[py::make_tuple(rt::colon(), py::int_(p))]));
    }
    return frame;
}

py::object block_input(rt::Scope& s, const py::object& names_in, const py::object& copy) {
    if (py::isinstance(copy, s.g("pd").attr("DataFrame"))) return frame_input(s, names_in, copy);
    return names_in.is_none() ? copy : py::object(s.g("pd").attr("DataFrame")(copy, "columns"_a = names_in));
}

}  // namespace inspection
