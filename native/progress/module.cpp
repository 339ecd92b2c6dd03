// Module vemra.diagnoser.progress: progress bars for the long calls, when asked for.
#include "progress/progress.hpp"

namespace {

constexpr const char* kDoc =
    "Progress bars for the long calls: Robustness.fit, RobustnessComp.fit (one bar\n"
    "per model) and ResidualPlot.multi_plot.\n\n"
    "Bars are off by default. `with progress():` turns them on while the block\n"
    "runs; enable() turns them on until disable(). The switch is the process's:\n"
    "blocks nest and may overlap in several threads, and bars stay on while any\n"
    "block is open or enable() holds; disable() undoes only enable(). Each call\n"
    "decides when it starts and then has its own bar, so concurrent fits in\n"
    "threads show one bar each. A bar closes when its call ends, by an error or\n"
    "KeyboardInterrupt too.\n\n"
    "The bars are tqdm's (tqdm.auto: a widget in a notebook, text on stderr\n"
    "elsewhere), installed by the extra: pip install \"vemra-diagnoser[progress]\".\n"
    "Importing this module imports nothing else; tqdm is imported when bars are\n"
    "first turned on.";

void build(rt::Module& m) {
    m.bind("progress", progress::make_progress(m));
    progress::bind_switches(m);
}

}  // namespace

RT_MODULE(progress, "vemra.diagnoser.progress", kDoc, build)
