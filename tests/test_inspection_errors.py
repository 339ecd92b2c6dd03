"""Every parameter is checked before any work, with scikit-learn's wording
and exception types, and the inputs are never modified."""

import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils._param_validation import InvalidParameterError

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity


class Untouchable(LinearRegression):
    """Fails the test if it is asked to predict."""

    def predict(self, x):
        raise AssertionError("predicted before the parameters were checked")


@pytest.fixture(scope="module")
def fitted(diabetes):
    x, y = diabetes
    return Untouchable().fit(x, y)


ROBUSTNESS = [
    ("n_repeats", "10", "The 'n_repeats' parameter of noise_robustness must be an int in the range [1, inf). "
                        "Got '10' instead."),
    ("n_repeats", 0, "The 'n_repeats' parameter of noise_robustness must be an int in the range [1, inf). Got 0"),
    ("noise_levels", [-0.1], "The 'noise_levels' parameter of noise_robustness must be a non-empty sequence of "
                             "floats in the range [0, inf). Got [-0.1] instead."),
    ("noise_levels", [np.nan], "The 'noise_levels' parameter of noise_robustness must be a non-empty"),
    ("noise_levels", [], "The 'noise_levels' parameter of noise_robustness must be a non-empty"),
    ("noise_levels", "0.1", "The 'noise_levels' parameter of noise_robustness must be an array-like"),
    ("worst_fractions", [0.0], "The 'worst_fractions' parameter of noise_robustness must be a non-empty sequence "
                               "of floats in the range (0, 1]. Got [0.0] instead."),
    ("worst_fractions", [1.5], "The 'worst_fractions' parameter of noise_robustness must be a non-empty"),
    ("scoring", "nope", "The 'scoring' parameter of noise_robustness must be a str among"),
    ("scoring", 3, "The 'scoring' parameter of noise_robustness must be"),
    ("sample_loss", 3, "The 'sample_loss' parameter of noise_robustness must be a callable or None. Got 3"),
    ("n_jobs", "2", "The 'n_jobs' parameter of noise_robustness must be an instance of 'int' or None."),
    ("n_jobs", 0, "The 'n_jobs' parameter of noise_robustness must be a non-zero int or None. Got 0 instead."),
    ("random_state", "x", "The 'random_state' parameter of noise_robustness must be an int in the range [0, inf)"),
    ("random_state", -1, "The 'random_state' parameter of noise_robustness"),
    ("features", "x0", "The 'features' parameter of noise_robustness must be an array-like or None."),
    ("sample_weight", 3, "The 'sample_weight' parameter of noise_robustness must be an array-like or None."),
]


@pytest.mark.parametrize("name, value, message", ROBUSTNESS)
def test_parameter_errors_of_noise_robustness(diabetes, fitted, name, value, message):
    x, y = diabetes
    with pytest.raises(InvalidParameterError) as info:
        noise_robustness(fitted, x, y, **{name: value})
    assert str(info.value).startswith(message)
    assert isinstance(info.value, ValueError) and isinstance(info.value, TypeError)


SENSITIVITY = [
    ("noise_level", -1.0, "The 'noise_level' parameter of noise_sensitivity must be a float in the range [0.0, inf)."),
    ("noise_level", "0.2", "The 'noise_level' parameter of noise_sensitivity"),
    ("n_repeats", 2.0, "The 'n_repeats' parameter of noise_sensitivity must be an int in the range [1, inf). Got 2.0"),
    ("scoring", "nope", "The 'scoring' parameter of noise_sensitivity must be a str among"),
    ("random_state", 1.5, "The 'random_state' parameter of noise_sensitivity"),
]


@pytest.mark.parametrize("name, value, message", SENSITIVITY)
def test_parameter_errors_of_noise_sensitivity(diabetes, fitted, name, value, message):
    x, y = diabetes
    with pytest.raises(InvalidParameterError, match="^" + message.replace("(", r"\(").replace(")", r"\)")
                       .replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
        noise_sensitivity(fitted, x, y, **{name: value})


def test_estimator_errors(diabetes, fitted):
    x, y = diabetes
    with pytest.raises(InvalidParameterError, match="The 'estimator' parameter of noise_robustness must be an "
                                                    "object implementing 'predict' or an instance of 'dict'"):
        noise_robustness("model", x, y)
    with pytest.raises(InvalidParameterError, match="The 'estimator' parameter of noise_sensitivity"):
        noise_sensitivity({"m": fitted}, x, y)
    with pytest.raises(NotFittedError, match="This LinearRegression instance is not fitted yet"):
        noise_robustness(LinearRegression(), x, y)
    with pytest.raises(NotFittedError):
        noise_robustness({"ok": fitted, "not": LinearRegression()}, x, y)
    with pytest.raises(NotFittedError):
        noise_sensitivity(LinearRegression(), x, y)


def test_shape_and_feature_errors(diabetes, fitted):
    x, y = diabetes
    with pytest.raises(ValueError, match=r"Found input variables with inconsistent numbers of samples: \[442, 441\]"):
        noise_robustness(fitted, x, y[:-1])
    with pytest.raises(ValueError, match=r"inconsistent numbers of samples: \[442, 442, 3\]"):
        noise_sensitivity(fitted, x, y, sample_weight=np.ones(3))
    frame = pd.DataFrame(x, columns=["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6"])
    frame["group"] = "a"
    with pytest.raises(ValueError, match=r"Unknown feature 'bmj'\. Did you mean 'bmi'"):
        noise_robustness(fitted, frame, y, features=["bmj"])
    with pytest.raises(ValueError, match="Feature 'group' is not numeric .*Gaussian noise needs numbers"):
        noise_robustness(fitted, frame, y, features=["group"], noise_kind="gaussian")
    with pytest.raises(ValueError, match="Feature 'group' has a single category; a swap needs two or more"):
        noise_robustness(fitted, frame, y, features=["group"])
    with pytest.raises(IndexError, match="Feature index 12 is out of range"):
        noise_robustness(fitted, x, y, features=[12])
    with pytest.raises(IndexError, match="Feature index 100000000000000000000 is out of range"):
        noise_robustness(fitted, x, y, features=[10**20])
    # Integer column labels: an integer is a position, and the error says how to name the label.
    labelled = pd.DataFrame(x, columns=range(10, 110, 10))
    with pytest.raises(IndexError, match=r"^Feature index 20 is out of range for X with 10 columns\. Integers in "
                                         r"features are read as positions; to name the column labelled 20, pass "
                                         r"features=\['20'\]\.$"):
        noise_robustness(fitted, labelled, y, features=[20])
    named = noise_robustness(LinearRegression().fit(x, y), labelled, y, features=["20"], n_repeats=1)
    assert named.feature_names == ["20"]
    with pytest.raises(IndexError, match=r"^Feature index 12 is out of range for X with 10 columns\.$"):
        noise_robustness(fitted, labelled, y, features=[12])
    for wrong in (1.5, True, np.bool_(False), np.float64(2.0)):
        with pytest.raises(TypeError, match="Features are given by name"):
            noise_robustness(fitted, x, y, features=[wrong])
    with pytest.raises(ValueError, match="given twice"):
        noise_robustness(fitted, x, y, features=[1, -9])
    with pytest.raises(ValueError, match="Unknown feature 'x99'"):
        noise_robustness(fitted, x, y, features=["x99"])
    with pytest.raises(ValueError, match="Invalid scorer|not a valid scoring value|nope"):
        noise_robustness(fitted, x, y, scoring=["r2", "nope"])


def test_argument_errors_read_as_a_plain_def(diabetes, fitted):
    x, y = diabetes

    namespace = {}
    exec("def noise_robustness(estimator, X, y=None, *, features=None):\n    pass", namespace)
    with pytest.raises(TypeError) as plain:
        namespace["noise_robustness"](fitted, x, y, None)
    with pytest.raises(TypeError) as native:
        noise_robustness(fitted, x, y, None)
    assert str(native.value) == str(plain.value)
    with pytest.raises(TypeError, match=r"noise_sensitivity\(\) got an unexpected keyword argument 'level'"):
        noise_sensitivity(fitted, x, y, level=0.1)


def test_the_signatures_are_those_of_the_stubs():
    import ast
    from pathlib import Path

    import vemra.diagnoser.inspection as module

    tree = ast.parse(Path(module.__file__).with_name("inspection.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            real = inspect.signature(getattr(module, node.name))
            positional = [a.arg for a in node.args.args]
            keyword = [(a.arg, ast.literal_eval(d)) for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults)]
            assert [p.name for p in real.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD] == positional
            assert [(p.name, p.default) for p in real.parameters.values() if p.kind is p.KEYWORD_ONLY] == keyword
            assert getattr(module, node.name).__module__ == "vemra.diagnoser.inspection"
            doc = getattr(module, node.name).__doc__
            assert "Parameters\n----------" in doc and "Returns\n-------" in doc


def test_inputs_are_left_as_they_were(diabetes):
    x, y = diabetes
    x = x.copy()
    x[0, 0] = np.nan
    xs, ys, w = x.copy(), y.copy(), np.ones(len(y))
    model = LinearRegression().fit(np.nan_to_num(x), y)

    class NanSafe(LinearRegression):
        pass

    noise_robustness(model, np.nan_to_num(x), y, n_repeats=2, sample_weight=w, random_state=0)
    noise_sensitivity(model, np.nan_to_num(x), y, n_repeats=2, sample_weight=w, random_state=0, n_jobs=2)
    np.testing.assert_array_equal(x, xs)
    np.testing.assert_array_equal(y, ys)
    assert (w == 1).all()


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3, 4), {}),
    ((1,), {}),
    ((), {"X": 1, "y": 2}),
    ((1, 2, 3), {"X": 2}),
    ((1, 2, 3), {"n_repeat": 2}),
    ((1, 2, 3, 4, 5), {"features": None}),
])
def test_keyword_only_arguments_bind_as_in_a_plain_def(args, kwargs):
    namespace = {}
    sig = str(inspect.signature(noise_robustness))
    exec(f"def noise_robustness{sig}:\n    pass", namespace)
    with pytest.raises(TypeError) as plain:
        namespace["noise_robustness"](*args, **kwargs)
    with pytest.raises(TypeError) as native:
        noise_robustness(*args, **kwargs)
    assert str(native.value) == str(plain.value)
    assert noise_robustness.__kwdefaults__ == namespace["noise_robustness"].__kwdefaults__
    assert noise_robustness.__defaults__ == namespace["noise_robustness"].__defaults__
    assert noise_robustness.__code__.co_kwonlyargcount == namespace["noise_robustness"].__code__.co_kwonlyargcount == 11
