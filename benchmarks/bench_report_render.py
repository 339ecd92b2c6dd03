"""Size of the demo's HTML report and the browser's time to first render it.

Opens the page in headless chromium (Debian's /usr/bin/chromium, driven by
playwright) with the network blocked, in a fresh browser context each round,
and prints the medians over the rounds of:
  first contentful paint   (the browser's own paint timing);
  every figure drawn        (each figure's plotly graph has its SVG);
and, measured in the same run, the same times for a page that holds only
plotly.js and one empty figure, the floor that any plotly page pays; the
ratio of the drawing times tells what the report's own data and figures add.

The report is examples/demo.py's (written into a temporary folder unless a
path is given). With --screenshot PATH it also saves the top of the page as a
PNG image, at the size the README shows.

Run:  python benchmarks/bench_report_render.py [REPORT.html] [--rounds N] [--screenshot PATH]
"""

import argparse
import base64
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from playwright.sync_api import sync_playwright

CHROMIUM = "/usr/bin/chromium"
DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

# Notes the moment every figure on the page has been drawn, checked once a frame.
TIMING = """
window.__drawnAt = null;
(() => {
  const drawn = () => {
    const figures = document.querySelectorAll('.figure');
    return figures.length > 0 && Array.from(figures).every((f) => f.querySelector('.js-plotly-plot .main-svg'));
  };
  const check = () => { if (drawn()) window.__drawnAt = performance.now(); else requestAnimationFrame(check); };
  requestAnimationFrame(check);
})();
"""


def floor_page(folder):
    """A page with plotly.js inline and one empty figure, under the same kind of policy."""
    import plotly.offline

    scripts = [plotly.offline.get_plotlyjs(),
               "Plotly.newPlot(document.getElementById('empty'), [], {width: 600, height: 400});"]
    hashes = " ".join(f"'sha256-{base64.b64encode(hashlib.sha256(s.encode()).digest()).decode()}'"
                      for s in scripts)
    page = (f'<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" '
            f'content="default-src \'none\'; script-src {hashes}; style-src \'unsafe-inline\'; img-src data:">'
            f'<title>plotly.js only</title></head><body><div class="figure"><div id="empty"></div></div>'
            + "".join(f"<script>{s}</script>" for s in scripts) + "</body></html>")
    path = Path(folder) / "plotly-only.html"
    path.write_text(page, encoding="utf-8")
    return path


def render_times(browser, path, rounds):
    url = Path(path).resolve().as_uri()
    paint, drawn = [], []
    for _ in range(rounds):
        context = browser.new_context(viewport={"width": 1280, "height": 900})
        page = context.new_page()
        page.route("**/*", lambda route: route.continue_() if route.request.url == url else route.abort())
        page.add_init_script(TIMING)
        page.goto(url, wait_until="load")
        page.wait_for_function("() => window.__drawnAt !== null", timeout=60_000)
        paint.append(page.evaluate(
            "() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN"))
        drawn.append(page.evaluate("() => window.__drawnAt"))
        context.close()
    return statistics.median(paint), statistics.median(drawn)


def screenshot(browser, path, out):
    url = Path(path).resolve().as_uri()
    # The summary, the conditions and the first figure.
    context = browser.new_context(viewport={"width": 1280, "height": 1370}, device_scale_factor=1)
    page = context.new_page()
    page.route("**/*", lambda route: route.continue_() if route.request.url == url else route.abort())
    page.add_init_script(TIMING)
    page.goto(url, wait_until="load")
    page.wait_for_function("() => window.__drawnAt !== null", timeout=60_000)
    Path(out).parent.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(out))
    context.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("report", nargs="?", help="an HTML report (default: the demo's, made now)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--screenshot", metavar="PATH", help="also save the top of the page as a PNG image")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        report = args.report
        if report is None:
            subprocess.run([sys.executable, str(DEMO), str(Path(folder) / "demo-output")], check=True,
                           stdout=subprocess.DEVNULL)
            report = Path(folder) / "demo-output" / "report.html"
        floor = floor_page(folder)
        size, floor_size = os.path.getsize(report), os.path.getsize(floor)
        with sync_playwright() as driver:
            browser = driver.chromium.launch(executable_path=CHROMIUM)
            render_times(browser, report, 1)  # the first start of a renderer warms the disk cache
            paint, drawn = render_times(browser, report, args.rounds)
            floor_paint, floor_drawn = render_times(browser, floor, args.rounds)
            if args.screenshot:
                screenshot(browser, report, args.screenshot)
            browser.close()

    print(f"report: {report if args.report else 'the demo report'}")
    print(f"    file size              {size / 1e6:8.2f} MB  ({size:,} bytes; plotly.js alone "
          f"{floor_size / 1e6:.2f} MB, ratio {size / floor_size:.2f})")
    print(f"    first contentful paint {paint:8.0f} ms   (plotly.js alone {floor_paint:.0f} ms: its page paints "
          f"nothing before its figure)")
    print(f"    every figure drawn     {drawn:8.0f} ms   plotly.js alone {floor_drawn:6.0f} ms   "
          f"ratio {drawn / floor_drawn:5.2f}")
    print(f"    (medians of {args.rounds} page loads in fresh browser contexts)")
    if args.screenshot:
        print(f"screenshot: {args.screenshot}")


if __name__ == "__main__":
    main()
