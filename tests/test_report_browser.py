"""The HTML report in a real browser: Debian's chromium, headless, driven by
playwright, with every request beyond the page's own file blocked and
recorded. The saved page and the notebook fragment (as an exported notebook
holds it and as a live notebook inserts it) are opened and checked for what a
reader sees: figures drawn with their data, hover values, the summary and the
conditions, and names from the data shown as text without running anything.
"""

import contextlib
import importlib.util
import json
import math
import os
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.tree import DecisionTreeRegressor

CHROMIUM = "/usr/bin/chromium"
IN_CI = os.environ.get("CI") == "true"

# What the sanitizer run preloads into the interpreter: the driver and the
# browser are not built with the sanitizers and start without it.
_PRELOADED = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")

# A page opens and draws in about two seconds, and a hover label shows at
# once; the margin (for every wait of the browser) is for a machine whose
# every core the rest of the suite keeps busy.
TIMEOUT_MS = 120_000

HOSTILE = ["<script>alert(1)</script>", "<img src=x onerror=alert(1)>", '"onmouseover=alert(1) x="']


def _require(present, reason):
    """Skips outside CI when a part of the browser set-up is missing; fails under CI."""
    if present:
        return
    if IN_CI:
        pytest.fail(f"{reason}: CI runs the browser tests (scripts/browser-deps.sh installs chromium)",
                    pytrace=False)
    pytest.skip(reason)


@contextlib.contextmanager
def _browser_environment():
    """The environment the driver and the browser start in: without the
    sanitizer run's preloads, and with the driver passing on the browser's own
    log (pw:browser), which pytest shows with a test that fails."""
    saved = {name: os.environ.pop(name) for name in (*_PRELOADED, "DEBUG") if name in os.environ}
    os.environ["DEBUG"] = "pw:browser"
    try:
        yield
    finally:
        del os.environ["DEBUG"]
        os.environ.update(saved)


@pytest.fixture(scope="module")
def browser():
    _require(os.access(CHROMIUM, os.X_OK), f"Debian's chromium is not installed ({CHROMIUM})")
    _require(importlib.util.find_spec("playwright"), "playwright is not installed")
    _require(importlib.util.find_spec("plotly"), "plotly (the report extra) is not installed")
    from playwright.sync_api import sync_playwright

    with _browser_environment():
        driver = sync_playwright().start()
        try:
            chromium = driver.chromium.launch(executable_path=CHROMIUM)
        except Exception:
            driver.stop()
            raise
    yield chromium
    chromium.close()
    driver.stop()


@pytest.fixture(scope="module")
def context(browser):
    context = browser.new_context(viewport={"width": 1280, "height": 900}, service_workers="block")
    context.set_default_timeout(TIMEOUT_MS)
    yield context
    context.close()


# Runs before any of the page's own scripts: records every element added to the
# document that can run code or load something, and every attribute that could
# (event handlers, src, srcdoc, action, javascript: links).
WATCH = r"""
window.__risky = [];
(() => {
  const tags = new Set(["SCRIPT", "IMG", "IFRAME", "FRAME", "OBJECT", "EMBED", "LINK", "BASE",
                        "FORM", "AUDIO", "VIDEO", "SOURCE", "IMAGE", "FOREIGNOBJECT"]);
  const risky = (name, value) => /^on/i.test(name) || ["src", "srcdoc", "action", "formaction"].includes(name)
    || (/href$/i.test(name) && /^\s*javascript:/i.test(value || ""));
  const note = (el) => {
    const tag = el.tagName.toUpperCase();
    if (tags.has(tag) || (tag === "META" && el.hasAttribute("http-equiv"))) {
      window.__risky.push(`element ${tag} ${el.getAttribute("src") || el.getAttribute("http-equiv") || ""}`);
    }
    for (const a of el.attributes) {
      if (risky(a.name, a.value)) window.__risky.push(`attribute ${tag} ${a.name}${a.name === "src" ? "=" + a.value : ""}`);
    }
  };
  // The script may start after the frame's first elements are parsed (a
  // notebook's frame): those are noted here, the later ones as they come.
  document.querySelectorAll("*").forEach(note);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes") {
        const value = r.target.getAttribute(r.attributeName);
        if (risky(r.attributeName, value)) window.__risky.push(`set ${r.target.tagName} ${r.attributeName}=${value}`);
        continue;
      }
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        note(n);
        for (const d of n.querySelectorAll("*")) note(d);
      }
    }
  }).observe(document, {childList: true, subtree: true, attributes: true});
})();
"""

# The plotly graph of a figure: the figure's element itself or one inside it.
PLOT = "const plotOf = (f) => (f.classList.contains('js-plotly-plot') ? f : f.querySelector('.js-plotly-plot'));"

DRAWN = """() => {
  %s
  const figures = document.querySelectorAll('.figure');
  return figures.length > 0 && Array.from(figures).every(
    (f) => plotOf(f) && plotOf(f)._fullLayout && plotOf(f).querySelector('.main-svg'));
}""" % PLOT

FIGURES = """() => Array.from(document.querySelectorAll('.figure')).map((f) => {
  %s
  const gd = plotOf(f);
  const values = (trace) => ['x', 'y', 'q1', 'median', 'q3', 'lowerfence', 'upperfence']
    .map((key) => (trace[key] && trace[key].length) || 0).reduce((a, b) => a + b, 0);
  return {
    name: f.dataset.figure,
    traces: gd.data.length,
    values: gd.data.map(values),
    paths: gd.querySelectorAll('.plot path, .barlayer path, .boxlayer path, .scatterlayer path').length,
    text: Array.from(gd.querySelectorAll('svg text')).map((t) => t.textContent),
  };
})""" % PLOT


class Visit:
    """One page opened with the network blocked, and what it asked for or said.

    `frame` is the document that holds the report: the page itself, or the
    frame a notebook fragment opens inside the host page."""

    def __init__(self, context, path):
        self.url = Path(path).resolve().as_uri()
        self.requests, self.errors, self.dialogs = [], [], []
        page = self.page = context.new_page()
        page.on("request", lambda request: self.requests.append(request.url))
        page.on("websocket", lambda socket: self.requests.append(socket.url))
        page.on("console", lambda message: message.type == "error" and self.errors.append(message.text))
        page.on("pageerror", lambda error: self.errors.append(str(error)))
        page.on("dialog", self._dialog)
        page.route("**/*", self._route)
        page.add_init_script(WATCH)
        try:
            page.goto(self.url, wait_until="load")
        except Exception as error:
            raise AssertionError(f"{self.url} did not load: requests {self.requests}, errors {self.errors}, "
                                 f"dialogs {self.dialogs}") from error
        self.frame = self._report_frame()
        self.frame.wait_for_function(DRAWN)

    def _report_frame(self):
        for _ in range(600):
            for frame in self.page.frames:
                if frame.evaluate("() => document.querySelectorAll('.figure').length") > 0:
                    return frame
            self.page.wait_for_timeout(100)
        raise AssertionError(f"no frame of {self.url} holds a figure; errors: {self.errors}")

    def _dialog(self, dialog):
        self.dialogs.append(f"{dialog.type}: {dialog.message}")
        dialog.dismiss()

    def _route(self, route):
        if route.request.url == self.url:
            route.continue_()
        else:
            route.abort()

    def outside(self):
        """Every request beyond the page's own file."""
        return [url for url in self.requests if url != self.url]

    def frames(self):
        return [self.page.main_frame] + ([self.frame] if self.frame != self.page.main_frame else [])

    def risky(self):
        return [entry for frame in self.frames() for entry in frame.evaluate("() => window.__risky.slice()")]

    def figures(self):
        return self.frame.evaluate(FIGURES)


NUMBER = re.compile(r"([\-\u2212]?\d+(?:[.,]\d+)*(?:\.\d+)?(?:[eE][+\-\u2212]?\d+)?)\s?([kMGTmunp\u00b5\u03bc])?(?![A-Za-z])")
# The SI prefixes of plotly's number format (micro as the Greek letter or the micro sign).
SI = {"k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12, "m": 1e-3, "u": 1e-6, "\u00b5": 1e-6, "\u03bc": 1e-6,
      "n": 1e-9, "p": 1e-12}


def shown_numbers(text):
    """The numbers a text shows, each with half a unit of its last digit."""
    found = []
    for digits, suffix in NUMBER.findall(text):
        digits = digits.replace("\u2212", "-").replace(",", "")
        mantissa = digits.split("e")[0].split("E")[0]
        decimals = len(mantissa.split(".")[1]) if "." in mantissa else 0
        exponent = int(digits.split("e" if "e" in digits else "E")[1].replace("\u2212", "-")) \
            if ("e" in digits or "E" in digits) else 0
        scale = SI.get(suffix, 1.0) * 10.0 ** exponent
        found.append((float(digits) * SI.get(suffix, 1.0), 0.5 * 10.0 ** -decimals * scale))
    return found


def shows(text, value):
    """Whether the text shows the value, as rounded for display."""
    return any(abs(shown - value) <= half * (1 + 1e-9) + 1e-12 for shown, half in shown_numbers(text))


def _numbers_of(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return
    if isinstance(value, (int, float)):
        if math.isfinite(value):
            yield float(value)
    elif isinstance(value, dict):
        for item in value.values():
            yield from _numbers_of(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from _numbers_of(item)


def is_report_number(content, value):
    """Whether the value is one of the numbers of the report's content (to_dict())."""
    return any(math.isclose(value, number, rel_tol=1e-9, abs_tol=1e-12) for number in _numbers_of(content))


def data_set(features, models, *, seed=0, n=120):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, len(features))), columns=features)
    y = pd.Series(X.to_numpy() @ np.array([3.0, -2.0, 0.5][:len(features)]) + rng.normal(scale=0.5, size=n),
                  name="target")
    fitted = {}
    for name, kind in zip(models, (LinearRegression, DecisionTreeRegressor, Ridge)):
        model = kind(max_depth=3, random_state=0) if kind is DecisionTreeRegressor else kind()
        fitted[name] = model.fit(X.iloc[: n // 2], y.iloc[: n // 2])
    return fitted, X.iloc[n // 2:].reset_index(drop=True), y.iloc[n // 2:].reset_index(drop=True)


# Conditions that the two linear models hold and the decision tree fails.
CONDITIONS = [
    {"type": "max_drop", "noise_level": 0.4, "max_drop": 0.2},
    {"type": "min_worst_score", "fraction": 0.1, "min_score": 0.5, "noise_level": 0.0},
]


def make_report(features, models, title):
    from vemra.diagnoser.report import report

    fitted, X, y = data_set(features, models)
    return report(fitted, X, y, noise_levels=(0.0, 0.2, 0.4), n_repeats=3, conditions=CONDITIONS,
                  random_state=0, title=title)


@pytest.fixture(scope="module")
def reports(browser, tmp_path_factory):
    """The same report of two data sets: plain names, and names that are markup;
    and a report on a column of categories (one of them markup)."""
    from test_report import category_table

    from vemra.diagnoser.report import report

    folder = tmp_path_factory.mktemp("reports")
    model, X, y = category_table()
    made = {
        "plain": make_report(["alpha", "beta", "gamma"], ["linear", "tree", "ridge"], "Plain names"),
        "hostile": make_report(HOSTILE, HOSTILE, HOSTILE[0] + " report"),
        "categories": report(model, X, y, noise_levels=(0.0, 0.3), n_repeats=2, random_state=0),
    }
    for name, made_report in made.items():
        made_report.save_html(folder / f"{name}.html")
        fragment = made_report._repr_html_()
        for host, page in HOSTS.items():
            (folder / f"{name}-{host}.html").write_text(page(fragment), encoding="utf-8")
    return folder, made


def exported_notebook(fragment):
    """The fragment inlined in a page, as an exported notebook holds a cell's output."""
    return ('<!doctype html><html><head><meta charset="utf-8"><title>notebook</title></head><body>'
            '<div class="cell"><pre>In [1]: report(models, X, y)</pre></div>'
            f'<div class="output_html">{fragment}</div></body></html>')


def live_notebook(fragment):
    """The fragment inserted by a script, as a live notebook renders a cell's output:
    innerHTML, then each script element made anew so that it runs."""
    text = json.dumps(fragment).replace("</", "<\\/")
    return ('<!doctype html><html><head><meta charset="utf-8"><title>notebook</title></head><body>'
            '<div class="cell"><pre>In [1]: report(models, X, y)</pre></div><div class="output_html" id="out"></div>'
            f"<script>const out = document.getElementById('out'); out.innerHTML = {text};"
            "for (const old of out.querySelectorAll('script')) {"
            "  const script = document.createElement('script');"
            "  for (const a of old.attributes) script.setAttribute(a.name, a.value);"
            "  script.textContent = old.textContent; old.replaceWith(script); }</script></body></html>")


HOSTS = {"exported": exported_notebook, "live": live_notebook}
VIEWS = ["page", "exported", "live"]


@pytest.fixture(scope="module")
def opened(context, reports):
    """Each page opened once in the module; its Visit and its Report."""
    folder, made = reports
    visits = {}

    def open_view(data, view):
        if (data, view) not in visits:
            suffix = "" if view == "page" else f"-{view}"
            visits[data, view] = Visit(context, folder / f"{data}{suffix}.html")
        return visits[data, view], made[data]

    yield open_view
    for visit in visits.values():
        visit.page.close()


HOVER = """(figure) => {
  %s
  const gd = plotOf(document.querySelectorAll('.figure')[figure]);
  window.__hovered = null;
  gd.on('plotly_hover', (event) => {
    window.__hovered = event.points.map((p) => ({curve: p.curveNumber, point: p.pointNumber, x: p.x, y: p.y,
                                                 orientation: p.data.orientation || 'v'}));
  });
}""" % PLOT

LABEL = """(figure) => {
  %s
  const gd = plotOf(document.querySelectorAll('.figure')[figure]);
  return Array.from(gd.querySelectorAll('.hoverlayer .hovertext')).map(
    (label) => Array.from(label.querySelectorAll('text')).flatMap((text) => {
      const lines = text.querySelectorAll('tspan.line');
      return lines.length ? Array.from(lines).map((t) => t.textContent) : [text.textContent];
    }).join('\\n'));
}""" % PLOT


def hover_first_point(visit, figure):
    """Moves the mouse onto the first marker, box or bar of a figure; the hover
    event's points and the labels then shown."""
    visit.page.bring_to_front()
    frame = visit.frame
    target = frame.locator(".figure").nth(figure).locator(
        ".scatterlayer path.point, .boxlayer path.box, .barlayer .point path").first
    if target.count() == 0:
        return None, []
    frame.evaluate(HOVER, figure)
    visit.page.mouse.move(0, 0)
    target.hover(force=True)
    frame.wait_for_function("() => window.__hovered !== null")
    frame.wait_for_function(f"() => ({LABEL})({figure}).length > 0")
    return frame.evaluate("() => window.__hovered"), frame.evaluate(LABEL, figure)


@pytest.mark.parametrize("view", VIEWS)
def test_opens_offline_with_every_figure_drawn_and_hover_values(opened, view):
    visit, made = opened("plain", view)
    content = made.to_dict()
    figures = visit.figures()
    kinds = {figure["name"] for figure in figures}
    assert {"robustness", "worst", "sensitivity", "residuals"} <= {k.split("-")[0] for k in kinds}, kinds
    for figure in figures:
        assert figure["traces"] > 0 and all(figure["values"]), figure["name"]
        assert figure["paths"] > 0, f"{figure['name']}: nothing drawn"
    hovered = 0
    for index in first_of_each_kind(visit):
        figure = figures[index]
        points, labels = hover_first_point(visit, index)
        if points is None:
            continue
        hovered += 1
        label = "\n".join(labels)
        first = points[0]
        value = first["x"] if first["orientation"] == "h" else first["y"]
        if isinstance(value, (int, float)):
            assert shows(label, value), (figure["name"], value, labels)
            if first["point"] is not None and not isinstance(first["point"], list):
                assert is_report_number(content, value), (figure["name"], value)
        else:
            assert label.strip(), figure["name"]
    assert hovered >= 3, "no figure answered the mouse"
    assert visit.outside() == []
    assert visit.errors == []
    assert visit.dialogs == []


def rows_of(visit, section):
    return visit.frame.evaluate(
        "(section) => Array.from(document.querySelectorAll(`#${section} tr`)).map((row) => row.innerText)", section)


@pytest.mark.parametrize("view", VIEWS)
def test_summary_and_conditions_read_as_the_report_says(opened, view):
    visit, made = opened("plain", view)
    content = made.to_dict()
    summary = visit.frame.locator("#summary").inner_text()
    data = content["data"]
    assert shows(summary, data["n_samples"]) and shows(summary, data["n_columns"])
    for name in data["features"]:
        assert name in summary
    for model in content["models"]:
        assert model["name"] in summary
        for scorer, baseline in content["baseline_scores"][model["name"]].items():
            rows = [row for row in rows_of(visit, "summary") if model["name"] in row]
            assert any(shows(row, baseline) for row in rows), (model["name"], scorer, baseline, rows)

    outcomes = content["conditions"]
    assert {o["passed"] for o in outcomes} == {True, False}, "the data must give a pass and a failure"
    rows = rows_of(visit, "conditions")
    for outcome in outcomes:
        mine = [row for row in rows if outcome["text"] in row and outcome["model"] in row.split("\t")]
        assert len(mine) == 1, (outcome["text"], outcome["model"], rows)
        verdict = mine[0].lower()
        assert ("pass" in verdict) == outcome["passed"] and ("fail" in verdict) != outcome["passed"], mine[0]
        assert shows(mine[0], outcome["value"]), (outcome["value"], mine[0])
    failed = sum(not o["passed"] for o in outcomes)
    verdict = visit.frame.locator("#summary .verdict").inner_text()
    assert "fail" in verdict.lower() and shows(verdict, failed) and shows(verdict, len(outcomes)), verdict
    assert made.passed is False
    assert visit.outside() == [] and visit.errors == [] and visit.dialogs == []


ATTACK = """() => ({
  images: document.querySelectorAll('img[src="x"], img[onerror]').length,
  handlers: Array.from(document.querySelectorAll('*')).flatMap(
    (el) => Array.from(el.attributes).filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName} ${a.name}`)),
  scripts: document.scripts.length,
})"""


def first_of_each_kind(visit):
    kinds = {}
    for index, figure in enumerate(visit.figures()):
        kinds.setdefault(figure["name"], index)
    return list(kinds.values())


def sweep(visit):
    """Moves the mouse over each cell of the summary and conditions that holds markup and,
    in one figure of each kind, over the legend, the tick labels and a point; the
    hover labels shown."""
    visit.page.bring_to_front()
    frame = visit.frame
    for cell in frame.locator("#summary td, #summary dd, #conditions td").filter(has_text="alert(1)").all():
        cell.hover(force=True)
    labels = []
    for index in first_of_each_kind(visit):
        figure = frame.locator(".figure").nth(index)
        for kind in (".legendtext", ".ytick text", ".xtick text"):
            for target in figure.locator(kind).all()[:3]:
                target.hover(force=True)
        labels += hover_first_point(visit, index)[1]
    return labels


# The fragment's frame is the same in both hosts: the live one, where the
# markup passes through innerHTML once more, stands for both.
@pytest.mark.parametrize("view", ["page", "live"])
def test_markup_in_names_shows_as_text_and_runs_nothing(opened, view):
    plain, _ = opened("plain", view)
    visit, made = opened("hostile", view)
    summary = visit.frame.locator("#summary").inner_text()
    for name in HOSTILE:
        assert name in summary, name
    title = made.to_dict()["title"]
    assert title == HOSTILE[0] + " report"
    assert title in visit.frame.locator("body").inner_text()
    if view == "page":
        assert visit.page.title() == title
    drawn = "\n".join(text for figure in visit.figures() for text in figure["text"])
    for name in HOSTILE:
        assert name in drawn, f"{name!r} is not drawn as text in the figures"

    # A name too long for a hover label is cut to its first characters, never
    # inside the markup that stands for one of them.
    for line in "\n".join(sweep(visit)).splitlines():
        if line.endswith("..."):
            assert any(name.startswith(line[:-3]) for name in HOSTILE), line
    assert visit.dialogs == []
    assert visit.outside() == []
    assert visit.errors == []
    for frame, plain_frame in zip(visit.frames(), plain.frames()):
        attack = frame.evaluate(ATTACK)
        assert attack == dict(plain_frame.evaluate(ATTACK), images=0, handlers=[])
    # What ran or loaded over the page's life: nothing of a kind the plainly
    # named page does not have (the counts of what stays are checked above).
    assert set(visit.risky()) <= set(plain.risky())


BOXES = """() => Array.from(document.querySelectorAll('.figure')).map((f) => ({
  boxes: f.querySelectorAll('.boxlayer path.box').length,
  ticks: Array.from(f.querySelectorAll('.xtick text')).map((t) => t.textContent),
}))"""


def test_residuals_against_categories_draw_a_box_per_category(opened):
    from test_report import MARKUP_CATEGORY

    visit, made = opened("categories", "page")
    (panel,) = [p for p in made.to_dict()["residuals"]["Pipeline(Ridge)"]["panels"] if p["categorical"]]
    labels = panel["groups"][0]["bins"]["x"]
    drawn = [boxes for boxes, figure in zip(visit.frame.evaluate(BOXES), visit.figures())
             if figure["name"].startswith("residuals")]
    (boxes,) = [f for f in drawn if f["boxes"]]
    assert boxes["boxes"] == len(labels) == 20
    assert boxes["ticks"] == labels and MARKUP_CATEGORY in boxes["ticks"]
    assert visit.dialogs == [] and visit.outside() == [] and visit.errors == []
