"""noise_sensitivity's max_samples: the rows it keeps, the results it leaves
unchanged, and the values it refuses."""

import numpy as np
import pandas as pd
import pytest
from sklearn.utils._param_validation import InvalidParameterError

from vemra.diagnoser.inspection import noise_sensitivity

ROWS_KEY = 0x726F7773


def kept_rows(seed, n, k):
    """The rows max_samples keeps, as the README describes them."""
    sequence = np.random.SeedSequence(seed, spawn_key=(ROWS_KEY,))
    return np.sort(np.random.Generator(np.random.PCG64(sequence)).choice(n, k, replace=False))


def same(a, b):
    np.testing.assert_array_equal(a.importances, b.importances)
    assert a.baseline_score == b.baseline_score


@pytest.mark.parametrize("every_row", [None, 442, 1.0])
def test_every_row_is_the_plain_call(regressor, diabetes, every_row):
    x, y = diabetes
    plain = noise_sensitivity(regressor, x, y, n_repeats=3, random_state=5)
    same(noise_sensitivity(regressor, x, y, n_repeats=3, random_state=5, max_samples=every_row), plain)


@pytest.mark.parametrize("max_samples, k", [(100, 100), (0.25, 110)])
def test_kept_rows_are_the_streams(regressor, diabetes, max_samples, k):
    x, y = diabetes
    w = np.linspace(0.5, 2.0, len(y))
    rows = kept_rows(7, len(y), k)
    sampled = noise_sensitivity(regressor, x, y, n_repeats=3, random_state=7, max_samples=max_samples,
                                sample_weight=w, scoring=["r2", "neg_mean_absolute_error"])
    by_hand = noise_sensitivity(regressor, x[rows], y[rows], n_repeats=3, random_state=7,
                                sample_weight=w[rows], scoring=["r2", "neg_mean_absolute_error"])
    for name in by_hand:
        same(sampled[name], by_hand[name])


def test_frame_rows_by_position(regressor, diabetes):
    x, y = diabetes
    # An index that is no permutation of 0..n-1 and a Series y on that index.
    index = pd.Index(np.arange(len(y))[::-1] * 3 + 1000)
    frame = pd.DataFrame(x, columns=[f"x{j}" for j in range(x.shape[1])], index=index)
    rows = kept_rows(3, len(y), 50)
    sampled = noise_sensitivity(regressor, frame, pd.Series(y, index=index), n_repeats=2, random_state=3,
                                max_samples=50)
    by_hand = noise_sensitivity(regressor, frame.iloc[rows], pd.Series(y[rows], index=index[rows]), n_repeats=2,
                                random_state=3)
    same(sampled, by_hand)


@pytest.mark.parametrize("bad", [0, -1, 443, 0.0, 1.5, -0.2, "all"])
def test_refused(regressor, diabetes, bad):
    x, y = diabetes
    with pytest.raises(InvalidParameterError, match="'max_samples' parameter of noise_sensitivity"):
        noise_sensitivity(regressor, x, y, n_repeats=2, random_state=0, max_samples=bad)


def test_global_generator_untouched(regressor, diabetes):
    x, y = diabetes
    state = np.random.get_state()
    noise_sensitivity(regressor, x, y, n_repeats=2, random_state=np.random.default_rng(1), max_samples=0.5)
    after = np.random.get_state()
    assert state[0] == after[0] and np.array_equal(state[1], after[1]) and state[2:] == after[2:]
