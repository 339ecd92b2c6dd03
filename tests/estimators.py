"""Small scikit-learn style estimators with fixed, inspectable outputs."""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin


class FixedRegressor(RegressorMixin, BaseEstimator):
    """Predicts the given values, or the sum of the features of each row."""

    def __init__(self, values=None):
        self.values = values

    def fit(self, x, y):
        return self

    def predict(self, x):
        if self.values is not None:
            return np.asarray(self.values, dtype=float)
        return np.asarray(x, dtype=float).sum(axis=1)


class FixedClassifier(ClassifierMixin, BaseEstimator):
    """predict_proba gives 1 - p and p for the given positive-class scores p."""

    def __init__(self, scores=None):
        self.scores = scores

    def fit(self, x, y):
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, x):
        if self.scores is not None:
            p = np.asarray(self.scores, dtype=float)
        else:
            p = 1.0 / (1.0 + np.exp(-np.asarray(x, dtype=float).sum(axis=1)))
        return np.column_stack([1.0 - p, p])


class NotAModel(BaseEstimator):
    """Neither a regressor nor a classifier."""

    def predict(self, x):
        return np.zeros(len(x))


class BrokenRegressor(RegressorMixin, BaseEstimator):
    """A regressor whose predict always fails."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        raise RuntimeError("predict failed on purpose")
