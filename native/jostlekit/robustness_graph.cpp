// RobustnessGraph: the robustness figures.
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {

py::object make_robustness_graph(const rt::Module& m) { return m.cls("RobustnessGraph").create(); }

}  // namespace jostlekit
