#pragma once

#include "runtime/runtime.hpp"

namespace resilience {

// Creates the class ResilienceSingle in module `m`.
py::object make_resilience_single(const rt::Module& m);

}  // namespace resilience
