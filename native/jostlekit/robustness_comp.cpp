// RobustnessComp: several models run through Robustness side by side.
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {

py::object make_robustness_comp(const rt::Module& m) {
    return m.cls("RobustnessComp").method(settings_def(""), store_settings).create();
}

}  // namespace jostlekit
