"""RobustnessDisplay and SensitivityDisplay of module inspection."""

import inspect
import sys
import types
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.utils import Bunch
from sklearn.utils._param_validation import InvalidParameterError

from reference import module_level_def
from vemra.diagnoser import inspection

LEVELS = np.array([0.0, 0.1, 0.2, 0.3])
FRACTIONS = np.array([0.25, 0.5, 0.75, 1.0])
REPEATS = 5
MODELS = ["linear", "forest", "tree"]
SCORERS = ["r2", "neg_mean_squared_error"]


def hand_made_result():
    """A result with the attributes of noise_robustness's, from known numbers."""
    rng = np.random.default_rng(7)
    scores = {m: {s: rng.normal(size=(len(LEVELS), REPEATS)) for s in SCORERS} for m in MODELS}
    worst = {m: {s: rng.normal(size=(len(LEVELS), len(FRACTIONS), REPEATS)) for s in SCORERS} for m in MODELS}
    # a fraction where the scorer is undefined for every repeat
    worst["tree"]["r2"][:, 0, :] = np.nan
    flips = {m: rng.choice(np.r_[LEVELS, np.inf], size=40) for m in MODELS}
    return types.SimpleNamespace(
        model_names=list(MODELS), scorer_names=list(SCORERS), feature_names=["x0", "x1"],
        noise_levels=LEVELS.copy(), worst_fractions=FRACTIONS.copy(), n_repeats=REPEATS, random_state=3,
        n_samples=40, baseline_scores={m: {s: 1.0 for s in SCORERS} for m in MODELS},
        scores=scores, worst_scores=worst, flip_levels=flips,
    )


def hand_made_importances(means, repeats=4):
    rng = np.random.default_rng(11)
    importances = np.asarray(means, dtype=float)[:, None] + rng.normal(scale=1e-3, size=(len(means), repeats))
    return Bunch(
        importances=importances, importances_mean=importances.mean(axis=1), importances_std=importances.std(axis=1),
        baseline_score=0.9, feature_names=[f"f{i}" for i in range(len(means))], noise_level=0.2,
    )


@pytest.fixture
def result():
    return hand_made_result()


@pytest.fixture
def no_show(monkeypatch):
    def show(*args, **kwargs):
        raise AssertionError("plt.show() was called")

    monkeypatch.setattr(plt, "show", show)


DRAWINGS = {
    "levels": lambda ax: inspection.RobustnessDisplay.from_result(hand_made_result(), ax=ax),
    "worst": lambda ax: inspection.RobustnessDisplay.from_result(hand_made_result(), kind="worst", ax=ax),
    "flips": lambda ax: inspection.RobustnessDisplay.from_result(hand_made_result(), kind="flips", ax=ax),
    "sensitivity": lambda ax: inspection.SensitivityDisplay.from_result(hand_made_importances([3, 1, 2]), ax=ax),
}


@pytest.mark.parametrize("drawing", DRAWINGS)
def test_given_axes_are_drawn_on_and_no_figure_opens(drawing, no_show):
    fig, ax = plt.subplots()
    before = plt.get_fignums()
    display = DRAWINGS[drawing](ax)
    assert plt.get_fignums() == before
    assert display.ax_ is ax and display.figure_ is fig
    assert ax.has_data()


@pytest.mark.parametrize("drawing", DRAWINGS)
def test_without_axes_one_new_figure_opens(drawing, no_show):
    plt.close("all")
    display = DRAWINGS[drawing](None)
    assert plt.get_fignums() == [display.figure_.number]
    assert display.figure_.axes == [display.ax_]


def test_plot_returns_the_display_and_redraws_on_other_axes(result, no_show):
    display = inspection.RobustnessDisplay(result)
    assert not hasattr(display, "ax_") and not hasattr(display, "figure_")
    fig, (left, right) = plt.subplots(1, 2)
    assert display.plot(ax=left) is display and display.ax_ is left
    assert display.plot(ax=right, kind="worst") is display and display.ax_ is right and display.figure_ is fig
    # the constructor's parameters are left as they were
    assert display.kind == "levels" and display.scorer is None and display.result is result


@pytest.mark.parametrize("scorer", [None, "neg_mean_squared_error"])
def test_levels_draw_every_model_on_one_axes(result, scorer, no_show):
    display = inspection.RobustnessDisplay.from_result(result, scorer=scorer)
    chosen = scorer or SCORERS[0]
    ax = display.ax_
    assert [t.get_text() for t in ax.get_legend().get_texts()] == MODELS
    assert list(display.lines_) == MODELS and list(display.boxes_) == MODELS and display.bands_ is None
    offsets = []
    for name in MODELS:
        line = display.lines_[name]
        data = result.scores[name][chosen]
        np.testing.assert_allclose(line.get_ydata(), np.median(data, axis=1))
        assert len(display.boxes_[name]["boxes"]) == len(LEVELS)
        assert display.boxes_[name]["boxes"][0].get_edgecolor()[:3] == pytest.approx(
            plt.matplotlib.colors.to_rgb(line.get_color()))
        offsets.append(line.get_xdata() - np.arange(len(LEVELS)))
    # the models' boxes sit side by side around each level, in the models' order
    assert offsets[0][0] < offsets[1][0] < offsets[2][0] and offsets[1] == pytest.approx(0.0)
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0", "0.1", "0.2", "0.3"]
    assert ax.get_ylabel() == chosen


@pytest.mark.parametrize("noise_level, index", [(None, 0), (0.2, 2), (np.float64(0.3), 3)])
def test_worst_draws_median_and_band_at_the_chosen_level(result, noise_level, index, no_show):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the all-NaN fraction draws quietly
        display = inspection.RobustnessDisplay(result, kind="worst").plot(noise_level=noise_level)
    ax = display.ax_
    assert display.boxes_ is None and list(display.bands_) == MODELS == list(display.lines_)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == MODELS
    assert ax.get_legend().get_title().get_text() == f"noise level {LEVELS[index]:g}"
    for name in MODELS:
        data = result.worst_scores[name]["r2"][index]
        line = display.lines_[name]
        np.testing.assert_array_equal(line.get_xdata(), FRACTIONS)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            np.testing.assert_allclose(line.get_ydata(), np.nanmedian(data, axis=1))
        band = display.bands_[name].get_paths()[0].vertices
        finite = ~np.isnan(data).all(axis=1)
        assert band[:, 1].min() == pytest.approx(np.nanmin(data[finite]))
        assert band[:, 1].max() == pytest.approx(np.nanmax(data[finite]))
    assert np.isnan(display.lines_["tree"].get_ydata()[0])
    assert ax.get_xlabel() == "Worst-served fraction of samples"


def test_displays_on_one_axes_add_up(result, no_show):
    fig, ax = plt.subplots()
    first = inspection.RobustnessDisplay.from_result(result, kind="worst", ax=ax)
    other = types.SimpleNamespace(**vars(result))
    other.model_names = ["boosting"]
    other.worst_scores = {"boosting": result.worst_scores["linear"]}
    second = inspection.RobustnessDisplay.from_result(other, kind="worst", ax=ax)
    assert first.ax_ is second.ax_ is ax and plt.get_fignums() == [fig.number]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == MODELS + ["boosting"]
    colors = {line.get_color() for line in ax.get_lines()}
    assert len(colors) == 4


def test_a_level_without_finite_scores_draws_quietly(result, no_show):
    result.scores["linear"]["r2"][1] = np.nan
    result.scores["forest"]["r2"][2, 0] = np.inf
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        display = inspection.RobustnessDisplay.from_result(result)
    assert np.isnan(display.lines_["linear"].get_ydata()[1])
    whiskers = display.boxes_["forest"]["whiskers"][4:6]  # level 2: the finite repeats only
    assert all(np.isfinite(w.get_ydata()).all() for w in whiskers)


def test_one_model_result_is_centred(result, no_show):
    result.model_names = ["linear"]
    display = inspection.RobustnessDisplay.from_result(result)
    np.testing.assert_allclose(display.lines_["linear"].get_xdata(), np.arange(len(LEVELS)))
    assert len(display.boxes_["linear"]["boxes"]) == len(LEVELS)


@pytest.mark.parametrize(
    "options, error, match",
    [
        ({"kind": "curve"}, InvalidParameterError, r"The 'kind' parameter of RobustnessDisplay.plot must be a str among"),
        ({"scorer": 3}, InvalidParameterError, r"The 'scorer' parameter of RobustnessDisplay.plot must be"),
        ({"scorer": "accuracy"}, ValueError, r"scorer='accuracy' is not a scorer of the result; its scorers are \['r2'"),
        ({"kind": "worst", "noise_level": 0.15}, ValueError,
         r"noise_level=0.15 is not a noise level of the result; its levels are \[0.0, 0.1, 0.2, 0.3\]"),
        ({"noise_level": "0.1"}, InvalidParameterError, r"The 'noise_level' parameter of RobustnessDisplay.plot"),
    ],
)
def test_robustness_plot_errors_come_before_any_figure(result, options, error, match):
    plt.close("all")
    display = inspection.RobustnessDisplay(result)
    with pytest.raises(error, match=match) as excinfo:
        display.plot(**options)
    if error is InvalidParameterError:
        assert isinstance(excinfo.value, ValueError) and isinstance(excinfo.value, TypeError)
    assert plt.get_fignums() == [] and not hasattr(display, "ax_")


def test_flips_draw_the_share_of_samples_flipped_by_each_level(result, no_show):
    result.noise_levels = LEVELS[::-1].copy()  # drawn in order all the same
    display = inspection.RobustnessDisplay(result, kind="flips").plot()
    assert list(display.lines_) == MODELS and display.boxes_ is None and display.bands_ is None
    for name in MODELS:
        np.testing.assert_array_equal(display.lines_[name].get_xdata(), LEVELS)
        expected = [np.mean(result.flip_levels[name] <= level) for level in LEVELS]
        np.testing.assert_allclose(display.lines_[name].get_ydata(), expected)
    assert display.ax_.get_ylabel() == "Share of samples flipped"


def test_flips_of_a_result_without_them_are_refused_before_any_figure(result):
    plt.close("all")
    result.flip_levels = None
    display = inspection.RobustnessDisplay(result, kind="flips")
    with pytest.raises(ValueError, match=r"The result holds no flip levels \(its flip_levels is None, as on a Dask X\)"):
        display.plot()
    assert plt.get_fignums() == [] and not hasattr(display, "ax_")


def test_sensitivity_boxes_sorted_by_mean_importance(no_show):
    bunch = hand_made_importances([0.5, 3.0, -0.2, 1.5, 0.0])
    display = inspection.SensitivityDisplay.from_result(bunch)
    ax = display.ax_
    expected = ["f2", "f4", "f0", "f3", "f1"]  # bottom to top: the greatest mean on top
    assert display.feature_names_ == expected
    assert [t.get_text() for t in ax.get_yticklabels()] == expected
    assert len(display.boxes_["boxes"]) == 5
    for position, name in enumerate(expected):
        median = display.boxes_["medians"][position]
        row = bunch.importances[int(name[1:])]
        assert median.get_xdata()[0] == pytest.approx(np.median(row))
        assert median.get_ydata() == pytest.approx(position, abs=0.5)
    assert ax.get_xlabel() == "Decrease in score (baseline minus noisy)"
    top = display.plot(max_features=2)
    assert top.feature_names_ == ["f3", "f1"] and len(top.boxes_["boxes"]) == 2
    assert display.plot(max_features=50).feature_names_ == expected


def test_sensitivity_ties_keep_the_features_order(no_show):
    bunch = hand_made_importances([1.0, 1.0, 1.0])
    bunch.importances[:] = 1.0
    bunch.importances_mean = bunch.importances.mean(axis=1)
    assert inspection.SensitivityDisplay.from_result(bunch).feature_names_ == ["f0", "f1", "f2"]


def test_sensitivity_of_several_scorers(no_show):
    result = {"r2": hand_made_importances([1.0, 2.0]), "neg_mean_absolute_error": hand_made_importances([2.0, 1.0])}
    first = inspection.SensitivityDisplay.from_result(result)
    assert first.feature_names_ == ["f0", "f1"] and first.ax_.get_xlabel() == "Decrease in r2 (baseline minus noisy)"
    second = inspection.SensitivityDisplay.from_result(result, scorer="neg_mean_absolute_error")
    assert second.feature_names_ == ["f1", "f0"]
    with pytest.raises(ValueError, match=r"scorer='accuracy' is not a scorer of the result"):
        inspection.SensitivityDisplay.from_result(result, scorer="accuracy")
    labelled = inspection.SensitivityDisplay.from_result(result["r2"], scorer="r2")
    assert labelled.ax_.get_xlabel() == "Decrease in r2 (baseline minus noisy)"


@pytest.mark.parametrize("max_features", [0, 1.5, "2"])
def test_sensitivity_max_features_errors(max_features):
    plt.close("all")
    display = inspection.SensitivityDisplay(hand_made_importances([1.0, 2.0]))
    with pytest.raises(InvalidParameterError, match=r"The 'max_features' parameter of SensitivityDisplay.plot must "
                                                    r"be an int in the range \[1, inf\) or None"):
        display.plot(max_features=max_features)
    with pytest.raises(InvalidParameterError, match=r"The 'max_features' parameter of SensitivityDisplay.from_result"):
        inspection.SensitivityDisplay.from_result(hand_made_importances([1.0, 2.0]), max_features=max_features)
    assert plt.get_fignums() == []


def test_sensitivity_max_features_from_the_classmethods(no_show, diabetes, monkeypatch):
    bunch = hand_made_importances([0.5, 3.0, -0.2, 1.5, 0.0])
    assert inspection.SensitivityDisplay.from_result(bunch, max_features=2).feature_names_ == ["f3", "f1"]
    x, y = diabetes
    model = LinearRegression().fit(x, y)
    shown = inspection.SensitivityDisplay.from_estimator(model, x, y, max_features=3, n_repeats=2, random_state=0)
    ranked = inspection.noise_sensitivity(model, x, y, n_repeats=2, random_state=0)
    top = [ranked.feature_names[i] for i in np.argsort(ranked.importances_mean, kind="stable")[-3:]]
    assert shown.feature_names_ == top
    # A wrong max_features is refused before the features are ranked.
    monkeypatch.setattr(inspection, "noise_sensitivity", lambda *a, **k: pytest.fail("ranked"))
    with pytest.raises(InvalidParameterError, match=r"'max_features' parameter of SensitivityDisplay.from_estimator"):
        inspection.SensitivityDisplay.from_estimator(model, x, y, max_features=0)


# ---- from_estimator: the functions are the module's, looked up at each call ------


@pytest.fixture
def fake_functions(monkeypatch):
    calls = []

    def noise_robustness(estimator, X, y, **kwargs):
        calls.append(("noise_robustness", estimator, X, y, kwargs))
        return hand_made_result()

    def noise_sensitivity(estimator, X, y, **kwargs):
        calls.append(("noise_sensitivity", estimator, X, y, kwargs))
        return hand_made_importances([1.0, 3.0, 2.0])

    monkeypatch.setattr(inspection, "noise_robustness", noise_robustness, raising=False)
    monkeypatch.setattr(inspection, "noise_sensitivity", noise_sensitivity, raising=False)
    return calls


def test_from_estimator_forwards_the_function_options(fake_functions, no_show):
    fig, ax = plt.subplots()
    model, X, y = object(), np.zeros((3, 2)), np.zeros(3)
    display = inspection.RobustnessDisplay.from_estimator(
        model, X, y, kind="worst", scorer="neg_mean_squared_error", ax=ax, n_repeats=5, random_state=0)
    assert fake_functions == [("noise_robustness", model, X, y, {"n_repeats": 5, "random_state": 0})]
    assert display.kind == "worst" and display.scorer == "neg_mean_squared_error"
    assert display.ax_ is ax and ax.get_ylabel() == "neg_mean_squared_error" and display.bands_ is not None
    sensitivity = inspection.SensitivityDisplay.from_estimator(model, X, y, noise_level=0.5)
    assert fake_functions[1] == ("noise_sensitivity", model, X, y, {"noise_level": 0.5})
    assert sensitivity.feature_names_ == ["f0", "f2", "f1"]


def test_from_estimator_checks_its_own_options_before_any_work(fake_functions):
    with pytest.raises(InvalidParameterError, match="The 'kind' parameter of RobustnessDisplay.from_estimator"):
        inspection.RobustnessDisplay.from_estimator(None, None, None, kind=None)
    with pytest.raises(InvalidParameterError, match="The 'scorer' parameter of SensitivityDisplay.from_estimator"):
        inspection.SensitivityDisplay.from_estimator(None, None, None, scorer=["r2"])
    assert fake_functions == []


@pytest.mark.parametrize(
    "call, caller",
    [
        (lambda: inspection.RobustnessDisplay(hand_made_result()).plot(), "RobustnessDisplay.plot"),
        (lambda: inspection.RobustnessDisplay.from_result(hand_made_result()), "RobustnessDisplay.from_result"),
        (lambda: inspection.RobustnessDisplay.from_estimator(None, None, None), "RobustnessDisplay.from_estimator"),
        (lambda: inspection.SensitivityDisplay(hand_made_importances([1.0])).plot(), "SensitivityDisplay.plot"),
        (lambda: inspection.SensitivityDisplay.from_estimator(None, None, None), "SensitivityDisplay.from_estimator"),
    ],
)
def test_without_matplotlib_the_caller_is_named(call, caller, fake_functions, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=f"{caller} requires matplotlib. You can install matplotlib with"):
        call()
    assert fake_functions == []


def test_a_subclass_is_named_in_errors_and_made_by_from_result(result):
    class MyDisplay(inspection.RobustnessDisplay):
        pass

    display = MyDisplay.from_result(result)
    assert type(display) is MyDisplay
    with pytest.raises(InvalidParameterError, match="The 'kind' parameter of MyDisplay.plot"):
        display.plot(kind="box")


def test_from_estimator_draws_what_the_functions_give(diabetes, no_show):
    from sklearn.linear_model import LinearRegression, Ridge

    X, y = diabetes
    models = {"linear": LinearRegression().fit(X, y), "ridge": Ridge(alpha=1.0).fit(X, y)}
    display = inspection.RobustnessDisplay.from_estimator(models, X, y, n_repeats=3, random_state=0)
    assert type(display.result).__name__ == "RobustnessResult"
    assert [t.get_text() for t in display.ax_.get_legend().get_texts()] == ["linear", "ridge"]
    for name in models:
        np.testing.assert_allclose(display.lines_[name].get_ydata(),
                                   np.median(display.result.scores[name]["r2"], axis=1))
    worst = display.plot(kind="worst", noise_level=0.4)
    assert worst is display and display.boxes_ is None and list(display.bands_) == ["linear", "ridge"]
    display.plot(kind="flips")
    for name in models:
        flipped = display.result.flip_levels[name]
        assert 0 < np.isfinite(flipped).mean() < 1
        np.testing.assert_allclose(display.lines_[name].get_ydata(),
                                   [np.mean(flipped <= level) for level in display.result.noise_levels])
    sensitivity = inspection.SensitivityDisplay.from_estimator(models["linear"], X, y, n_repeats=3, random_state=0)
    names = np.array(sensitivity.result.feature_names)
    assert sensitivity.feature_names_ == list(names[np.argsort(sensitivity.result.importances_mean, kind="stable")])


def test_from_estimator_without_labels_draws_the_agreement(diabetes, no_show):
    from sklearn.linear_model import LinearRegression

    X, y = diabetes
    model = LinearRegression().fit(X, y)
    expected = inspection.noise_sensitivity(model, X, n_repeats=2, random_state=0)["neg_mean_abs_change"]
    sensitivity = inspection.SensitivityDisplay.from_estimator(model, X, n_repeats=2, random_state=0)
    names = np.array(expected.feature_names)
    assert sensitivity.feature_names_ == list(names[np.argsort(expected.importances_mean, kind="stable")])
    display = inspection.RobustnessDisplay.from_estimator(model, X, n_repeats=2, random_state=0)
    assert display.result.scorer_names == ["neg_mean_abs_change", "r2_to_clean"]
    for cls in (inspection.SensitivityDisplay, inspection.RobustnessDisplay):
        assert "y : array-like of shape (n_samples,) or None, default=None" in cls.from_estimator.__doc__


# ---- the classes are plain classes with the signatures of plain defs --------------


class RobustnessDisplay:
    def __init__(self, result, *, kind="levels", scorer=None):
        pass

    @classmethod
    def from_estimator(cls, estimator, X, y=None, *, kind="levels", scorer=None, ax=None, **kwargs):
        pass

    @classmethod
    def from_result(cls, result, *, kind="levels", scorer=None, ax=None):
        pass

    def plot(self, ax=None, *, kind=None, scorer=None, noise_level=None):
        pass


class SensitivityDisplay:
    def __init__(self, result, *, scorer=None):
        pass

    @classmethod
    def from_estimator(cls, estimator, X, y=None, *, scorer=None, ax=None, max_features=None, **kwargs):
        pass

    @classmethod
    def from_result(cls, result, *, scorer=None, ax=None, max_features=None):
        pass

    def plot(self, ax=None, *, max_features=None):
        pass


@pytest.mark.parametrize("reference", [RobustnessDisplay, SensitivityDisplay])
def test_classes_match_plain_classes(reference):
    cls = getattr(inspection, reference.__name__)
    assert type(cls) is type and cls.__bases__ == (object,) and cls.__module__ == "vemra.diagnoser.inspection"
    own = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert own == ["__init__", "from_estimator", "from_result", "plot"]
    for name in own:
        raw, ref = vars(cls)[name], vars(reference)[name]
        assert isinstance(raw, classmethod) == isinstance(ref, classmethod), name
        fn, ref_fn = getattr(raw, "__func__", raw), module_level_def(getattr(ref, "__func__", ref))
        assert fn.__qualname__ == f"{reference.__name__}.{name}" and fn.__module__ == cls.__module__
        assert str(inspect.signature(fn)) == str(inspect.signature(ref_fn))
        assert fn.__defaults__ == ref_fn.__defaults__ and fn.__kwdefaults__ == ref_fn.__kwdefaults__
    assert "Parameters\n----------" in cls.__doc__ and "Returns\n-------" in cls.plot.__doc__


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("plot", (None, "levels"), {}),
        ("plot", (), {"figsize": (3, 3)}),
        ("from_result", (), {}),
        ("from_estimator", (None,), {}),
        ("__init__", (), {"kind": "levels"}),
    ],
)
def test_argument_errors_are_cpythons(result, name, args, kwargs):
    display = inspection.RobustnessDisplay(result)
    ref = vars(RobustnessDisplay)[name]
    ref_fn = module_level_def(getattr(ref, "__func__", ref))
    fn = getattr(vars(inspection.RobustnessDisplay)[name], "__func__", vars(inspection.RobustnessDisplay)[name])
    first = inspection.RobustnessDisplay if name.startswith("from_") else display
    with pytest.raises(TypeError) as expected:
        ref_fn(first, *args, **kwargs)
    with pytest.raises(TypeError) as got:
        fn(first, *args, **kwargs)
    assert str(got.value) == str(expected.value)
