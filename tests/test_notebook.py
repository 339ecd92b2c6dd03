"""The notebook tour runs in a real Jupyter kernel and shows every figure inline."""

import json
import re
import sys
from pathlib import Path

import pytest

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")

TOUR = Path(__file__).resolve().parents[1] / "examples" / "tour.ipynb"

DRAWING_CALLS = ("plot_perf", "plot_perf_worst", "plot_shift_histogram", "plot_residual", ".show(", ".multi_plot(",
                 "Display.from_", "Display(result")

# The warnings the README lists under "Warnings you will see": (category, message start).
DOCUMENTED_WARNINGS = [
    ("FutureWarning", re.compile(r"\s*Passing `palette` without assigning `hue` is deprecated")),
    ("MatplotlibDeprecationWarning", re.compile(r"vert: bool\b")),
    ("PendingDeprecationWarning", re.compile(r"vert: bool\b")),
]

# A text progress bar as tqdm draws it: "desc: 100%|████| 51/51 [00:00<00:00, 9.1it/s]".
TEXT_BAR = re.compile(r"(?P<desc>[^\r\n]*?): +\d+%\|[^|\r\n]*\| \d+/\d+ \[[^\]\r\n]*\]")
WIDGET = "application/vnd.jupyter.widget-view+json"

# One warning as the warnings module writes it: "file:line: Category: message",
# then the source line, indented by two spaces.
WARNING = re.compile(r"^[^\n]*?:\d+: (?P<category>\w+): (?P<message>.*?)\n  \S[^\n]*(\n|$)", re.S | re.M)


def is_drawing(cell):
    return cell.cell_type == "code" and any(call in cell.source for call in DRAWING_CALLS)


def undocumented_stderr(text):
    """The stderr text left over once the documented warnings and the progress
    bars asked for are taken out."""
    def drop(match):
        documented = any(match["category"] == category and pattern.match(match["message"])
                         for category, pattern in DOCUMENTED_WARNINGS)
        return "" if documented else match[0]
    return TEXT_BAR.sub("", WARNING.sub(drop, text)).strip()


def asks_for_progress(cell):
    return cell.cell_type == "code" and "with progress():" in cell.source


@pytest.mark.parametrize("text, left", [
    ("/tmp/ipykernel_1/2.py:1: FutureWarning: \n\nPassing `palette` without assigning `hue` is deprecated"
     " and will be removed in v0.14.0.\n\n  RobustnessGraph.plot_perf(result)\n", ""),
    ("/s/seaborn/categorical.py:700: MatplotlibDeprecationWarning: vert: bool was deprecated in Matplotlib"
     " 3.11 and will be removed in 3.13.\n  artists = ax.bxp(**boxplot_kws)\n", ""),
    ("x.py:3: UserWarning: something else\n  call()\n", "x.py:3: UserWarning: something else\n  call()"),
    ("Traceback (most recent call last):\n", "Traceback (most recent call last):"),
    ("\rRobustness.fit:   0%|          | 0/51 [00:00<?, ?it/s]\rRobustness.fit: 100%|##########| 51/51"
     " [00:01<00:00, 40.1it/s]\n", ""),
])
def test_stderr_filter_keeps_all_but_documented_warnings(text, left):
    assert undocumented_stderr(text) == left


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    """The tour executed in a kernel started from this interpreter, as a user's
    Jupyter would start it: no MPLBACKEND, the inline backend of the notebook."""
    kernel_dir = tmp_path_factory.mktemp("jupyter") / "kernels" / "diagnoser-test"
    kernel_dir.mkdir(parents=True)
    (kernel_dir / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "diagnoser test", "language": "python"}))
    nb = nbformat.read(TOUR, as_version=4)
    probe = nbformat.v4.new_code_cell("import sys, matplotlib\nprint(sys.executable)\nprint(matplotlib.get_backend())")
    nb.cells.insert(0, probe)
    with pytest.MonkeyPatch.context() as env:
        env.delenv("MPLBACKEND", raising=False)
        env.setenv("JUPYTER_PATH", str(kernel_dir.parents[1]))
        nbclient.NotebookClient(nb, timeout=300, kernel_name="diagnoser-test",
                                resources={"metadata": {"path": str(TOUR.parent)}}).execute()
    return nb


def test_committed_without_outputs():
    nb = nbformat.read(TOUR, as_version=4)
    code = [cell for cell in nb.cells if cell.cell_type == "code"]
    assert code and all(not cell.outputs and cell.execution_count is None for cell in code)


def test_covers_every_figure_kind():
    source = "\n".join(cell.source for cell in nbformat.read(TOUR, as_version=4).cells)
    for call in DRAWING_CALLS:
        assert call in source
    assert "RobustnessComp(" in source


def test_kernel_is_this_interpreter_with_inline_figures(executed):
    lines = executed.cells[0].outputs[0].text.split()
    assert Path(lines[0]).resolve() == Path(sys.executable).resolve()
    assert "inline" in lines[1]


def test_each_figure_cell_shows_one_png(executed):
    drawing = [cell for cell in executed.cells if is_drawing(cell)]
    assert drawing
    for cell in drawing:
        images = [out for out in cell.outputs if "image/png" in out.get("data", {})]
        assert len(images) == 1, cell.source


def test_no_errors_and_only_documented_warnings(executed):
    for cell in executed.cells:
        for out in getattr(cell, "outputs", []):
            assert out.output_type != "error", (cell.source, out.get("ename"), out.get("evalue"))
            if out.output_type == "stream" and out.name == "stderr":
                assert undocumented_stderr(out.text) == "", cell.source


def test_the_cell_asking_for_progress_shows_one_bar(executed):
    cells = [cell for cell in executed.cells if asks_for_progress(cell)]
    assert len(cells) == 1
    outputs = cells[0].outputs
    widgets = [out for out in outputs if WIDGET in out.get("data", {})]
    text = "".join(out.text for out in outputs if out.output_type == "stream" and out.name == "stderr")
    if widgets:
        # tqdm.auto in a kernel with ipywidgets: one widget, drawn when the bar opens.
        assert len(widgets) == 1 and not text
        assert widgets[0].data["text/plain"].startswith("Robustness.fit:")
    else:
        assert {bar["desc"] for bar in TEXT_BAR.finditer(text)} == {"Robustness.fit"}
        assert "Robustness.fit: 100%" in text
    assert all(out.output_type in ("display_data", "stream") for out in outputs)


def test_cells_not_asking_for_progress_show_no_bar(executed):
    for cell in executed.cells:
        if cell.cell_type != "code" or asks_for_progress(cell):
            continue
        for out in cell.outputs:
            assert WIDGET not in out.get("data", {}), cell.source
            if out.output_type == "stream":
                assert not TEXT_BAR.search(out.text), cell.source
