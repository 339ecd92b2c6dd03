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
from sklearn.pipeline import Pipeline, make_pipeline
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
    assert "Pipeline(LinearRegression) [r2]" in trusted.stdout


def test_console_script():
    script = Path(sys.executable).with_name("vemra-diagnoser")
    if not script.exists():
        script = shutil.which("vemra-diagnoser")
    if script is None:
        pytest.skip("the console script is not installed beside this interpreter")
    out = subprocess.run([str(script), "report", "--help"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0
    assert out.stdout.startswith("usage: vemra-diagnoser report")
    text = " ".join(out.stdout.split())
    for status in ("0 every condition holds", "1 a condition failed", "2 a usage or input error",
                   "3 an error while the models were measured", "4 the page or stdout could not be written",
                   "141 stdout was closed by its reader"):
        assert status in text
    assert "robustness 1 + L x R, sensitivity 1 + k x R, residuals 1; with the robustness" in text


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing.skops", "--data", "data.csv", "--target", "progression"],
         "error: model file not found: 'missing.skops'"),
        (["model.skops", "--data", "missing.csv", "--target", "progression"],
         "error: data file not found: 'missing.csv'"),
        (["model.skops", "--data", "data.csv", "--target", "price"],
         "error: the target column 'price' is not in the data file 'data.csv' (columns: 'age', 'sex', 'bmi', 'bp', "
         "'progression')."),
        (["model.skops", "--data", "data.csv", "--target", "progression", "--features", "age", "weight"],
         "error: the feature column 'weight' is not in the data file 'data.csv'"),
        (["model.skops", "--data", "data.txt", "--target", "progression"],
         "error: unknown data format '.txt' of 'data.txt': use .csv (also .csv.gz"),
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
        f"vemra-diagnoser report: error: the target column 'price' is not in the data file '{files / 'data.csv'}' "
        "(columns: 'age', 'sex', 'bmi', 'bp', 'progression')."]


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


RAISING = '''
from sklearn.linear_model import LinearRegression


class Raising(LinearRegression):
    def predict(self, X):
        raise ValueError("the model cannot predict\\nits second line")
'''


@pytest.fixture(scope="module")
def bad_files(files):
    (files / "raising_model.py").write_text(RAISING)
    sys.path.insert(0, str(files))
    try:
        from raising_model import Raising
        X = __import__("pandas").read_csv(files / "data.csv").drop(columns="progression")
        joblib.dump(Raising().fit(X, X["age"]), files / "raising.joblib")
    finally:
        sys.path.remove(str(files))
    (files / "corrupt.pkl").write_bytes(b"not a pickle at all")
    (files / "corrupt.skops").write_bytes(b"PK\x03\x04 truncated")
    (files / "folder.csv").mkdir(exist_ok=True)
    shutil.copy(files / "model.skops", files / "lr=0.1.skops")
    return files


def run_in(files, *args, **kwargs):
    env = dict(os.environ, PYTHONIOENCODING="utf-8", PYTHONPATH=str(files))
    return subprocess.run([sys.executable, "-m", "vemra.diagnoser", "report", *map(str, args)], cwd=files,
                          text=True, env=env, timeout=300, **kwargs)


BASE = ["--data", "data.csv", "--target", "progression", *FAST]


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["raising.joblib", "--allow-pickle"], 3,
         "error: the evaluation failed: ValueError: the model cannot predict\nits second line"),
        (["corrupt.pkl", "--allow-pickle"], 2, "error: cannot read the model file 'corrupt.pkl': "),
        (["corrupt.skops"], 2, "error: cannot read the model file 'corrupt.skops': "),
        (["model.skops", "-o", "data.csv"], 2, "error: --output 'data.csv' names the input file 'data.csv'"),
        (["model.skops", "-o", "./model.skops"], 2, "error: --output './model.skops' names the input file"),
        (["model.skops", "-o", "missing/page.html"], 2, "error: --output 'missing/page.html': the folder"),
    ],
)
def test_exit_codes_mean_one_thing(bad_files, args, code, message):
    before = {p: p.read_bytes() for p in (bad_files / "data.csv", bad_files / "model.skops")}
    out = run_in(bad_files, *args, *BASE, capture_output=True)
    assert out.returncode == code, out.stderr
    assert out.stdout == ""
    assert message in out.stderr
    assert "\\n" not in out.stderr.split("vemra-diagnoser report: error:")[-1]
    assert ("Traceback" in out.stderr) == (code == 3)
    assert {p: p.read_bytes() for p in before} == before


def test_output_through_a_link_to_the_data_is_refused(bad_files):
    link = bad_files / "link.csv"
    if not link.exists():
        link.symlink_to(bad_files / "data.csv")
    out = run_in(bad_files, "model.skops", *BASE, "-o", "link.csv", capture_output=True)
    assert out.returncode == 2
    assert "names the input file 'data.csv'" in out.stderr


def test_full_disk_on_stdout(bad_files):
    with open("/dev/full", "w") as full:
        out = run_in(bad_files, "model.skops", *BASE, "-o", "full.html", stdout=full, stderr=subprocess.PIPE)
    assert out.returncode == 4
    assert out.stderr.splitlines() == [
        "vemra-diagnoser report: error: cannot write to stdout: [Errno 28] No space left on device"]


@pytest.mark.parametrize("json_flag", [[], ["--json"]])
def test_broken_pipe_ends_quietly(bad_files, json_flag):
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    proc = subprocess.Popen([sys.executable, "-m", "vemra.diagnoser", "report", "model.skops", *BASE, *json_flag,
                             "-o", "pipe.html"], cwd=bad_files, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    proc.stdout.close()  # the reader goes before the first line is written
    err = proc.stderr.read()
    assert proc.wait(timeout=300) == 141
    assert "Traceback" not in err and "Exception ignored" not in err and "error" not in err


def test_model_path_with_an_equals_sign_and_a_directory_as_data(bad_files):
    ok = run_in(bad_files, "lr=0.1.skops", "name=lr=0.1.skops", *BASE, "-o", "eq.html", capture_output=True)
    assert ok.returncode == 0, ok.stderr
    assert "  LinearRegression [r2]" in ok.stdout and "  name [r2]" in ok.stdout
    folder = run_in(bad_files, "model.skops", "--data", "folder.csv", "--target", "progression",
                    capture_output=True)
    assert folder.returncode == 2
    assert "error: data file is a directory, not a file: 'folder.csv'" in folder.stderr


def test_compressed_csv(bad_files):
    frame = __import__("pandas").read_csv(bad_files / "data.csv")
    frame.to_csv(bad_files / "data.csv.gz", index=False)
    out = run_in(bad_files, "model.skops", "--data", "data.csv.gz", "--target", "progression", *FAST,
                 "-o", "gz.html", capture_output=True)
    assert out.returncode == 0, out.stderr
    assert "120 samples x 4 columns" in out.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--features", "BMI"], "the feature column 'BMI' is not in the data file 'data.csv' (columns: 'age', "
                                "'sex', 'bmi', 'bp', 'progression'). Did you mean 'bmi'?"),
        (["--scoring", "r3"], "error: unknown scorer 'r3' (--scoring). Did you mean 'r2', "),
        (["--scoring", "neg_mean_squared_eror"], "Did you mean 'neg_mean_squared_error'"),
        (["--target", "Progression"], "Did you mean 'progression'?"),
        (["--features", "bmi", "bmi"], "error: the feature column 'bmi' is given twice (--features)"),
        (["--features", "progression"], "error: the feature column 'progression' is the target (--target)"),
    ],
)
def test_lookups_suggest_the_closest_names(files, monkeypatch, capsys, args, message):
    monkeypatch.chdir(files)
    with pytest.raises(SystemExit) as exit:
        main(["report", "model.skops", *BASE, *args])
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert message in err
    if "scorer" in message:
        assert err.count("'") == 8 and "sklearn.metrics.get_scorer_names() lists them all." in err


def test_a_column_the_model_needs_is_named_with_the_data_file(files, monkeypatch, capsys):
    monkeypatch.chdir(files)
    frame = __import__("pandas").read_csv("data.csv").drop(columns="sex")
    frame.to_csv("nosex.csv", index=False)
    with pytest.raises(SystemExit) as exit:
        main(["report", "model.skops", "--data", "nosex.csv", "--target", "progression", *FAST])
    assert exit.value.code == 2
    assert ("error: the model 'LinearRegression' was fitted with the column 'sex', which the data file "
            "'nosex.csv' does not have as a feature.") in capsys.readouterr().err


def test_page_on_a_full_disk(bad_files):
    out = run_in(bad_files, "model.skops", *BASE, "-o", "/dev/full", capture_output=True)
    assert out.returncode == 4
    assert out.stdout == ""
    assert "error: cannot write '/dev/full': [Errno 28] No space left on device" in out.stderr


def test_sections_and_repeats_from_the_command(files):
    out = run("lin=" + str(files / "model.skops"), "--data", files / "data.csv", "--target", "progression", *FAST,
              "--sections", "robustness", "residuals", "--sensitivity-repeats", "3", "--json", "-o",
              files / "sections.html", cwd=files)
    assert out.returncode == 0, out.stderr
    settings = json.loads(out.stdout)["settings"]
    assert settings["sections"] == ["robustness", "residuals"]
    assert settings["n_repeats"] == {"robustness": 2, "sensitivity": 3}
    assert "2 robustness and 3 sensitivity repeats" in out.stderr


@pytest.mark.parametrize("given, rtol", [([], 0.1), (["--flip-rtol", "0.5"], 0.5)])
def test_the_flip_tolerance_from_the_command(files, given, rtol):
    out = run(files / "model.skops", *BASE, *given, "--sections", "robustness", "--json", "-o",
              files / "flips.html", cwd=files)
    assert out.returncode == 0, out.stderr
    numbers = json.loads(out.stdout)
    assert numbers["settings"]["flip_rtol"] == (None if not given else rtol)
    assert [f["rtol"] for f in numbers["flips"].values()] == [rtol]


def test_a_bad_flip_tolerance_is_a_usage_error(files, monkeypatch, capsys):
    monkeypatch.chdir(files)
    with pytest.raises(SystemExit) as exit:
        main(["report", "model.skops", *BASE, "--flip-rtol", "-1"])
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert "error: The 'flip_rtol' parameter of report must be a float in the range" in err and "Got -1.0 instead." in err


@pytest.fixture(scope="module")
def mixed_files(tmp_path_factory):
    import pandas as pd
    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    d = tmp_path_factory.mktemp("mixed")
    rng = __import__("numpy").random.default_rng(0)
    n = 300
    X = pd.DataFrame({"income": rng.normal(50, 10, n), "city": pd.Categorical(rng.choice(["oslo", "rome", "lima"], n)),
                      "plan": rng.choice(["basic", "pro"], n), "member": rng.random(n) < 0.4})
    y = (X["income"] / 10 + 2 * (X["city"] == "rome") + X["member"] + rng.normal(0, 1, n) > 6.5).astype(int)
    pre = ColumnTransformer([("num", StandardScaler(), ["income"]),
                             ("cat", OneHotEncoder(handle_unknown="ignore"), ["city", "plan", "member"])])
    sio.dump(make_pipeline(pre, LogisticRegression()).fit(X, y), d / "mixed.skops")
    X.assign(bought=y).to_parquet(d / "mixed.parquet")
    X.assign(bought=y).to_csv(d / "mixed.csv", index=False)
    return d


def mixed_model(d):
    """The model file and a ``--trust`` for each type this skops release asks about (some releases ask none)."""
    asked = sio.get_untrusted_types(file=d / "mixed.skops")
    return ["mixed.skops", *[arg for name in asked for arg in ("--trust", name)]]


ALL = ["income", "city", "plan", "member"]


@pytest.mark.parametrize(
    "data, target, options, names, kinds",
    [
        ("mixed.parquet", ["--target", "bought"], ["--features", "city", "plan", "member"], ["city", "plan", "member"],
         ["swap"] * 3),
        ("mixed.csv", ["--target", "bought"], [], ALL, ["gaussian", "swap", "swap", "swap"]),
        ("mixed.csv", [], ["--features", "plan", "income"], ["plan", "income"], ["swap", "gaussian"]),
        ("mixed.csv", ["--target", "bought"], ["--noise-kind", "city=missing", "income=resample"], ALL,
         ["resample", "missing", "swap", "swap"]),
        ("mixed.parquet", ["--target", "bought"], ["--noise-kind", "resample"], ALL, ["resample"] * 4),
    ],
)
def test_features_of_every_kind_from_the_command(mixed_files, data, target, options, names, kinds):
    out = run(*mixed_model(mixed_files), "--data", data, *target, *options, *FAST, "--json",
              "-o", "mixed.html", cwd=mixed_files)
    assert out.returncode == 0, out.stderr
    numbers = json.loads(out.stdout)
    (scorer,) = numbers["sensitivity"]["Pipeline(LogisticRegression)"].values() if target else [
        numbers["sensitivity"]["Pipeline(LogisticRegression)"]["label_agreement"]]
    assert scorer["feature_names"] == names and numbers["data"]["features"] == names
    assert scorer["noise_kinds"] == kinds


@pytest.mark.parametrize(
    "options, message",
    [
        (["--noise-kind", "shuffle"], "error: The 'noise_kind' parameter of report must be a str among"),
        (["--noise-kind", "city=shuffle"], "error: The 'noise_kind' parameter of report must map each feature to a "
                                           "str among {'gaussian', 'missing', 'resample', 'swap'} or a callable. "
                                           "Got 'shuffle' for feature 'city' instead."),
        (["--noise-kind", "City=swap"], "error: the --noise-kind column 'City' is not in the data file 'mixed.csv' "
                                        "(columns: 'income', 'city', 'plan', 'member', 'bought'). Did you mean 'city'?"),
        (["--noise-kind", "swap", "city=swap"], "error: --noise-kind takes one KIND for every feature or COLUMN=KIND"),
    ],
)
def test_bad_noise_kinds_from_the_command(mixed_files, monkeypatch, capsys, options, message):
    monkeypatch.chdir(mixed_files)
    with pytest.raises(SystemExit) as exit:
        main(["report", *mixed_model(mixed_files), "--data", "mixed.csv", "--target", "bought", *FAST, *options])
    assert exit.value.code == 2
    out, err = capsys.readouterr()
    assert out == "" and message in err


class Unpredictable(Pipeline):
    """A pipeline that must never be asked to predict."""

    def predict(self, X, **params):
        raise AssertionError("predicted")


@pytest.fixture(scope="module")
def faulty_data(tmp_path_factory):
    import numpy as np
    import pandas as pd
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder

    d = tmp_path_factory.mktemp("faulty")
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"income": rng.normal(size=80), "site": ["north"] * 80, "city": rng.choice(["oslo", "lima"], 80)})
    y = X["income"] + (X["city"] == "oslo") + rng.normal(0, 0.1, 80)
    pre = ColumnTransformer([("cat", OneHotEncoder(), ["site", "city"])], remainder="passthrough")
    model = Unpredictable([("pre", pre), ("model", LinearRegression())]).fit(X, y)
    X.assign(value=y).to_csv(d / "faulty.csv", index=False)
    return d, model, X, y


@pytest.mark.parametrize(
    "options, call",
    [
        (["--features", "site"], dict(features=["site"])),  # a single category to swap
        ([], dict()),  # every column, the single-category one with its default kind
        (["--noise-kind", "city=gaussian"], dict(noise_kind={"city": "gaussian"})),  # a kind its column cannot take
    ],
)
def test_a_data_fault_is_an_input_error_found_before_any_prediction(faulty_data, monkeypatch, capsys, options, call):
    from vemra.diagnoser.inspection import noise_robustness

    d, model, X, y = faulty_data
    with pytest.raises(ValueError) as expected:
        noise_robustness(model, X, y, **call)
    joblib.dump(model, d / "unpredictable.joblib")
    monkeypatch.chdir(d)
    with pytest.raises(SystemExit) as exit:
        main(["report", "unpredictable.joblib", "--allow-pickle", "--data", "faulty.csv", "--target", "value",
              *FAST, *options])
    out, err = capsys.readouterr()
    assert exit.value.code == 2, err
    assert out == "" and "Traceback" not in err
    assert err == f"vemra-diagnoser report: error: {expected.value}\n"
