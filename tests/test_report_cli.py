import json
import operator
import os
import shutil
import subprocess
import sys
from pathlib import Path

import joblib
import pytest
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

pytest.importorskip("plotly")
sio = pytest.importorskip("skops.io")

from vemra.diagnoser.report import main

FAST = ["--n-repeats", "2", "--noise-levels", "0", "0.2", "--random-state", "0"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    X, y = load_diabetes(return_X_y=True, as_frame=True)
    X, y = X.iloc[:120, :4], y.iloc[:120]
    frame = X.assign(progression=y)
    frame.to_csv(d / "data.csv", index=False)
    frame.to_parquet(d / "data.parquet")
    (d / "data.txt").write_text("not a table")
    model = LinearRegression().fit(X, y)
    sio.dump(model, d / "model.skops")
    joblib.dump(model, d / "model.joblib")
    untrusted = make_pipeline(FunctionTransformer(operator.neg), LinearRegression()).fit(X, y)
    sio.dump(untrusted, d / "untrusted.skops")
    return d


def run(*args, cwd):
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-m", "vemra.diagnoser", "report", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env=env, timeout=300)


def test_conditions_set_the_exit_code(files):
    ok = run(files / "model.skops", "--data", files / "data.csv", "--target", "progression", *FAST,
             "--max-drop", "0.2=10", "--min-worst-score", "r2:0.1=-1e9@0.2", "--scoring", "r2",
             "--output", files / "ok.html", cwd=files)
    assert ok.returncode == 0, ok.stderr
    assert ok.stderr == ""
    lines = ok.stdout.splitlines()
    assert lines[0].startswith("vemra-diagnoser report: 120 samples x 4 columns, target 'progression'")
    assert "  PASS LinearRegression: drop of r2 at noise level 0.2 at most 10" in ok.stdout
    assert "all 2 condition checks passed" in lines
    assert lines[-1].startswith(f"wrote {files / 'ok.html'} (")
    assert len(lines) < 25
    assert (files / "ok.html").read_text(encoding="utf-8").startswith("<!DOCTYPE html>")

    failed = run(files / "model.skops", "--data", files / "data.parquet", "--target", "progression", *FAST,
                 "--max-drop", "0.2=-10", "-o", files / "failed.html", cwd=files)
    assert failed.returncode == 1, failed.stderr
    assert "  FAIL LinearRegression: drop of r2 at noise level 0.2 at most -10" in failed.stdout
    assert "FAILED: 1 of 1 condition checks failed" in failed.stdout


def test_json_gives_the_numbers(files):
    out = run("lin=" + str(files / "model.joblib"), "--allow-pickle", "--data", files / "data.csv",
              "--target", "progression", *FAST, "--max-drop", "0.2=-10", "--json", "-o", files / "j.html",
              cwd=files)
    assert out.returncode == 1, out.stderr
    numbers = json.loads(out.stdout)
    assert numbers["passed"] is False
    assert numbers["conditions"][0]["model"] == "lin"
    assert numbers["settings"]["random_state"] == 0
    assert numbers["settings"]["noise_levels"] == [0.0, 0.2]
    assert numbers["data"]["features"] == ["age", "sex", "bmi", "bp"]
    assert "FAILED" in out.stderr and "vemra-diagnoser report:" in out.stderr


def test_pickle_needs_its_flag(files):
    out = run(files / "model.joblib", "--data", files / "data.csv", "--target", "progression", cwd=files)
    assert out.returncode == 2
    assert out.stdout == ""
    assert "vemra-diagnoser report: error: refusing to load" in out.stderr
    assert "--allow-pickle" in out.stderr
    assert not (files / "report.html").exists()


def test_untrusted_skops_types_are_refused_unless_listed(files):
    out = run(files / "untrusted.skops", "--data", files / "data.csv", "--target", "progression", *FAST,
              "-o", files / "u.html", cwd=files)
    assert out.returncode == 2
    assert "holds types that skops does not trust by default: _operator.neg" in out.stderr
    assert "--trust TYPE" in out.stderr
    trusted = run(files / "untrusted.skops", "--trust", "_operator.neg", "--data", files / "data.csv",
                  "--target", "progression", *FAST, "-o", files / "u.html", cwd=files)
    assert trusted.returncode == 0, trusted.stderr
    assert "Pipeline [r2]" in trusted.stdout


def test_console_script():
    script = Path(sys.executable).with_name("vemra-diagnoser")
    if not script.exists():
        script = shutil.which("vemra-diagnoser")
    if script is None:
        pytest.skip("the console script is not installed beside this interpreter")
    out = subprocess.run([str(script), "report", "--help"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0
    assert out.stdout.startswith("usage: vemra-diagnoser report")
    assert "Exit status: 0 when every condition holds, 1 when one fails, 2 on a usage error." in " ".join(
        out.stdout.split())


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing.skops", "--data", "data.csv", "--target", "progression"],
         "error: model file not found: 'missing.skops'"),
        (["model.skops", "--data", "missing.csv", "--target", "progression"],
         "error: data file not found: 'missing.csv'"),
        (["model.skops", "--data", "data.csv", "--target", "price"],
         "error: the target column 'price' is not in the data (columns: 'age', 'sex', 'bmi', 'bp', 'progression')"),
        (["model.skops", "--data", "data.csv", "--target", "progression", "--features", "age", "weight"],
         "error: the feature column 'weight' is not a feature of the data"),
        (["model.skops", "--data", "data.txt", "--target", "progression"],
         "error: unknown data format '.txt' of 'data.txt': use .csv or .parquet"),
        (["data.csv", "--data", "data.csv", "--target", "progression"],
         "error: unknown model format '.csv' of 'data.csv'"),
        (["model.skops", "--data", "data.csv", "--target", "progression", "--max-drop", "0.2"],
         "error: --max-drop expects [SCORER:]LEVEL=DROP, got '0.2'"),
        (["model.skops", "--data", "data.csv", "--target", "progression", "--min-worst-score", "0.1=high"],
         "error: --min-worst-score expects [SCORER:]FRACTION=SCORE[@LEVEL], got 'high'"),
        (["model.skops", "--data", "data.csv", "--target", "progression", "--max-drop", "0.25=1"],
         "error: a condition's noise level 0.25 is not among noise_levels"),
        (["model.skops", "--data", "data.csv", "--target", "progression", "--n-repeats", "0"],
         "error: The 'n_repeats' parameter of report must be an int in the range [1, inf)"),
        (["model.skops", "model.skops", "--data", "data.csv", "--target", "progression"],
         "error: two models are named 'LinearRegression': name them with NAME=PATH"),
        (["model.skops", "--target", "progression"], "error: the following arguments are required: --data"),
    ],
)
def test_usage_errors(files, monkeypatch, capsys, args, message):
    monkeypatch.chdir(files)
    with pytest.raises(SystemExit) as exit:
        main(["report", *FAST[:2], *args])
    assert exit.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert message in err
    assert not Path("report.html").exists()


def test_usage_error_as_a_process(files):
    out = run(files / "model.skops", "--data", files / "data.csv", "--target", "price", cwd=files)
    assert out.returncode == 2
    assert out.stderr.strip().splitlines() == [
        "vemra-diagnoser report: error: the target column 'price' is not in the data "
        "(columns: 'age', 'sex', 'bmi', 'bp', 'progression')"]


def test_progress_bar_on_a_terminal(files, monkeypatch, capsys):
    pytest.importorskip("tqdm")
    monkeypatch.chdir(files)
    argv = ["report", "model.skops", "--data", "data.csv", "--target", "progression", *FAST, "-o", "bar.html"]
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    assert main(argv) == 0
    assert "report: 100%" in capsys.readouterr().err
    assert main([*argv, "--no-progress"]) == 0
    assert capsys.readouterr().err == ""
    monkeypatch.setattr(sys.stderr, "isatty", lambda: False, raising=False)
    assert main(argv) == 0
    assert capsys.readouterr().err == ""
