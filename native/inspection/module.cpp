// Module vemra.diagnoser.inspection: noise robustness in scikit-learn's
// conventions (functions, a result and displays).
#include "inspection/displays.hpp"

namespace {

void build(rt::Module& m) {
    m.import_as("numpy", "np");
    m.import_as("warnings", "warnings");
    m.from_import("numbers", {{"Integral", nullptr}, {"Real", nullptr}});
    m.from_import("sklearn.utils._optional_dependencies", {{"check_matplotlib_support", nullptr}});
    m.from_import("sklearn.utils._param_validation",
                  {{"Interval", nullptr}, {"StrOptions", nullptr}, {"validate_parameter_constraints", nullptr}});
    m.bind("RobustnessDisplay", inspection::make_robustness_display(m));
    m.bind("SensitivityDisplay", inspection::make_sensitivity_display(m));
}

}  // namespace

RT_MODULE(inspection, "vemra.diagnoser.inspection",
          "Noise robustness of fitted estimators in scikit-learn's conventions.", build)
