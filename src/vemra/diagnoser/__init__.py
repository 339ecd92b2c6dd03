"""Diagnostics for fitted predictive models.

Submodules:

- ``vemra.diagnoser.jostlekit``: robustness to Gaussian input noise
  (``Robustness``, ``RobustnessComp``, ``RobustnessGraph``).
- ``vemra.diagnoser.gaplens``: residual analysis (``ResidualPlot``, ``ResidualGraph``).
- ``vemra.diagnoser.resilience``: the worst-sample evaluator ``ResilienceSingle``.
- ``vemra.diagnoser.scale``: Dask input (``DaskEstimator``, ``to_dask``).
- ``vemra.diagnoser.inspection``: noise robustness in scikit-learn's
  conventions (``noise_robustness``, ``noise_sensitivity``, ``RobustnessResult``).
- ``vemra.diagnoser.report``: a self-contained HTML page of models' robustness
  with pass/fail conditions (``report``, ``Report``, ``MaxDrop``,
  ``MinWorstScore``; the command ``vemra-diagnoser``; needs the extra ``report``).
- ``vemra.diagnoser.progress``: progress bars for the long fits, off unless
  asked for (``progress``, ``enable``, ``disable``; needs the extra ``progress``).

Import each submodule on its own; none is imported here.
"""

from importlib.metadata import version as _version

# The release of the installed distribution.
__version__ = _version("vemra-diagnoser")
del _version
