// Internal declarations shared by the source files of module inspection.
#pragma once

#include "runtime/runtime.hpp"

namespace inspection {

// The result class of noise_robustness.
py::object make_robustness_result(const rt::Module& m);

// The module-level functions noise_robustness and noise_sensitivity.
py::object make_noise_robustness(const rt::Module& m);
// noise_robustness that also gives the clean responses (for the report).
py::object make_noise_robustness_clean(const rt::Module& m);
// noise_sensitivity with known clean scores (for the report).
py::object make_noise_sensitivity_known(const rt::Module& m);
py::object make_noise_sensitivity(const rt::Module& m);
// The rows that noise_sensitivity's max_samples keeps (for the report's sample of a Dask X).
py::object make_sampled_rows(const rt::Module& m);
// X, its features and their kinds checked as noise_robustness checks them (for the command).
py::object make_checked_inputs(const rt::Module& m);

}  // namespace inspection
