"""Makes the README's figures of the scikit-learn-style interface, with the
README's own code: the score by noise level and by worst-served fraction
(RobustnessDisplay) and the cost of noise in each feature (SensitivityDisplay).
The report's picture, docs/report.png, is the demo's page in a browser:
benchmarks/bench_report_render.py --screenshot docs/report.png makes it.

    python docs/figures.py [OUTPUT_FOLDER]      (default: docs)
"""

import os
import sys
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt
from sklearn.datasets import load_diabetes
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import Ridge
from sklearn.model_selection import train_test_split

from vemra.diagnoser.inspection import RobustnessDisplay, SensitivityDisplay, noise_robustness


def save(display, path):
    display.figure_.set_size_inches(8, 5)
    display.figure_.tight_layout()
    display.figure_.savefig(path, dpi=90)
    plt.close(display.figure_)
    print(f"wrote {path}")


def main(argv):
    folder = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent)
    # The README's quick start.
    X, y = load_diabetes(return_X_y=True, as_frame=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
    models = {"ridge": Ridge(alpha=0.1).fit(X_train, y_train),
              "forest": RandomForestRegressor(n_estimators=100, random_state=0).fit(X_train, y_train)}
    result = noise_robustness(models, X_test, y_test, features=["bmi", "bp", "s5"], scoring="r2", random_state=0)
    print(result.to_frame().groupby(["noise_level", "model"])["score"].mean().unstack())
    save(RobustnessDisplay.from_result(result), folder / "robustness_levels.png")
    # The interface's section: the worst-served fractions and the sensitivity.
    save(RobustnessDisplay(result, kind="worst").plot(noise_level=0.2), folder / "robustness_worst.png")
    save(SensitivityDisplay.from_estimator(models["ridge"], X_test, y_test, noise_level=0.4, scoring="r2",
                                           random_state=0), folder / "sensitivity.png")


if __name__ == "__main__":
    main(sys.argv)
