// Internal declarations shared by the source files of module progress.
#pragma once

#include <utility>
#include <vector>

#include "common/process_state.hpp"
#include "runtime/runtime.hpp"

namespace progress {

// Whether bars are on, kept with the process-wide state.
using Switch = process_state::ProgressSwitch;
Switch& state();

// Imports tqdm.auto, or raises ModuleNotFoundError naming the extra that installs it.
void require_tqdm();

// The module-level functions enable, disable, _enabled and _open_bar.
void bind_switches(const rt::Module& m);

// The context manager class progress.
py::object make_progress(const rt::Module& m);

}  // namespace progress
