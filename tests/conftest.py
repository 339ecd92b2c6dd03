import os

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="package")
def diabetes():
    x, y = load_diabetes(return_X_y=True)
    return x, y


@pytest.fixture(scope="package")
def cancer():
    x, y = load_breast_cancer(return_X_y=True)
    return x, y


@pytest.fixture(scope="package")
def regressor(diabetes):
    x, y = diabetes
    return LinearRegression().fit(x, y)


@pytest.fixture(scope="package")
def classifier(cancer):
    x, y = cancer
    return make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)).fit(x, y)
