// The fixed grid of every robustness run: five noise levels, and the ten
// worst-sample fractions s / 10 (s = 1 to 10) that the evaluator measures
// and the robustness worker labels.
#pragma once

namespace grid {

constexpr int kLevels = 5;
constexpr int kFractions = 10;

}  // namespace grid
