// Module vemra.diagnoser.progress: progress bars for the long calls, when asked for.
#include "progress/progress.hpp"

namespace {

// Sets up the Python module for progress bars: a list of open blocks, the context manager class
// and the switch functions. The class and the bar opener share state through that list, while the
// on/off flags live in the process-wide state.
constexpr const char* kDoc =
    "Progress bars for the long calls: Robustness.fit, RobustnessComp.fit (an\n"
    "overall bar and one per model) and ResidualPlot.multi_plot.\n\n"
    "Bars are off by default. `with progress(**tqdm_kwargs):` turns them on while\n"
    "the block runs, its options given to tqdm; enable() turns them on until\n"
    "disable(). The switch is the process's: blocks nest and may overlap in\n"
    "several threads, and bars stay on while any block is open or enable()\n"
    "holds; disable() undoes only enable(). Each call decides when it starts and\n"
    "then has its own bar, so concurrent fits in threads show one bar each.\n\n"
    "A bar counts the call's work in a named unit as each part is done (on Dask,\n"
    "once it is computed), and reaches 100% when the call returns. It closes\n"
    "when its call ends, by an error or KeyboardInterrupt too.\n\n"
    "The bars are tqdm's (tqdm.auto: a widget in a notebook, text on stderr\n"
    "elsewhere), installed by the extra: pip install \"vemra-diagnoser[progress]\".\n"
    "Importing this module imports nothing else; tqdm is imported when bars are\n"
    "first turned on.";

void build(rt::Module& m) {
    // enter appends to this list, exit_block removes from it and open_bar reads its last entry.
    // All three look it up by this name in the module, so the binding must keep it.
    m.bind("_blocks", py::list());  // the open blocks, innermost last
    m.bind("progress", progress::make_progress(m));
    progress::bind_switches(m);
}

}  // namespace

RT_MODULE(progress, "vemra.diagnoser.progress", kDoc, build)
